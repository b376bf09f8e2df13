/*
 * Accepts requests to add or remove a client host of a MariaDB user and leaves the work to
 * db_host_add and db_host_remove jobs. Both handlers check that the caller owns the user, compare
 * the request with the stored host rows, and then queue the job together with its audit entry in
 * one transaction. They write no host row themselves, so a 202 means accepted, not done. localhost
 * is refused both ways, which keeps these routes away from the host a user is created with.
 */
#include "daemon/routes/user/db_users/hosts.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/hosts.hpp"
#include "daemon/databases/privileges.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/db_host_add.hpp"
#include "daemon/jobs/kinds/db_host_remove.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace halvenord::routes::user::db_users::hosts {

// The text as sent. add_host uses it only as input to validate_remote_host and works with the
// result from there on.
struct AddHostBody {
  std::string host;
};
BOOST_DESCRIBE_STRUCT(AddHostBody, (), (host))

namespace {

using boost::json::object;
namespace add = jobs::kinds::db_host_add;
namespace remove_kind = jobs::kinds::db_host_remove;

// A row of grants_sql: the database and the privileges' stored keywords.
struct StoredGrant {
  std::string db_name;
  std::vector<std::string> privileges;
};
BOOST_DESCRIBE_STRUCT(StoredGrant, (), (db_name, privileges))

constexpr std::string_view added_sql = "SELECT id FROM mariadb_db_user_hosts WHERE user_id = $1 AND host = $2";
// The join supplies the database's name, which the grant row itself lacks. A user without grants
// gives no rows, and the job then gets an empty list.
constexpr std::string_view grants_sql = "SELECT d.db_name, g.privileges FROM mariadb_db_grants g JOIN mariadb_dbs d ON d.id = g.db_id WHERE g.user_id = $1";
// Filtering by the user as well means a host id of some other user finds nothing, even though the
// id itself exists.
constexpr std::string_view host_row_sql = "SELECT host FROM mariadb_db_user_hosts WHERE id = $1 AND user_id = $2";

// Shared by both audit entries, so an addition and a removal of a host can be compared field by
// field.
object host_details(const authz::OwnedDbUser& user, const std::string& host) {
  object o;
  o["db_username"] = user.db_username;
  o["host"] = host;
  return o;
}

// ---- POST /db-users/{id}/hosts ----

asio::awaitable<http::Response> add_host(const AppState& state, http::Request req) {
  auto call = co_await frame<AddHostBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto user = co_await authz::owned_db_user(*state.db, call->id, call->caller.user_id);
  if (!user) co_return problem(std::move(user).error());
  auto host = databases::validate_remote_host(call->body.host);
  if (!host) co_return problem(ApiError::input_validation("host", std::move(host).error()));
  // Compares the validated host, not the raw text, so the check sees the same form that would be
  // queued.
  if (*host == databases::default_host) {
    co_return problem(
        ApiError::input_validation("host", "localhost is the default host and cannot be added as a remote host"));
  }

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Looks among this user's rows only; the same host may well be in use by other users.
  auto added = co_await conn->query_opt(added_sql, user->id, *host);
  if (!added) co_return db_problem(added.error());
  if (*added) co_return problem(ApiError::conflict(fmt::format("host {} already added", *host)));
  // The new host is a separate MariaDB account and starts without the privileges of the others, so
  // the user's present grants travel with the job.
  std::vector<add::GrantSpec> grants;
  {
    auto stored = co_await query_all<StoredGrant>(*conn, grants_sql, user->id);
    if (!stored) co_return std::move(stored).error();
    grants.reserve(stored->size());
    // The stored keywords are turned into the type the job takes, while the database name is
    // simply moved over.
    for (auto& grant : *stored)
      grants.push_back(add::GrantSpec{std::move(grant.db_name), databases::read_stored_privileges(grant.privileges)});
  }

  const add::Payload payload{.account_id = AccountId(user->account_id),
                             .user_id = DbUserId(user->id),
                             .db_username = user->db_username,
                             .host = *host,
                             .grants = std::move(grants)};
  // Each request its own job: a later host is never answered with an earlier one's.
  const Uuid correlation = random_uuid();
  // Queued and audited together: if the audit entry fails, the job is not left behind without a
  // trace.
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::db_host_add, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "db.host.add_requested", "mariadb_db_user",
                                                  user->id, host_details(*user, *host), correlation));
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  // The validated form, which may be compared with the hosts shown in the listing.
  out["host"] = *host;
  co_return json(202, out);
}

// ---- DELETE /db-users/{id}/hosts/{host_id} ----

asio::awaitable<http::Response> remove_host(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  // The path has two ids. The user's comes through frame as call->id, and the host row's is read
  // here; its error is already a response.
  auto host_id = path_uuid(req, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto user = co_await authz::owned_db_user(*state.db, call->id, call->caller.user_id);
  if (!user) co_return problem(std::move(user).error());

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Three outcomes follow: the query failed, no such row for this user, or a row whose host column
  // is then read and can fail on its own.
  auto row = co_await conn->query_opt(host_row_sql, *host_id, user->id);
  if (!row) co_return db_problem(row.error());
  if (!*row) co_return problem(ApiError::not_found());
  auto host = (*row)->get<std::string>(0);
  if (!host) co_return db_problem(host.error());
  // A conflict and not an input error as in add_host, because the id is well formed and names an
  // existing row that just may not go.
  if (*host == databases::default_host) {
    co_return problem(ApiError::conflict("localhost is the default host and cannot be removed"));
  }

  // The host text comes from the row just read, never from the caller, so the row id and the host
  // in the payload belong together.
  const remove_kind::Payload payload{.account_id = AccountId(user->account_id),
                                     .user_id = DbUserId(user->id),
                                     .host_row_id = *host_id,
                                     .db_username = user->db_username,
                                     .host = *host};
  // Fresh for each request and used for both the job and its audit entry, which ties the two
  // together.
  const Uuid correlation = random_uuid();
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::db_host_remove, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "db.host.remove_requested", "mariadb_db_user",
                                                  user->id, host_details(*user, *host), correlation));
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

}  // namespace

// {host_id} must stay the same word that remove_host passes to path_uuid. The GET on the first
// path is registered by db_users::routes.
http::Router routes(AppState state) {
  http::Router r;
  r.post("/db-users/{id}/hosts", bind(state, &add_host));
  r.delete_("/db-users/{id}/hosts/{host_id}", bind(state, &remove_host));
  return r;
}

}  // namespace halvenord::routes::user::db_users::hosts
