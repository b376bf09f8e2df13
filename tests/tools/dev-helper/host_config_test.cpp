// The host's web configuration as the development helper keeps it: a check that fails names the
// site whose file is at fault, a change is refused as its own only when it is (otherwise the reply
// names the broken site and the change may come back later), and the changes of several sites take
// turns with each other's checks and reloads.
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/site_fault.hpp"
#include "dev_helper/web.hpp"
#include "dev_helper/wire.hpp"
#include "helper_client/refusal.hpp"
#include "support/openssl_cli.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;

namespace {

std::atomic<int> counter{0};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


std::string plain_vhost(const std::string& name, const std::string& body = "served") {
  return "server {\n    listen 80;\n    server_name " + name + ";\n    return 200 '" + body + "';\n}\n";
}

// What a refused call answered, for the messages of a failed expectation.
std::string said(const DevHelper::Answer& a) { return std::to_string(a.code) + " " + a.message; }

class StandHostConfig : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::path(hv::test::temp_dir()) / ("host-config-" + std::to_string(++counter)); }
  // The helper with `options`, its sandbox below the test's directory.
  void start(const dev_helper::DevHelperOptions& options) {
    auto created = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", options);
    ASSERT_TRUE(created.has_value()) << created.error();
    helper_ = *created;
    sb_ = helper_->sandbox();
  }
  void ok(hc::Request r) {
    const auto a = helper_->answer(r);
    EXPECT_TRUE(a.response.has_value()) << hc::render(r) << ": " << a.message;
  }

  asio::io_context ioc_;
  fs::path dir_, sb_;
  std::shared_ptr<DevHelper> helper_;
};

}  // namespace

// Files 0..count-1 loaded in order; the check of the first n fails with the first broken file
// among them, or once both files of a clashing pair are loaded.
TEST(SiteFault, TheFileWhoseAdditionMakesTheCheckFailIsNamed) {
  struct Clash {
    std::size_t first, second;
  };
  const struct {
    const char* what;
    std::size_t count;
    std::set<std::size_t> broken;
    std::optional<Clash> clash;
    bool fails_without_files;
    std::optional<std::size_t> named;
  } cases[] = {
      {"the only file", 1, {0}, {}, false, 0},
      {"the first of many", 9, {0}, {}, false, 0},
      {"one in the middle", 9, {4}, {}, false, 4},
      {"the last", 9, {8}, {}, false, 8},
      {"of two broken files, the one loaded first", 9, {6, 2}, {}, false, 2},
      {"of two files that clash, the one loaded second", 9, {}, Clash{3, 7}, false, 7},
      {"none when the check fails without any file", 5, {}, {}, true, std::nullopt},
      {"none when there is no file", 0, {}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto check = [&](std::size_t n) -> std::string {
      if (c.fails_without_files) return "the server itself";
      for (std::size_t i = 0; i < n; ++i) {
        if (c.broken.contains(i)) return "file " + std::to_string(i);
      }
      if (c.clash && n > c.clash->second) return "clash";
      return "";
    };
    const auto found = dev_helper::first_failing(c.count, check(c.count), check);
    ASSERT_EQ(found.has_value(), c.named.has_value());
    if (!found) continue;
    EXPECT_EQ(found->index, *c.named);
    // The complaint is the one of the check that loads the named file last.
    EXPECT_EQ(found->verdict, check(*c.named + 1));
  }
}

// A host of many sites is searched, not checked file by file.
TEST(SiteFault, ManyFilesTakeAFewChecks) {
  constexpr std::size_t count = 10'000;
  std::size_t checks = 0;
  const auto check = [&](std::size_t n) -> std::string {
    ++checks;
    return n > 6'789 ? "file 6789" : "";
  };
  const auto found = dev_helper::first_failing(count, "file 6789", check);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 6'789u);
  EXPECT_LE(checks, 15u);
}

// A site whose certificate went while its vhost still names it (what a deletion that removed the
// certificate first left behind) makes nginx refuse every vhost of the host. Another site's change
// is then not held up by it: it is checked with the other sites' files that pass and installed,
// the broken site's file left out; a change nginx refuses for itself is still refused as such.
TEST_F(StandHostConfig, AnotherSitesBrokenVhostHoldsNoChangeUp) {
  ASSERT_NO_FATAL_FAILURE(start({.nginx_check = "nginx"}));
  auto& helper = *helper_;
  const fs::path& sb = sb_;

  hv::test::OpensslCli ssl;
  const auto pair = ssl.make_ca("a.example", "p256");
  ok(hc::req::WriteCert{"a", hc::to_bytes(pair.cert_pem), hc::to_bytes(pair.key_pem)});
  const std::string tls_a =
      "server {\n    listen 443 ssl;\n    server_name a.example;\n"
      "    ssl_certificate /var/lib/halvenore/certs/a/cert.pem;\n"
      "    ssl_certificate_key /var/lib/halvenore/certs/a/key.pem;\n    return 200 'a';\n}\n";
  ok(hc::req::WriteNginxVhost{"a", hc::to_bytes(tls_a)});
  ok(hc::req::WriteNginxVhost{"b", hc::to_bytes(plain_vhost("b.example"))});
  ok(hc::req::DeleteCert{"a"});

  const struct {
    const char* what;
    std::string site;
    std::string text;
  } changes[] = {
      {"a new site's vhost", "c", plain_vhost("c.example")},
      {"another site's replacement", "b", plain_vhost("b.example", "new b")},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ok(hc::req::WriteNginxVhost{c.site, hc::to_bytes(c.text)});
    EXPECT_EQ(slurp(sb / "nginx" / (c.site + ".conf")), c.text);
  }
  // The broken site's file stays installed, for its own next change to mend.
  EXPECT_EQ(slurp(sb / "nginx/a.conf"), tls_a);

  const auto own = helper.answer(hc::req::WriteNginxVhost{"c", hc::to_bytes("server {\n    listen 80;\n")});
  ASSERT_FALSE(own.response.has_value());
  EXPECT_EQ(own.code, dev_helper::operation_failed) << said(own);
  EXPECT_TRUE(own.message.starts_with("nginx -t refused the vhost of site c: ")) << said(own);
  // nginx's complaint names the installed file, not the copy it checked.
  EXPECT_NE(own.message.find((sb / "nginx/c.conf").string()), std::string::npos) << said(own);
  EXPECT_EQ(slurp(sb / "nginx/c.conf"), plain_vhost("c.example"));
}

// A pool whose working directory its tenant removed makes php-fpm refuse every pool of its
// version: another tenant's pool is installed and run all the same, the broken one left out.
TEST_F(StandHostConfig, APoolThatNoLongerPassesIsLeftOutAndOthersRun) {
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0) GTEST_SKIP() << "PHP-FPM 8.2 is not installed";
  dev_helper::DevHelperOptions options;
  options.php_fpm = "/usr/sbin/php-fpm";
  ASSERT_NO_FATAL_FAILURE(start(options));
  auto& helper = *helper_;
  const fs::path& sb = sb_;
  constexpr std::uint32_t uid1 = 59051, uid2 = 59052;  // no user of the machine has them
  ok(hc::req::ProvisionUser{"pooluser1", uid1, "/home/pooluser1"});
  ok(hc::req::ProvisionUser{"pooluser2", uid2, "/home/pooluser2"});
  ok(hc::req::FsMkdir{uid1, "/home/pooluser1", "sites/a/public", 0750});
  const auto pool = [](const std::string& site, const std::string& user, const std::string& chdir) {
    return hc::to_bytes("[halvenore-" + site + "]\nuser = " + user + "\ngroup = " + user +
                        "\nlisten = /run/php/php8.2-fpm-" + site + ".sock\nlisten.owner = " + user +
                        "\npm = ondemand\npm.max_children = 2\nchdir = " + chdir + "\n");
  };
  ok(hc::req::WritePhpFpmPool{"a", "8.2", pool("a", "pooluser1", "/home/pooluser1/sites/a/public"), {}});
  ok(hc::req::ReloadPhpFpm{"8.2"});
  ok(hc::req::FsDelete{uid1, "/home/pooluser1", "sites/a/public", true});

  ok(hc::req::WritePhpFpmPool{"b", "8.2", pool("b", "pooluser2", "/home/pooluser2"), {}});
  EXPECT_TRUE(fs::exists(sb / "php-fpm/8.2/b.conf"));
  ok(hc::req::ReloadPhpFpm{"8.2"});
  const dev_helper::Sandbox sandbox(sb);
  EXPECT_TRUE(fs::exists(dev_helper::web::socket_path(sandbox, "/run/php/php8.2-fpm-b.sock")));

  // One that fails for itself is refused as its own.
  const auto own = helper.answer(hc::req::WritePhpFpmPool{"c", "8.2", pool("c", "pooluser2", "/home/pooluser2/none"), {}});
  ASSERT_FALSE(own.response.has_value());
  EXPECT_EQ(own.code, dev_helper::operation_failed) << said(own);
  EXPECT_TRUE(own.message.starts_with("php-fpm8.2 -t refused the pool of site c: ")) << said(own);
  EXPECT_FALSE(fs::exists(sb / "php-fpm/8.2/c.conf"));
}

// Sites changed at once, one of them over and over with a vhost nginx refuses: each good change
// is checked, installed and served without ever meeting the broken file, which is refused as its
// own site's every time and never installed.
TEST_F(StandHostConfig, ChangesOfSeveralSitesAtOnceNeverMeetEachOthersUncheckedFiles) {
  hv::test::WebServer web(dir_ / "web");
  dev_helper::DevHelperOptions options;
  options.nginx_check = "nginx";
  options.web = web.backend("local.conf");
  ASSERT_NO_FATAL_FAILURE(start(options));
  auto& helper = *helper_;
  constexpr int rounds = 4;
  const std::vector<std::string> sites{"one", "two", "three"};

  std::vector<std::string> failures(sites.size() + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string& site = sites[i];
      for (int round = 0; round < rounds; ++round) {
        const std::string vhost = plain_vhost(site + ".example", site + " " + std::to_string(round));
        for (hc::Request r : {hc::Request(hc::req::WriteNginxVhost{site, hc::to_bytes(vhost)}),
                              hc::Request(hc::req::ReloadNginx{})}) {
          const auto a = helper.answer(r);
          if (!a.response) failures[i] += hc::render(r) + ": " + said(a) + "\n";
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 2 * rounds; ++round) {
      const auto a = helper.answer(hc::req::WriteNginxVhost{"broken", hc::to_bytes("server {\n    listen 80;\n")});
      if (a.response || a.code != dev_helper::operation_failed)
        failures.back() += "the broken vhost was answered " + said(a) + "\n";
    }
  });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  EXPECT_FALSE(fs::exists(sb_ / "nginx/broken.conf"));
  for (const auto& site : sites) {
    const auto got = hv::test::fetch(web.http_port(), site + ".example", "/");
    EXPECT_EQ(got.body, site + " " + std::to_string(rounds - 1)) << web.error_log();
  }
}
