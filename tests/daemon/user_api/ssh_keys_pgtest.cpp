// The SSH keys of a hosting account: listing, adding, replacing and deleting, with real keys
// from ssh-keygen and the development helpers of two hosts.
#include "user_fixture.hpp"

#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "helper_client/protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>

#include <string>
#include <vector>

namespace usertest {
namespace {

using http::Method;
namespace hc = helper_client;
// The underscore in Method::delete_ is needed because delete is a C++ keyword; the short names let
// each request below read as verb and path.
const Method GET = Method::get, POST = Method::post, PUT = Method::put, DELETE = Method::delete_;

// Each test starts with one user who has a hosting account and a session. Requests go through the
// real routes, and the helpers here build their bodies, plant rows behind the routes' back, and
// pick out of the development helper's log what reached a host.
class SshKeys : public UserFixture {
 protected:
  uuid user{}, account{};
  As me;

  // The base comes first, then the user, because both the account and the session are made from
  // the user's id.
  void SetUp() override {
    UserFixture::SetUp();
    user = add_user();
    account = make_account(user);
    me = user_session(user);
  }

  // extra is pasted in unescaped after the blob, so it must be empty or start with a comma. An
  // empty extra gives a body with key_type and key_blob alone.
  static std::string add_body(const Keygen& k, const std::string& extra = R"(,"label":"laptop")") {
    return R"({"key_type":")" + k.type + R"(","key_blob":")" + k.blob + "\"" + extra + "}";
  }
  // The body is built by the JSON library, so a line break or a quote inside a key line arrives
  // escaped and still reaches the route as part of one string. An empty list gives {"keys":[]}.
  static std::string put_body(const std::vector<std::string>& lines) {
    boost::json::array keys;
    for (const auto& l : lines) keys.push_back(boost::json::object{{"key", l}});
    return hv::json::to_string(boost::json::value(boost::json::object{{"keys", keys}}));
  }
  // A key the administrator imposed on the account.
  uuid impose(const Keygen& k) {
    const uuid id = random_id();
    // The row goes straight into the table, so imposing a key sends nothing to a helper and adds
    // nothing to its log. Later tests look for exactly this label and clause in what the host is
    // sent.
    exec("INSERT INTO account_ssh_keys (id, account_id, key_type, key_blob, fingerprint_sha256, label, from_clause, "
         "admin_imposed) VALUES ('" + text(id) + "', '" + text(account) + "', '" + k.type + "', '" + k.blob + "', '" +
         k.fingerprint_hex + "', 'ops', '10.0.0.0/8', true)");
    return id;
  }
  // where is appended as plain SQL after an AND, so a condition containing OR would need its own
  // parentheses. The default counts every key of the account, imposed ones included.
  std::int64_t rows(const std::string& where = "true") {
    return count("SELECT count(*) FROM account_ssh_keys WHERE account_id = '" + text(account) + "' AND " + where);
  }
  // The requests of one verb that reached a helper.
  template <class T>
  static std::vector<T> received(const dev_helper::DevHelper& h) {
    std::vector<T> out;
    // get_if gives null for a request of another verb, so those are skipped and the rest keep
    // their order of arrival. That is what lets a test call the last element the latest list.
    for (const auto& r : h.received())
      if (const auto* v = r.request.get_if<T>()) out.push_back(*v);
    return out;
  }
  // The uid comes back as text, which is why callers turn the number from the helper request into
  // a string before comparing.
  std::string uid() { return value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'"); }
};

TEST_F(SshKeys, AnAddedKeyIsStoredWrittenToTheHostAndAnnounced) {
  // One alert with three channels: the announcement must later show up as three webhook rows, one
  // for each channel.
  exec("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES (gen_random_uuid(), 'ssh.key.added', "
       "ARRAY[gen_random_uuid(), gen_random_uuid(), gen_random_uuid()])");
  const Keygen imposed = keygen("ecdsa");
  // A key that is already there shows that an addition sends the host the whole list and not just
  // the new key.
  impose(imposed);
  const Keygen k = keygen("ed25519");
  ASSERT_EQ(k.fingerprint_hex.size(), 64u);
  Reply r = send(me, POST, "/me/ssh-keys", add_body(k));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto key = body_of(r).as_object();
  // This looks at the raw text, because what matters is that id is written first, which lookups by
  // name in the parsed object would not show.
  EXPECT_TRUE(r.body.starts_with(R"({"id":")"));
  EXPECT_EQ(key.at("key_type").as_string(), "ssh-ed25519");
  EXPECT_EQ(key.at("fingerprint_sha256").as_string(), k.fingerprint_hex);  // ssh-keygen's SHA-256
  EXPECT_EQ(key.at("label").as_string(), "laptop");
  EXPECT_FALSE(key.at("admin_imposed").as_bool());
  EXPECT_EQ(key.at("created_at").as_string(), halvenord::routes::time_text(clock->now()));

  const auto writes = received<hc::req::SshAuthorizedKeysWrite>(*local_helper);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::to_string(writes[0].account_uid), uid());
  ASSERT_EQ(writes[0].keys.size(), 2u);  // the administrator's key and the new one
  bool found = false;
  // The new key is found by its blob, so the test does not depend on the order in which the two
  // keys are sent.
  for (const auto& w : writes[0].keys) {
    if (w.key_blob != k.blob) continue;
    found = true;
    EXPECT_EQ(w.label, "laptop");
    EXPECT_FALSE(w.from_clause);
  }
  EXPECT_TRUE(found);
  const std::string id(key.at("id").as_string());
  // Comparing as jsonb ignores member order but not content: one extra or missing member in
  // details would make the count 0.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'ssh.key.add' AND target_kind = 'ssh_key' AND "
                  "target_id = '" + id + "' AND details = '{\"fingerprint\":\"" + k.fingerprint_hex +
                  "\",\"label\":\"laptop\"}'::jsonb"),
            1);
  // Counting distinct ids shows three separate deliveries with the same payload. The id of the new
  // key ties them to this addition.
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM outgoing_webhooks WHERE event_type = 'ssh.key.added' AND payload = "
                  "jsonb_build_object('account_id', '" + text(account) + "', 'admin_imposed', false, "
                  "'fingerprint_sha256', '" + k.fingerprint_hex + "', 'key_id', '" + id + "')"),
            3);
}

TEST_F(SshKeys, AddingRefusesBadKeysDuplicatesAndCallersWithoutAnAccount) {
  const Keygen k = keygen("ed25519");
  ASSERT_EQ(send(me, POST, "/me/ssh-keys", add_body(k)).status, 201);
  struct Case {
    std::string name;
    As who;
    std::string body;
    int status;
    std::string detail;
  };
  const Keygen weak = keygen("rsa", 1024);
  const uuid homeless = add_user();
  // The first case shows that a duplicate is judged by the key, whatever its label or from clause.
  // The last two share a user without an account: the bad key gets 422 and the good one 404, so
  // the key is checked before the account is looked up.
  const std::vector<Case> cases{
      {"the same key, another label", me, add_body(k, R"(,"label":"other","from_clause":"10.0.0.1")"), 409,
       "conflict: key already added"},
      {"rsa 1024", me, add_body(weak), 422, "input validation: key: rsa modulus too small: 1024 bits"},
      {"an empty from clause", me, add_body(keygen("ed25519"), R"(,"from_clause":"")"), 422,
       "input validation: key: invalid from clause: "},
      {"a bad key of a user without an account", user_session(homeless), add_body(weak), 422,
       "input validation: key: rsa modulus too small: 1024 bits"},
      {"a good key of a user without an account", user_session(homeless), add_body(keygen("ed25519")), 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = send(c.who, POST, "/me/ssh-keys", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty detail means that the case compares the status alone.
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << c.name;
  }
  // One row and one write, both from the addition before the loop: a refused request neither
  // stores a key nor reaches the host.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(received<hc::req::SshAuthorizedKeysWrite>(*local_helper).size(), 1u);
}

TEST_F(SshKeys, AFailedKeyChangeLeavesTheRowsAsTheyWere) {
  const Keygen kept = keygen("ed25519");
  Reply added = send(me, POST, "/me/ssh-keys", add_body(kept, ""));
  ASSERT_EQ(added.status, 201);
  const std::string kept_id(body_of(added).at("id").as_string());
  // created_at is part of the snapshot, so a key that was deleted and then inserted again would
  // not pass for an untouched one.
  const std::string kept_row =
      value("SELECT row(id, created_at, label)::text FROM account_ssh_keys WHERE id = '" + kept_id + "'");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detail_prefix;
  };
  // Cases run in this order on the same account, and their effects stay: once the second has run,
  // the account has no reachable host for the rest of the test.
  const std::vector<Case> cases{
      {"helper fails",
       [&] {
         // Two faults, because the loop sends two changes per case: one for the addition and one
         // for the deletion after it.
         local_helper->script(hc::Verb::SshAuthorizedKeysWrite, dev_helper::Fault::error(-32000, "disk full").repeat(2));
       },
       "internal: helper: "},
      {"host unreachable", [&] { router->mark_unroutable(account); }, "internal: host router: host not found: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    Reply r = send(me, POST, "/me/ssh-keys", add_body(keygen("ed25519")));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_prefix)) << c.name << ": " << problem_detail(r);
    // The new key must be gone again although the failure came from the host's side: the row and
    // the write to the host succeed together or not at all.
    EXPECT_EQ(rows(), 1) << c.name;
    r = send(me, DELETE, "/me/ssh-keys/" + kept_id);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(value("SELECT row(id, created_at, label)::text FROM account_ssh_keys WHERE id = '" + kept_id + "'"),
              kept_row)
        << c.name;
  }
  // The one audit row belongs to the successful addition at the start; the failed changes leave
  // none.
  EXPECT_EQ(audit_rows("ssh.key.add"), 1);
  EXPECT_EQ(audit_rows("ssh.key.delete"), 0);
  // The account is still unroutable here, so this also shows that listing works without its host.
  Reply listed = send(me, GET, "/me/ssh-keys");
  EXPECT_EQ(body_of(listed).as_array().size(), 1u);
}

TEST_F(SshKeys, ANegativeUidIsRefusedBeforeTheHelperIsAsked) {
  // The table itself refuses a negative uid, so its constraint has to go before the routes' own
  // check can be reached.
  exec("ALTER TABLE hosting_accounts DROP CONSTRAINT hosting_accounts_os_uid_check");
  exec("UPDATE hosting_accounts SET os_uid = -5 WHERE id = '" + text(account) + "'");
  for (const auto& [method, target, body] : std::vector<std::tuple<Method, std::string, std::string>>{
           {POST, "/me/ssh-keys", add_body(keygen("ed25519"))},
           {PUT, "/ssh-keys", put_body({keygen("ed25519").line})}}) {
    Reply r = send(me, method, target, body);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(problem_detail(r), "internal: os_uid -5 is negative — schema invariant violated") << target;
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(local_helper->received().empty());
  // The router was not asked either, so the uid is checked before the account's host is looked up,
  // on both routes.
  EXPECT_TRUE(router->asked().empty());
}

TEST_F(SshKeys, DeletingTakesOnlyTheUsersOwnKeyAndRewritesTheRest) {
  exec("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES (gen_random_uuid(), 'ssh.key.removed', "
       "ARRAY[gen_random_uuid()])");
  const uuid imposed = impose(keygen("ed25519"));
  const Keygen k = keygen("ed25519");
  Reply added = send(me, POST, "/me/ssh-keys", add_body(k));
  ASSERT_EQ(added.status, 201);
  const std::string id(body_of(added).at("id").as_string());

  const uuid stranger = add_user();
  // The stranger gets an account of his own, so that the 404 below means the key is not his and
  // not that he has no account.
  make_account(stranger);
  Reply r = send(user_session(stranger), DELETE, "/me/ssh-keys/" + id);
  EXPECT_EQ(r.status, 404);
  // The user's own account does hold this key, so the answer is 403 with a reason, where another
  // user's key looks as if it did not exist.
  r = send(me, DELETE, "/me/ssh-keys/" + text(imposed));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(problem_detail(r), "forbidden: admin-imposed key; ask admin to remove");
  EXPECT_EQ(rows(), 2);

  // The addition above also wrote to the host; clearing the log leaves the deletion's write as the
  // only one to count.
  local_helper->clear_received();
  EXPECT_EQ(send(me, DELETE, "/me/ssh-keys/" + id).status, 204);
  EXPECT_EQ(rows(), 1);
  const auto writes = received<hc::req::SshAuthorizedKeysWrite>(*local_helper);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].keys.size(), 1u);  // the administrator's, with its label and clause
  EXPECT_EQ(writes[0].keys[0].label, "ops");
  EXPECT_EQ(writes[0].keys[0].from_clause, "10.0.0.0/8");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'ssh.key.delete' AND target_id = '" + id +
                  "' AND details = '{\"fingerprint\":\"" + k.fingerprint_hex + "\"}'::jsonb"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'ssh.key.removed' AND payload = "
                  "jsonb_build_object('account_id', '" + text(account) + "', 'key_id', '" + id + "')"),
            1);
}

TEST_F(SshKeys, KeyChangesOfARemoteAccountReachItsHost) {
  // From here the account's requests belong to the second helper. Both changes are tried because
  // they use different verbs: adding sends SshAuthorizedKeysWrite, replacing sends
  // WriteAuthorizedKeys.
  router->mark_remote(account);
  Reply added = send(me, POST, "/me/ssh-keys", add_body(keygen("ed25519")));
  ASSERT_EQ(added.status, 201);
  EXPECT_EQ(send(me, PUT, "/ssh-keys", put_body({keygen("ed25519").line})).status, 200);
  EXPECT_EQ(received<hc::req::SshAuthorizedKeysWrite>(*remote_helper).size(), 1u);
  EXPECT_EQ(received<hc::req::WriteAuthorizedKeys>(*remote_helper).size(), 1u);
  EXPECT_TRUE(local_helper->received().empty());
}

TEST_F(SshKeys, ReplacingKeepsTheAdministratorsKeys) {
  const Keygen boss = keygen("ed25519");
  const uuid imposed = impose(boss);
  // This key is in neither line of the replacement, so it must disappear: the count of two further
  // down would be three if it stayed.
  ASSERT_EQ(send(me, POST, "/me/ssh-keys", add_body(keygen("ed25519"))).status, 201);
  const Keygen a = keygen("ed25519", 0, "alice@laptop");
  const Keygen b = keygen("rsa", 2048);
  local_helper->clear_received();
  Reply r = send(me, PUT, "/ssh-keys", put_body({"  " + a.line + "\n", b.line}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(rows("NOT admin_imposed"), 2);
  // The row is looked up by its old id, so the administrator's key must have been left in place,
  // not removed and inserted anew.
  EXPECT_EQ(rows("id = '" + text(imposed) + "'"), 1);
  EXPECT_EQ(rows("label IS NULL AND NOT admin_imposed"), 2);  // comments are not labels
  EXPECT_EQ(rows("fingerprint_sha256 = '" + a.fingerprint_hex + "'"), 1);
  const auto writes = received<hc::req::WriteAuthorizedKeys>(*local_helper);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::to_string(writes[0].uid), uid());
  ASSERT_EQ(writes[0].keys.size(), 3u);
  EXPECT_EQ(writes[0].keys[0].line, a.line);  // trimmed, comment kept
  EXPECT_EQ(writes[0].keys[1].line, b.line);
  // The user's lines come first, in the order of the request, and the imposed key follows. Its
  // line is put together from the row: clause, type, blob, then the label as the comment.
  EXPECT_EQ(writes[0].keys[2].line, "from=\"10.0.0.0/8\" " + boss.type + " " + boss.blob + " ops");
  // key_count is the number of keys the user asked for, 2, and not the 3 lines written to the
  // host.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'ssh_keys.replace_requested' AND target_kind = "
                  "'hosting_account' AND details = '{\"account_id\":\"" + text(account) + "\",\"key_count\":2}'::jsonb"),
            1);

  // An empty list leaves only the administrator's key.
  local_helper->clear_received();
  ASSERT_EQ(send(me, PUT, "/ssh-keys", put_body({})).status, 200);
  EXPECT_EQ(rows(), 1);
  const auto emptied = received<hc::req::WriteAuthorizedKeys>(*local_helper);
  // A write goes out even for an empty list; without it the host would keep accepting the keys
  // just removed.
  ASSERT_EQ(emptied.size(), 1u);
  EXPECT_EQ(emptied[0].keys.size(), 1u);
}

TEST_F(SshKeys, AReplacementThatFailsChangesNothing) {
  ASSERT_EQ(send(me, POST, "/me/ssh-keys", add_body(keygen("ed25519"))).status, 201);
  const std::string before = value("SELECT string_agg(id::text, ',' ORDER BY id) FROM account_ssh_keys");
  const Keygen k = keygen("ed25519");
  // Both sides of the limit with the same line: 129 copies fail on the count with 422, while 128
  // pass it and fail as duplicates with 409.
  std::vector<std::string> many(128, k.line);
  std::vector<std::string> too_many(129, k.line);
  struct Case {
    std::string name;
    std::string body;
    std::function<void()> arrange;
    int status;
    std::string detail;
    bool checked_late;  // refused by a check that runs inside the change
  };
  const auto none = [] {};
  // A line break inside a line is refused, since it would put a second key into the host's file;
  // line breaks around a line are merely trimmed, as the test above shows. In the security key
  // case a good line comes first, so one bad line must sink the whole list.
  const std::vector<Case> cases{
      {"129 lines", put_body(too_many), none, 422, "input validation: keys: at most 128 SSH keys allowed per account",
       false},
      {"a key line feeds another key", put_body({k.line + "\nssh-ed25519 " + k.blob + " intruder"}), none, 422,
       "input validation: key: must not contain control characters", false},
      {"capitals", put_body({"SSH-RSA " + k.blob}), none, 422,
       "input validation: key: must begin with a supported key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp*)",
       false},
      {"a security key", put_body({k.line, "sk-ssh-ed25519@openssh.com " + k.blob}), none, 422,
       "input validation: key: unsupported key type: sk-ssh-ed25519@openssh.com", true},
      {"the same key twice", put_body({k.line, k.line}), none, 409, "conflict: key already added", true},
      {"128 copies", put_body(many), none, 409, "conflict: key already added", true},
      {"helper fails", put_body({k.line}),
       [&] { local_helper->script(hc::Verb::WriteAuthorizedKeys, dev_helper::Fault::error(-32000, "disk full")); },
       500, "", true},
      {"helper answers something else", put_body({k.line}),
       [&] { local_helper->script(hc::Verb::WriteAuthorizedKeys, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong)); },
       500, "internal: unexpected helper response: Pong", true},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto audits = audit_rows("ssh_keys.replace_requested");
    Reply r = send(me, PUT, "/ssh-keys", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << c.name;
    // The audit row goes in with the change or not at all.
    EXPECT_EQ(audit_rows("ssh_keys.replace_requested"), audits) << c.name;
    // Ordering by id makes the two strings comparable. Equal ids mean that the old key survived
    // and that no new row was left behind.
    EXPECT_EQ(value("SELECT string_agg(id::text, ',' ORDER BY id) FROM account_ssh_keys"), before) << c.name;
  }
}

TEST_F(SshKeys, ListingsShowTheSameKeysInTwoMemberOrders) {
  const uuid imposed = impose(keygen("ed25519"));
  // Moving the imposed key back an hour fixes the order of the listing, and clearing its label
  // covers the null case.
  exec("UPDATE account_ssh_keys SET created_at = now() - interval '1 hour', label = NULL WHERE id = '" +
       text(imposed) + "'");
  ASSERT_EQ(send(me, POST, "/me/ssh-keys", add_body(keygen("ecdsa"))).status, 201);
  Reply mine = send(me, GET, "/me/ssh-keys");
  Reply all = send(me, GET, "/ssh-keys");
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(all.status, 200);
  // Comparing parsed objects ignores the order of members, so this proves equal content; the two
  // raw prefixes below prove the different orders.
  EXPECT_EQ(body_of(mine), body_of(all));
  const auto list = body_of(mine).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("label").as_string(), "laptop");  // newest first
  EXPECT_TRUE(list[1].at("label").is_null());
  EXPECT_TRUE(list[1].at("admin_imposed").as_bool());
  EXPECT_TRUE(mine.body.starts_with(R"([{"id":")"));
  EXPECT_TRUE(all.body.starts_with(R"([{"admin_imposed":)"));
  EXPECT_EQ(mine.body.find("key_blob"), std::string::npos);

  const As homeless = user_session(add_user());
  EXPECT_EQ(send(homeless, GET, "/me/ssh-keys").status, 404);
  EXPECT_EQ(send(homeless, GET, "/ssh-keys").status, 404);
}

TEST_F(SshKeys, TokensMayListKeysWithFilesReadButNeverChangeThem) {
  const As reader = token(user, {"files.read"});
  const As writer = token(user, {"sites.read", "sites.write", "files.write"});
  EXPECT_EQ(send(reader, GET, "/me/ssh-keys").status, 200);
  EXPECT_EQ(send(reader, GET, "/ssh-keys").status, 200);
  Reply r = send(writer, GET, "/me/ssh-keys");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(problem_detail(r), "scope denied: files.read");
  const Keygen k = keygen("ed25519");
  for (const As& t : {reader, writer}) {
    // The answer is 401 whatever the token's scopes, unlike the 403 for a missing scope: changes
    // do not accept a token at all.
    EXPECT_EQ(send(t, POST, "/me/ssh-keys", add_body(k)).status, 401);
    EXPECT_EQ(send(t, PUT, "/ssh-keys", put_body({k.line})).status, 401);
    // The id belongs to no key, so a 401 instead of a 404 shows that the caller is refused before
    // the key is looked up.
    EXPECT_EQ(send(t, DELETE, "/me/ssh-keys/" + text(random_id())).status, 401);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(local_helper->received().empty());
}

TEST_F(SshKeys, ConcurrentChangesOfOneAccountWaitForEachOther) {
  const Keygen a = keygen("ed25519"), b = keygen("ed25519");
  // Another session holds the account's key lock while three additions arrive: two keys and
  // the first one again. The first to take its turn waits for the lock on its connection; the
  // others wait for their turns in the process, without one. Then they run one after the other.
  PGconn* holder = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // The lock lasts until its transaction ends, hence the BEGIN. Its two numbers must be the pair
  // the routes lock for this account; with any other pair nothing would wait and the test would
  // fail.
  for (const std::string& sql : {std::string("BEGIN"),
                                "SELECT pg_advisory_xact_lock(21331, hashtext('" + text(account) + "'))"}) {
    PGresult* res = PQexec(holder, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK);
    PQclear(res);
  }
  const std::vector<std::string> bodies{add_body(a), add_body(b), add_body(a)};
  // The coroutines share ownership of the replies, because a failed assertion can leave the test
  // while they are still pending. An empty slot means no answer yet.
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Call c{POST, "/api/user/v1/me/ssh-keys",
           {{"cookie", me.cookie}, {"x-csrf-token", me.csrf}, {"content-type", "application/json"}}, bodies[i]};
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine. Captures would live in the temporary lambda, which is gone before the coroutine
    // finishes.
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(user_port(), std::move(c), replies, i), asio::detached);
  }
  const auto waiting = [&] {
    return count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
  };
  const auto done = [&] { return std::ranges::all_of(*replies, [](const auto& r) { return r.has_value(); }); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waiting() < 1 && !done() && std::chrono::steady_clock::now() < until) {
    // run_for may leave the context stopped, and a stopped context returns at once from the next
    // run; restart makes each round do work again.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  // Exactly one, not at least one: a second waiting session would mean that another addition held
  // a connection while queueing.
  EXPECT_EQ(waiting(), 1) << "the first addition did not wait for the account's lock";
  EXPECT_FALSE(done());
  // The commit releases the lock and lets the first addition go on.
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  while (!done() && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done());
  std::vector<int> statuses;
  for (const auto& r : *replies) statuses.push_back(r->status);
  // Which of the two requests for the same key wins is left open, so the statuses are compared
  // sorted: two keys stored, one duplicate refused.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 409}));
  EXPECT_EQ(rows(), 2);
  // The last list the host received holds both keys.
  const auto writes = received<hc::req::SshAuthorizedKeysWrite>(*local_helper);
  // Two writes for three requests, since the duplicate is refused before the host is asked.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.back().keys.size(), 2u);
}

// With the helper stalled, more key changes of one account than the pool has connections hold
// one connection between them: another user still reads his profile, a job is still queued,
// claimed and finished, and the changes past the queue's bound are told to come back later.
TEST_F(SshKeys, AStalledHelperHoldsOneConnectionForAllTheAccountsChanges) {
  const auto whole = serve_on_small_pool();
  ASSERT_NE(whole, nullptr);
  const uuid other = add_user();
  make_account(other);
  const As reader = user_session(other);

  // An hour is far beyond the 60 seconds the test allows itself, so no change can finish until the
  // faults are cleared.
  local_helper->script(hc::Verb::SshAuthorizedKeysWrite, dev_helper::Fault::delayed(std::chrono::hours(1)).repeat(-1));
  // This number must exceed the queue limit by at least two, one change being at the helper;
  // otherwise none would be turned away.
  const std::size_t changes = 12;  // three times the pool, past the queue's bound
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(changes);
  for (std::size_t i = 0; i < changes; ++i) {
    Call c{POST, "/api/user/v1/me/ssh-keys",
           {{"cookie", me.cookie}, {"x-csrf-token", me.csrf}, {"content-type", "application/json"}},
           add_body(keygen("ed25519"))};
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(user_port(), std::move(c), replies, i), asio::detached);
  }
  const auto answered = [&] {
    return std::ranges::count_if(*replies, [](const auto& r) { return r.has_value(); });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first change is at the helper, and the ones past the bound have been answered.
  const std::size_t over = changes - 1 - halvenord::routes::ssh_keys_shared::turn_queue_limit;
  while ((received<hc::req::SshAuthorizedKeysWrite>(*local_helper).empty() ||
          answered() < static_cast<std::ptrdiff_t>(over)) &&
         std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(received<hc::req::SshAuthorizedKeysWrite>(*local_helper).size(), 1u);
  ASSERT_EQ(answered(), static_cast<std::ptrdiff_t>(over));
  for (const auto& r : *replies) {
    // Changes still waiting have no reply yet; those that were answered must be the refused ones.
    if (!r) continue;
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->header("retry-after"), "5");
  }

  EXPECT_EQ(send(reader, GET, "/me").status, 200);
  // The job runs on the pool that serve_on_small_pool returned, so it has to find a free
  // connection there while the changes are stalled.
  const auto job = run([](pg::Pool pool) -> asio::awaitable<std::optional<halvenord::jobs::ClaimedJob>> {
    auto queued = co_await halvenord::jobs::queue::enqueue(pool, halvenord::jobs::JobKind::disk_usage_rollup,
                                                           boost::json::object{}, random_id());
    EXPECT_TRUE(queued.has_value());
    auto claimed = co_await halvenord::jobs::worker_pool::claim_one(pool);
    // Two checks, because the claim can fail or can succeed without finding a job.
    if (!claimed || !*claimed) co_return std::nullopt;
    EXPECT_TRUE((co_await halvenord::jobs::queue::mark_succeeded(pool, (*claimed)->job_attempt())).has_value());
    co_return std::move(**claimed);
  }(*whole));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(value("SELECT status FROM jobs WHERE id = '" + text(job->id) + "'"), "succeeded");
  // The count has not moved, so the helper was still stalled during the profile request and the
  // job.
  EXPECT_EQ(answered(), static_cast<std::ptrdiff_t>(over));

  // The helper comes back: the waiting changes end, each in its turn.
  local_helper->clear_faults();
  // Clearing the faults helps later requests, but the one already delayed would still wait out its
  // hour; dropping its connection ends it.
  local_helper->drop_connections();
  while (answered() < static_cast<std::ptrdiff_t>(changes) && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  // This checks that each change gets an answer, not which one, since the change whose connection
  // was dropped may well have failed.
  EXPECT_EQ(answered(), static_cast<std::ptrdiff_t>(changes));
}

}  // namespace
}  // namespace usertest
