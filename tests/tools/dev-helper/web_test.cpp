// The development helper's web backend: the vhosts and PHP-FPM pools the daemon generates, once
// installed and reloaded, are served by the stack's nginx by their sites' names, with their rules,
// PHP run by the account's pool, applications behind their proxy, and access logs that the log
// verbs read.
#include "dev_helper/dev_helper.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;

namespace {

std::string golden(const std::string& name) {
  std::ifstream in(fs::path(HV_VHOST_GOLDEN_DIR) / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

bool has_line_with(const std::vector<std::string>& lines, const std::string& piece) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(piece) != std::string::npos; });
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
  replace_all(vhost, "/home/acct1/", "/home/webuser/");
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
  // nginx answers 502 until the application listens (or has ended).
  const auto running = [&] {
    return ok(hc::req::ReadAppStatus{"app-site"}).get_if<hc::resp::AppStatusReport>()->active;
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

// What nginx refuses is never handed to it: the served sites stay as they were.
TEST(StandWeb, AReloadNginxWouldRefuseLeavesTheServedSites) {
  const fs::path dir = fs::path(hv::test::temp_dir()) / "stand-web-refused";
  hv::test::WebServer web(dir / "web");
  dev_helper::DevHelperOptions options;
  options.web = web.backend("local.conf");
  asio::io_context ioc;
  auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& helper = **created;
  const auto vhost = [&](const std::string& id, const std::string& text) {
    EXPECT_TRUE(helper.answer(hc::req::WriteNginxVhost{id, hc::to_bytes(text)}).response);
  };
  vhost("a", "server {\n    listen 80;\n    server_name a.example;\n    return 200 'site a';\n}\n");
  ASSERT_TRUE(helper.answer(hc::req::ReloadNginx{}).response);
  EXPECT_EQ(hv::test::fetch(web.http_port(), "a.example", "/").body, "site a");
  // Without the check at write time, a clashing vhost is installed; the reload refuses it.
  vhost("b", "server {\n    listen 80;\n    server_name a.example;\n    return 200 'site b';\n}\n"
             "server {\n    listen 80;\n    server_name b.example;\n    return 200 $nowhere;\n}\n");
  const auto refused = helper.answer(hc::req::ReloadNginx{});
  ASSERT_FALSE(refused.response);
  EXPECT_TRUE(refused.message.starts_with("nginx -t refused the sites: ")) << refused.message;
  EXPECT_NE(refused.message.find("unknown \"nowhere\" variable"), std::string::npos) << refused.message;
  EXPECT_EQ(hv::test::fetch(web.http_port(), "a.example", "/").body, "site a");
  EXPECT_EQ(hv::test::fetch(web.http_port(), "b.example", "/").status, 404);
}
