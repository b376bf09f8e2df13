// The database routes of the user tree (/dbs, /db-users, the phpMyAdmin sign-on) with the
// daemon's own authentication: against the development helper that records (verb order,
// faults, what is left behind, other tenants), and against a real MariaDB server through the
// helper's MariaDB backend (what only a server shows: the hash logs in, the database goes).
#include "overlap.hpp"
#include "user_fixture.hpp"

#include "auth/encoding.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/creations.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/ids.hpp"
#include "support/mariadb_server.hpp"
#include "support/services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/string_generator.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace usertest {
namespace {

namespace hc = helper_client;
using http::Method;
using namespace std::chrono_literals;

// The answer to a creation whose answer was lost.
constexpr std::string_view lost_creation =
    "service unavailable: the database server did not answer in time; the creation is finished once it answers (the "
    "same request, sent again, answers it)";

// A name no other test (sharing the MariaDB server) uses.
std::string unique(const std::string& stem) { return stem + "_" + text(random_id()).substr(0, 8); }

std::vector<std::string> verbs(const dev_helper::DevHelper& h) {
  std::vector<std::string> out;
  for (const auto& r : h.received()) out.emplace_back(hc::verb_wire_name(r.verb));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

template <class T>
std::vector<T> requests(const dev_helper::DevHelper& h) {
  std::vector<T> out;
  for (const auto& r : h.received())
    if (const T* t = std::get_if<T>(&r.request.variant())) out.push_back(*t);
  return out;
}

class Dbs : public UserFixture {
 protected:
  halvenord::Key32 pma_key{};

  void SetUp() override {
    UserFixture::SetUp();
    if (HasFatalFailure()) return;
    auto master = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < master->size(); ++i) (*master)[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < pma_key.size(); ++i) pma_key[i] = static_cast<std::uint8_t>(200 - i);
    state.master_key = master;
    state.pma_signon_key = std::make_shared<const halvenord::Key32>(pma_key);
    state.panel_host = std::make_shared<const std::string>("panel.example.test");
    serve();
  }

  struct Tenant {
    uuid user{}, account{};
    As as;
  };
  // A hosting user with an account (no database limit) and a session.
  Tenant tenant(bool remote = false) {
    Tenant t;
    t.user = add_user();
    t.account = make_account(t.user);
    exec("UPDATE packages SET max_dbs = 0 WHERE id = (SELECT package_id FROM hosting_accounts WHERE id = '" +
         text(t.account) + "')");
    if (remote) router->mark_remote(t.account);
    t.as = user_session(t.user);
    return t;
  }
  dev_helper::DevHelper& helper_of(bool remote) { return remote ? *remote_helper : *local_helper; }
  // One pass of the scheduler's settlement over the rows waiting longer than `older_than`.
  halvenord::databases::Settled settle(std::chrono::seconds older_than) {
    auto settled = run(halvenord::databases::settle_pending(state, older_than));
    EXPECT_TRUE(settled.has_value()) << (settled ? "" : settled.error().message());
    return settled.value_or(halvenord::databases::Settled{});
  }

  std::string create_db(const Tenant& t, const std::string& name) {
    const Reply r = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(body_of(r).as_object().at("id").as_string());
  }
  struct NewUser {
    std::string id, password;
  };
  NewUser create_user(const Tenant& t, const std::string& name, const std::string& password_json = "") {
    const std::string body = R"({"db_username":")" + name + "\"" +
                             (password_json.empty() ? "" : R"(,"password":)" + password_json) + "}";
    const Reply r = send(t.as, Method::post, "/db-users", body);
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    const auto v = body_of(r);
    const auto& o = v.as_object();
    return {std::string(o.at("id").as_string()), std::string(o.at("password").as_string())};
  }
  // A grant row and a further client host row, as the grant and host jobs leave them.
  void grant(const Tenant& t, const std::string& db, const std::string& user) {
    exec(fmt::format("INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES "
                     "('{}', '{}', '{}', '{}', '{{SELECT}}')",
                     text(random_id()), text(t.account), db, user));
  }
  // The host's MariaDB account is made on the account's helper as well.
  void add_host(const Tenant& t, const std::string& user, const std::string& host, bool remote = false) {
    const std::string name = value("SELECT db_username FROM mariadb_db_users WHERE id = '" + user + "'");
    hc::Request made = hc::req::MariadbCreateUser{name, host, std::string("*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19")};
    EXPECT_TRUE(helper_of(remote).answer(made).response.has_value());
    exec(fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ('{}', '{}', '{}', '{}')",
                     text(random_id()), text(t.account), user, host));
  }
};

// ---- databases ---------------------------------------------------------------------------------

TEST_F(Dbs, ADatabaseIsCreatedOnItsHostListedReadAndDeletedWithItsGrantsRevoked) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Tenant t = tenant(remote);
    auto& helper = helper_of(remote);
    helper.clear_received();
    const std::string name = unique("shop");
    const std::string id = create_db(t, name);
    EXPECT_EQ(joined(verbs(helper)), "mariadb_create_db");
    EXPECT_EQ(requests<hc::req::MariadbCreateDb>(helper).at(0).db_name, name);
    EXPECT_EQ(audit_rows("db.created"), remote ? 3 : 1);

    const std::string second = create_db(t, unique("logs"));
    const auto user = create_user(t, unique("app"));
    grant(t, id, user.id);
    add_host(t, user.id, "192.0.2.7", remote);

    auto listed = body_of(send(t.as, Method::get, "/dbs")).as_object();
    EXPECT_TRUE(listed.at("next_cursor").is_null());
    const auto& items = listed.at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].as_object().at("id").as_string(), id);  // oldest first
    EXPECT_EQ(items[0].as_object().at("user_count").as_int64(), 1);
    EXPECT_EQ(items[1].as_object().at("id").as_string(), second);
    EXPECT_EQ(items[1].as_object().at("user_count").as_int64(), 0);
    EXPECT_EQ(body_of(send(t.as, Method::get, "/dbs/" + id)),
              boost::json::parse(
                  fmt::format(R"({{"id":"{}","account_id":"{}","db_name":"{}"}})", id, text(t.account), name)));

    helper.clear_received();
    const Reply gone = send(t.as, Method::delete_, "/dbs/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body, R"({"ok":true})");
    // One revoke per client host of the user, then the drop.
    EXPECT_EQ(joined(verbs(helper)), "mariadb_revoke mariadb_revoke mariadb_delete_db");
    std::vector<std::string> revoked;
    for (const auto& r : requests<hc::req::MariadbRevoke>(helper)) revoked.push_back(r.host + ":" + r.db_name);
    std::sort(revoked.begin(), revoked.end());
    EXPECT_EQ(joined(revoked), "192.0.2.7:" + name + " localhost:" + name);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants WHERE db_id = '" + id + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users WHERE id = '" + user.id + "'"), 1);

    // A database nobody holds a grant on is only dropped.
    helper.clear_received();
    EXPECT_EQ(send(t.as, Method::delete_, "/dbs/" + second).status, 200);
    EXPECT_EQ(joined(verbs(helper)), "mariadb_delete_db");
  }
  EXPECT_EQ(audit_rows("db.deleted"), 4);
}

TEST_F(Dbs, NamesAreRefusedBeforeAnythingIsSentOrWritten) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  const std::string taken = unique("taken");
  create_db(other, taken);
  local_helper->clear_received();
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"db_name":""})", 422, "input validation: db_name: must not be empty"},
      {R"({"db_name":"9lives"})", 422, "input validation: db_name: must start with a letter or underscore (not a digit)"},
      {R"({"db_name":"my-db"})", 422, "input validation: db_name: must contain only alphanumeric characters and underscores"},
      {R"({"db_name":"MySQL"})", 422, "input validation: db_name: is reserved for the database server"},
      {R"({"db_name":"performance_schema"})", 422, "input validation: db_name: is reserved for the database server"},
      {R"({"db_name":")" + taken + R"("})", 409, "conflict: database " + taken + " already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(t.as, Method::post, "/dbs", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  const Reply reserved_user = send(t.as, Method::post, "/db-users", R"({"db_username":"root"})");
  EXPECT_EQ(problem_detail(reserved_user), "input validation: db_username: is reserved for the database server");
  EXPECT_TRUE(verbs(*local_helper).empty());
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE account_id = '" + text(t.account) + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users WHERE account_id = '" + text(t.account) + "'"), 0);
}

TEST_F(Dbs, HelperFailuresAnswerTheirTextAndLeaveNoRow) {
  const Tenant t = tenant();
  local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::error(-32000, "disk full"));
  const Reply failed = send(t.as, Method::post, "/dbs", R"({"db_name":")" + unique("full") + R"("})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(problem_detail(failed).starts_with("internal: helper: ")) << failed.body;
  EXPECT_NE(problem_detail(failed).find("disk full"), std::string::npos) << failed.body;

  local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong));
  const Reply odd = send(t.as, Method::post, "/dbs", R"({"db_name":")" + unique("odd") + R"("})");
  EXPECT_EQ(problem_detail(odd), "internal: unexpected response to MariadbCreateDb: Pong");

  local_helper->script(hc::Verb::MariadbCreateUser, dev_helper::Fault::error(-32000, "no such plugin"));
  const Reply user = send(t.as, Method::post, "/db-users", R"({"db_username":")" + unique("u") + R"("})");
  EXPECT_TRUE(problem_detail(user).starts_with("internal: helper: ")) << user.body;
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_user_hosts"), 0);

  // A failed drop keeps the row; so does a failed revoke.
  const std::string id = create_db(t, unique("kept"));
  local_helper->script(hc::Verb::MariadbDeleteDb, dev_helper::Fault::error(-32000, "busy"));
  const Reply drop = send(t.as, Method::delete_, "/dbs/" + id);
  EXPECT_TRUE(problem_detail(drop).starts_with("internal: helper drop db: ")) << drop.body;
  const auto u = create_user(t, unique("reader"));
  grant(t, id, u.id);
  local_helper->script(hc::Verb::MariadbRevoke, dev_helper::Fault::error(-32000, "busy"));
  const Reply revoke = send(t.as, Method::delete_, "/dbs/" + id);
  EXPECT_TRUE(problem_detail(revoke).starts_with("internal: helper revoke: ")) << revoke.body;
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE id = '" + id + "'"), 1);
}

// A row, or the audit row written with it, that cannot be written: nothing of the change stays
// (no row, no audit row), and what the helper made is dropped again (a database's row comes
// before the helper is asked, so a refused one asks nothing), so the name can be created later.
TEST_F(Dbs, ARowThatCannotBeWrittenHasTheHelpersWorkUndone) {
  const Tenant t = tenant();
  exec("CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'refused by test'; END $$");
  struct Case {
    std::string refused_table;
    std::string path, field;
    std::string verbs;
    int status;
    std::string detail_prefix;
  };
  const std::vector<Case> cases{
      {"mariadb_dbs", "/dbs", "db_name", "", 503, "service unavailable: database unavailable"},
      {"mariadb_db_user_hosts", "/db-users", "db_username", "mariadb_create_user mariadb_drop_user", 503,
       "service unavailable: database unavailable"},
      {"audit_log", "/dbs", "db_name", "mariadb_create_db mariadb_delete_db", 500, "internal: audit: "},
      {"audit_log", "/db-users", "db_username", "mariadb_create_user mariadb_drop_user", 500, "internal: audit: "},
  };
  const std::string audit_rows = "SELECT count(*) FROM audit_log WHERE action IN ('db.created', 'db.user.created')";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused_table + " " + c.path);
    const auto audited = count(audit_rows);
    exec("CREATE TRIGGER refuse BEFORE INSERT ON " + c.refused_table +
         " FOR EACH ROW EXECUTE FUNCTION refuse_doomed()");
    local_helper->clear_received();
    const std::string name = unique("doomed");
    const Reply r = send(t.as, Method::post, c.path, "{\"" + c.field + "\":\"" + name + "\"}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_prefix)) << r.body;
    if (c.status == 503) EXPECT_EQ(r.body.find("refused by test"), std::string::npos) << r.body;
    EXPECT_EQ(joined(verbs(*local_helper)), c.verbs);
    // The user and its host row are written together: neither stays.
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users"), 0);
    EXPECT_EQ(count(audit_rows), audited);
    exec("DROP TRIGGER refuse ON " + c.refused_table);
    if (c.path == "/dbs") create_db(t, name);
    else create_user(t, name);
    exec("DELETE FROM mariadb_dbs");
    exec("DELETE FROM mariadb_db_users");
  }
}

// The helper's answer to a creation is lost (the database made and the reply lost on the way,
// as when the server stalls past the call's deadline; or the connection dropped before it was
// made): the request is answered 503, and the row stays, waiting, so that no database is ever
// left without one. Another account cannot take the name meanwhile; the same request later takes
// the database as its own, made then or found made.
TEST_F(Dbs, ACreationWhoseAnswerIsLostIsFinishedByTheSameRequest) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  const struct {
    const char* name;
    dev_helper::Fault fault;
    bool made;
  } cases[] = {
      {"made, answer lost", dev_helper::Fault::lost(), true},
      {"dropped before it was made", dev_helper::Fault::close(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique("doubt");
    local_helper->script(hc::Verb::MariadbCreateDb, c.fault);
    const Reply lost = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    EXPECT_EQ(lost.status, 503) << lost.body;
    EXPECT_EQ(problem_detail(lost), lost_creation);
    EXPECT_EQ(lost.header("retry-after"), "5");
    EXPECT_EQ(std::filesystem::exists(local_helper->sandbox() / "mariadb" / "databases" / name), c.made);
    const std::string row = value("SELECT id FROM mariadb_dbs WHERE db_name = '" + name + "'");
    ASSERT_FALSE(row.empty()) << "a database the helper may have made has no row";
    EXPECT_EQ(audit_rows("db.created"), 0);

    const Reply theirs = send(other.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    EXPECT_EQ(theirs.status, 409) << theirs.body;

    const Reply again = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(body_of(again).as_object().at("id").as_string(), row);
    EXPECT_TRUE(std::filesystem::exists(local_helper->sandbox() / "mariadb" / "databases" / name));
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "' AND pending IS NULL"), 1);
    EXPECT_EQ(audit_rows("db.created"), 1);
    const Reply twice = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    EXPECT_EQ(twice.status, 409) << twice.body;
    exec("DELETE FROM audit_log");
  }
}

// No request comes again: the settlement (the scheduler's pass) sends the creation once more and
// keeps the database, made then or found made, with its audit row; the request, if it comes
// after all, is answered with it. A creation refused on its second asking is taken back: no row
// stays, and the name can be had again.
TEST_F(Dbs, ACreationWhoseAnswerIsLostIsSettledWithoutARequest) {
  const Tenant t = tenant();
  const struct {
    const char* name;
    dev_helper::Fault fault;  // the request's call
    std::optional<dev_helper::Fault> again;  // the settlement's
    bool kept;
  } cases[] = {
      {"made, answer lost", dev_helper::Fault::lost(), std::nullopt, true},
      {"dropped before it was made", dev_helper::Fault::close(), std::nullopt, true},
      {"refused on the second asking", dev_helper::Fault::close(), dev_helper::Fault::error(-32000, "no room"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique("later");
    local_helper->script(hc::Verb::MariadbCreateDb, c.fault);
    ASSERT_EQ(send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})").status, 503);
    const std::string row = value("SELECT id FROM mariadb_dbs WHERE db_name = '" + name + "'");
    // Not before the call is surely over.
    EXPECT_EQ(settle(halvenord::databases::settle_after).made, 0u);
    if (c.again) local_helper->script(hc::Verb::MariadbCreateDb, *c.again);
    const auto settled = settle(0s);
    EXPECT_EQ(settled.made, c.kept ? 1u : 0u);
    EXPECT_EQ(settled.taken_back, c.kept ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(local_helper->sandbox() / "mariadb" / "databases" / name), c.kept);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "'"), c.kept ? 1 : 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'db.created' AND target_id = '" + row +
                    "' AND actor_user_id = '" + text(t.user) + "'"),
              c.kept ? 1 : 0);
    // Settled once.
    EXPECT_EQ(settle(0s).made, 0u);

    const Reply again = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
    ASSERT_EQ(again.status, 201) << again.body;
    if (c.kept) EXPECT_EQ(body_of(again).as_object().at("id").as_string(), row);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'db.created' AND details->>'db_name' = '" + name +
                    "'"),
              1);
    EXPECT_EQ(send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})").status, 409);
    local_helper->clear_faults();
  }
}

// A creation whose row cannot be recorded (the audit log refuses it) is taken back; when the
// helper cannot drop it then, the row stays waiting for the drop, and the settlement drops it
// and only then deletes the row: the database is never left without one.
TEST_F(Dbs, ATakeBackThatFailsIsTriedAgainUntilTheDatabaseGoes) {
  const Tenant t = tenant();
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'refused by test'; END $$");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  local_helper->script(hc::Verb::MariadbDeleteDb, dev_helper::Fault::error(-32000, "server gone away").repeat(2));
  const std::string name = unique("undone");
  const Reply r = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
  EXPECT_EQ(r.status, 500) << r.body;
  exec("DROP TRIGGER refuse ON audit_log");
  const fs::path made = local_helper->sandbox() / "mariadb" / "databases" / name;
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(value("SELECT pending FROM mariadb_dbs WHERE db_name = '" + name + "'"), "drop");
  // It counts for nothing meanwhile, and nobody takes the name.
  EXPECT_EQ(send(tenant().as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})").status, 409);

  auto settled = settle(0s);  // the helper still fails
  EXPECT_EQ(settled.left, 1u);
  EXPECT_TRUE(std::filesystem::exists(made));
  settled = settle(0s);
  EXPECT_EQ(settled.taken_back, 1u);
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "'"), 0);
  EXPECT_EQ(send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})").status, 201);
}

// A pass settles each row as it is when its turn comes: one deleted by its owner while the pass
// was busy with an earlier row is left alone. Waiting for its drop, its name went on to another
// tenant, whose database stays; waiting for its creation, its database is not made again
// without a row (which would hold the name with no way to delete it).
TEST_F(Dbs, APassLeavesARowItsOwnerDeletedWhileThePassWasBusy) {
  const Tenant first = tenant();  // the owner of the row the pass takes first
  const Tenant t = tenant();
  const Tenant other = tenant();
  const struct {
    const char* name;
    const char* pending;
    bool taken_again;  // by the other tenant, once the row is gone
  } cases[] = {
      {"waiting for its drop", "drop", true},
      {"waiting for its creation", "create", false},
    };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier = unique("earlier"), name = unique("gone");
    // Rows as lost answers leave them: the earlier one with nothing made, t's made.
    local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::close());
    ASSERT_EQ(send(first.as, Method::post, "/dbs", R"({"db_name":")" + earlier + R"("})").status, 503);
    local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::lost());
    ASSERT_EQ(send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})").status, 503);
    const std::string row = value("SELECT id FROM mariadb_dbs WHERE db_name = '" + name + "'");
    exec(fmt::format("UPDATE mariadb_dbs SET pending_since = now() - interval '2 minutes' WHERE db_name = '{}'", earlier));
    exec(fmt::format("UPDATE mariadb_dbs SET pending = '{}', pending_since = now() - interval '1 minute' WHERE id = '{}'",
                     c.pending, row));
    const fs::path made = local_helper->sandbox() / "mariadb" / "databases" / name;
    ASSERT_TRUE(std::filesystem::exists(made));

    // The pass's call on the earlier row is answered only once t has deleted its row (and the
    // other tenant made a database of the name).
    local_helper->clear_received();
    local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::held());
    const auto meanwhile = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (requests<hc::req::MariadbCreateDb>(*local_helper).empty()) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      const Reply deleted = co_await hv::test::web::send(user_port(), json_call(t.as, Method::delete_, "/dbs/" + row, ""));
      EXPECT_EQ(deleted.status, 200) << deleted.body;
      if (c.taken_again) {
        const Reply again = co_await hv::test::web::send(
            user_port(), json_call(other.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})"));
        EXPECT_EQ(again.status, 201) << again.body;
      }
      local_helper->release_held();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    const auto settled = run([&]() -> asio::awaitable<hv::Result<halvenord::databases::Settled, pg::Error>> {
      co_return co_await (halvenord::databases::settle_pending(state, 0s) && meanwhile());
    }());
    ASSERT_TRUE(settled.has_value()) << settled.error().message();
    EXPECT_EQ(settled->made, 1u) << "only the earlier row was made";
    EXPECT_EQ(settled->taken_back, 0u);
    EXPECT_EQ(std::filesystem::exists(made), c.taken_again);
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "'"), c.taken_again ? 1 : 0);
    if (c.taken_again) {
      EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "' AND pending IS NULL AND "
                      "account_id = '" + text(other.account) + "'"),
                1);
    }
    local_helper->clear_faults();
  }
}

// Only made databases count toward the package's limit: a creation waiting on its answer holds
// no place.
TEST_F(Dbs, ACreationWaitingOnItsAnswerCountsNotTowardTheLimit) {
  const Tenant t = tenant();
  exec("UPDATE packages SET max_dbs = 1 WHERE id = (SELECT package_id FROM hosting_accounts WHERE id = '" +
       text(t.account) + "')");
  local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::close());
  ASSERT_EQ(send(t.as, Method::post, "/dbs", R"({"db_name":")" + unique("waiting") + R"("})").status, 503);
  create_db(t, unique("made"));
  const Reply over = send(t.as, Method::post, "/dbs", R"({"db_name":")" + unique("over") + R"("})");
  EXPECT_EQ(over.status, 409) << over.body;
  EXPECT_EQ(problem_detail(over), "conflict: database limit reached (1)");
}

TEST_F(Dbs, ThePackagesDatabaseLimitHoldsForRequestsAtOnce) {
  const Tenant t = tenant();
  exec("UPDATE packages SET max_dbs = 2 WHERE id = (SELECT package_id FROM hosting_accounts WHERE id = '" +
       text(t.account) + "')");
  create_db(t, unique("one"));
  // Two at once for the last place: the helper is slow, so both are under way together.
  local_helper->script(hc::Verb::MariadbCreateDb, dev_helper::Fault::delayed(std::chrono::milliseconds(300)).repeat(2));
  auto post = [&](std::string name) {
    Call c{Method::post, "/api/user/v1/dbs", {}, R"({"db_name":")" + name + R"("})"};
    hv::test::web::add_credentials(c, t.as);
    c.headers.emplace_back("content-type", "application/json");
    return hv::test::web::send(user_port(), std::move(c));
  };
  auto both = [&]() -> asio::awaitable<std::pair<Reply, Reply>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, post(unique("two")), asio::use_awaitable);
    auto b = asio::co_spawn(ex, post(unique("three")), asio::use_awaitable);
    Reply ra = co_await std::move(a);
    Reply rb = co_await std::move(b);
    co_return std::pair{std::move(ra), std::move(rb)};
  };
  auto [a, b] = run(both());
  std::vector<int> statuses{a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409})) << a.body << b.body;
  EXPECT_EQ(problem_detail(a.status == 409 ? a : b), "conflict: database limit reached (2)");
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE account_id = '" + text(t.account) + "'"), 2);
}

// ---- database users ----------------------------------------------------------------------------

TEST_F(Dbs, AUserIsCreatedWithItsPasswordShownOnceRekeyedAndDeleted) {
  const Tenant t = tenant();
  const std::string name = unique("app");
  local_helper->clear_received();
  const auto made = create_user(t, name);
  EXPECT_EQ(made.password.size(), 43u);
  const auto created = requests<hc::req::MariadbCreateUser>(*local_helper);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].username, name);
  EXPECT_EQ(created[0].host, "localhost");
  EXPECT_EQ(created[0].password_hash.value.size(), 41u);
  // Stored sealed, never in the clear.
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users WHERE position(convert_to('" + made.password +
                  "', 'UTF8') in encrypted_password) > 0"),
            0);

  const auto chosen = create_user(t, unique("chosen"), R"("eight888")");
  EXPECT_EQ(chosen.password, "eight888");

  const auto listed = body_of(send(t.as, Method::get, "/db-users")).as_object();
  EXPECT_TRUE(listed.at("next_cursor").is_null());
  EXPECT_EQ(listed.at("items").as_array().at(0),
            boost::json::parse(fmt::format(R"({{"id":"{}","db_username":"{}","hosts":["localhost"],"db_count":0}})",
                                           made.id, name)));
  const auto hosts = body_of(send(t.as, Method::get, "/db-users/" + made.id + "/hosts")).as_object();
  ASSERT_EQ(hosts.at("items").as_array().size(), 1u);
  EXPECT_EQ(hosts.at("items").as_array()[0].as_object().at("host").as_string(), "localhost");

  add_host(t, made.id, "192.0.2.1");
  add_host(t, made.id, "192.0.2.2");
  const Reply weak = send(t.as, Method::put, "/db-users/" + made.id + "/password", R"({"password":"seven77"})");
  EXPECT_EQ(problem_detail(weak), "input validation: password: must be at least 8 characters");
  local_helper->clear_received();
  const Reply rekeyed = send(t.as, Method::put, "/db-users/" + made.id + "/password", R"({"password":"a new password"})");
  EXPECT_EQ(rekeyed.status, 200) << rekeyed.body;
  EXPECT_EQ(rekeyed.body, R"({"ok":true})");
  std::vector<std::string> set;
  for (const auto& r : requests<hc::req::MariadbSetPassword>(*local_helper)) {
    EXPECT_EQ(r.password_hash.value, halvenord::databases::native_password_hash("a new password"));
    set.push_back(r.host);
  }
  std::sort(set.begin(), set.end());
  EXPECT_EQ(joined(set), "192.0.2.1 192.0.2.2 localhost");
  EXPECT_EQ(audit_rows("db.user.password_changed"), 1);
}

// Deleting a user drops it at each host, closing the firewall opening of each remote host no
// other user on the server still has right after its drop; the hosts and grants go with its row.
TEST_F(Dbs, DeletingAUserDropsItAndClosesItsUnsharedOpenings) {
  const Tenant t = tenant();
  const Tenant neighbour = tenant();
  const auto leaving = create_user(t, unique("leaving"));
  const auto staying = create_user(neighbour, unique("staying"));
  add_host(t, leaving.id, "192.0.2.10");
  add_host(t, leaving.id, "192.0.2.11");
  add_host(neighbour, staying.id, "192.0.2.11");
  const std::string db = create_db(t, unique("data"));
  grant(t, db, leaving.id);
  local_helper->clear_received();

  const Reply gone = send(t.as, Method::delete_, "/db-users/" + leaving.id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  const auto sent = verbs(*local_helper);
  EXPECT_EQ(joined(sent), "mariadb_drop_user firewall_close_scoped_port mariadb_drop_user mariadb_drop_user");
  const auto closed = requests<hc::req::FirewallCloseScopedPort>(*local_helper);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed.at(0), (hc::req::FirewallCloseScopedPort{3306, hc::FirewallProto::Tcp, {"192.0.2.10"}}));
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users WHERE id = '" + leaving.id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_user_hosts WHERE user_id = '" + leaving.id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants WHERE user_id = '" + leaving.id + "'"), 0);
  EXPECT_EQ(audit_rows("db.user.deleted"), 1);
}

// A change of one of the user's openings elsewhere (another user's host job, on this daemon or
// another, holds the opening's key): the deletion is refused before it drops or closes anything,
// so the opening and the rows that need it never go apart.
TEST_F(Dbs, DeletingAUserIsRefusedWhileAnotherChangeHoldsOneOfItsOpenings) {
  const Tenant t = tenant();
  const auto leaving = create_user(t, unique("leaving"));
  add_host(t, leaving.id, "192.0.2.20");
  add_host(t, leaving.id, "192.0.2.21");
  local_helper->clear_received();
  {
    std::vector<std::pair<std::string, bool>> keys{{halvenord::databases::opening_key("192.0.2.21"), false}};
    auto other = run(halvenord::databases::hold(*state.db, keys));
    ASSERT_TRUE(other.has_value() && other->has_value());
    const Reply busy = send(t.as, Method::delete_, "/db-users/" + leaving.id);
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(problem_detail(busy), "conflict: a change of a client host's opening is in progress");
    EXPECT_TRUE(verbs(*local_helper).empty());
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_user_hosts WHERE user_id = '" + leaving.id + "'"), 3);
    run((*other)->release());
  }
  const Reply gone = send(t.as, Method::delete_, "/db-users/" + leaving.id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(requests<hc::req::FirewallCloseScopedPort>(*local_helper).size(), 2u);
}

// A password change takes the user's key, as its host and grant jobs hold it: while one of them
// runs (here its key is held), the change is refused before it stores or sends anything, so no
// host is made with the password the change replaces; then it goes through.
TEST_F(Dbs, APasswordChangeIsRefusedWhileAJobOfTheUserRuns) {
  const Tenant t = tenant();
  const auto made = create_user(t, unique("rekey"));
  const std::string sealed = "SELECT encode(encrypted_password, 'hex') FROM mariadb_db_users WHERE id = '" + made.id + "'";
  const std::string sealed_before = value(sealed);
  local_helper->clear_received();
  {
    auto job = run(halvenord::databases::hold_db_user(*state.db, t.account, boost::uuids::string_generator()(made.id)));
    ASSERT_TRUE(job.has_value() && job->has_value());
    const Reply busy = send(t.as, Method::put, "/db-users/" + made.id + "/password", R"({"password":"a new password"})");
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(problem_detail(busy), "conflict: a change of this database user is in progress");
    EXPECT_TRUE(verbs(*local_helper).empty());
    EXPECT_EQ(value(sealed), sealed_before);
    run((*job)->release());
  }
  const Reply rekeyed = send(t.as, Method::put, "/db-users/" + made.id + "/password", R"({"password":"a new password"})");
  EXPECT_EQ(rekeyed.status, 200) << rekeyed.body;
  EXPECT_EQ(requests<hc::req::MariadbSetPassword>(*local_helper).size(), 1u);
}

// Another tenant's ids are unknown ids: 404 on every route that names one, and nothing is sent.
TEST_F(Dbs, AnotherTenantsIdsAreNotFoundOnEveryRoute) {
  const Tenant owner = tenant();
  const Tenant stranger = tenant();
  const std::string db = create_db(owner, unique("private"));
  const auto user = create_user(owner, unique("private"));
  grant(owner, db, user.id);
  local_helper->clear_received();
  struct Case {
    Method method;
    std::string target, body;
  };
  const Case cases[] = {
      {Method::get, "/dbs/" + db, ""},
      {Method::delete_, "/dbs/" + db, ""},
      {Method::get, "/db-users/" + user.id + "/hosts", ""},
      {Method::put, "/db-users/" + user.id + "/password", R"({"password":"long enough"})"},
      {Method::delete_, "/db-users/" + user.id, ""},
      {Method::post, "/me/dbs/" + db + "/pma_sso", ""},
      {Method::post, "/me/dbs/" + db + "/pma_sso?user_id=" + user.id, ""},
      {Method::get, "/dbs/" + text(random_id()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = send(stranger.as, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  EXPECT_TRUE(verbs(*local_helper).empty());
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE id = '" + db + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_users WHERE id = '" + user.id + "'"), 1);
  // A user without an account has no databases to list.
  const As nobody_with_account = user_session(add_user());
  EXPECT_EQ(send(nobody_with_account, Method::get, "/dbs").status, 404);
  EXPECT_EQ(send(nobody_with_account, Method::get, "/db-users").status, 404);
}

// ---- phpMyAdmin sign-on ------------------------------------------------------------------------

struct Claims {
  boost::json::object claims;
  bool signed_ok = false;
};

Claims decode_token(const std::string& token, const halvenord::Key32& key) {
  Claims out;
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto raw = ::auth::base64url_decode(token);
  if (!raw || raw->size() < 34) return out;
  const std::size_t n = raw->size() - 33;
  EXPECT_EQ((*raw)[n], ':');
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), raw->data(), n, tag.data(), &len);
  out.signed_ok = len == 32 && std::equal(tag.begin(), tag.begin() + 32, raw->begin() + static_cast<long>(n) + 1);
  out.claims = boost::json::parse(std::string(raw->begin(), raw->begin() + static_cast<long>(n))).as_object();
  return out;
}

TEST_F(Dbs, TheSignOnTokenCarriesTheChosenUserSignedWithThePmaKey) {
  const Tenant t = tenant();
  const std::string db_name = unique("pma");
  const std::string db = create_db(t, db_name);
  const Reply none = send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(problem_detail(none), "conflict: this database has no users; create a user and grant access first");

  const auto one = create_user(t, unique("one"), R"("quote\" and back\\slash")");
  grant(t, db, one.id);
  const Reply single = send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso");
  ASSERT_EQ(single.status, 200) << single.body;
  const auto answer = body_of(single).as_object();
  EXPECT_EQ(answer.at("expires_in_secs").as_int64(), 60);
  const std::string url(answer.at("redirect_url").as_string());
  // No host row: the panel's host name.
  const std::string prefix = "https://panel.example.test/pma/?token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const auto decoded = decode_token(url.substr(prefix.size()), pma_key);
  EXPECT_TRUE(decoded.signed_ok);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  EXPECT_EQ(boost::json::serialize(decoded.claims),
            fmt::format(R"({{"db_name":"{}","db_password":"quote\" and back\\slash","db_user":"{}","expires_at_unix":{}}})",
                        db_name, std::string(body_of(send(t.as, Method::get, "/db-users")).as_object().at("items")
                                                 .as_array()[0].as_object().at("db_username").as_string()),
                        now + 60));

  const auto two = create_user(t, unique("two"));
  grant(t, db, two.id);
  const auto loner = create_user(t, unique("loner"));
  const Reply many = send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso");
  EXPECT_EQ(problem_detail(many), "conflict: multiple users can access this database; specify ?user_id=");
  const Reply named = send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso?user_id=" + two.id);
  ASSERT_EQ(named.status, 200) << named.body;
  const std::string named_url(body_of(named).as_object().at("redirect_url").as_string());
  const auto named_claims = decode_token(named_url.substr(prefix.size()), pma_key);
  EXPECT_TRUE(named_claims.signed_ok);
  EXPECT_EQ(named_claims.claims.at("db_password").as_string(), two.password);
  // A user of the account without a grant on this database is not one to sign in as.
  EXPECT_EQ(send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso?user_id=" + loner.id).status, 404);
  EXPECT_EQ(send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso?user_id=nope").status, 400);
  EXPECT_EQ(audit_rows("db.pma_sso.mint"), 2);

  // An account on a named host gets a link there.
  const uuid host = random_id();
  exec("INSERT INTO hosts (id, hostname, address, status) VALUES ('" + text(host) +
       "', 'db1.example.test', '127.0.0.1:1', 'reachable')");
  exec("UPDATE hosting_accounts SET host_id = '" + text(host) + "' WHERE id = '" + text(t.account) + "'");
  const Reply there = send(t.as, Method::post, "/me/dbs/" + db + "/pma_sso?user_id=" + one.id);
  EXPECT_TRUE(std::string(body_of(there).as_object().at("redirect_url").as_string())
                  .starts_with("https://db1.example.test/pma/?token="))
      << there.body;
}

// ---- against a real MariaDB server -------------------------------------------------------------

// The client's output for `sql` run as `user` with `password` ("" for root) on the test server,
// or its error line ("ERROR...") when it refused (the client prints a failed statement before
// its error).
std::string mariadb_as(const std::string& user, const std::string& password, const std::string& sql) {
  const char* socket = std::getenv("HV_MARIADB_SOCKET");
  const fs::path file = fs::path(hv::test::temp_dir()) / ("my-" + text(random_id()).substr(0, 8) + ".cnf");
  {
    std::ofstream cnf(file);
    cnf << "[client]\nuser=" << user << "\n";
    if (!password.empty()) cnf << "password=\"" << password << "\"\n";
  }
  const std::string cmd = "mariadb --defaults-extra-file=" + file.string() + " --socket=" + socket +
                          " --batch --skip-column-names -e \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    if (::pclose(p) != 0) {
      if (const auto at = out.find("ERROR "); at != std::string::npos) out.erase(0, at);
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DbsOnMariadb : public Dbs {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("HV_MARIADB_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "HV_MARIADB_SOCKET is not set (scripts/services)";
    local_options.mariadb_socket = socket;
    Dbs::SetUp();
  }
};

// A helper whose MariaDB server cannot be reached (nothing listens on its socket) refuses with
// the code that says so: the database and user routes answer 503 with retry-after, and keep no
// row for what was not made.
class DbsWithoutMariadb : public Dbs {
 protected:
  void SetUp() override {
    local_options.mariadb_socket = (fs::path(hv::test::temp_dir()) / "no-mariadb-here.sock").string();
    Dbs::SetUp();
  }
};

TEST_F(DbsWithoutMariadb, AServerThatCannotBeReachedAnswers503) {
  const Tenant t = tenant();
  const struct {
    const char* path;
    std::string body;
    const char* rows;
  } cases[] = {
      {"/dbs", R"({"db_name":")" + unique("down") + R"("})", "SELECT count(*) FROM mariadb_dbs"},
      {"/db-users", R"({"db_username":")" + unique("down") + R"("})", "SELECT count(*) FROM mariadb_db_users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(t.as, Method::post, c.path, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(problem_detail(r), "service unavailable: the database server is unavailable") << r.body;
    EXPECT_EQ(r.header("retry-after"), "5");
    EXPECT_EQ(count(c.rows), 0);
  }
}

TEST_F(DbsOnMariadb, TheReturnedPasswordLogsInAndAChangedOneToo) {
  const Tenant t = tenant();
  const std::string name = unique("login");
  const auto made = create_user(t, name);
  ASSERT_EQ(made.password.size(), 43u);
  EXPECT_EQ(mariadb_as(name, made.password, "SELECT CURRENT_USER()"), name + "@localhost");
  EXPECT_TRUE(mariadb_as(name, "wrong password", "SELECT 1").starts_with("ERROR 1045")) << "wrong password let in";

  const std::string changed = "it's a \\\"new\\\" one";  // shell-escaped: it's a "new" one
  const Reply put = send(t.as, Method::put, "/db-users/" + made.id + "/password", R"({"password":"it's a \"new\" one"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(mariadb_as(name, changed, "SELECT CURRENT_USER()"), name + "@localhost");
  EXPECT_TRUE(mariadb_as(name, made.password, "SELECT 1").starts_with("ERROR 1045"));

  // Gone from the server with the user.
  EXPECT_EQ(send(t.as, Method::delete_, "/db-users/" + made.id).status, 200);
  EXPECT_EQ(mariadb_as("root", "", "SELECT COUNT(*) FROM mysql.user WHERE user = '" + name + "'"), "0");
}

TEST_F(DbsOnMariadb, ADatabaseIsMadeAndDroppedOnTheServerAndOneTheServerHasIsRefused) {
  const Tenant t = tenant();
  const std::string name = unique("real");
  const std::string id = create_db(t, name);
  EXPECT_EQ(mariadb_as("root", "", "SHOW DATABASES LIKE '" + name + "'"), name);

  // A database the server has but the panel does not know: the helper refuses to make it again.
  const std::string outside = unique("outside");
  ASSERT_EQ(mariadb_as("root", "", "CREATE DATABASE " + outside), "");
  const Reply refused = send(t.as, Method::post, "/dbs", R"({"db_name":")" + outside + R"("})");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(problem_detail(refused).starts_with("internal: helper: ")) << refused.body;
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + outside + "'"), 0);
  EXPECT_EQ(mariadb_as("root", "", "SHOW DATABASES LIKE '" + outside + "'"), outside);
  mariadb_as("root", "", "DROP DATABASE " + outside);

  // A reserved name never reaches the server.
  const Reply reserved = send(t.as, Method::post, "/dbs", R"({"db_name":"Sys"})");
  EXPECT_EQ(reserved.status, 422);
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs"), 1);

  const Reply gone = send(t.as, Method::delete_, "/dbs/" + id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(mariadb_as("root", "", "SHOW DATABASES LIKE '" + name + "'"), "");
}

// The host's MariaDB server hangs (stopped where it stands) past the creation's call deadline:
// the request is answered 503 and its row waits. Once the server answers again, the
// settlement settles the row without another request: kept with the database the server now
// has, or deleted with none; the same name then succeeds. (A server of the test's own: the
// stack's is every test's.)
class DbsOnItsOwnServer : public Dbs {
 protected:
  std::optional<hv::test::MariadbServer> maria;
  void SetUp() override {
    maria.emplace(fs::path(hv::test::temp_dir()) / ("maria-" + text(random_id()).substr(0, 8)));
    // The helper on that server, and a short call deadline.
    local_options.mariadb_socket = maria->socket();
    local_client_options.deadline = [](const hc::Request&) { return std::chrono::seconds(3); };
    Dbs::SetUp();
  }
};

TEST_F(DbsOnItsOwnServer, ACreationOnAStalledServerIsSettledOnceItAnswers) {
  auto& server = *maria;
  const Tenant t = tenant();
  const std::string name = unique("stalled");

  server.stall();
  const Reply stalled = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_EQ(problem_detail(stalled), lost_creation);
  EXPECT_EQ(value("SELECT pending FROM mariadb_dbs WHERE db_name = '" + name + "'"), "create");
  server.resume();

  // The scheduler's passes until the row no longer waits on the creation (the first pass waits
  // for the stalled call on the database to end in the helper).
  for (int pass = 0; pass < 10 && count("SELECT count(*) FROM mariadb_dbs WHERE pending = 'create'") > 0; ++pass)
    (void)settle(0s);
  const bool kept = count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "'") == 1;
  EXPECT_EQ(server.sql("SHOW DATABASES LIKE '" + name + "'"), kept ? name + "\n" : "");
  if (kept) EXPECT_EQ(value("SELECT pending FROM mariadb_dbs WHERE db_name = '" + name + "'"), "created");

  const Reply again = send(t.as, Method::post, "/dbs", R"({"db_name":")" + name + R"("})");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(server.sql("SHOW DATABASES LIKE '" + name + "'"), name + "\n");
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_dbs WHERE db_name = '" + name + "' AND pending IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'db.created'"), 1);
}

// The backend's grants name the database with its wildcards escaped: a grant on a_b does not
// reach axb, and revoking what was never granted succeeds.
TEST_F(DbsOnMariadb, GrantsReachTheirOwnDatabaseOnly) {
  const std::string user = unique("grantee"), stem = unique("a");
  const std::string db = stem + "_b", lookalike = stem + "xb";
  auto ask = [&](hc::Request r) { return local_helper->answer(r); };
  ASSERT_TRUE(ask(hc::req::MariadbCreateUser{user, "localhost", std::string("*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19")})
                  .response);
  for (const auto& d : {db, lookalike}) ASSERT_TRUE(ask(hc::req::MariadbCreateDb{d}).response);
  ASSERT_TRUE(ask(hc::req::MariadbGrant{user, "localhost", db, {hc::MariadbPrivilege::Select}}).response);
  EXPECT_EQ(mariadb_as(user, "password", "USE " + db + "; SELECT 1"), "1");
  EXPECT_TRUE(mariadb_as(user, "password", "USE " + lookalike).starts_with("ERROR 1044"));
  EXPECT_TRUE(ask(hc::req::MariadbRevoke{user, "localhost", db}).response);
  EXPECT_TRUE(ask(hc::req::MariadbRevoke{user, "localhost", db}).response);  // nothing left to revoke
  EXPECT_FALSE(ask(hc::req::MariadbCreateDb{db}).response);  // exists already
  for (const auto& d : {db, lookalike}) EXPECT_TRUE(ask(hc::req::MariadbDeleteDb{d}).response);
  EXPECT_TRUE(ask(hc::req::MariadbDeleteDb{db}).response);  // gone already
  EXPECT_TRUE(ask(hc::req::MariadbDropUser{user, "localhost"}).response);
  EXPECT_TRUE(ask(hc::req::MariadbDropUser{user, "localhost"}).response);
}

// A database is deleted only while no job of its account holds the account (a grant or host
// job runs with it shared), and its drop takes every privilege on its name along: a grant on
// the name that no row knows of (a job's late grant) does not reach the next account's database
// of that name, and a name that still carries privileges is not created again.
TEST_F(DbsOnMariadb, ADeletedDatabasesNameCarriesNoPrivilegeToItsNextOwner) {
  const Tenant a = tenant(), b = tenant();
  const std::string name = unique("shop");
  const std::string db = create_db(a, name);
  const std::string user = unique("app");
  const auto made = create_user(a, user);
  ASSERT_EQ(mariadb_as("root", "", "CREATE TABLE " + name + ".t (v text)"), "");
  grant(a, db, made.id);
  auto ask = [&](hc::Request r) { return local_helper->answer(r); };
  ASSERT_TRUE(ask(hc::req::MariadbGrant{user, "localhost", name, {hc::MariadbPrivilege::Select}}).response);
  // A client host no row lists, granted on the name as a job's rollback would after the route
  // had read the pairs.
  ASSERT_TRUE(ask(hc::req::MariadbCreateUser{user, "203.0.113.7", std::string("*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19")})
                  .response);
  ASSERT_TRUE(ask(hc::req::MariadbGrant{user, "203.0.113.7", name, {hc::MariadbPrivilege::Insert}}).response);

  // A grant job of the account holds the account shared: the deletion is refused, nothing goes.
  {
    std::vector<std::pair<std::string, bool>> keys{{"account:" + text(a.account), true}};
    auto job = run(halvenord::databases::hold(*state.db, keys));
    ASSERT_TRUE(job.has_value() && job->has_value());
    const Reply busy = send(a.as, Method::delete_, "/dbs/" + db);
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(problem_detail(busy), "conflict: a change of this account's databases is in progress");
    EXPECT_EQ(mariadb_as("root", "", "SHOW DATABASES LIKE '" + name + "'"), name);
    run((*job)->release());
  }
  const Reply gone = send(a.as, Method::delete_, "/dbs/" + db);
  ASSERT_EQ(gone.status, 200) << gone.body;
  const std::string suffix = name.substr(name.find('_') + 1);
  const auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  for (const std::string host : {"localhost", "203.0.113.7"}) {
    const std::string shown = mariadb_as("root", "", "SHOW GRANTS FOR '" + user + "'@'" + host + "'");
    EXPECT_FALSE(contains(shown, suffix)) << host << ": " << shown;
  }
  // The next owner's database of that name is its own.
  create_db(b, name);
  ASSERT_EQ(mariadb_as("root", "", "CREATE TABLE " + name + ".t (v text); INSERT INTO " + name + ".t VALUES ('b')"), "");
  EXPECT_TRUE(mariadb_as(user, made.password, "SELECT v FROM " + name + ".t").starts_with("ERROR")) << "a's user reads b's";

  // A name that carries a privilege while no database has it is not created.
  const std::string stray = unique("stray");
  ASSERT_TRUE(ask(hc::req::MariadbGrant{user, "localhost", stray, {hc::MariadbPrivilege::Select}}).response);
  const Reply refused = send(b.as, Method::post, "/dbs", R"({"db_name":")" + stray + R"("})");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(contains(problem_detail(refused), "still carries privileges")) << refused.body;
  EXPECT_EQ(mariadb_as("root", "", "SHOW DATABASES LIKE '" + stray + "'"), "");
  ASSERT_TRUE(ask(hc::req::MariadbRevoke{user, "localhost", stray}).response);
  ask(hc::req::MariadbDropUser{user, "203.0.113.7"});
}

}  // namespace
}  // namespace usertest
