// An account's SFTP jail set by the administrator: the columns, the sshd configuration of the
// account's own host rendered from that host's jailed accounts, the node mount, and what a
// failing host leaves.
#include "security_fixture.hpp"

#include "daemon/accounts/jail.hpp"
#include "daemon/databases/change_keys.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace admintest {
namespace {

using http::Method;
namespace hc = helper_client;
using dev_helper::Fault;

class Jail : public SecurityFixture {
 protected:
  void SetUp() override {
    SecurityFixture::SetUp();
    alice = account("alice", "ready", false);
    bob = account("bob", "pending", false);
    dave = account("dave", "ready", false);
    exec("UPDATE hosting_accounts SET status = 'terminated' WHERE id = '" + text(dave) + "'");
    carol = account("carol", "ready", true);
    erin = account("erin", "failed", true);
  }

  // A hosting account named `name` with its jail in `state`, on the enrolled host or the panel's.
  uuid account(const std::string& name, const std::string& jail_state, bool on_remote) {
    const uuid id = make_account(make_user());
    exec(fmt::format("UPDATE hosting_accounts SET os_username = '{}', jail_state = '{}', host_id = {} WHERE id = '{}'",
                     name, jail_state, on_remote ? "'" + host.remote->host_id_text() + "'" : "NULL", text(id)));
    return id;
  }
  std::string column(const uuid& id, const std::string& name) {
    return value("SELECT " + name + "::text FROM hosting_accounts WHERE id = '" + text(id) + "'");
  }
  std::int64_t uid(const uuid& id) { return std::stoll(column(id, "os_uid")); }
  // A request sent to the admin listener and left to go on; its reply once it has one.
  std::shared_ptr<std::optional<Reply>> sent(Call call) {
    auto reply = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(
        ioc,
        [](std::uint16_t port, Call c, std::shared_ptr<std::optional<Reply>> out) -> asio::awaitable<void> {
          *out = co_await hv::test::web::send(port, std::move(c));
        }(admin_port(), std::move(call), reply),
        asio::detached);
    return reply;
  }
  // Runs the event loop until `done` holds, for a minute at the most.
  template <class F>
  void pump_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(10));
    }
  }
  // The render list a helper was sent last, as "name:state" joined by blanks.
  static std::string rendered(const dev_helper::DevHelper& h) {
    const auto r = last<hc::req::SshdConfigRender>(h);
    if (!r) return "(none)";
    std::string out;
    for (const auto& a : r->accounts) out += (out.empty() ? "" : " ") + a.username + ":" + a.jail_state;
    return out;
  }
  Reply patch(const As& who, const uuid& id, const std::string& body) {
    return send(who, Method::patch, "/accounts/" + text(id) + "/jail", body);
  }

  uuid alice, bob, carol, dave, erin;
};

TEST_F(Jail, AJailStateRendersSshdOnlyOnTheAccountsOwnHostWithItsAccounts) {
  const As root = admin();
  ASSERT_EQ(patch(root, alice, R"({"jail_state":"disabled"})").status, 204);
  EXPECT_EQ(column(alice, "jail_state"), "disabled");
  EXPECT_EQ(verbs(local()), "sshd_config_render");
  EXPECT_EQ(rendered(local()), "bob:pending");  // neither the terminated account nor another host's
  EXPECT_EQ(verbs(remote()), "");

  local().clear_received();
  ASSERT_EQ(patch(root, erin, R"({"jail_state":"pending"})").status, 204);
  EXPECT_EQ(verbs(local()), "");
  EXPECT_EQ(verbs(remote()), "sshd_config_render");
  EXPECT_EQ(rendered(remote()), "carol:ready erin:pending");

  // The same value again renders again.
  remote().clear_received();
  ASSERT_EQ(patch(root, erin, R"({"jail_state":"pending"})").status, 204);
  EXPECT_EQ(verbs(remote()), "sshd_config_render");

  const auto rows = audited("admin.account.jail.patch");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].target_kind, "hosting_account");
  EXPECT_EQ(rows[0].target_id, text(alice));
  EXPECT_EQ(hv::json::to_string(rows[0].details), R"({"jail_node_enabled":null,"jail_state":"disabled"})");
}

TEST_F(Jail, TheNodeFlagMountsOrUnmountsOnTheAccountsHost) {
  const As root = admin();
  ASSERT_EQ(patch(root, carol, R"({"jail_node_enabled":true})").status, 204);
  EXPECT_EQ(column(carol, "jail_node_enabled"), "true");
  EXPECT_EQ(verbs(remote()), "jail_node_mount");
  EXPECT_EQ(last<hc::req::JailNodeMount>(remote())->account_uid, uid(carol));

  ASSERT_EQ(patch(root, alice, R"({"jail_state":"ready","jail_node_enabled":false})").status, 204);
  EXPECT_EQ(verbs(local()), "sshd_config_render jail_node_unmount");
  EXPECT_EQ(last<hc::req::JailNodeUnmount>(local())->account_uid, uid(alice));
  EXPECT_EQ(column(alice, "jail_node_enabled"), "false");
  EXPECT_EQ(hv::json::to_string(audited("admin.account.jail.patch").back().details),
            R"({"jail_node_enabled":false,"jail_state":"ready"})");
}

// Bodies that change nothing on a host, and accounts that do not exist.
TEST_F(Jail, RefusalsAndEmptyChanges) {
  const As root = admin();
  const uuid nobody_id = random_id();
  struct Case {
    std::string name;
    uuid id;
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"empty body", alice, "{}", 204, ""},
      {"nulls", alice, R"({"jail_state":null,"jail_node_enabled":null})", 204, ""},
      {"capital letter", alice, R"({"jail_state":"Ready","jail_node_enabled":true})", 422,
       "input validation: jail_state: must be one of pending|ready|failed|disabled"},
      {"unknown account, empty body", nobody_id, "{}", 404, "not found"},
      {"unknown account, state", nobody_id, R"({"jail_state":"ready"})", 404, "not found"},
      {"unknown account, node", nobody_id, R"({"jail_node_enabled":true})", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audits = audited("admin.account.jail.patch").size();
    const Reply r = patch(root, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail);
    EXPECT_EQ(audited("admin.account.jail.patch").size(), audits + (c.status == 204 ? 1 : 0));
  }
  EXPECT_EQ(verbs(local()), "");
  EXPECT_EQ(verbs(remote()), "");
  EXPECT_EQ(column(alice, "jail_state"), "ready");
  EXPECT_EQ(column(alice, "jail_node_enabled"), "false");
  EXPECT_EQ(hv::json::to_string(audited("admin.account.jail.patch").at(0).details),
            R"({"jail_node_enabled":null,"jail_state":null})");
}

// A render the host refuses stops the request before the mount: the columns keep their new
// values, and sending the request again brings the host in line.
TEST_F(Jail, AFailedRenderStopsBeforeTheMount) {
  const As root = admin();
  remote().script(hc::Verb::SshdConfigRender, Fault::error(-32000, "sshd -t failed"));
  const Reply r = patch(root, carol, R"({"jail_state":"disabled","jail_node_enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: helper: ")) << r.body;
  EXPECT_EQ(column(carol, "jail_state"), "disabled");
  EXPECT_EQ(column(carol, "jail_node_enabled"), "true");
  EXPECT_EQ(verbs(remote()), "sshd_config_render");
  EXPECT_EQ(audited("admin.account.jail.patch").size(), 0u);

  remote().clear_received();
  ASSERT_EQ(patch(root, carol, R"({"jail_state":"disabled","jail_node_enabled":true})").status, 204);
  EXPECT_EQ(verbs(remote()), "sshd_config_render jail_node_mount");
  EXPECT_EQ(rendered(remote()), "");  // erin's jail failed, carol's is disabled
}

// Renders of one host reach it one at a time, in the order their lists were read: a render
// held up on its way is followed by the newer one, never overtaken by it, so the list the
// host applies last holds both changes.
TEST_F(Jail, RacingRendersOfOneHostLeaveTheNewestList) {
  const As root = admin();
  local().script(hc::Verb::SshdConfigRender, Fault::delayed(std::chrono::milliseconds(3000)));
  const auto first = sent(request(root, Method::patch, "/accounts/" + text(bob) + "/jail", R"({"jail_state":"ready"})"));
  // The first render (alice and bob ready) is at the helper, held there.
  pump_until([&] { return !verbs(local()).empty(); });
  ASSERT_EQ(verbs(local()), "sshd_config_render");

  const Reply second = patch(root, alice, R"({"jail_state":"disabled"})");
  EXPECT_EQ(second.status, 204) << second.body;
  pump_until([&] { return first->has_value(); });
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->status, 204) << (*first)->body;
  EXPECT_EQ(rendered(local()), "bob:ready");
  std::ifstream in(local().sandbox() / "sshd" / "halvenord.conf");
  const std::string applied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(applied.find("Match User bob\n"), std::string::npos) << applied;
  EXPECT_EQ(applied.find("alice"), std::string::npos) << applied;
}

// Another daemon renders the same host (it holds the host's render key): a render here waits
// for it before it reads its list, holding no connection meanwhile, then renders the list as it
// stands, so the list applied last is the newest whichever daemon renders.
TEST_F(Jail, ARenderWaitsForAnotherDaemonsRenderOfTheHost) {
  const As root = admin();
  pg::Pool elsewhere = *pg::Pool::create(ioc.get_executor(), conninfo);  // the other daemon's
  std::vector<std::pair<std::string, bool>> key{{halvenord::accounts::render_key(std::nullopt), false}};
  auto other = run(halvenord::databases::hold(elsewhere, key));
  ASSERT_TRUE(other.has_value() && other->has_value());
  const auto reply = sent(request(root, Method::patch, "/accounts/" + text(alice) + "/jail", R"({"jail_state":"disabled"})"));
  // The change is stored; its render waits for the other daemon's.
  pump_until([&] { return column(alice, "jail_state") == "disabled"; });
  ASSERT_EQ(column(alice, "jail_state"), "disabled");
  EXPECT_FALSE(reply->has_value());
  EXPECT_EQ(verbs(local()), "");
  // Meanwhile another account's change is applied through the other daemon.
  exec("UPDATE hosting_accounts SET jail_state = 'disabled' WHERE id = '" + text(bob) + "'");
  run((*other)->release());
  pump_until([&] { return reply->has_value(); });
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->status, 204) << (*reply)->body;
  EXPECT_EQ(verbs(local()), "sshd_config_render");
  EXPECT_EQ(rendered(local()), "");  // alice's and bob's jails disabled, dave terminated
}

TEST_F(Jail, AnAdminTokenWithAccountsWritePassesTheScopeTest) {
  const uuid owner = add_user("ops@example.test", "admin");
  const Reply holding = patch(token(owner, {"accounts.write"}), bob, R"({"jail_state":"ready"})");
  EXPECT_EQ(holding.status, 204) << holding.body;
  EXPECT_EQ(rendered(local()), "alice:ready bob:ready");
  const Reply lacking = patch(token(owner, {"accounts.read", "admin.write"}), bob, R"({"jail_state":"ready"})");
  EXPECT_EQ(lacking.status, 403);
  EXPECT_EQ(problem_detail(lacking), "scope denied: accounts.write");
}

}  // namespace
}  // namespace admintest
