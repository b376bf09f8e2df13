/*
 * Lists, creates, re-keys and deletes the MariaDB users of the caller's account, keeping the rows
 * in PostgreSQL in step with the accounts on the server, which are reached through the helper.
 * Creating calls the helper first, then writes the rows, and has the new account dropped if they
 * fail. Changing a password stores it first and then sets it at each host. Deleting works host by
 * host and removes the user's own row last. The last two must take their keys before they read the
 * hosts, or a job could change the list under them.
 */
#include "daemon/routes/user/db_users.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/firewall.hpp"
#include "daemon/databases/names.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/db_calls.hpp"
#include "daemon/routes/user/scopes.hpp"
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

namespace halvenord::routes::user::db_users {

// Only a missing password is replaced by a generated one. An empty string counts as given and goes
// through validation.
struct CreateUserBody {
  std::string db_username;
  std::optional<std::string> password;
};
BOOST_DESCRIBE_STRUCT(CreateUserBody, (), (db_username, password))

struct ChangePasswordBody {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordBody, (), (password))

namespace {

using boost::json::object;

constexpr std::string_view log_target = "halvenord::routes::user::db_users";
// The host create gives a new user. insert_host_sql spells the same name out, so the two have to
// change together.
constexpr std::string_view local_host = "localhost";

// Each user with its hosts (by host) and the number of its grants, in one statement.
constexpr std::string_view list_sql = "SELECT u.id, u.db_username, COALESCE((SELECT array_agg(h.host ORDER BY h.host ASC) FROM mariadb_db_user_hosts h WHERE h.user_id = u.id), '{}') AS hosts, (SELECT COUNT(*) FROM mariadb_db_grants g WHERE g.user_id = u.id) AS db_count FROM mariadb_db_users u WHERE u.account_id = $1 ORDER BY u.created_at ASC";
// Besides sorting the answer, the order decides how remove walks the hosts, so two removals ask
// for the opening keys they share in the same sequence.
constexpr std::string_view hosts_sql = "SELECT id, host FROM mariadb_db_user_hosts WHERE user_id = $1 ORDER BY host ASC";
// Not limited to an account: a name used by another tenant counts as taken too.
constexpr std::string_view taken_sql = "SELECT id FROM mariadb_db_users WHERE db_username = $1";
// The last column takes the sealed password. The native hash is a separate value, made for the
// helper and not stored by these statements.
constexpr std::string_view insert_user_sql = "INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ($1, $2, $3, $4)";
constexpr std::string_view insert_host_sql = "INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ($1, $2, $3, 'localhost')";
constexpr std::string_view user_host_names_sql = "SELECT host FROM mariadb_db_user_hosts WHERE user_id = $1";
// The password is $1 and the id $2, so the id comes last here.
constexpr std::string_view update_password_sql = "UPDATE mariadb_db_users SET encrypted_password = $1 WHERE id = $2";
constexpr std::string_view delete_user_sql = "DELETE FROM mariadb_db_users WHERE id = $1";
constexpr std::string_view delete_host_sql = "DELETE FROM mariadb_db_user_hosts WHERE id = $1";

struct ListItem {
  Uuid id{};
  std::string db_username;
  // Empty for a user without host rows: array_agg over no rows is NULL, which the COALESCE in
  // list_sql turns into an empty array.
  std::vector<std::string> hosts;
  // 64 bits wide because COUNT(*) is a bigint in PostgreSQL; a user without grants gets 0.
  std::int64_t db_count = 0;
};
BOOST_DESCRIBE_STRUCT(ListItem, (), (id, db_username, hosts, db_count))

// A host row of a user (also the answer's item).
struct HostItem {
  // The row's id, which remove needs to delete this one row and to leave it out when it asks
  // whether the opening is still needed.
  Uuid id{};
  std::string host;
};
BOOST_DESCRIBE_STRUCT(HostItem, (), (id, host))

struct HostName {
  // For change_password, which needs the names alone and unpacks each row with a structured
  // binding.
  std::string host;
};
BOOST_DESCRIBE_STRUCT(HostName, (), (host))

object name_details(const std::string& name) {
  // The audit details of creating, re-keying and deleting. They hold the name only; no password or
  // hash belongs in here.
  object o;
  o["db_username"] = name;
  return o;
}

// ---- GET /db-users ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // The account is found from the caller, not from the request, so there is no id a caller could
  // swap for another tenant's.
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto users = co_await query_all<ListItem>(state, list_sql, account->id);
  if (!users) co_return std::move(users).error();
  // All users of the account go out at once; list_sql has no limit.
  co_return whole_page(items(*users));
}

// ---- GET /db-users/{id}/hosts ----

asio::awaitable<http::Response> hosts(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  // hosts_sql filters by user id alone, so this check is what keeps the hosts of other tenants out
  // of the answer.
  auto user = co_await authz::owned_db_user(*state.db, call->id, call->caller.user_id);
  if (!user) co_return problem(std::move(user).error());
  auto hosts = co_await query_all<HostItem>(state, hosts_sql, user->id);
  if (!hosts) co_return std::move(hosts).error();
  object out;
  out["items"] = items(*hosts);
  co_return json(200, out);
}

// ---- POST /db-users ----

// Drops a user the helper created for rows that could not be written.
asio::awaitable<void> drop_again(Helper helper, std::string name) {
  // The name is copied into the request first, since it is moved into the log fields below.
  // Nothing is returned, so create answers with the error of the failed write however the drop
  // ends.
  hc::Request drop = hc::req::MariadbDropUser{name, std::string(local_host)};
  co_await db_calls::undo<hc::resp::MariadbUserDeleted>(
      std::move(helper), std::move(drop), "helper drop user: {}",
      {log_target, "database user created without its rows could not be dropped again", "db_username",
       std::move(name)});
}

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateUserBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const std::string name = call->body.db_username;
  if (auto bad = databases::validate_db_name(name, "db_username"); !bad) co_return problem(std::move(bad).error());
  std::string password;
  // Tests whether a password was sent, not whether it has content. Both branches leave the plain
  // text in password, which is hashed, sealed and finally returned.
  if (call->body.password) {
    if (auto bad = databases::validate_password(*call->body.password); !bad) co_return problem(std::move(bad).error());
    password = *call->body.password;
  } else {
    auto made = databases::random_password();
    if (!made) co_return problem(std::move(made).error());
    password = std::move(*made);
  }
  {
    // An early look that refuses a known name before the helper is called. It locks nothing, so a
    // name stored by someone else in the meantime shows up as a duplicate key at the insert and
    // gives the same conflict. The block ends the use of this connection before the helper calls.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto taken = co_await conn->query_opt(taken_sql, name);
    if (!taken) co_return db_problem(taken.error());
    if (*taken) co_return problem(ApiError::conflict(fmt::format("db user {} already exists", name)));
  }
  // The password is kept in two forms: the hash goes to the server, the sealed bytes go into the
  // row. Both are made before the helper call, so a failure to seal leaves no account behind.
  const std::string hash = databases::native_password_hash(password);
  auto sealed = databases::seal_password(state, password);
  if (!sealed) co_return problem(std::move(sealed).error());

  auto helper = co_await account_helper(state, account->id);
  if (!helper) co_return problem(std::move(helper).error());
  // An account is a name at a host, so this creates the user for localhost only; other hosts are
  // added later through their own jobs.
  hc::Request create_user = hc::req::MariadbCreateUser{name, std::string(local_host), hash};
  if (auto made = co_await db_calls::call_db<hc::resp::MariadbUserCreated>(*helper, std::move(create_user)); !made)
    co_return problem(std::move(made).error());

  // The user, its localhost row and its audit row together: a user is never listed without its
  // host. Should they fail, the MariaDB user goes again.
  const Uuid id = random_uuid();
  // The lambda captures by reference. That holds because id, name, sealed and account live in this
  // coroutine, which stays suspended until the write has finished.
  auto written = co_await db_calls::write_audited(
      state, "insert mariadb_db_users: ",
      [&](pg::Transaction& tx) -> asio::awaitable<hv::Result<void, ApiError>> {
        // Names the statement that is running, so the error message below points at the right
        // table. If the second insert fails, it begins with the hosts table's name.
        std::string_view context = "insert mariadb_db_users: ";
        auto inserted = co_await tx.execute(insert_user_sql, id, account->id, name, pg::Bytes(*sealed));
        // The second insert runs only after the first succeeded, and inserted then holds its
        // result, so the code below judges whichever statement ran last.
        if (inserted) {
          context = "insert mariadb_db_user_hosts: ";
          inserted = co_await tx.execute(insert_host_sql, random_uuid(), account->id, id);
        }
        if (inserted) co_return hv::Result<void, ApiError>{};
        // A key already present is the caller's conflict and not a server fault, so it gets the
        // same answer as the early look above.
        if (duplicate_key(inserted.error()))
          co_return std::unexpected(ApiError::conflict(fmt::format("db user {} already exists", name)));
        co_return std::unexpected(ApiError::db(std::string(context) + inserted.error().message()));
      },
      audit_entry(call->caller.user_id, "db.user.created", "mariadb_db_user", id, name_details(name)));
  if (!written) {
    // Reached for a failed insert and for a failed audit entry alike, since both belong to the one
    // write.
    co_await drop_again(*helper, name);
    co_return problem(std::move(written).error());
  }
  object out;
  out["id"] = ids::to_string(id);
  out["db_username"] = name;
  out["password"] = password;
  co_return json(201, out);
}

// ---- PUT /db-users/{id}/password ----

asio::awaitable<http::Response> change_password(const AppState& state, http::Request req) {
  auto call = co_await frame<ChangePasswordBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto user = co_await authz::owned_db_user(*state.db, call->id, call->caller.user_id);
  if (!user) co_return problem(std::move(user).error());
  const std::string& password = call->body.password;
  // Validation, hashing, sealing and finding the helper all come before the key is taken, so a
  // failure in any of them has changed neither the row nor the server.
  if (auto bad = databases::validate_password(password); !bad) co_return problem(std::move(bad).error());
  const std::string hash = databases::native_password_hash(password);
  auto sealed = databases::seal_password(state, password);
  if (!sealed) co_return problem(std::move(sealed).error());
  auto helper = co_await account_helper(state, user->account_id);
  if (!helper) co_return problem(std::move(helper).error());

  // The user's key, as its grant and host jobs hold it: no host is added with the old password
  // while the new one is stored and set, and every host read here gets the new one.
  auto held = co_await databases::hold_db_user(*state.db, user->account_id, user->id);
  // A failed query is a database error; an empty hold means a job or another request has the key
  // and gives a 409 with nothing changed yet.
  if (!held) co_return db_problem(held.error());
  if (!*held) co_return problem(ApiError::conflict(std::string(databases::user_busy)));

  std::vector<HostName> hosts;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    // Read only once the key is held. A list read earlier could miss a host that a job was just
    // adding, and that host would keep the old password.
    auto names = co_await query_all<HostName>(*conn, user_host_names_sql, user->id);
    if (!names) co_return std::move(names).error();
    hosts = std::move(*names);
    // Stored first: a re-keying cut short is finished by sending the same password again.
    if (auto stored = co_await conn->execute(update_password_sql, pg::Bytes(*sealed), user->id); !stored)
      co_return db_problem("update password: ", stored.error());
  }
  // The same hash goes to each host. If the second of three fails, the first has the new password,
  // the third still has the old one and the row already holds the new one.
  for (const auto& [host] : hosts) {
    hc::Request set = hc::req::MariadbSetPassword{user->db_username, host, hash};
    if (auto done = co_await db_calls::call_db<hc::resp::MariadbPasswordSet>(*helper, std::move(set),
                                                                              "helper set password: {}");
        !done)
      co_return problem(std::move(done).error());
  }
  // The row and the hosts all have the new password by now, so the audit entry no longer needs the
  // key.
  co_await (*held)->release();
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "db.user.password_changed",
                                                   "mariadb_db_user", user->id, name_details(user->db_username)));
  if (!written) co_return problem(std::move(written).error());
  co_return json(200, db_calls::ok());
}

// ---- DELETE /db-users/{id} ----

// Whether a host row other than `row_id` names the host on the account's server.
asio::awaitable<hv::Result<bool, pg::Error>> opening_needed(pg::Pool pool, std::string host, Uuid account_id,
                                                            Uuid row_id) {
  // The row being removed is still in the table when remove asks, so its id is passed along to be
  // left out; otherwise it would count as its own reason to keep the port open.
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto row = co_await conn->query_one(databases::opening_needed_sql, host, account_id, row_id);
  if (!row) co_return std::unexpected(row.error());
  co_return row->get<bool>(0);
}

asio::awaitable<hv::Result<void, pg::Error>> delete_host_row(pg::Pool pool, Uuid row_id) {
  // Runs outside any transaction, so the delete is final at once and stays so when a later host
  // fails.
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto gone = co_await conn->execute(delete_host_sql, row_id);
  if (!gone) co_return std::unexpected(gone.error());
  co_return hv::Result<void, pg::Error>{};
}

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto user = co_await authz::owned_db_user(*state.db, call->id, call->caller.user_id);
  if (!user) co_return problem(std::move(user).error());
  auto helper = co_await account_helper(state, user->account_id);
  if (!helper) co_return problem(std::move(helper).error());

  // The account exclusively: no grant or host job of the user runs meanwhile.
  auto held = co_await db_calls::hold_account(state, user->account_id);
  // Here the error is already a response, unlike the database error of hold_db_user, so it is
  // returned as it is.
  if (!held) co_return std::move(held).error();

  // Read after the account is held, so no host job can add a row that this loop would miss.
  auto hosts = co_await query_all<HostItem>(state, hosts_sql, user->id);
  if (!hosts) co_return std::move(hosts).error();
  // The openings of the remote hosts as well: no host job of another user (in this daemon or
  // another) opens or closes one of them while the decision on it and the row's delete run.
  for (const auto& h : *hosts) {
    // localhost connections have no opening in the firewall, so there is no key to take for them.
    if (h.host == local_host) continue;
    // The keys of all remote hosts are collected before the first account is dropped. A busy one
    // therefore ends the request while everything is still in place.
    auto got = co_await held->also(databases::opening_key(h.host), false);
    if (!got) co_return db_problem(got.error());
    if (!*got) {
      co_await held->release();
      co_return problem(ApiError::conflict(std::string(databases::opening_busy)));
    }
  }
  // Host by host: the MariaDB account goes, then its opening (unless another user's row on the
  // server still needs it) and its row. A failure leaves every remaining row with its account
  // and its opening.
  for (const auto& h : *hosts) {
    // One drop per host, because the same name at two hosts is two MariaDB accounts.
    hc::Request drop = hc::req::MariadbDropUser{user->db_username, h.host};
    if (auto done = co_await call_expect<hc::resp::MariadbUserDeleted>(*helper, std::move(drop),
                                           "helper drop user: {}");
        !done)
      co_return problem(std::move(done).error());
    if (h.host != local_host) {
      auto needed = co_await opening_needed(*state.db, h.host, user->account_id, h.id);
      if (!needed) co_return db_problem(needed.error());
      // If users A and B on one server both have a row for host h, deleting A finds B's row and
      // leaves the port open. Deleting B later finds no other row and closes it.
      if (!*needed) {
        // The host is given as the scope, so only the opening for this one client is closed and
        // those of other hosts stay.
        hc::Request close = hc::req::FirewallCloseScopedPort{databases::mariadb_port, hc::FirewallProto::Tcp, {h.host}};
        if (auto done = co_await call_expect<hc::resp::FirewallPortClosed>(*helper, std::move(close),
                                               "helper close port: {}");
            !done)
          co_return problem(std::move(done).error());
      }
    }
    // The row goes after its account and opening, so it marks work still to do. If the second of
    // three hosts fails, the first is gone from the table and a repeated request starts at the
    // second.
    if (auto gone = co_await delete_host_row(*state.db, h.id); !gone)
      co_return db_problem("delete mariadb_db_user_hosts: ", gone.error());
  }
  // The user's own row is deleted last, together with the audit entry. Until then the ownership
  // check still finds the user, so a delete that stopped halfway can be sent again.
  auto written = co_await db_calls::write_audited(
      state, "delete db user row: ",
      [&](pg::Transaction& tx) -> asio::awaitable<hv::Result<void, ApiError>> {
        // The write expects an ApiError, so the database error is converted here.
        if (auto gone = co_await tx.execute(delete_user_sql, user->id); !gone)
          co_return std::unexpected(db_error("delete db user row: ", gone.error()));
        co_return hv::Result<void, ApiError>{};
      },
      audit_entry(call->caller.user_id, "db.user.deleted", "mariadb_db_user", user->id,
                  name_details(user->db_username)));
  // The account and the opening keys are held until the user's row is dealt with, and are given
  // back whether or not that worked.
  co_await held->release();
  if (!written) co_return problem(std::move(written).error());
  co_return json(200, db_calls::ok());
}

}  // namespace

// The handlers with {id} pass the same word to route_of, so the two have to be renamed together.
// Adding and removing hosts is registered by the routes function of the hosts namespace.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/db-users", bind(state, &list));
  r.post("/db-users", bind(state, &create));
  r.get("/db-users/{id}/hosts", bind(state, &hosts));
  r.put("/db-users/{id}/password", bind(state, &change_password));
  r.delete_("/db-users/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::db_users
