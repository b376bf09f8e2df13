/*
 * Lists, invites, changes and deletes panel users. Each handler passes frame first for the caller
 * and scope, checks its input, and then works in the database; invite, patch and remove write in a
 * transaction and add the audit row after its commit. patch and remove share one advisory lock,
 * under which they count the active administrators and read the caller's standing again, so that
 * concurrent requests cannot each rely on an administrator the other is removing. Pending
 * enrolment tokens are revoked after the commit, once the connection has gone back.
 */
#include "daemon/routes/admin/users.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/confirm_token.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::admin::users {

struct InviteUserBody {
  std::string email;
  std::string password;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(InviteUserBody, (), (email, password, role))

struct PatchUserBody {
  // An empty member means no change. An empty body therefore updates nothing, yet still passes the
  // lock and the caller check and is audited.
  std::optional<std::string> status;
  std::optional<std::string> role;
  std::optional<bool> must_change_password;
};
BOOST_DESCRIBE_STRUCT(PatchUserBody, (), (status, role, must_change_password))

namespace {

using boost::json::object;
using ids::Uuid;

constexpr std::string_view read_scope = "users.read";
constexpr std::string_view write_scope = "users.write";
// Counts users, not items: a user with several roles fills several items but takes one place on
// the page.
constexpr std::size_t page_size = 500;

// One page of users (one more than a page, to tell whether another follows) with their roles.
// The roles are looked up user by user through user_roles' key (a lateral join): joined as a
// whole, the planner reads every role row for each page.
constexpr std::string_view kList =
    "SELECT u.id, u.email, u.status, u.must_change_password, u.must_enroll_2fa, u.created_at, r.name "
    "FROM (SELECT id, email, status, must_change_password, must_enroll_2fa, created_at FROM users "
    "WHERE $1::timestamptz IS NULL OR (created_at, id) < ($1, $2) ORDER BY created_at DESC, id DESC LIMIT $3) u "
    "LEFT JOIN LATERAL (SELECT r.name FROM user_roles ur LEFT JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id) r ON true "
    "ORDER BY u.created_at DESC, u.id DESC, r.name";
// Both flags are fixed to true here, so an invitation cannot waive the password change or the 2FA
// enrolment.
constexpr std::string_view kInsertUser = "INSERT INTO users (id, email, password_hash, status, must_change_password, must_enroll_2fa) VALUES ($1, $2, $3, 'active', true, true)";
// For a role name without a row the SELECT is empty, and the statement succeeds with 0 rows
// instead of failing. Callers must check the count, or the user would be left without a role.
constexpr std::string_view kInsertRole = "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = $2";
constexpr std::string_view kDeleteRoles = "DELETE FROM user_roles WHERE user_id = $1";
// The lock is held until the transaction ends, so it needs no release on the many early returns.
// Without it, two administrators demoting each other at the same moment could each count the other
// as remaining, and both changes would commit, leaving none.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock($1)";
// No row means that the user does not exist, while a user without the admin role still gives a row
// with is_admin false; patch needs the two apart to answer 404 only for the first.
constexpr std::string_view kStanding =
    "SELECT u.status, EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id AND r.name = 'admin') AS is_admin FROM users u WHERE u.id = $1";
// Whether a user is an active administrator (no row: deleted).
constexpr std::string_view kActiveAdmin =
    "SELECT u.status = 'active' AND EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id AND r.name = 'admin') FROM users u WHERE u.id = $1";
// The target is left out, so the result is what would remain after the change: 0 means that the
// target is the last one. DISTINCT keeps the joins from counting a user twice.
constexpr std::string_view kOtherActiveAdmins =
    "SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id "
    "WHERE r.name = 'admin' AND u.status = 'active' AND u.id <> $1";
constexpr std::string_view kSetStatus = "UPDATE users SET status = $1, updated_at = now() WHERE id = $2";
constexpr std::string_view kSetMustChange = "UPDATE users SET must_change_password = $1, updated_at = now() WHERE id = $2";
constexpr std::string_view kDeleteSessions = "DELETE FROM sessions WHERE user_id = $1";
// Tokens already revoked are skipped, so they keep the time of their first revocation.
constexpr std::string_view kRevokeTokens =
    "UPDATE api_tokens SET revoked_at = $2 WHERE user_id = $1 AND revoked_at IS NULL";
constexpr std::string_view kExists = "SELECT id FROM users WHERE id = $1";
constexpr std::string_view kIsAdmin = "SELECT EXISTS( SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 AND r.name = 'admin')";
constexpr std::string_view kOwnsAccount = "SELECT EXISTS(SELECT 1 FROM hosting_accounts WHERE user_id = $1)";
// Unlike kOtherActiveAdmins this has no exclusion, so an active target is counted too and the
// caller compares with 2, not with 0.
constexpr std::string_view kActiveAdmins =
    "SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id "
    "WHERE r.name = 'admin' AND u.status = 'active'";
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = $1";

// Sent as an internal error, since a role name that passed validate_role but has no row is a
// matter of the database's contents, not of the request.
std::string role_missing(std::string_view role) {
  return fmt::format("role row missing for {} (halvenore-recover seeds genesis roles)", role);
}

hv::Result<void, ApiError> refuse(std::string field, std::string message) {
  return std::unexpected(ApiError::input_validation(std::move(field), std::move(message)));
}

constexpr std::string_view log_target = "halvenord::admin::users";

// A row of kList: a user with one of its roles (none: NULL).
struct UserRoleRow {
  Uuid id{};
  std::string email;
  std::string status;
  bool must_change_password = false;
  bool must_enroll_2fa = false;
  hv::TimePoint created_at{};
  std::optional<std::string> role;
};
// The members stand in the order of kList's columns, where the role comes last as r.name; change
// the query and this list together.
BOOST_DESCRIBE_STRUCT(UserRoleRow, (), (id, email, status, must_change_password, must_enroll_2fa, created_at, role))

struct Standing {
  std::string status;
  bool is_admin = false;
};
BOOST_DESCRIBE_STRUCT(Standing, (), (status, is_admin))

// The caller's own standing, read again under the administrators' lock: an administrator
// demoted, locked or deleted while this request was on its way (by another administrator's
// change, committed before the lock was granted) no longer acts. Nothing: still an active
// administrator; otherwise the answer (Unauthenticated, as for their next request).
asio::awaitable<std::optional<http::Response>> caller_still_admin(pg::Transaction& tx, Uuid caller) {
  auto row = co_await tx.query_opt(kActiveAdmin, caller);
  if (!row) co_return db_problem("caller standing: ", row.error());
  // No row at all: the caller was deleted, which gets the same answer as a lost role or a status
  // other than active.
  if (!*row) co_return problem(ApiError::unauthenticated());
  auto active = (*row)->get<bool>(0);
  if (!active) co_return db_problem("caller standing: ", active.error());
  if (!*active) co_return problem(ApiError::unauthenticated());
  co_return std::nullopt;
}

// A user who may no longer mint enrolment tokens loses those still pending. A failure is
// logged: redemption refuses the tokens of a user who is not an active administrator anyway.
asio::awaitable<void> revoke_enrolment_tokens(AppState state, Uuid user) {
  if (!state.confirms) co_return;  // a daemon without the store (some tests) has no tokens
  auto revoked = co_await state.confirms->revoke_enrolment_tokens(user);
  if (!revoked) {
    hv::log::error(log_target, "enrolment tokens not revoked",
                   {{"user_id", boost::json::string(ids::to_string(user))},
                    {"error", boost::json::string(revoked.error().to_string())}});
  }
}

// The audit row of a change of user `id`, then the answer {id} with `status`.
asio::awaitable<http::Response> audited(AppState state, Uuid actor, std::string action, Uuid id, object details,
                                        int status) {
  // The callers have committed by now, so an error answered from here does not undo the change.
  auto written = co_await audit(state, audit_entry(actor, std::move(action), "user", id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  object answer;
  answer["id"] = ids::to_string(id);
  co_return json(status, answer);
}

// ---- GET /users ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  // The extra user, the 501st, is fetched only to learn whether another page follows and is never
  // listed.
  auto rows = co_await page_rows(req, state, kList, static_cast<std::int64_t>(page_size + 1));
  if (!rows) co_return std::move(rows).error();

  boost::json::array items;
  std::size_t users = 0;
  std::optional<Uuid> last;
  hv::TimePoint last_created{};
  // Stays null when the rows run out first, which tells the client that this is the last page.
  boost::json::value next_cursor = nullptr;
  for (const auto& row : *rows) {
    auto user = pg::as<UserRoleRow>(row);
    if (!user) co_return db_problem(user.error());
    // last starts empty, so the first row always counts as a new user. A further row of the same
    // user skips this block and only adds an item.
    if (last != user->id) {
      // A user's rows come together; the first row of the user past the page tells that
      // another page follows, which begins after the page's last user.
      if (users == page_size) {
        // With 501 users fetched, the cursor holds created_at and id of the 500th. The next query
        // takes the rows strictly below that pair, so the 501st comes first there; the id settles
        // equal times.
        next_cursor = boost::json::value(cursor_text(last_created, *last));
        break;
      }
      // Counting happens after the page test, so the 500th user is still listed with each of their
      // roles, and only the next user ends the loop.
      ++users;
      last = user->id;
      last_created = user->created_at;
    }
    // One item per role: a user with two roles gives two items with the same id, and a user
    // without a role gives one with a null role.
    object item;
    item["id"] = ids::to_string(user->id);
    item["email"] = user->email;
    item["status"] = user->status;
    item["must_change_password"] = user->must_change_password;
    item["must_enroll_2fa"] = user->must_enroll_2fa;
    item["created_at"] = time_text(user->created_at);
    item["role"] = or_null(user->role);
    items.emplace_back(std::move(item));
  }
  object answer;
  answer["items"] = std::move(items);
  answer["next_cursor"] = std::move(next_cursor);
  co_return json(200, answer);
}

// ---- POST /users ----

asio::awaitable<http::Response> invite(const AppState& state, http::Request req) {
  auto call = co_await frame<InviteUserBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const InviteUserBody& b = call->body;
  // The three checks have run by the time the loop starts; the first failure in the order email,
  // password, role is the one answered.
  for (auto checked : {validate_email(b.email), validate_password(b.password), validate_role(b.role)}) {
    if (!checked) co_return problem(std::move(checked).error());
  }
  // Hashing is finished before a connection is taken, so none is held idle while it runs.
  auto hash = map_hash_error(co_await auth::hash_password(b.password), "password");
  if (!hash) co_return problem(std::move(hash).error());

  const Uuid id = random_uuid();
  {
    // The connection goes back before the audit row takes one of its own.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("begin invite tx: ", conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem("begin invite tx: ", tx.error());
    // The id is freshly random, so a duplicate key is put down to the email and answered as an
    // input error. Relying on the insert, not on a lookup beforehand, also covers two invitations
    // for one address at once.
    if (auto inserted = co_await tx->execute(kInsertUser, id, b.email, *hash); !inserted) {
      if (duplicate_key(inserted.error()))
        co_return problem(ApiError::input_validation("email", "email already registered"));
      co_return db_problem(inserted.error());
    }
    auto role = co_await tx->execute(kInsertRole, id, b.role);
    if (!role) co_return db_problem("insert user_roles: ", role.error());
    // Returning before the commit keeps the user row from being stored without its role.
    if (*role == 0) co_return problem(ApiError::internal(role_missing(b.role)));
    if (auto committed = co_await tx->commit(); !committed)
      co_return db_problem("commit invite tx: ", committed.error());
  }

  // The audit row gets the address and the role; the password and its hash are kept out of it.
  object details;
  details["email"] = b.email;
  details["role"] = b.role;
  co_return co_await audited(state, call->caller.user_id, "user.invite", id, std::move(details), 201);
}

// ---- PATCH /users/{id} ----

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchUserBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchUserBody& b = call->body;
  const Uuid id = call->id;
  // Values are checked before the lock is taken, so a malformed request does not hold up other
  // administrator changes.
  if (b.status) {
    if (auto checked = validate_status(*b.status); !checked) co_return problem(std::move(checked).error());
  }
  if (b.role) {
    if (auto checked = validate_role(*b.role); !checked) co_return problem(std::move(checked).error());
  }

  // Every change of the user is one transaction, taken under the lock of the changes that can
  // remove an administrator.
  bool demoted = false;
  // Like demoted, this is declared outside the block because the enrolment tokens are revoked
  // after the transaction and its connection are gone.
  bool deactivated = false;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("begin: ", conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem("begin: ", tx.error());
    // Everything read below must come after this line: a standing or count read earlier could be
    // out of date by the time the lock is granted.
    if (auto locked = co_await tx->query(kLock, admin_change_lock); !locked)
      co_return db_problem("lock: ", locked.error());
    auto standing = co_await query_opt<Standing>(*tx, kStanding, id);
    if (!standing) co_return std::move(standing).error();
    if (!*standing) co_return problem(ApiError::not_found());
    const Standing& user = **standing;

    // True only when an administrator is given another role. Sending "admin" to an administrator,
    // or any role to a user who is not one, is no demotion.
    demoted = user.is_admin && b.role && *b.role != "admin";
    // Any status but "active" counts, for every user and whatever the status was before, so
    // suspending a hosting user ends their sessions as well.
    deactivated = b.status && *b.status != "active";
    // Only an active administrator losing the role or the status can lower the number of active
    // ones; other changes skip the count. Example: for the sole active administrator and status
    // "locked", demoted is false and deactivated is true, the count of others is 0, and the
    // refusal names "status". When both flags are set it names "role".
    if (user.status == "active" && user.is_admin && (demoted || deactivated)) {
      auto others = co_await tx->query_one(kOtherActiveAdmins, id);
      if (!others) co_return db_problem("count admins: ", others.error());
      auto count = others->get<std::int64_t>(0);
      if (!count) co_return db_problem("count admins: ", count.error());
      if (*count == 0)
        co_return problem(ApiError::input_validation(demoted ? "role" : "status",
                                                     "Cannot demote or deactivate the last administrator."));
    }
    // Suppose A and B try to demote each other while C is also an administrator. A's change
    // commits first. B's request then gets the lock and still finds others besides A, so the count
    // lets it through; this check stops it, because B is no longer an administrator. It must come
    // before the updates, or callers changing their own role would be refused by their own change.
    if (auto refused = co_await caller_still_admin(*tx, call->caller.user_id)) co_return std::move(*refused);

    if (b.status) {
      if (auto set = co_await tx->execute(kSetStatus, *b.status, id); !set) co_return db_problem(set.error());
    }
    if (b.must_change_password) {
      if (auto set = co_await tx->execute(kSetMustChange, *b.must_change_password, id); !set)
        co_return db_problem(set.error());
    }
    // The new role replaces whatever roles the user had, so the old rows go first. If the role has
    // no row, the return before the commit also drops the delete, and the old roles stay.
    if (b.role) {
      if (auto cleared = co_await tx->execute(kDeleteRoles, id); !cleared)
        co_return db_problem("delete user_roles: ", cleared.error());
      auto role = co_await tx->execute(kInsertRole, id, *b.role);
      if (!role) co_return db_problem("insert user_roles: ", role.error());
      if (*role == 0) co_return problem(ApiError::internal(role_missing(*b.role)));
    }
    // A user who may no longer act where their sessions and tokens were issued loses them with
    // the change, not at their next login.
    if (demoted || deactivated) {
      if (auto killed = co_await tx->execute(kDeleteSessions, id); !killed)
        co_return db_problem("kill sessions: ", killed.error());
      // Revocation is part of the same transaction, so the new role or status never becomes
      // visible while the old tokens are still valid in the table.
      if (auto revoked = co_await tx->execute(kRevokeTokens, id, state.clock->now()); !revoked)
        co_return db_problem("revoke tokens: ", revoked.error());
    }
    if (auto committed = co_await tx->commit(); !committed) co_return db_problem("commit: ", committed.error());
  }
  // Done only after the commit, so a change that was refused or failed costs the user no pending
  // tokens.
  if (demoted || deactivated) co_await revoke_enrolment_tokens(state, id);

  // The audit row records what the request asked for, with null for a member left out, not the
  // user's state before or after.
  object details;
  details["status"] = or_null(b.status);
  details["role"] = or_null(b.role);
  details["must_change_password"] = or_null(b.must_change_password);
  co_return co_await audited(state, call->caller.user_id, "user.patch", id, std::move(details), 200);
}

// ---- DELETE /users/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const Uuid id = call->id;
  // Refused before any query, and regardless of how many other administrators there are.
  if (id == call->caller.user_id)
    co_return problem(ApiError::input_validation("id", "You cannot delete your own admin account."));
  // One answer for two cases below: a user without the admin role, and an administrator who owns a
  // hosting account. Such users are not deleted through this route.
  const auto hosting_user = ApiError::input_validation("id", "Use account termination for hosting users.");

  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select user: ", conn.error());
    auto found = co_await conn->query_opt(kExists, id);
    if (!found) co_return db_problem("select user: ", found.error());
    if (!*found) co_return problem(ApiError::not_found());
    auto admin = co_await conn->query_one(kIsAdmin, id);
    if (!admin) co_return db_problem("check admin role: ", admin.error());
    auto is_admin = admin->get<bool>(0);
    if (!is_admin) co_return db_problem("check admin role: ", is_admin.error());
    if (!*is_admin) co_return problem(hosting_user);
    auto account = co_await conn->query_one(kOwnsAccount, id);
    if (!account) co_return db_problem("check account: ", account.error());
    auto owns = account->get<bool>(0);
    if (!owns) co_return db_problem("check account: ", owns.error());
    // Holding the admin role is not enough: the user must have no hosting account either.
    if (*owns) co_return problem(hosting_user);

    {
      // The inner block ends the transaction before the connection goes back, and both are gone
      // before the token and session stores are asked.
      auto tx = co_await conn->transaction();
      if (!tx) co_return db_problem("begin: ", tx.error());
      if (auto locked = co_await tx->query(kLock, admin_change_lock); !locked)
        co_return db_problem("lock: ", locked.error());
      auto admins = co_await tx->query_one(kActiveAdmins);
      if (!admins) co_return db_problem("count admins: ", admins.error());
      auto count = admins->get<std::int64_t>(0);
      if (!count) co_return db_problem("count admins: ", count.error());
      // An active target is part of this count, so at least 2 are needed for one to remain: with 2
      // the delete may go on, with 1 it is refused.
      if (*count < 2) co_return problem(ApiError::input_validation("id", "Cannot delete the last administrator."));
      // Another administrator may have demoted or deleted the caller while this request waited for
      // the lock, so frame's earlier check is not enough.
      if (auto refused = co_await caller_still_admin(*tx, call->caller.user_id)) co_return std::move(*refused);
      if (auto deleted = co_await tx->execute(kDeleteUser, id); !deleted)
        co_return db_problem("delete user: ", deleted.error());
      if (auto committed = co_await tx->commit(); !committed) co_return db_problem("commit: ", committed.error());
    }
  }
  co_await revoke_enrolment_tokens(state, id);

  // Runs once the user's row is deleted and committed; an error here is answered as internal, and
  // the audit row below is then not written.
  if (auto killed = co_await state.sessions->delete_all_for_user(id); !killed)
    co_return problem(ApiError::internal("kill sessions: " + killed.error().to_string()));
  // The variable hides the audited helper in this scope; audit is called directly because the
  // answer is a bare 204, without the id.
  auto audited = co_await audit(state, audit_entry(call->caller.user_id, "admin.user.deleted", "user", id, {}));
  if (!audited) co_return problem(std::move(audited).error());
  co_return http::Response(204);
}

}  // namespace

// The order decides which message is given: an empty address is reported as empty, not as lacking
// an @. A length of 254 passes, 255 does not.
hv::Result<void, ApiError> validate_email(std::string_view email) {
  if (email.empty()) return refuse("email", "must not be empty");
  if (email.find('@') == std::string_view::npos) return refuse("email", "must contain @");
  if (email.size() > 254) return refuse("email", "must be ≤ 254 characters");
  return {};
}

// Both bounds are inclusive: 12 and 1024 pass, 11 and 1025 do not. The upper one limits how much
// input is handed to the hash.
hv::Result<void, ApiError> validate_password(std::string_view password) {
  if (password.size() < 12) return refuse("password", "must be at least 12 characters");
  if (password.size() > 1024) return refuse("password", "must be ≤ 1024 characters");
  return {};
}

// The names accepted here must also exist in the roles table, where kInsertRole looks them up; a
// name added only here would end in role_missing.
hv::Result<void, ApiError> validate_role(std::string_view role) {
  if (role == "admin" || role == "hosting_user") return {};
  return refuse("role", "must be one of: admin, hosting_user");
}

// "active" is accepted so that a patch can also lift a suspension or a lock. The other two are
// treated alike by patch: both end the user's sessions and tokens.
hv::Result<void, ApiError> validate_status(std::string_view status) {
  if (status == "active" || status == "suspended" || status == "locked") return {};
  return refuse("status", "must be one of: active, suspended, locked");
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/users", bind(state, &list));
  r.post("/users", bind(state, &invite));
  r.patch("/users/{id}", bind(state, &patch));
  r.delete_("/users/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::admin::users
