#pragma once
// The admin applications over the development helper in process as the panel's own host, behind
// the host router, with an enrolled second host (jobstest::LocalHost): what the firewall, jail,
// rate-limit and runtime routes reach. The listeners the daemon protects are 192.0.2.10:8400
// (admin) and [2001:db8:1::10]:8401 (user), its trusted proxies loopback and 172.16.5.0/24; the
// runtimes root is a directory of the test's own.
#include "admin_fixture.hpp"

#include "../jobs/local_host.hpp"
#include "daemon/routes/admin/firewall.hpp"
#include "helper_client/protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace admintest {

class SecurityFixture : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    dir = std::filesystem::path(hv::test::temp_dir()) / ("security-" + text(random_id()).substr(0, 8));
    ASSERT_EQ(host.start(ioc, conninfo, dir, state), "");
    runtimes = dir / "runtimes";
    std::filesystem::create_directories(runtimes);
    state.runtimes_root = std::make_shared<const std::string>(runtimes.string() + "/");
    state.protected_ports = halvenord::ProtectedPorts{8400, 8401};
    namespace config = halvenord::config;
    std::vector<config::IpNetwork> trusted = config::default_trusted_proxies();
    trusted.push_back(*config::IpNetwork::parse("172.16.5.0/24"));
    state.panel_reach = halvenord::routes::admin::firewall::panel_reach(
        *config::SocketAddr::parse("192.0.2.10:8400"), *config::SocketAddr::parse("[2001:db8:1::10]:8401"), trusted);
    serve();
  }
  void TearDown() override {
    AdminFixture::TearDown();
    host.stop(ioc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  dev_helper::DevHelper& local() { return *host.helper; }
  dev_helper::DevHelper& remote() { return host.remote->helper(); }

  // The verbs a helper received, in order, as their wire names joined by blanks (without the
  // pings that open a remote host's connections).
  static std::string verbs(const dev_helper::DevHelper& h) {
    std::string out;
    for (const auto& r : h.received()) {
      if (r.verb == helper_client::Verb::Ping) continue;
      out += (out.empty() ? "" : " ") + std::string(helper_client::verb_wire_name(r.verb));
    }
    return out;
  }
  // The last request of kind T a helper received.
  template <class T>
  static std::optional<T> last(const dev_helper::DevHelper& h) {
    std::optional<T> found;
    for (const auto& r : h.received()) {
      if (const auto* t = r.request.template get_if<T>()) found = *t;
    }
    return found;
  }

  // The audit rows of an action: their target ids and details, oldest first.
  struct Audited {
    std::string target_kind;
    std::string target_id;
    boost::json::value details;
  };
  std::vector<Audited> audited(const std::string& action) {
    const auto rows = value(
        "SELECT COALESCE(json_agg(json_build_object('k', target_kind, 't', target_id, 'd', details) ORDER BY id), "
        "'[]') FROM audit_log WHERE action = '" + action + "'");
    std::vector<Audited> out;
    auto v = hv::json::parse(rows);
    if (!v || !v->is_array()) return out;
    for (const auto& row : v->as_array()) {
      const auto& o = row.as_object();
      out.push_back({o.at("k").is_string() ? std::string(o.at("k").as_string()) : std::string(),
                     o.at("t").is_string() ? std::string(o.at("t").as_string()) : std::string(), o.at("d")});
    }
    return out;
  }

  jobstest::LocalHost host;
  std::filesystem::path dir;
  std::filesystem::path runtimes;
};

}  // namespace admintest
