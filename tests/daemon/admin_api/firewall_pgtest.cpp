// The panel host's firewall through the admin listener: blocks (their rows, the helper's view,
// the audit rows and what a failed helper leaves), ports (the protected ones, the checks, the
// helper's replies) and login lockouts (the log and the clear that lets the address in again).
#include "security_fixture.hpp"

#include "auth/password.hpp"
#include "daemon/routes/actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>

namespace admintest {
namespace {

using http::Method;
namespace hc = helper_client;
using dev_helper::Fault;

const std::string bad_cidr = "must be a valid IPv4/IPv6 address or CIDR (e.g. 203.0.113.0/24)";

class Firewall : public SecurityFixture {
 protected:
  std::int64_t block_rows() { return count("SELECT COUNT(*) FROM firewall_blocks"); }
  std::string created_id(const Reply& r) { return std::string(body_of(r).at("id").as_string()); }
  // The targets the panel lists and the ones the helper's firewall holds, sorted, joined by blanks.
  std::string listed() { return value("SELECT COALESCE(string_agg(target, ' ' ORDER BY target), '') FROM firewall_blocks"); }
  std::string held() {
    std::ifstream in(local().sandbox() / "firewall" / "blocked");
    std::vector<std::string> targets;
    for (std::string line; std::getline(in, line);) targets.push_back(line.substr(0, line.find(' ')));
    std::ranges::sort(targets);
    std::string out;
    for (const auto& t : targets) out += (out.empty() ? "" : " ") + t;
    return out;
  }
};

TEST_F(Firewall, ABlockIsListedWithItsCreatorAndExpiryAndLiftedAgain) {
  const As root = admin();
  const Reply made =
      send(root, Method::post, "/firewall/blocks", R"({"target":"203.0.113.9","reason":"abuse","expires_in_hours":1})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = created_id(made);
  const auto blocked = last<hc::req::FirewallIpBlock>(local());
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->target, "203.0.113.9");
  EXPECT_EQ(blocked->reason, "abuse");
  EXPECT_EQ(verbs(remote()), "");  // the firewall is the panel host's own

  const Reply listed = send(root, Method::get, "/firewall/blocks");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = body_of(listed).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  const auto& b = items[0].as_object();
  EXPECT_EQ(b.at("id").as_string(), id);
  EXPECT_EQ(b.at("target"), "203.0.113.9");
  EXPECT_EQ(b.at("reason"), "abuse");
  EXPECT_EQ(b.at("created_by_user_id").as_string(), text(admin_id));
  EXPECT_EQ(b.at("expires_at").as_string(), *halvenord::routes::rfc3339(clock->now() + std::chrono::hours(1)));
  EXPECT_FALSE(b.at("created_at").as_string().empty());
  const auto requested = audited("firewall.block_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].target_id, "203.0.113.9");
  EXPECT_EQ(hv::json::to_string(requested[0].details), R"({"reason":"abuse","target":"203.0.113.9"})");

  local().clear_received();
  const Reply lifted = send(root, Method::delete_, "/firewall/blocks/" + id);
  ASSERT_EQ(lifted.status, 204) << lifted.body;
  EXPECT_EQ(verbs(local()), "firewall_ip_unblock");
  EXPECT_EQ(last<hc::req::FirewallIpUnblock>(local())->target, "203.0.113.9");
  EXPECT_EQ(body_of(send(root, Method::get, "/firewall/blocks")).at("items").as_array().size(), 0u);
  const auto unblocked = audited("firewall.unblock_requested");
  ASSERT_EQ(unblocked.size(), 1u);
  EXPECT_EQ(unblocked[0].target_id, "203.0.113.9");

  // Gone: a second lift finds nothing and asks nobody.
  local().clear_received();
  EXPECT_EQ(send(root, Method::delete_, "/firewall/blocks/" + id).status, 404);
  EXPECT_EQ(verbs(local()), "");
  EXPECT_EQ(audited("firewall.unblock_requested").size(), 1u);
}

// What a block's body may hold: the target is stored and sent in canonical form; anything that
// is no address or network, a reason that is not one line of at most 256 bytes, or an expiry
// beyond what a timestamp can hold is refused before anything is written or asked.
TEST_F(Firewall, BlockBodiesAreCheckedBeforeAnythingHappens) {
  const As root = admin();
  struct Case {
    std::string body;
    std::string stored;  // the canonical target, or "" when refused
    std::string field;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"target":"203.0.113.9"})", "203.0.113.9", "", ""},
      {R"({"target":"2001:DB8:0::1"})", "2001:db8::1", "", ""},
      {R"({"target":"44.0.0.0/+8"})", "44.0.0.0/8", "", ""},
      {R"({"target":"44.0.0.0/008","reason":null,"expires_in_hours":null})", "44.0.0.0/8", "", ""},
      {R"({"target":"198.51.100.1","expires_in_hours":-5,"extra":1})", "198.51.100.1", "", ""},
      {R"({"target":"010.0.0.1"})", "", "target", bad_cidr},
      {R"({"target":"evil.example.test"})", "", "target", bad_cidr},
      {R"({"target":"203.0.113.9 -j ACCEPT"})", "", "target", bad_cidr},
      {R"({"target":""})", "", "target", bad_cidr},
      {R"({"target":"203.0.113.9","reason":"two\nlines"})", "", "reason", ""},
      {R"({"target":"203.0.113.9","reason":")" + std::string(257, 'r') + R"("})", "", "reason", ""},
      {R"({"target":"203.0.113.9","expires_in_hours":9223372036854775807})", "", "expires_in_hours", ""},
      {R"({"target":"203.0.113.9","expires_in_hours":-100000000})", "", "expires_in_hours", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    local().clear_received();
    exec("DELETE FROM firewall_blocks; DELETE FROM audit_log");
    const Reply r = send(root, Method::post, "/firewall/blocks", c.body);
    if (!c.stored.empty()) {
      ASSERT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(last<hc::req::FirewallIpBlock>(local())->target, c.stored);
      EXPECT_EQ(value("SELECT target FROM firewall_blocks"), c.stored);
      EXPECT_EQ(audited("firewall.block_requested").at(0).target_id, c.stored);
      continue;
    }
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_slug(r), "input-validation");
    EXPECT_TRUE(problem_detail(r).starts_with("input validation: " + c.field + ": " + c.message)) << r.body;
    EXPECT_EQ(verbs(local()), "");
    EXPECT_EQ(block_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  }
  // A past expiry is kept as given, in the past.
  exec("DELETE FROM firewall_blocks");
  ASSERT_EQ(send(root, Method::post, "/firewall/blocks", R"({"target":"192.0.2.1","expires_in_hours":0})").status, 201);
  EXPECT_EQ(body_of(send(root, Method::get, "/firewall/blocks")).at("items").at(0).at("expires_at").as_string(),
            *halvenord::routes::rfc3339(clock->now()));
}

// Only a helper that refused the block (an error reply) leaves no row. When the reply is lost
// or makes no sense, the firewall may hold the block: the row stays, listed, and lifting it
// makes the firewall agree with the list whether the block had landed or not.
TEST_F(Firewall, ABlockTheHelperMayHoldStaysListedUntilLifted) {
  const As root = admin();
  struct Case {
    std::string name;
    Fault fault;
    std::string detail_prefix;
    bool kept;
  };
  const std::vector<Case> cases{
      {"refused", Fault::error(-32000, "no such chain"), "internal: helper firewall_ip_block: rpc: ", false},
      {"applied, reply lost", Fault::lost(), "internal: helper firewall_ip_block: ", true},
      {"connection closed", Fault::close(), "internal: helper firewall_ip_block: ", true},
      {"wrong kind", Fault::wrong_kind_of(hc::ResponseKind::FirewallIpUnblocked),
       "internal: unexpected helper response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local().clear_faults();
    local().script(hc::Verb::FirewallIpBlock, c.fault);
    const auto audits = audited("firewall.block_requested").size();
    const Reply r = send(root, Method::post, "/firewall/blocks", R"({"target":"203.0.113.7"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_prefix)) << r.body;
    EXPECT_EQ(audited("firewall.block_requested").size(), audits + 1);
    if (!c.kept) {
      EXPECT_EQ(block_rows(), 0);
      EXPECT_EQ(held(), "");
      continue;
    }
    const auto items = body_of(send(root, Method::get, "/firewall/blocks")).at("items").as_array();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("target"), "203.0.113.7");
    const Reply lifted = send(root, Method::delete_, "/firewall/blocks/" + std::string(items[0].at("id").as_string()));
    EXPECT_EQ(lifted.status, 204) << lifted.body;
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(held(), "");
  }
}

// A lift whose reply is lost keeps its row: the firewall may still hold the block, and lifting
// it again is what makes both agree.
TEST_F(Firewall, ALiftWhoseReplyIsLostIsSentAgain) {
  const As root = admin();
  const Reply made = send(root, Method::post, "/firewall/blocks", R"({"target":"203.0.113.0/24","reason":"scan"})");
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(held(), "203.0.113.0/24");
  local().script(hc::Verb::FirewallIpUnblock, Fault::lost());
  const Reply lost = send(root, Method::delete_, "/firewall/blocks/" + created_id(made));
  EXPECT_EQ(lost.status, 500) << lost.body;
  EXPECT_EQ(listed(), "203.0.113.0/24");
  EXPECT_EQ(held(), "");
  EXPECT_EQ(send(root, Method::delete_, "/firewall/blocks/" + created_id(made)).status, 204);
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(held(), "");
}

// One network is one row whatever the spelling (host bits, a /32 or /128, IPv4-mapped IPv6):
// blocking it again is a conflict, so lifting the one row frees what no other row lists.
TEST_F(Firewall, OneNetworkIsOneBlock) {
  const As root = admin();
  struct Case {
    std::string first, stored, again;
  };
  const std::vector<Case> cases{
      {"44.0.0.5/8", "44.0.0.0/8", "44.0.0.0/8"},
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:203.0.113.7/120", "203.0.113.0/24", "203.0.113.255/24"},
      {"2001:DB8::1/128", "2001:db8::1", "2001:db8:0:0::1"},
      {"2001:db9:abcd::1/32", "2001:db9::/32", "2001:db9::/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    local().clear_received();
    const Reply made = send(root, Method::post, "/firewall/blocks", R"({"target":")" + c.first + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(last<hc::req::FirewallIpBlock>(local())->target, c.stored);
    EXPECT_EQ(listed(), c.stored);
    const Reply again = send(root, Method::post, "/firewall/blocks", R"({"target":")" + c.again + R"("})");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(problem_detail(again), "conflict: " + c.stored + " is blocked already");
    EXPECT_EQ(block_rows(), 1);
    EXPECT_EQ(verbs(local()), "firewall_ip_block");
    ASSERT_EQ(send(root, Method::delete_, "/firewall/blocks/" + created_id(made)).status, 204);
    EXPECT_EQ(last<hc::req::FirewallIpUnblock>(local())->target, c.stored);
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(held(), "");
  }
}

// A block that would shut the panel out is refused on "target" before anything is written or
// asked: a network wider than any abuse needs, loopback (the front's way in), a trusted proxy,
// a listener's address, or the caller's own address (here forwarded by the loopback front).
TEST_F(Firewall, ABlockThatWouldShutThePanelOutIsRefused) {
  const As root = admin();
  const std::string wide = "must be no wider than /8 (IPv4) or /16 (IPv6)";
  struct Case {
    std::string target;
    std::string message;  // "" when the block is made
  };
  const std::vector<Case> cases{
      {"0.0.0.0/0", wide},
      {"::/0", wide},
      {"44.0.0.0/7", wide},
      {"2001:db8::/15", wide},
      {"::ffff:44.0.0.0/103", wide},
      {"127.0.0.1", "must not overlap loopback"},
      {"127.0.0.0/8", "must not overlap loopback"},
      {"::1", "must not overlap loopback"},
      {"::/16", "must not overlap loopback"},
      {"::ffff:127.0.0.1", "must not overlap loopback"},
      {"172.16.5.9", "must not overlap the trusted proxies' 172.16.5.0/24"},
      {"172.16.0.0/12", "must not overlap the trusted proxies' 172.16.5.0/24"},
      {"192.0.2.10", "must not hold the panel's listener address 192.0.2.10/32"},
      {"192.0.2.0/24", "must not hold the panel's listener address 192.0.2.10/32"},
      {"2001:db8:1::/48", "must not hold the panel's listener address 2001:db8:1::10/128"},
      {"198.51.100.77", "must not hold your own address 198.51.100.77"},
      {"198.51.0.0/16", "must not hold your own address 198.51.100.77"},
      // Beside them, as wide as allowed or next door.
      {"44.0.0.0/8", ""},
      {"2002::/16", ""},
      {"172.16.6.0/24", ""},
      {"192.0.2.11", ""},
      {"198.51.100.76", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    exec("DELETE FROM firewall_blocks; DELETE FROM audit_log");
    local().clear_received();
    Call post = request(root, Method::post, "/firewall/blocks", R"({"target":")" + c.target + R"("})");
    // The caller's own address near those targets (the others come from fresh addresses, each
    // with its own request budget).
    if (c.target.starts_with("198.51.")) post.headers.emplace_back("x-forwarded-for", "198.51.100.77");
    const Reply r = call(admin_port(), std::move(post));
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(verbs(local()), "firewall_ip_block");
      continue;
    }
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), "input validation: target: " + c.message) << r.body;
    EXPECT_EQ(verbs(local()), "");
    EXPECT_EQ(block_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  }
}

// A lift the helper refuses keeps the row, so the block can still be seen and lifted again.
TEST_F(Firewall, ALiftTheHelperRefusedKeepsTheRow) {
  const As root = admin();
  const Reply made = send(root, Method::post, "/firewall/blocks", R"({"target":"203.0.113.8"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = created_id(made);
  local().script(hc::Verb::FirewallIpUnblock, Fault::error(-32000, "busy"));
  const Reply refused = send(root, Method::delete_, "/firewall/blocks/" + id);
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(problem_detail(refused).starts_with("internal: helper firewall_ip_unblock: ")) << refused.body;
  EXPECT_EQ(block_rows(), 1);
  EXPECT_EQ(send(root, Method::delete_, "/firewall/blocks/" + id).status, 204);
  EXPECT_EQ(block_rows(), 0);
}

TEST_F(Firewall, PortsOpenForAnySourceOrOneNetwork) {
  const As root = admin();
  struct Case {
    std::string body;
    int status;
    std::uint16_t port = 0;
    hc::FirewallProto proto = hc::FirewallProto::Tcp;
    std::string source;       // sent to the helper
    std::string field;        // refused on
  };
  const std::vector<Case> cases{
      {R"({"port":8080,"proto":"TCP"})", 202, 8080, hc::FirewallProto::Tcp, "any", ""},
      {R"({"port":53,"proto":"uDp","scope":"10.0.0.0/+8"})", 202, 53, hc::FirewallProto::Udp, "10.0.0.0/8", ""},
      {R"({"port":22,"proto":"tcp","scope":"any"})", 202, 22, hc::FirewallProto::Tcp, "any", ""},
      {R"({"port":65535,"proto":"tcp","scope":"2001:DB8::/32"})", 202, 65535, hc::FirewallProto::Tcp, "2001:db8::/32", ""},
      {R"({"port":0,"proto":"tcp"})", 422, 0, hc::FirewallProto::Tcp, "", "port"},
      {R"({"port":8080,"proto":" tcp"})", 422, 0, hc::FirewallProto::Tcp, "", "proto"},
      {R"({"port":8080,"proto":"tcp6"})", 422, 0, hc::FirewallProto::Tcp, "", "proto"},
      {R"({"port":8080,"proto":"tcp","scope":"anywhere"})", 422, 0, hc::FirewallProto::Tcp, "", "scope"},
      {R"({"port":8080,"proto":"tcp","scope":""})", 422, 0, hc::FirewallProto::Tcp, "", "scope"},
      {R"({"port":65536,"proto":"tcp"})", 422, 0, hc::FirewallProto::Tcp, "", ""},  // the body reader
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    local().clear_received();
    exec("DELETE FROM audit_log");
    const Reply r = send(root, Method::post, "/firewall/ports", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
      const auto opened = last<hc::req::FirewallOpenPort>(local());
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, (hc::req::FirewallOpenPort{c.port, c.proto, hc::FirewallScope{c.source}}));
      const auto rows = audited("firewall.port_opened_requested");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].target_id, std::to_string(c.port));
      // The protocol as sent; the source as opened.
      const auto body = hv::json::parse(c.body)->as_object();
      EXPECT_EQ(rows[0].details.at("proto"), body.at("proto"));
      EXPECT_EQ(rows[0].details.at("scope").as_string(), c.source);
      continue;
    }
    if (!c.field.empty()) EXPECT_TRUE(problem_detail(r).starts_with("input validation: " + c.field + ": ")) << r.body;
    EXPECT_EQ(verbs(local()), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  }
}

// The ports that keep the administrator in are never closed, whatever the protocol text; the
// others are closed by number and protocol.
TEST_F(Firewall, ClosingAProtectedPortIsRefusedBeforeAnythingHappens) {
  const As root = admin();
  struct Case {
    std::string path;
    int status;
    std::string detail;  // prefix
  };
  const auto locked_out = [](int port) {
    return fmt::format(
        "forbidden: port {} is protected (ssh, http, https, panel admin, panel user) — closing it would lock the admin out",
        port);
  };
  const std::vector<Case> cases{
      {"22/tcp", 403, locked_out(22)},
      {"80/udp", 403, locked_out(80)},
      {"443/TCP", 403, locked_out(443)},
      {"9876/sctp", 403, locked_out(9876)},
      {"9877/tcp", 403, locked_out(9877)},
      {"8400/tcp", 403, locked_out(8400)},  // the configured admin listener
      {"+8401/udp", 403, locked_out(8401)},  // the configured user listener
      {"0/tcp", 422, "input validation: port: must be 1..=65535"},
      {"8080/sctp", 422, "input validation: proto: must be 'tcp' or 'udp'"},
      {"65536/tcp", 400, ""},
      {"-1/tcp", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(root, Method::delete_, "/firewall/ports/" + c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    else EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(verbs(local()), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  for (const std::string path : {"9875/tcp", "8443/UDP"}) {
    SCOPED_TRACE(path);
    const Reply r = send(root, Method::delete_, "/firewall/ports/" + path);
    EXPECT_EQ(r.status, 202) << r.body;
  }
  EXPECT_EQ(verbs(local()), "firewall_close_port firewall_close_port");
  EXPECT_EQ(*last<hc::req::FirewallClosePort>(local()), (hc::req::FirewallClosePort{8443, hc::FirewallProto::Udp}));
  const auto rows = audited("firewall.port_closed_requested");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(hv::json::to_string(rows[1].details), R"({"port":8443,"proto":"UDP"})");
}

// A port change the helper did not confirm is an error, whether it refused it or answered for
// another verb.
TEST_F(Firewall, PortRepliesOtherThanTheVerbsOwnAreErrors) {
  const As root = admin();
  local().script(hc::Verb::FirewallOpenPort, Fault::wrong_kind_of(hc::ResponseKind::FirewallPortClosed));
  const Reply open = send(root, Method::post, "/firewall/ports", R"({"port":8080,"proto":"tcp"})");
  EXPECT_EQ(open.status, 500);
  EXPECT_TRUE(problem_detail(open).starts_with("internal: unexpected helper response: ")) << open.body;
  local().script(hc::Verb::FirewallClosePort, Fault::error(-32000, "no rule"));
  const Reply close = send(root, Method::delete_, "/firewall/ports/8080/tcp");
  EXPECT_EQ(close.status, 500);
  EXPECT_TRUE(problem_detail(close).starts_with("internal: helper firewall_close_port: ")) << close.body;
  // Both requests were recorded before the helper was asked.
  EXPECT_EQ(audited("firewall.port_opened_requested").size(), 1u);
  EXPECT_EQ(audited("firewall.port_closed_requested").size(), 1u);
}

// Only a session reaches the firewall: no token can hold admin.read or admin.write.
TEST_F(Firewall, ATokenIsRefusedByScopeEvenWithTheNameInItsRow) {
  const uuid owner = add_user("ops@example.test", "admin");
  const As tok = token(owner, {"admin.read", "admin.write", "accounts.write"});
  struct Case {
    Method method;
    std::string path;
    std::string body;
    std::string scope;
  };
  const std::vector<Case> cases{
      {Method::get, "/firewall/blocks", "", "admin.read"},
      {Method::post, "/firewall/blocks", R"({"target":"203.0.113.9"})", "admin.write"},
      {Method::delete_, "/firewall/blocks/0f8fad5b-d9cb-469f-a165-70867728950e", "", "admin.write"},
      {Method::post, "/firewall/ports", R"({"port":8080,"proto":"tcp"})", "admin.write"},
      {Method::delete_, "/firewall/ports/8080/tcp", "", "admin.write"},
      {Method::get, "/lockouts", "", "admin.read"},
      {Method::delete_, "/lockouts/a@b.test", "", "admin.write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(tok, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(problem_detail(r), "scope denied: " + c.scope);
  }
  EXPECT_EQ(verbs(local()), "");
  // The body is read before the scope test.
  EXPECT_EQ(send(tok, Method::post, "/firewall/blocks", R"({"reason":"x"})").status, 422);
}

class Lockouts : public Firewall {
 protected:
  Reply login(const std::string& email, const std::string& password) {
    boost::json::object o;
    o["email"] = email;
    o["password"] = password;
    return call(user_port(), Call{Method::post, "/api/public/v1/auth/login", {{"content-type", "application/json"}},
                                  hv::json::to_string(boost::json::value(std::move(o)))});
  }
};

TEST_F(Lockouts, ClearingALockoutLetsTheRightPasswordInAgain) {
  const std::string email = "locked@example.test";
  const std::string password = "Correct-Horse-42";
  const uuid user = add_user(email, "hosting_user");
  exec("UPDATE users SET password_hash = '" + ::auth::password::hash_new(password).value() + "' WHERE id = '" +
       text(user) + "'");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(email, "wrong-password").status, 401);
  const Reply locked = login(email, password);
  ASSERT_EQ(locked.status, 423) << locked.body;

  const As root = admin();
  const Reply cleared = send(root, Method::delete_, "/lockouts/" + email);
  ASSERT_EQ(cleared.status, 204) << cleared.body;
  const Reply in = login(email, password);
  EXPECT_EQ(in.status, 200) << in.body;

  const auto events = body_of(send(root, Method::get, "/lockouts")).at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("email").as_string(), email);
  EXPECT_TRUE(events[0].at("ip").is_null());
  EXPECT_EQ(events[0].at("kind"), "unlock");
  const auto rows = audited("auth.lockout_cleared");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_kind, "lockout");
  EXPECT_EQ(rows[0].target_id, email);
}

// An unlock that cannot be recorded with its audit row unlocks nothing: the failed logins still
// count, and the clear that is recorded is the one that lets the address in.
TEST_F(Lockouts, AnUnlockThatIsNotAuditedLeavesTheLockInPlace) {
  const std::string email = "audited@example.test";
  const std::string password = "Correct-Horse-43";
  const uuid user = add_user(email, "hosting_user");
  exec("UPDATE users SET password_hash = '" + ::auth::password::hash_new(password).value() + "' WHERE id = '" +
       text(user) + "'");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(email, "wrong-password").status, 401);
  const auto failures = count("SELECT count(*) FROM failed_login_attempts");
  ASSERT_GT(failures, 0);

  const As root = admin();
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$");
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  const Reply refused = send(root, Method::delete_, "/lockouts/" + email);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(count("SELECT count(*) FROM failed_login_attempts"), failures);
  EXPECT_EQ(count("SELECT count(*) FROM brute_force_events"), 0);
  EXPECT_EQ(login(email, password).status, 423);

  exec("DROP TRIGGER refuse_audit ON audit_log");
  ASSERT_EQ(send(root, Method::delete_, "/lockouts/" + email).status, 204);
  EXPECT_EQ(login(email, password).status, 200);
  EXPECT_EQ(audited("auth.lockout_cleared").size(), 1u);
}

// The log shows the last day's events, newest first, at most 200; a key that is no address is
// recorded all the same, percent escapes decoded.
TEST_F(Lockouts, TheLogHoldsTheLastDaysNewestEvents) {
  const As root = admin();
  EXPECT_EQ(hv::json::to_string(body_of(send(root, Method::get, "/lockouts"))), R"({"events":[]})");
  exec("INSERT INTO brute_force_events (occurred_at, email, ip, kind) SELECT now() - g * interval '1 minute', "
       "'e' || g || '@example.test', '192.0.2.' || (g % 250), 'failed_login' FROM generate_series(1, 210) g");
  exec("INSERT INTO brute_force_events (occurred_at, email, ip, kind) VALUES (now() - interval '25 hours', "
       "'old@example.test', NULL, 'failed_login')");
  ASSERT_EQ(send(root, Method::delete_, "/lockouts/not%20an%20address").status, 204);
  const auto events = body_of(send(root, Method::get, "/lockouts")).at("events").as_array();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0].at("email"), "not an address");
  EXPECT_EQ(events[1].at("email"), "e1@example.test");
  EXPECT_EQ(events[1].at("ip"), "192.0.2.1");
  EXPECT_EQ(events[199].at("email"), "e199@example.test");
}

}  // namespace
}  // namespace admintest
