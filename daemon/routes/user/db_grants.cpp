/*
 * Sets or takes away the privileges one MariaDB user has on one database. Both requests first
 * resolve the pair through ownership checks. Setting reads the user's hosts and queues a
 * db_grant_apply job in one transaction with its audit entry; revoking calls the helper itself,
 * host by host, and then deletes the grant row. The two meet at an advisory lock on the pair,
 * which each must take before it queues the job or looks for one. Revoking also holds the user's
 * key, taken before the hosts are read and kept past the commit.
 */
#include "daemon/routes/user/db_grants.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/privileges.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/db_grant_apply.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/db_calls.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvenord::routes::user::db_grants {

// The keywords in privileges are as the caller sent them; set_grant has them parsed before a job
// is queued.
struct SetGrantBody {
  boost::uuids::uuid user_id;
  boost::uuids::uuid db_id;
  std::vector<std::string> privileges;
};
// Boost.Describe knows just the members listed here, so a new member has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(SetGrantBody, (), (user_id, db_id, privileges))

struct DeleteGrantBody {
  // No privileges here: a delete takes away the whole grant, not single keywords.
  boost::uuids::uuid user_id;
  boost::uuids::uuid db_id;
};
BOOST_DESCRIBE_STRUCT(DeleteGrantBody, (), (user_id, db_id))

namespace {

using boost::json::object;

struct HostName {
  std::string host;
};
BOOST_DESCRIBE_STRUCT(HostName, (), (host))

constexpr std::string_view hosts_sql = "SELECT host FROM mariadb_db_user_hosts WHERE user_id = $1";
// A db_grant_apply of the pair still to run (served by the unfinished-job indexes on db_id and
// user_id).
constexpr std::string_view grant_pending_sql = "SELECT EXISTS (SELECT 1 FROM jobs WHERE kind = 'db_grant_apply' AND payload->>'db_id' = $1 AND payload->>'user_id' = $2 AND status IN ('pending', 'running'))";
// $1 is the database and $2 the user, the same order as in the two neighbouring statements. Both
// are uuids, so swapped arguments would raise no type error and simply match no row.
constexpr std::string_view delete_sql = "DELETE FROM mariadb_db_grants WHERE db_id = $1 AND user_id = $2";
// The pair (database, user) for the rest of the transaction: a PUT's enqueue and a DELETE's
// decision and row delete never interleave.
constexpr std::string_view lock_pair_sql = "SELECT pg_advisory_xact_lock(hashtextextended('db_grant:' || $1::text || ':' || $2::text, 0))";

// As owned_pair returns it, both halves belong to the caller and share one account, so
// user.account_id stands for the database's account too.
struct Pair {
  authz::OwnedDbUser user;
  authz::OwnedDb db;
};

// The caller's user and database, of one account; not found otherwise.
asio::awaitable<hv::Result<Pair, ApiError>> owned_pair(AppState state, Uuid caller, Uuid user_id, Uuid db_id) {
  auto user = co_await authz::owned_db_user(*state.db, user_id, caller);
  if (!user) co_return std::unexpected(std::move(user).error());
  auto db = co_await authz::owned_db(*state.db, db_id, caller);
  if (!db) co_return std::unexpected(std::move(db).error());
  // One caller may pass both checks above with things of two accounts, say a user of account A and
  // a database of account B. That pair gets the same answer as an unknown id.
  if (user->account_id != db->account_id) co_return std::unexpected(ApiError::not_found());
  co_return Pair{std::move(*user), std::move(*db)};
}

// Reads on the connection it is given, so the caller decides how long that one is kept. A user
// without host rows gives an empty vector, not an error.
asio::awaitable<hv::Result<std::vector<std::string>, pg::Error>> user_hosts(pg::Conn& conn, Uuid user_id) {
  auto rows = co_await conn.query(hosts_sql, user_id);
  if (!rows) co_return std::unexpected(rows.error());
  auto read = pg::all_as<HostName>(*rows);
  if (!read) co_return std::unexpected(std::move(read).error());
  std::vector<std::string> hosts;
  hosts.reserve(read->size());
  for (auto& row : *read) hosts.push_back(std::move(row.host));
  co_return hosts;
}

// The part of the audit details that both requests share; set_grant adds the privileges to it.
object details(const Pair& pair) {
  object o;
  o["db_name"] = pair.db.db_name;
  o["db_username"] = pair.user.db_username;
  return o;
}

// ---- PUT /db-grants ----

asio::awaitable<http::Response> set_grant(const AppState& state, http::Request req) {
  // An error from frame is already a finished response and is returned as it is, while the
  // ApiError of owned_pair has to go through problem first.
  auto call = co_await frame<SetGrantBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto pair = co_await owned_pair(state, call->caller.user_id, call->body.user_id, call->body.db_id);
  if (!pair) co_return problem(std::move(pair).error());
  // Parsed before a connection is taken, so a bad keyword is refused with nothing read or queued.
  auto privileges = databases::parse_privileges(call->body.privileges);
  if (!privileges) co_return problem(ApiError::input_validation("privileges", std::move(privileges).error()));

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto hosts = co_await user_hosts(*conn, pair->user.id);
  if (!hosts) co_return db_problem(hosts.error());

  // The job gets the names, hosts and privileges as they are at this moment. The hosts and the
  // parsed privileges are moved out here and must not be read below.
  const jobs::kinds::db_grant_apply::Payload payload{.account_id = AccountId(pair->user.account_id),
                                                     .user_id = DbUserId(pair->user.id),
                                                     .db_id = DbId(pair->db.id),
                                                     .db_username = pair->user.db_username,
                                                     .db_name = pair->db.db_name,
                                                     .hosts = std::move(*hosts),
                                                     .privileges = std::move(*privileges)};
  // Each request its own job: one change is never answered with another's.
  const Uuid correlation = random_uuid();
  // The job and its audit entry go through one transaction, so neither is stored without the
  // other.
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // The lock has to come before the enqueue. A DELETE that holds it then commits first, and one
  // that waits for it finds this job pending and answers 409. It ends with the transaction, so
  // nothing unlocks it by hand.
  if (auto locked = co_await tx->query(lock_pair_sql, pair->db.id, pair->user.id); !locked)
    co_return db_problem(locked.error());
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::db_grant_apply, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  object audit_details = details(*pair);
  boost::json::array sent;
  // Taken from the request body, because the parsed list has gone into the payload; the audit thus
  // shows the keywords as sent.
  for (const auto& p : call->body.privileges) sent.emplace_back(p);
  audit_details["privileges"] = std::move(sent);
  // The correlation given to the job is repeated here, so the audit entry can be matched with the
  // job it asked for.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "db.grant.set", "mariadb_db", pair->db.id,
                                                  std::move(audit_details), correlation));
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

// ---- DELETE /db-grants ----

constexpr std::string_view grant_busy = "a grant change for this user and database is in progress";

// Whether a db_grant_apply of the pair is still to run (on a connection or in a transaction).
template <class Q>
asio::awaitable<hv::Result<bool, pg::Error>> grant_pending(Q& q, const Pair& pair) {
  // The ->> operator yields text, so the ids are passed as strings. The query compares them
  // literally, which means they must be written the way the payload writes them.
  auto pending = co_await q.query_one(grant_pending_sql, ids::to_string(pair.db.id), ids::to_string(pair.user.id));
  if (!pending) co_return std::unexpected(pending.error());
  // EXISTS gives exactly one row, with the answer in column 0.
  co_return pending->template get<bool>(0);
}

asio::awaitable<http::Response> revoke_grant(const AppState& state, http::Request req) {
  auto call = co_await frame<DeleteGrantBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto pair = co_await owned_pair(state, call->caller.user_id, call->body.user_id, call->body.db_id);
  if (!pair) co_return problem(std::move(pair).error());

  // The user's key, as its grant and host jobs hold it: none of them runs between the
  // revocations and the row's delete.
  auto held = co_await databases::hold_db_user(*state.db, pair->user.account_id, pair->user.id);
  // Two answers are told apart: a failed query is a database error, while an empty hold means the
  // key is in other hands and becomes a 409.
  if (!held) co_return db_problem(held.error());
  if (!*held) co_return problem(ApiError::conflict(std::string(grant_busy)));

  std::vector<std::string> hosts;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    // A first look, made before anything is revoked, so a request that must be refused leaves the
    // server as it was. It does not replace the check under the lock below.
    auto busy = co_await grant_pending(*conn, *pair);
    if (!busy) co_return db_problem(busy.error());
    if (*busy) co_return problem(ApiError::conflict(std::string(grant_busy)));
    auto read = co_await user_hosts(*conn, pair->user.id);
    if (!read) co_return db_problem(read.error());
    hosts = std::move(*read);
  }
  auto helper = co_await account_helper(state, pair->user.account_id);
  if (!helper) co_return problem(std::move(helper).error());
  // The first failure ends the request with the grant row still there. With three hosts and an
  // error at the second, the first is revoked, the third is untouched and the row still records
  // the grant.
  for (const auto& host : hosts) {
    hc::Request revoke = hc::req::MariadbRevoke{pair->user.db_username, host, pair->db.db_name};
    if (auto done = co_await call_expect<hc::resp::MariadbRevoked>(*helper, std::move(revoke),
                                           "helper revoke: {}");
        !done)
      co_return problem(std::move(done).error());
  }

  // The decision and the delete in one transaction with the pair locked: a PUT that came in
  // meanwhile is refused here (its job applies its set after), one that comes later waits for
  // the commit.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("delete grant row: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("delete grant row: ", tx.error());
  if (auto locked = co_await tx->query(lock_pair_sql, pair->db.id, pair->user.id); !locked)
    co_return db_problem("delete grant row: ", locked.error());
  // Asked again because a PUT may have queued its job during the helper calls. Asking before the
  // lock would leave a gap between the answer and the delete.
  auto busy = co_await grant_pending(*tx, *pair);
  if (!busy) co_return db_problem("delete grant row: ", busy.error());
  if (*busy) co_return problem(ApiError::conflict(std::string(grant_busy)));
  // Only an error counts here: deleting no row, because the pair had no grant stored, still ends
  // in ok.
  if (auto gone = co_await tx->execute(delete_sql, pair->db.id, pair->user.id); !gone)
    co_return db_problem("delete grant row: ", gone.error());
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "db.grant.revoked", "mariadb_db", pair->db.id,
                                                  details(*pair)));
  // Released once the commit has been tried and before its result is looked at, so the key covers
  // the delete and is given back on both outcomes.
  co_await (*held)->release();
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["ok"] = true;
  co_return json(200, out);
}

}  // namespace

// Both routes share one path and differ by method. The ids come in the body, so route_of is called
// without a path parameter.
http::Router routes(AppState state) {
  http::Router r;
  r.put("/db-grants", bind(state, &set_grant));
  r.delete_("/db-grants", bind(state, &revoke_grant));
  return r;
}

}  // namespace halvenord::routes::user::db_grants
