// The development helper's web backend: the vhosts and PHP-FPM pools the daemon generates, once
// installed and reloaded, are served by the stack's nginx by their sites' names, with their rules,
// PHP run by the account's pool, applications behind their proxy, and access logs that the log
// verbs read, rotated as a host rotates them.
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/web.hpp"
#include "helper_client/refusal.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"
#include "golden_vhost.hpp"
#include "stand.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using dev_helper_test::golden;
using dev_helper_test::replace_all;

namespace {

bool has_line_with(const std::vector<std::string>& lines, const std::string& piece) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// A development helper on a stack nginx of its own under `dir`, without the check at write
// time: what nginx refuses is installed, and it is the reload's to leave out.
struct OwnNginx {
  hv::test::WebServer web;
  asio::io_context ioc;
  std::shared_ptr<DevHelper> helper;
  explicit OwnNginx(const fs::path& dir) : web(dir / "web") {
    dev_helper::DevHelperOptions options;
    options.web = web.backend("local.conf");
    auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
    EXPECT_TRUE(created.has_value()) << created.error();
    if (created) helper = *created;
  }
  // Installs the vhost of site `id`; whether it was.
  bool install(const std::string& id, const std::string& text) {
    const auto a = helper->answer(hc::req::WriteNginxVhost{id, hc::to_bytes(text)});
    EXPECT_TRUE(a.response) << id << ": " << a.message;
    return a.response.has_value();
  }
};

// A server that answers `body` for `name`.
std::string answering(const std::string& name, const std::string& body) {
  return "server {\n    listen 80;\n    server_name " + name + ";\n    return 200 '" + body + "';\n}\n";
}

constexpr std::uint32_t uid = 59040;  // no user of the machine has it
constexpr const char* site = "3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c";  // the generated files' site

}  // namespace

TEST(StandWeb, ServesTheGeneratedSitesByTheirNamesWithTheirRulesPhpAndApplications) {
  if (::geteuid() != 0) GTEST_SKIP() << "running pools and applications as the account needs root";
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0) GTEST_SKIP() << "PHP-FPM 8.2 is not installed";
  const fs::path dir = fs::path(hv::test::temp_dir()) / "stand-web";
  hv::test::WebServer web(dir / "web");
  dev_helper::DevHelperOptions options;
  options.nginx_check = "nginx";
  options.run_apps = true;
  options.web = web.backend("local.conf");
  options.php_fpm = "/usr/sbin/php-fpm";
  asio::io_context ioc;
  auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto helper = *created;
  const auto ok = [&](hc::Request r) {
    auto a = helper->answer(r);
    EXPECT_TRUE(a.response) << hc::render(r) << ": " << a.message;
    return a.response.value_or(hc::Response{});
  };
  ok(hc::req::ProvisionUser{"webuser", uid, "/home/webuser"});
  // The document root as a site's provisioning makes it, closed to other users: nginx's workers
  // read it through the home's group.
  ok(hc::req::FsMkdir{uid, "/home/webuser", "sites/blog/public", 0750});
  const auto put = [&](const std::string& rel, const std::string& text) {
    ok(hc::req::FsWriteFile{uid, "/home/webuser", rel, hc::to_bytes(text), 0644});
  };
  put("sites/blog/public/index.html", "the deployed page\n");
  put("sites/blog/public/403.html", "refused by a rule\n");
  put("sites/blog/public/whoami.php", "<?php echo 'php as ', posix_getuid(), \"\\n\";\n");
  put("sites/blog/public/.git/config", "[core]\n");

  // The files as the daemon generates them, for this account and the PHP version installed here.
  auto vhost = golden("static_rules_without_tls.conf");
  replace_all(vhost, "/home/acct1", "/home/webuser");
  replace_all(vhost, "php8.3-fpm", "php8.2-fpm");
  auto pool = golden("php_fpm_pool.conf");
  replace_all(pool, "acct1", "webuser");
  ok(hc::req::WritePhpFpmPool{site, "8.2", hc::to_bytes(pool), {}});
  ok(hc::req::ReloadPhpFpm{"8.2"});
  ok(hc::req::WriteNginxVhost{site, hc::to_bytes(vhost)});
  // Written, not yet served: a host's nginx serves a vhost once it is reloaded.
  EXPECT_EQ(hv::test::fetch(web.http_port(), "static.example", "/").status, 404);
  ok(hc::req::ReloadNginx{});

  const struct {
    const char* what;
    std::string host, path;
    int status;
    std::string body;      // a piece of it
    std::string location;  // for a redirect
  } served[] = {
      {"the deployed page", "static.example", "/", 200, "the deployed page", ""},
      {"PHP, by the account's pool", "static.example", "/whoami.php", 200, "php as " + std::to_string(uid), ""},
      {"a hidden directory, denied by the vhost's rule", "static.example", "/.git/config", 403, "refused by a rule", ""},
      {"a referer rule", "static.example", "/clip.mp4", 403, "refused by a rule", ""},
      {"a redirected name", "old.static.example", "/", 301, "", "http://static.example"},
      {"a name no site has", "other.example", "/", 404, "", ""},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> headers =
        c.path == "/clip.mp4" ? std::vector<std::string>{"Referer: http://elsewhere.example/"} : std::vector<std::string>{};
    const auto got = hv::test::fetch(web.http_port(), c.host, c.path, headers);
    EXPECT_EQ(got.status, c.status) << got.body << web.error_log();
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    if (!c.location.empty()) EXPECT_EQ(got.headers.at("location"), c.location);
  }

  // The access log nginx wrote is the one the log verbs read, request by request; the shared
  // bandwidth log has the site's name.
  auto log = ok(hc::req::ReadAccessLog{uid, "/home/webuser", site, "access", 0, 1 << 20, std::nullopt});
  const auto* lines = log.get_if<hc::resp::AccessLogLines>();
  ASSERT_NE(lines, nullptr) << log.fmt();
  EXPECT_TRUE(has_line_with(lines->lines, R"("status":200,"request":"GET /whoami.php HTTP/1.1")")) << log.fmt();
  EXPECT_TRUE(has_line_with(lines->lines, R"("status":403,"request":"GET /.git/config HTTP/1.1")")) << log.fmt();
  auto bandwidth = ok(hc::req::ReadBandwidthLog{0});
  ASSERT_NE(bandwidth.get_if<hc::resp::BandwidthLogLines>(), nullptr);
  EXPECT_TRUE(has_line_with(bandwidth.get_if<hc::resp::BandwidthLogLines>()->lines, "static.example ")) << bandwidth.fmt();

  // An application of the account answers through its site's proxy.
  const auto port = std::to_string(hv::test::free_port());
  auto proxy = golden("node_proxy.conf");
  replace_all(proxy, "127.0.0.1:20000", "127.0.0.1:" + port);
  ok(hc::req::WriteNginxVhost{"app-site", hc::to_bytes(proxy)});
  ok(hc::req::ReloadNginx{});
  ok(hc::req::WriteAppUnit{"app-site", hc::to_bytes("[Service]\nUser=webuser\nWorkingDirectory=/home/webuser\n"
                                                    "ExecStart=/usr/bin/node -e \"require('http').createServer((q, r) => "
                                                    "r.end('node answers ' + q.headers.host)).listen(process.env.PORT, "
                                                    "'127.0.0.1')\"\nEnvironment=PORT=" + port + "\n")});
  ok(hc::req::AppControl{"app-site", hc::AppAction::Start});
  // nginx answers 502 until the application listens (or has ended); its process runs
  // meanwhile ("start").
  const auto running = [&] {
    const auto report = ok(hc::req::ReadAppStatus{"app-site"});
    return report.get_if<hc::resp::AppStatusReport>()->active || report.get_if<hc::resp::AppStatusReport>()->sub_state == "start";
  };
  hv::test::Fetched app;
  for (app = hv::test::fetch(web.http_port(), "app.example", "/"); app.status == 502 && running();
       app = hv::test::fetch(web.http_port(), "app.example", "/"))
    std::this_thread::yield();
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "node answers app.example");
  ok(hc::req::AppControl{"app-site", hc::AppAction::Stop});

  // A site deleted and nginx reloaded is no longer served; the others are.
  ok(hc::req::DeleteNginxVhost{"app-site"});
  ok(hc::req::ReloadNginx{});
  EXPECT_EQ(hv::test::fetch(web.http_port(), "app.example", "/").status, 404);

  // A helper started again serves what was installed, PHP included (its pools had ended with the
  // helper before).
  helper.reset();
  created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(created.has_value()) << created.error();
  helper = *created;
  const auto again = hv::test::fetch(web.http_port(), "static.example", "/whoami.php");
  EXPECT_EQ(again.status, 200) << web.error_log();
  EXPECT_EQ(again.body, "php as " + std::to_string(uid) + "\n");
}

// A vhost installed exactly as the daemon renders it follows a link on the way from the home to
// a served file only to what the link's owner owns: a tenant's link to another tenant's file,
// which nginx's workers could read through the homes' group, is not served, whether it lies in
// the document root or takes the document root's place; a link to the tenant's own file is.
TEST(StandWeb, ALinkToAnotherAccountsFileIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  const fs::path dir = fs::path(hv::test::temp_dir()) / "stand-web-links";
  hv::test::WebServer web(dir / "web");
  dev_helper::DevHelperOptions options;
  options.nginx_check = "nginx";
  options.web = web.backend("local.conf");
  asio::io_context ioc;
  auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& helper = **created;
  const auto ok = [&](hc::Request r) {
    auto a = helper.answer(r);
    EXPECT_TRUE(a.response) << hc::render(r) << ": " << a.message;
  };
  // Two accounts of their own for this run (another run's cannot share them).
  const std::uint32_t tenant = 100000 + static_cast<std::uint32_t>(::getpid()) * 2, neighbour = tenant + 1;
  ok(hc::req::ProvisionUser{"linker", tenant, "/home/linker"});
  ok(hc::req::ProvisionUser{"neighbour", neighbour, "/home/neighbour"});
  ok(hc::req::FsMkdir{tenant, "/home/linker", "sites/blog/public", 0750});
  ok(hc::req::FsWriteFile{tenant, "/home/linker", "own.txt", hc::to_bytes("the tenant's own\n"), 0640});
  ok(hc::req::FsWriteFile{neighbour, "/home/neighbour", "secret.txt", hc::to_bytes("the neighbour's\n"), 0640});
  // The links the tenant makes in its document root, as its own (as its programs would).
  const fs::path root = helper.sandbox() / "root/home/linker/sites/blog/public";
  fs::create_symlink(helper.sandbox() / "root/home/neighbour/secret.txt", root / "theirs.txt");
  fs::create_symlink(helper.sandbox() / "root/home/linker/own.txt", root / "mine.txt");
  for (const auto* link : {"theirs.txt", "mine.txt"}) ASSERT_EQ(::lchown((root / link).c_str(), tenant, tenant), 0);

  auto vhost = golden("php_minimal.conf");
  replace_all(vhost, "/home/acct1", "/home/linker");
  ok(hc::req::WriteNginxVhost{site, hc::to_bytes(vhost)});
  ok(hc::req::ReloadNginx{});
  // The check nginx makes is the vhost's own, from the home: the helper adds none.
  std::ifstream served_in(options.web->sites_file);
  const std::string served((std::istreambuf_iterator<char>(served_in)), {});
  EXPECT_EQ(served.find("disable_symlinks if_not_owner;"), std::string::npos) << served;
  EXPECT_NE(served.find("disable_symlinks if_not_owner from=" + (helper.sandbox() / "root/home/linker").string() + ";"),
            std::string::npos)
      << served;
  const auto refused = [&](const std::string& path) {
    const auto theirs = hv::test::fetch(web.http_port(), "example.com", path);
    EXPECT_TRUE(theirs.status == 403 || theirs.status == 404) << path << ": " << theirs.status << " " << theirs.body;
    EXPECT_EQ(theirs.body.find("the neighbour's"), std::string::npos) << path;
  };
  refused("/theirs.txt");
  const auto mine = hv::test::fetch(web.http_port(), "example.com", "/mine.txt");
  EXPECT_EQ(mine.status, 200) << web.error_log();
  EXPECT_EQ(mine.body, "the tenant's own\n");

  // The tenant swaps its document root for a link, as its programs may: to a directory of its
  // own, which is served, then into the neighbour's home, which is not.
  const fs::path site_dir = helper.sandbox() / "root/home/linker/sites/blog";
  fs::rename(site_dir / "public", site_dir / "public.old");
  const auto swap_to = [&](const fs::path& target) {
    std::error_code ec;
    fs::remove(site_dir / "public", ec);
    fs::create_directory_symlink(target, site_dir / "public");
    ASSERT_EQ(::lchown((site_dir / "public").c_str(), tenant, tenant), 0);
  };
  swap_to(site_dir / "public.old");
  EXPECT_EQ(hv::test::fetch(web.http_port(), "example.com", "/mine.txt").status, 200) << web.error_log();
  swap_to(helper.sandbox() / "root/home/neighbour");
  refused("/secret.txt");
}

namespace {

// The warnings of a reload's reply (none: absent).
std::vector<std::string> warnings_of(const DevHelper::Answer& a) {
  if (!a.response) return {"no reply: " + a.message};
  const auto* reloaded = a.response->get_if<hc::resp::NginxReloaded>();
  if (reloaded == nullptr) return {"another reply: " + a.response->fmt()};
  return reloaded->warnings.value_or(std::vector<std::string>{});
}

}  // namespace

// What nginx refuses is never handed to it: a site whose vhost it refuses is left out of the
// reload, which says so in its reply, and the other sites are served.
TEST(StandWeb, AReloadLeavesOutTheSiteNginxWouldRefuse) {
  OwnNginx t(fs::path(hv::test::temp_dir()) / "stand-web-refused");
  ASSERT_TRUE(t.helper);
  t.install("a", answering("a.example", "site a"));
  const auto clean = t.helper->answer(hc::req::ReloadNginx{});
  ASSERT_TRUE(clean.response) << clean.message;
  EXPECT_FALSE(clean.response->get_if<hc::resp::NginxReloaded>()->warnings) << clean.response->fmt();
  EXPECT_EQ(hv::test::fetch(t.web.http_port(), "a.example", "/").body, "site a");
  // Without the check at write time, a clashing vhost is installed; the reload leaves it out.
  t.install("b", answering("a.example", "site b") + "server {\n    listen 80;\n    server_name b.example;\n    return 200 $nowhere;\n}\n");
  t.install("c", answering("c.example", "site c"));
  const auto reloaded = t.helper->answer(hc::req::ReloadNginx{});
  EXPECT_TRUE(reloaded.response) << reloaded.message;
  const auto warned = warnings_of(reloaded);
  ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(warned);
  EXPECT_EQ(warned[0].rfind("site b is left out of the web configuration: ", 0), 0u) << warned[0];
  EXPECT_EQ(hv::test::fetch(t.web.http_port(), "a.example", "/").body, "site a");
  EXPECT_EQ(hv::test::fetch(t.web.http_port(), "b.example", "/").status, 404);
  EXPECT_EQ(hv::test::fetch(t.web.http_port(), "c.example", "/").body, "site c") << t.web.error_log();
}

namespace {

// The paths of the requests an access log's lines name, in their order.
std::vector<std::string> requested_paths(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto at = line.find(R"("request":"GET )");
    if (at == std::string::npos) continue;
    const auto start = at + std::string_view(R"("request":"GET )").size();
    out.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return out;
}

// The names of the bandwidth log's lines ("<host> <bytes>"), in their order.
std::vector<std::string> hosts_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.empty()) out.push_back(line.substr(0, line.find(' ')));
  }
  return out;
}

}  // namespace

// A rotation closes the day: what nginx logged before it is the day before's log (day_offset 1),
// every request after it is in the new log, and the next rotation replaces the day before's.
// Two helpers share the stack's nginx: a rotation moves the logs of its own sandbox only.
TEST(StandWeb, ARotationMakesTheRequestsSoFarTheDayBeforesLogs) {
  const fs::path dir = fs::path(hv::test::temp_dir()) / "stand-web-rotation";
  hv::test::WebServer web(dir / "web");
  asio::io_context ioc;
  const auto helper_on = [&](const std::string& name, const std::string& vhost) {
    dev_helper::DevHelperOptions options;
    options.web = web.backend(name + ".conf");
    auto created = DevHelper::create(ioc.get_executor(), dir / name, options);
    EXPECT_TRUE(created.has_value()) << created.error();
    auto helper = *created;
    EXPECT_TRUE(helper->answer(hc::req::WriteNginxVhost{"site-" + name, hc::to_bytes(vhost)}).response);
    const auto reloaded = helper->answer(hc::req::ReloadNginx{});
    EXPECT_TRUE(reloaded.response) << reloaded.message << web.error_log();
    return helper;
  };
  const auto vhost = [](const std::string& names) {
    return "server {\n    listen 80;\n    server_name " + names +
           ";\n    access_log /home/acct/sites/s/logs/access.log halvenore_json;\n"
           "    access_log /var/log/nginx/halvenore-bw.log halvenore_bw;\n"
           "    error_log /home/acct/sites/s/logs/error.log;\n    return 200 'served';\n}\n";
  };
  auto local = helper_on("local", vhost("before.example after.example later.example"));
  auto other = helper_on("other", vhost("other.example"));
  const auto get = [&](const std::string& host, const std::vector<std::string>& paths) {
    for (const auto& path : paths) ASSERT_EQ(hv::test::fetch(web.http_port(), host, path).status, 200) << web.error_log();
  };
  const auto access = [&](DevHelper& helper, const std::string& site_id, std::uint32_t day_offset) {
    auto a = helper.answer(hc::req::ReadAccessLog{0, "/home/acct", site_id, "access", day_offset, 1 << 20, std::nullopt});
    EXPECT_TRUE(a.response) << a.message;
    const auto* lines = a.response ? a.response->get_if<hc::resp::AccessLogLines>() : nullptr;
    return lines ? requested_paths(lines->lines) : std::vector<std::string>{"(no lines)"};
  };
  const auto bandwidth = [&](DevHelper& helper, std::uint32_t day_offset) {
    auto a = helper.answer(hc::req::ReadBandwidthLog{day_offset});
    EXPECT_TRUE(a.response) << a.message;
    const auto* lines = a.response ? a.response->get_if<hc::resp::BandwidthLogLines>() : nullptr;
    return lines ? hosts_of(lines->lines) : std::vector<std::string>{"(no lines)"};
  };
  using Paths = std::vector<std::string>;

  get("before.example", {"/one-1", "/one-2", "/one-3"});
  get("other.example", {"/other-1"});
  ASSERT_EQ(local->rotate_logs(), "") << web.error_log();
  get("after.example", {"/two-1", "/two-2"});
  get("other.example", {"/other-2"});
  EXPECT_EQ(access(*local, "site-local", 1), (Paths{"/one-1", "/one-2", "/one-3"}));
  EXPECT_EQ(access(*local, "site-local", 0), (Paths{"/two-1", "/two-2"}));
  EXPECT_EQ(bandwidth(*local, 1), (Paths{"before.example", "before.example", "before.example"}));
  EXPECT_EQ(bandwidth(*local, 0), (Paths{"after.example", "after.example"}));
  // The other helper's logs went on through the signal that made nginx reopen them.
  EXPECT_EQ(access(*other, "site-other", 0), (Paths{"/other-1", "/other-2"}));
  EXPECT_EQ(access(*other, "site-other", 1), Paths{});
  EXPECT_EQ(bandwidth(*other, 0), (Paths{"other.example", "other.example"}));

  // The stamp a script waits on says the rotation is done.
  std::ifstream stamp_in(dev_helper::web::rotation_stamp(dev_helper::Sandbox(local->sandbox())));
  std::string stamp;
  std::getline(stamp_in, stamp);
  EXPECT_TRUE(stamp.ends_with(" done")) << stamp;

  ASSERT_EQ(local->rotate_logs(), "") << web.error_log();
  get("later.example", {"/three-1"});
  EXPECT_EQ(access(*local, "site-local", 1), (Paths{"/two-1", "/two-2"}));
  EXPECT_EQ(access(*local, "site-local", 0), (Paths{"/three-1"}));
  EXPECT_EQ(bandwidth(*local, 1), (Paths{"after.example", "after.example"}));
  EXPECT_EQ(bandwidth(*local, 0), (Paths{"later.example"}));
}

namespace {

// TZ set for the life of the value, then put back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) before_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (before_) ::setenv("TZ", before_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> before_;
};

std::chrono::system_clock::time_point utc(const char* text) {
  std::tm tm{};
  EXPECT_NE(::strptime(text, "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

// The midnight rotation's instant: the start of the next local day, through the days a change of
// clock makes 23 or 25 hours long and the one whose midnight it skips.
TEST(StandWeb, TheNightlyRotationComesAtTheNextLocalMidnight) {
  using namespace std::chrono_literals;
  const struct {
    const char* zone;
    const char* now;  // UTC
    std::chrono::milliseconds past = 0ms;
    const char* midnight;  // UTC
    const char* what;
  } cases[] = {
      {"UTC", "2026-12-17T11:30:00", 0ms, "2026-12-18T00:00:00", "an ordinary day"},
      {"UTC", "2026-12-18T00:00:00", 0ms, "2026-12-19T00:00:00", "at midnight itself: the next one"},
      {"UTC", "2026-12-31T23:59:59", 999ms, "2027-01-01T00:00:00", "the last instant of the year"},
      {"Europe/Berlin", "2026-03-28T12:00:00", 0ms, "2026-03-28T23:00:00", "the eve of a change to summer time"},
      {"Europe/Berlin", "2026-03-28T23:30:00", 0ms, "2026-03-29T22:00:00", "a day of 23 hours"},
      {"Europe/Berlin", "2026-10-24T22:30:00", 0ms, "2026-10-25T23:00:00", "a day of 25 hours"},
      {"America/Santiago", "2026-09-05T16:00:00", 0ms, "2026-09-06T04:00:00", "a day whose midnight is skipped: 01:00"},
      {"America/Santiago", "2026-09-06T04:00:00", 0ms, "2026-09-07T03:00:00", "the day after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now + ": " + c.what);
    LocalZone zone(c.zone);
    EXPECT_EQ(dev_helper::web::next_local_midnight(utc(c.now) + c.past), utc(c.midnight));
  }
}

namespace {

// Two tenants of one host whose sites the stack's nginx serves: `holder`, whose site `a` keeps
// /private/ behind a password, and `other`, whose site `b` is a plain page.
struct TwoTenants {
  static constexpr const char* site_a = "a0000000-0000-4000-8000-00000000000a";
  static constexpr const char* site_b = "b0000000-0000-4000-8000-00000000000b";
  // Where the daemon writes the password file of /private/, in the holder's home.
  static std::string password_rel() { return std::string(".halvenore/htpasswd/") + site_a + "/" + std::string(64, 'c'); }

  TwoTenants(const std::string& name, std::uint32_t first_uid)
      : dir(fs::path(hv::test::temp_dir()) / name), web(dir / "web"), holder(first_uid), other(first_uid + 1) {
    dev_helper::DevHelperOptions options;
    options.nginx_check = "nginx";
    options.web = web.backend("local.conf");
    auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
    if (!created) throw std::runtime_error(created.error());
    helper = *created;
    ok(hc::req::ProvisionUser{"holder", holder, "/home/holder"});
    ok(hc::req::ProvisionUser{"other", other, "/home/other"});
    ok(hc::req::FsMkdir{holder, "/home/holder", "sites/a/public/private", 0750});
    ok(hc::req::FsMkdir{other, "/home/other", "sites/b/public", 0750});
    ok(hc::req::FsWriteFile{holder, "/home/holder", "sites/a/public/private/index.html", hc::to_bytes("behind the password\n"), 0640});
    ok(hc::req::FsWriteFile{other, "/home/other", "sites/b/public/index.html", hc::to_bytes("the other tenant's page\n"), 0640});
    // As the daemon writes it: one user:hash line (a hash nginx reads as the plain password).
    ok(hc::req::FsWriteFile{holder, "/home/holder", password_rel(), hc::to_bytes("alice:{PLAIN}secret\n"), 0644});
    ok(hc::req::WriteNginxVhost{site_a, hc::to_bytes(vhost_a())});
    ok(hc::req::WriteNginxVhost{site_b, hc::to_bytes(vhost_b(""))});
    ok(hc::req::ReloadNginx{});
  }
  hc::Response ok(hc::Request r) {
    auto a = helper->answer(r);
    EXPECT_TRUE(a.response) << hc::render(r) << ": " << a.message;
    return a.response.value_or(hc::Response{});
  }
  static std::string logs(const char* site_id) {
    return std::string("    access_log /home/x/sites/") + site_id + "/logs/access.log halvenore_json;\n    error_log /home/x/sites/" +
           site_id + "/logs/error.log;\n";
  }
  static std::string vhost_a() {
    return "server {\n    listen 80;\n    server_name holder.example;\n    root /home/holder/sites/a/public;\n" + logs(site_a) +
           "    location ^~ /private/ {\n        auth_basic \"Members\";\n        auth_basic_user_file /home/holder/" +
           password_rel() + ";\n    }\n}\n";
  }
  static std::string vhost_b(const std::string& extra) {
    return "server {\n    listen 80;\n    server_name other.example;\n    root /home/other/sites/b/public;\n" + logs(site_b) +
           extra + "}\n";
  }
  fs::path sandbox() const { return helper->sandbox(); }
  hv::test::Fetched with_password() const {
    return hv::test::fetch(web.http_port(), "holder.example", "/private/", {"Authorization: Basic YWxpY2U6c2VjcmV0"});
  }

  fs::path dir;
  hv::test::WebServer web;
  asio::io_context ioc;
  std::shared_ptr<DevHelper> helper;
  std::uint32_t holder, other;
};

// Whether a worker of the nginx whose pid file is `pid_file` waits in an open of a file.
bool a_worker_waits_in_open(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t master = 0;
  if (!(in >> master)) return false;
  std::istringstream children(stand::slurp("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children"));
  for (pid_t child; children >> child;) {
    const std::string call = stand::slurp("/proc/" + std::to_string(child) + "/syscall");
    if (call.starts_with("257 ") || call.starts_with("2 ")) return true;  // openat, open
  }
  return false;
}

// What `act` returns (0..255) when run in a process of its own that is `uid` alone, as a
// tenant's programs are.
int as_tenant(std::uint32_t tenant, const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(tenant, tenant, tenant) != 0 || ::setresuid(tenant, tenant, tenant) != 0)
      ::_exit(255);
    ::_exit(act());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

}  // namespace

// A protected location's password file is the helper's copy, in a directory of root's per site:
// whatever the tenant then puts where the daemon wrote it in its home (a FIFO, a file it holds a
// write lease on), requests that bring credentials to the tenant's own protected path never
// hold up nginx's workers, so another tenant's page answers at once and another tenant's change
// goes through. The copy goes with its site.
TEST(StandWeb, APasswordFileItsTenantHoldsHoldsUpNoOtherSite) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    bool fifo;
  } holds[] = {{"a FIFO", true}, {"a write lease", false}};
  for (std::size_t k = 0; k < std::size(holds); ++k) {
    const auto& hold = holds[k];
    SCOPED_TRACE(hold.what);
    TwoTenants t("stand-web-htpasswd-" + std::to_string(k), 300000 + static_cast<std::uint32_t>(::getpid()) * 8 + 2 * k);
    const auto served = t.with_password();
    EXPECT_EQ(served.status, 200) << t.web.error_log();
    EXPECT_EQ(served.body, "behind the password\n");
    const fs::path copy = dev_helper::web::password_dir(dev_helper::Sandbox(t.sandbox()), TwoTenants::site_a) / std::string(64, 'c');
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0) << copy;
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, t.web.backend("x").group.value_or(0));
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // The tenant's own processes replace the file in its home, or hold it.
    const fs::path source = t.sandbox() / "root/home/holder" / TwoTenants::password_rel();
    int held = -1;
    if (hold.fifo) {
      fs::remove(source);
      ASSERT_EQ(::mkfifo(source.c_str(), 0644), 0);
      ASSERT_EQ(::lchown(source.c_str(), t.holder, t.holder), 0);
    } else {
      held = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      // The break is signalled with SIGURG, which is ignored unless handled.
      ASSERT_EQ(::fcntl(held, F_SETSIG, SIGURG), 0);
      ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        (void)t.with_password();
        ++answered;
      });
    }
    // nginx has taken them: each is answered, or a worker waits in opening a file.
    const fs::path pid_file = t.dir / "web" / "nginx.pid";
    while (answered < 4 && !a_worker_waits_in_open(pid_file)) std::this_thread::yield();

    const auto asked = std::chrono::steady_clock::now();
    const auto page = hv::test::fetch(t.web.http_port(), "other.example", "/");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(page.status, 200) << t.web.error_log();
    EXPECT_EQ(page.body, "the other tenant's page\n");
    EXPECT_LT(took, 10s) << "the other tenant's page took " << std::chrono::duration<double>(took).count() << " s";

    t.ok(hc::req::WriteNginxVhost{TwoTenants::site_b, hc::to_bytes(TwoTenants::vhost_b("    add_header X-Changed yes;\n"))});
    t.ok(hc::req::ReloadNginx{});
    EXPECT_EQ(hv::test::fetch(t.web.http_port(), "other.example", "/").headers["x-changed"], "yes");
    // The tenant's own change, which names the file it holds, is refused at once as its own.
    const auto own = t.helper->answer(hc::req::WriteNginxVhost{TwoTenants::site_a, hc::to_bytes(TwoTenants::vhost_a())});
    EXPECT_FALSE(own.response);
    EXPECT_NE(own.message.find("password file /home/holder/" + TwoTenants::password_rel()), std::string::npos) << own.message;

    if (held >= 0) ::close(held);
    if (hold.fifo) {
      // A reader that waits on the FIFO gets its end of file.
      const int writer = ::open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    for (auto& c : callers) c.join();
    t.ok(hc::req::DeleteNginxVhost{TwoTenants::site_a});
    EXPECT_FALSE(fs::exists(copy.parent_path()));
  }
}

// The files the web server keeps for a site name every site's paths and its visitors: no tenant
// reads them (its own site's included), and each reads its logs through the helper's verbs.
TEST(StandWeb, TheWebServersFilesOfASiteAreRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  TwoTenants t("stand-web-private", 300000 + static_cast<std::uint32_t>(::getpid()) * 8 + 6);
  ASSERT_EQ(t.with_password().status, 200) << t.web.error_log();
  ASSERT_EQ(hv::test::fetch(t.web.http_port(), "other.example", "/").status, 200);
  const dev_helper::Sandbox sb(t.sandbox());
  const struct {
    const char* what;
    fs::path file;
  } files[] = {
      {"the installed vhost", t.sandbox() / "nginx" / (std::string(TwoTenants::site_a) + ".conf")},
      {"the sites file nginx serves", t.web.backend("local.conf").sites_file},
      {"the copy nginx -t checked", t.sandbox() / "nginx-check/sites" / (std::string(TwoTenants::site_a) + ".conf")},
      {"the site's access log", dev_helper::web::site_log(sb, TwoTenants::site_a, "access.log")},
      {"the site's error log", dev_helper::web::site_log(sb, TwoTenants::site_a, "error.log")},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(fs::exists(f.file)) << f.file;
    for (const std::uint32_t tenant : {t.holder, t.other}) {
      const int opened = as_tenant(tenant, [&] {
        const int fd = ::open(f.file.c_str(), O_RDONLY | O_NONBLOCK);
        return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
      });
      EXPECT_EQ(opened, 1) << "tenant " << tenant << " opened " << f.file;
    }
  }
  auto log = t.ok(hc::req::ReadAccessLog{t.holder, "/home/holder", TwoTenants::site_a, "access", 0, 1 << 20, std::nullopt});
  const auto* lines = log.get_if<hc::resp::AccessLogLines>();
  ASSERT_NE(lines, nullptr) << log.fmt();
  EXPECT_TRUE(has_line_with(lines->lines, R"("status":200,"request":"GET /private/ HTTP/1.1")")) << log.fmt();
}

namespace {

// The pids of the processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::istringstream in(stand::slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// Whether `pid` is a worker of nginx that takes connections (not one shutting down, nor ended).
bool serving(pid_t pid) {
  std::string title = stand::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  while (!title.empty() && title.back() == '\0') title.pop_back();
  std::ranges::replace(title, '\0', ' ');
  return title == "nginx: worker process";
}

}  // namespace

// A reload is bounded whatever nginx does: a worker of the earlier configuration that is stuck
// (here stopped) does not hold the change up, which is served; a master that does not take the
// new sites at all leaves them as they were and answers that the web server is busy (nothing was
// done: the change waits), and the next reload goes through once it is back.
TEST(StandWeb, AStuckWebServerHoldsNoReloadPastItsBound) {
  const fs::path dir = fs::path(hv::test::temp_dir()) / "stand-web-stuck";
  OwnNginx t(dir);
  ASSERT_TRUE(t.helper);
  auto& helper = *t.helper;
  auto& web = t.web;
  const auto change = [&](const std::string& body) {
    t.install("s", answering("s.example", body));
    return helper.answer(hc::req::ReloadNginx{});
  };
  ASSERT_TRUE(change("first").response);
  std::ifstream pid_in(dir / "web" / "nginx.pid");
  pid_t master = 0;
  ASSERT_TRUE(pid_in >> master);

  // The workers that serve the sites now; a worker of the configuration before, still finishing
  // its requests, is stopped too but is not one of them (its title says it is shutting down).
  const auto children = children_of(master);
  std::vector<pid_t> workers;
  for (const pid_t w : children) {
    if (serving(w)) workers.push_back(w);
  }
  ASSERT_FALSE(workers.empty());
  for (const pid_t w : children) ::kill(w, SIGSTOP);
  const auto past_stuck = change("second");
  for (const pid_t w : children) ::kill(w, SIGCONT);
  EXPECT_TRUE(past_stuck.response) << past_stuck.message;
  // The stuck workers are named in the reply, for the host's alert.
  const auto warned = warnings_of(past_stuck);
  ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(warned);
  EXPECT_NE(warned[0].find("they are stuck ("), std::string::npos) << warned[0];
  for (const pid_t w : workers) EXPECT_NE(warned[0].find(std::to_string(w)), std::string::npos) << w << ": " << warned[0];
  // Woken, they take their leave (a connection that came meanwhile may still reach one of them).
  ASSERT_TRUE(hv::test::eventually([&] { return std::ranges::none_of(workers, serving); }));
  EXPECT_EQ(hv::test::fetch(web.http_port(), "s.example", "/").body, "second");

  ::kill(master, SIGSTOP);
  const auto busy = change("third");
  ::kill(master, SIGCONT);
  ASSERT_FALSE(busy.response);
  EXPECT_EQ(busy.code, hc::refusal::service_unreachable) << busy.message;
  const auto again = helper.answer(hc::req::ReloadNginx{});
  EXPECT_TRUE(again.response) << again.message;
  EXPECT_EQ(hv::test::fetch(web.http_port(), "s.example", "/").body, "third");
}
