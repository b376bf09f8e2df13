#include "daemon/routes/user/dbs.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/account_lock.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/creations.hpp"
#include "daemon/databases/names.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/db_calls.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvenord::routes::user::dbs {

struct CreateDbBody {
  std::string db_name;
};
BOOST_DESCRIBE_STRUCT(CreateDbBody, (), (db_name))

namespace {

using boost::json::object;

struct ListItem {
  Uuid id{};
  std::string db_name;
  std::int64_t user_count = 0;
};
BOOST_DESCRIBE_STRUCT(ListItem, (), (id, db_name, user_count))

struct AdmitRow {
  std::optional<Uuid> taken;
  // The name's row is this account's, waiting on its creation ('create'), or found made by the
  // settlement with its request still to be answered ('created').
  std::optional<std::string> own_pending;
  std::int64_t dbs = 0;
  std::optional<std::int32_t> max_dbs;
};
BOOST_DESCRIBE_STRUCT(AdmitRow, (), (taken, own_pending, dbs, max_dbs))

// A grant on the database: the user's name and one of its hosts.
struct Grant {
  std::string user;
  std::string host;
};
BOOST_DESCRIBE_STRUCT(Grant, (), (user, host))

constexpr std::string_view list_sql = "SELECT m.id, m.db_name, (SELECT COUNT(*) FROM mariadb_db_grants g WHERE g.db_id = m.id) AS user_count FROM mariadb_dbs m WHERE m.account_id = $1 ORDER BY m.created_at ASC";
// The name's owner, if any, and the account's made databases against its package's limit.
constexpr std::string_view admit_sql =
    "SELECT (SELECT id FROM mariadb_dbs WHERE db_name = $1 LIMIT 1) AS taken, "
    "(SELECT pending FROM mariadb_dbs WHERE db_name = $1 AND account_id = $2 AND pending IN ('create', 'created') "
    "LIMIT 1) AS own_pending, "
    "(SELECT COUNT(*) FROM mariadb_dbs WHERE account_id = $2 AND (pending IS NULL OR pending = 'created')) AS dbs, "
    "(SELECT p.max_dbs FROM hosting_accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = $2) AS max_dbs";
// The row of a creation about to be asked of the helper, waiting until it answers.
constexpr std::string_view insert_sql =
    "INSERT INTO mariadb_dbs (id, account_id, db_name, pending) VALUES ($1, $2, $3, 'create')";
constexpr std::string_view confirm_sql = "UPDATE mariadb_dbs SET pending = NULL WHERE id = $1 AND pending = 'create'";
// A creation the settlement found made (and recorded with its audit row), now answered.
constexpr std::string_view answered_sql =
    "UPDATE mariadb_dbs SET pending = NULL WHERE id = $1 AND pending = 'created'";
constexpr std::string_view unreserve_sql = "DELETE FROM mariadb_dbs WHERE id = $1 AND pending = 'create'";
constexpr std::string_view grants_sql = "SELECT u.db_username, h.host FROM mariadb_db_grants g JOIN mariadb_db_users u ON u.id = g.user_id JOIN mariadb_db_user_hosts h ON h.user_id = g.user_id WHERE g.db_id = $1";
constexpr std::string_view delete_sql = "DELETE FROM mariadb_dbs WHERE id = $1";
constexpr std::string_view exists_sql = "SELECT 1 FROM mariadb_dbs WHERE id = $1";

// ---- GET /dbs ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto items = co_await query_all<ListItem>(state, list_sql, account->id);
  if (!items) co_return std::move(items).error();
  co_return whole_page(routes::items(*items));
}

// ---- GET /dbs/{id} ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto db = co_await authz::owned_db(*state.db, call->id, call->caller.user_id);
  if (!db) co_return problem(std::move(db).error());
  object o;
  o["id"] = ids::to_string(db->id);
  o["account_id"] = ids::to_string(db->account_id);
  o["db_name"] = db->db_name;
  co_return json(200, o);
}

// ---- POST /dbs ----

http::Response created(const Uuid& id, const std::string& name) {
  object out;
  out["id"] = ids::to_string(id);
  out["db_name"] = name;
  return json(201, out);
}

// The row of a database the helper made, confirmed with its audit row in one transaction. A
// row the settlement confirmed meanwhile (a repeated request that raced it) has its audit row
// already: it is only answered. Db "insert mariadb_dbs: {}", or the audit's error.
asio::awaitable<hv::Result<void, ApiError>> confirm_created(AppState state, Uuid id, audit::Entry row) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error("insert mariadb_dbs: ", conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error("insert mariadb_dbs: ", tx.error()));
  auto confirmed = co_await tx->execute(confirm_sql, id);
  if (!confirmed) co_return std::unexpected(db_error("insert mariadb_dbs: ", confirmed.error()));
  if (*confirmed == 0) {
    if (auto answered = co_await tx->execute(answered_sql, id); !answered)
      co_return std::unexpected(db_error("insert mariadb_dbs: ", answered.error()));
    if (auto committed = co_await tx->commit(); !committed)
      co_return std::unexpected(db_error("insert mariadb_dbs: ", committed.error()));
    co_return hv::Result<void, ApiError>{};
  }
  co_return co_await commit_audited(*tx, std::move(state), std::move(row));
}

// The database's row is written, waiting, before the helper is asked: a creation whose answer
// is lost (the helper timed out, its connection broke) leaves a row that records what it may
// have made, never a database without one. The scheduler's settlement later sends the creation
// again and takes the database as the account's, made then or found made
// (databases/creations.hpp); the same request sent again does the same at once, or is answered
// with what the settlement found.
asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateDbBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const std::string name = call->body.db_name;
  if (auto bad = databases::validate_db_name(name, "db_name"); !bad) co_return problem(std::move(bad).error());
  auto helper = co_await account_helper(state, account->id);
  if (!helper) co_return problem(std::move(helper).error());

  // Held until the row is written, so that two creations cannot both pass the limit.
  auto held = co_await databases::lock_account(account->id);
  if (!held) co_return problem(ApiError::internal("account lock: cancelled"));
  Uuid id = random_uuid();
  bool resumed = false;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto admit = co_await query_opt<AdmitRow>(*conn, admit_sql, name, account->id);
    if (!admit) co_return std::move(admit).error();
    const AdmitRow& row = **admit;
    if (row.taken && !row.own_pending) co_return problem(ApiError::conflict(fmt::format("database {} already exists", name)));
    if (row.taken && *row.own_pending == "created") {
      if (auto answered = co_await conn->execute(answered_sql, *row.taken); !answered)
        co_return db_problem("insert mariadb_dbs: ", answered.error());
      co_return created(*row.taken, name);
    }
    if (row.taken) {
      id = *row.taken;
      resumed = true;
    } else {
      const std::int32_t limit = row.max_dbs.value_or(0);
      if (limit > 0 && row.dbs >= limit)
        co_return problem(ApiError::conflict(fmt::format("database limit reached ({})", limit)));
      if (auto inserted = co_await conn->execute(insert_sql, id, account->id, name); !inserted) {
        if (duplicate_key(inserted.error()))
          co_return problem(ApiError::conflict(fmt::format("database {} already exists", name)));
        co_return db_problem("insert mariadb_dbs: ", inserted.error());
      }
    }
  }

  hc::Request create_db = hc::req::MariadbCreateDb{name};
  auto made = co_await (*helper)->call(std::move(create_db));
  if (!made && made.error().may_have_run()) {
    // The helper may have made it: the row stays, waiting, for the settlement to finish.
    co_return problem(ApiError::unavailable(
        "the database server did not answer in time; the creation is finished once it answers (the same request, "
        "sent again, answers it)",
        5));
  }
  const bool found_made = !made && resumed && databases::exists_already(made.error());
  if (!made && !found_made) {
    // Refused: nothing was made now. A row left waiting by an earlier call stays, for what
    // that call may have made.
    if (!resumed) {
      if (auto gone = co_await state.db->execute(unreserve_sql, id); !gone)
        co_return db_problem("delete mariadb_dbs: ", gone.error());
    }
    co_return problem(db_calls::failure(made.error()));
  }
  if (made && made->get_if<hc::resp::MariadbDbCreated>() == nullptr) {
    const std::string shown = made->fmt();
    if (!resumed) {
      if (auto gone = co_await state.db->execute(unreserve_sql, id); !gone)
        co_return db_problem("delete mariadb_dbs: ", gone.error());
    }
    co_return problem(ApiError::internal("unexpected response to MariadbCreateDb: " + shown));
  }

  // Confirmed, with its audit row; should that fail, the creation is taken back.
  object details;
  details["account_id"] = ids::to_string(account->id);
  details["db_name"] = name;
  auto confirmed = co_await confirm_created(state, id, audit_entry(call->caller.user_id, "db.created", "mariadb_db", id,
                                                                   std::move(details)));
  if (!confirmed) {
    co_await databases::take_back(state, *helper, id, name);
    co_return problem(std::move(confirmed).error());
  }
  co_return created(id, name);
}

// ---- DELETE /dbs/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto db = co_await authz::owned_db(*state.db, call->id, call->caller.user_id);
  if (!db) co_return problem(std::move(db).error());
  auto helper = co_await account_helper(state, db->account_id);
  if (!helper) co_return problem(std::move(helper).error());

  // The account exclusively until the row is gone: no grant or host job of the account, no
  // backup or restore, runs between the revocations and the row's delete, so none grants on
  // the name again or reads it as the account's.
  auto held = co_await db_calls::hold_account(state, db->account_id);
  if (!held) co_return std::move(held).error();

  std::vector<Grant> grants;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select grants for db: ", conn.error());
    // Read again under the key: a deletion that ran meanwhile freed the name, which another
    // account may hold by now.
    auto still = co_await conn->query_opt(exists_sql, db->id);
    if (!still) co_return db_problem("select grants for db: ", still.error());
    if (!*still) co_return problem(ApiError::not_found());
    auto rows = co_await conn->query(grants_sql, db->id);
    if (!rows) co_return db_problem("select grants for db: ", rows.error());
    auto read = pg::all_as<Grant>(*rows);
    if (!read) co_return db_problem("select grants for db: ", read.error());
    grants = std::move(*read);
  }
  for (const auto& [user, host] : grants) {
    hc::Request revoke = hc::req::MariadbRevoke{user, host, db->db_name};
    if (auto done = co_await call_expect<hc::resp::MariadbRevoked>(*helper, std::move(revoke),
                                           "helper revoke: {}");
        !done)
      co_return problem(std::move(done).error());
  }
  // The helper drops every privilege on the name with the database.
  hc::Request drop = hc::req::MariadbDeleteDb{db->db_name};
  if (auto done = co_await call_expect<hc::resp::MariadbDbDeleted>(*helper, std::move(drop),
                                         "helper drop db: {}");
      !done)
    co_return problem(std::move(done).error());
  object details;
  details["db_name"] = db->db_name;
  auto written = co_await db_calls::write_audited(
      state, "delete mariadb_dbs row: ",
      [&](pg::Transaction& tx) -> asio::awaitable<hv::Result<void, ApiError>> {
        if (auto gone = co_await tx.execute(delete_sql, db->id); !gone)
          co_return std::unexpected(db_error("delete mariadb_dbs row: ", gone.error()));
        co_return hv::Result<void, ApiError>{};
      },
      audit_entry(call->caller.user_id, "db.deleted", "mariadb_db", db->id, std::move(details)));
  co_await held->release();
  if (!written) co_return problem(std::move(written).error());
  co_return json(200, db_calls::ok());
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/dbs", bind(state, &list));
  r.post("/dbs", bind(state, &create));
  r.get("/dbs/{id}", bind(state, &get));
  r.delete_("/dbs/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::dbs
