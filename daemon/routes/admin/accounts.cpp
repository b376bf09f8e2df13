/*
 * Serves the administrator's HTTP routes that list, read, create, change, suspend and delete
 * hosting accounts. A handler starts with frame, which yields the caller, the path id and the
 * body, or a finished error response to return as it is. The writing handlers check the request
 * first, then open a transaction that takes the row changes, the queued jobs and the audit rows,
 * and commit_audited closes it. The work beyond the database is left to those jobs, so a 202 tells
 * that a job is queued, not that it has finished. Paths carry the user's id, while account jobs
 * and account columns need the hosting_accounts id, which find_account looks up.
 */
#include "daemon/routes/admin/accounts.hpp"

#include "common/json.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/jobs/kinds/account_suspend.hpp"
#include "daemon/jobs/kinds/delete_account.hpp"
#include "daemon/jobs/kinds/provision_account.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/admin/users.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/sites/sites.hpp"
#include "daemon/validate/validate.hpp"
#include "daemon/routes/audited.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::admin::accounts {

// The body of POST /accounts. Without initial_domain no name is checked or passed on; without
// host_id choose_host picks the host itself.
struct CreateAccountBody {
  std::string email;
  std::string password;
  boost::uuids::uuid package_id{};
  std::optional<std::string> initial_domain;
  std::optional<boost::uuids::uuid> host_id;
};
// Boost.Describe hands the member names to generic code, so a new member has to be added here as
// well or that code will not see it.
BOOST_DESCRIBE_STRUCT(CreateAccountBody, (), (email, password, package_id, initial_domain, host_id))

// The overrides tell keeping (absent) from removing (null).
struct PatchAccountBody {
  std::optional<boost::uuids::uuid> package_id;
  std::optional<std::string> status;
  std::optional<std::string> over_quota_action;
  // The outer optional tells whether the body names the field, the inner one whether it holds a
  // number. Absent leaves the column alone, null runs the UPDATE with NULL, and 5000 stores 5000.
  // Testing only the outer level therefore treats a removal as a change.
  std::optional<std::optional<std::int64_t>> disk_bytes_override;
  std::optional<std::optional<std::int64_t>> inode_count_override;
};
BOOST_DESCRIBE_STRUCT(PatchAccountBody, (),
                      (package_id, status, over_quota_action, disk_bytes_override, inode_count_override))

struct SuspendBody {
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(SuspendBody, (), (reason))

namespace {

using boost::json::object;
using ids::Uuid;
using jobs::JobKind;

constexpr std::string_view read_scope = "accounts.read";
constexpr std::string_view write_scope = "accounts.write";
// The most items one answer holds. The list query asks for 501 rows, so that the extra one shows
// whether a further page exists.
constexpr std::size_t page_size = 500;

constexpr std::string_view kPackageExists = "SELECT id FROM packages WHERE id = $1";
// Counts hosts of every status, so a single unreachable or retiring host already ends the hostless
// case of choose_host.
constexpr std::string_view kCountHosts = "SELECT COUNT(*) FROM hosts";
constexpr std::string_view kHostStatus = "SELECT status FROM hosts WHERE id = $1";
// The reachable host carrying the fewest accounts (of any status).
constexpr std::string_view kPickHost = "SELECT h.id FROM hosts h LEFT JOIN hosting_accounts ha ON ha.host_id = h.id WHERE h.status = 'reachable' GROUP BY h.id ORDER BY COUNT(ha.id) ASC LIMIT 1";
constexpr std::string_view kEmailTaken = "SELECT 1 FROM users WHERE email = $1";
// The user starts out as failed, not as pending, so one whose job never completes needs no later
// correction to read as failed. The last two flags are set for every user created here.
constexpr std::string_view kInsertUser = "INSERT INTO users (id, email, password_hash, status, must_change_password, must_enroll_2fa) VALUES ($1, $2, $3, 'provisioning_failed', true, true)";
// One page of users with their accounts (one more than a page, to tell whether another follows).
constexpr std::string_view kList =
    "SELECT u.id, u.email, u.status, a.id, a.status, u.created_at FROM users u "
    "LEFT JOIN hosting_accounts a ON a.user_id = u.id "
    "WHERE $1::timestamptz IS NULL OR (u.created_at, u.id) < ($1, $2) ORDER BY u.created_at DESC, u.id DESC LIMIT $3";
// Two of the columns are called id and two status, so names cannot tell them apart: keep the order
// equal to the members of DetailRow. The LEFT JOIN still gives a row for a user without an
// account.
constexpr std::string_view kDetail =
    "SELECT u.id, u.email, u.status, a.id, a.status, a.over_quota_action, a.suspended_until, a.suspend_reason, "
    "a.suspended_at, a.disk_bytes_override, a.inode_count_override FROM users u "
    "LEFT JOIN hosting_accounts a ON a.user_id = u.id WHERE u.id = $1";
// A transaction-level advisory lock, which PostgreSQL releases at commit or rollback, so no unlock
// is needed. The prefix keeps the key apart from other locks derived from the same id; two users
// whose hashes collide would merely wait for each other.
constexpr std::string_view kLockTermination =
    "SELECT pg_advisory_xact_lock(hashtextextended('delete_account:' || $1::text, 0))";
constexpr std::string_view kAccountOfUser = "SELECT id, status FROM hosting_accounts WHERE user_id = $1";
constexpr std::string_view kSetPackage = "UPDATE hosting_accounts SET package_id = $1, updated_at = NOW() WHERE id = $2";
constexpr std::string_view kSetOverQuotaAction = "UPDATE hosting_accounts SET over_quota_action = $1, updated_at = NOW() WHERE id = $2";
// $1 may be NULL here and in the next statement, which removes the override.
constexpr std::string_view kSetDiskOverride = "UPDATE hosting_accounts SET disk_bytes_override = $1, updated_at = NOW() WHERE id = $2";
constexpr std::string_view kSetInodeOverride = "UPDATE hosting_accounts SET inode_count_override = $1, updated_at = NOW() WHERE id = $2";
constexpr std::string_view kUserExists = "SELECT id FROM users WHERE id = $1";

std::string text(const Uuid& id) { return ids::to_string(id); }

// Turns a broken rule into a finished response. `field` is the name the client used in the body,
// so it must follow the members of the body structs.
http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A time of an account column: RFC 3339, "" for a year RFC 3339 cannot write, null for NULL.
boost::json::value time_or_null(const std::optional<hv::TimePoint>& t) {
  if (!t) return nullptr;
  return boost::json::value(rfc3339(*t).value_or(std::string()));
}

// The audit row of a suspension or its lift queued for `account` of user `user`.
audit::Entry suspension_audit(Uuid actor, Uuid user, Uuid account, const jobs::kinds::account_suspend::Payload& job,
                              Uuid correlation) {
  object details;
  details["user_id"] = text(user);
  // Only a suspension has a reason key, null when none was given; the details of a lift hold just
  // the user.
  if (job.suspend) details["reason"] = or_null(job.reason);
  // The row's subject is the account, not the user, and the correlation is the one given to the
  // queued job, which ties the two together.
  return audit_entry(actor, job.suspend ? "account.suspend.enqueue" : "account.unsuspend.enqueue", "account", account,
                     std::move(details), correlation);
}

// A row of kList.
struct ListRow {
  Uuid user_id{};
  std::string email;
  std::string user_status;
  // This and account_status are empty together for a user who has no account, because the query
  // joins accounts with a LEFT JOIN.
  std::optional<Uuid> account_id;
  std::optional<std::string> account_status;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(ListRow, (), (user_id, email, user_status, account_id, account_status, created_at))

// ---- POST /accounts ----

// The host of a new account: none while no host is registered (the panel's own host carries
// it, whatever the body names), else the body's host unless it is unknown or retiring, else
// the reachable host carrying the fewest accounts.
asio::awaitable<Taken<std::optional<Uuid>>> choose_host(pg::Conn& conn, std::optional<Uuid> wanted) {
  auto counted = co_await conn.query_one(kCountHosts);
  if (!counted) co_return std::unexpected(db_problem("count hosts: ", counted.error()));
  auto hosts = counted->get<std::int64_t>(0);
  if (!hosts) co_return std::unexpected(db_problem("count hosts: ", hosts.error()));
  // An empty optional is a success here, not a failure: it travels through check_creation into the
  // job's payload as "no host".
  if (*hosts == 0) co_return std::optional<Uuid>{};
  if (wanted) {
    auto host = co_await conn.query_opt(kHostStatus, *wanted);
    if (!host) co_return std::unexpected(db_problem("look up host: ", host.error()));
    // Stays empty for an unknown host, so that one test below refuses both the unknown and the
    // retiring.
    std::optional<std::string> status;
    if (*host) {
      auto s = (*host)->get<std::string>(0);
      if (!s) co_return std::unexpected(db_problem("look up host: ", s.error()));
      status = *s;
    }
    // A host named by the administrator may be in any other status, even unreachable, whereas the
    // automatic choice below demands 'reachable'.
    if (!status || *status == "retiring") co_return std::unexpected(refuse("host_id", "host not found or retiring"));
    co_return wanted;
  }
  // COUNT(ha.id) skips the NULL that the LEFT JOIN yields for a host without accounts, so such a
  // host counts 0 and not 1. Among reachable hosts with 3, 0 and 5 accounts the one with 0 is
  // taken; between equal counts the order is left open.
  auto picked = co_await conn.query_opt(kPickHost);
  if (!picked) co_return std::unexpected(db_problem("pick host: ", picked.error()));
  // Hosts are registered but none is reachable. This has to be a conflict: an empty optional would
  // be read as the case of no registered host.
  if (!*picked)
    co_return std::unexpected(
        problem(ApiError::conflict("no reachable hosts; admin must specify host_id or wait for one to come back")));
  auto id = (*picked)->get<Uuid>(0);
  if (!id) co_return std::unexpected(db_problem("pick host: ", id.error()));
  co_return std::optional<Uuid>(*id);
}

// The checks of a creation that read the database, in order: the package, the host (its
// choice is the answer), the initial domain's name and the e-mail address. The connection goes
// back to the pool before the password is hashed.
asio::awaitable<Taken<std::optional<Uuid>>> check_creation(AppState state, const CreateAccountBody& b,
                                                           std::optional<std::string> domain) {
  // `b` is a reference kept across suspension points, so the caller must hold the body until the
  // answer is there; create does, as its `call` lives until it returns.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  auto package = co_await conn->query_opt(kPackageExists, b.package_id);
  if (!package) co_return std::unexpected(db_problem(package.error()));
  if (!*package) co_return std::unexpected(refuse("package_id", "package not found"));
  auto host = co_await choose_host(*conn, b.host_id);
  if (!host) co_return std::unexpected(std::move(host).error());
  // `domain` is the name as validate::hostname returned it, so the comparison with names in use
  // does not depend on how the client spelled it.
  if (domain) {
    const std::string panel_host = state.panel_host ? *state.panel_host : std::string();
    if (auto free = co_await halvenord::sites::check_name_free(*conn, panel_host, *domain); !free)
      co_return std::unexpected(problem(free.error().to_api_error()));
  }
  // Told before the audit row, which would otherwise record a creation that never happens; the
  // unique key still decides between two concurrent requests.
  auto taken = co_await conn->query_opt(kEmailTaken, b.email);
  if (!taken) co_return std::unexpected(db_problem(taken.error()));
  if (*taken) co_return std::unexpected(refuse("email", "email already registered"));
  co_return std::move(*host);
}

// Goes from cheap to costly: rules on the body alone, then the database reads, then the password
// hash, and the transaction last. A request refused by a check thus costs no hash and writes
// nothing.
asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateAccountBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreateAccountBody& b = call->body;
  // Both validators run before the loop begins, and the first failure in this order is answered:
  // with a bad address and a bad password the client hears about the address.
  for (auto checked : {users::validate_email(b.email), users::validate_password(b.password)}) {
    if (!checked) co_return problem(std::move(checked).error());
  }
  // The name becomes the first site's, which a root nginx reads and other sites' names meet.
  std::optional<std::string> domain;
  // The length rule comes first and brings its own field name; the hostname rule reports only a
  // message, so the field is named here.
  if (b.initial_domain) {
    if (auto length = validate::initial_domain(*b.initial_domain); !length)
      co_return refuse(length.error().field, length.error().message);
    auto name = validate::hostname(*b.initial_domain);
    if (!name) co_return refuse("initial_domain", name.error().message);
    // From here on the validated name replaces the body's text, both in the check for a free name
    // and in the job's payload.
    domain = std::move(*name);
  }

  auto host = co_await check_creation(state, b, domain);
  if (!host) co_return std::move(host).error();
  auto hash = map_hash_error(co_await auth::hash_password(b.password), "password");
  if (!hash) co_return problem(std::move(hash).error());

  // This id is also the correlation of the job and of the audit row, so all three can be found
  // from the user's id. It is made here because the insert, the payload and the audit entry need
  // it before the commit.
  const Uuid user_id = random_uuid();
  // Holds the address and the package, but neither the password nor its hash, since the details
  // end up in the audit log.
  object details;
  details["email"] = b.email;
  details["package_id"] = text(b.package_id);
  // The user, its provisioning job and the audit row are stored together or not at all: a user
  // without a job would hold its e-mail address for good, and a row without the user would
  // record a creation that never happened (a raced duplicate address, say).
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // Returning from here on leaves before commit_audited, so neither the user nor the job is
  // committed.
  if (auto inserted = co_await tx->execute(kInsertUser, user_id, b.email, *hash); !inserted) {
    // Two requests with one address can both pass the look in check_creation; the later insert
    // then meets the unique key and gets the same answer as the early refusal, not a database
    // error.
    if (duplicate_key(inserted.error())) co_return refuse("email", "email already registered");
    co_return db_problem(inserted.error());
  }
  // `*host` is the choice made by check_creation and may itself be empty, when no host is
  // registered.
  const jobs::kinds::provision_account::Payload payload{
      .user_id = user_id, .package_id = b.package_id, .initial_domain = domain, .host_id = *host};
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::provision_account, payload, user_id);
  if (!job) co_return problem(enqueue_failed(job.error()));
  auto done = co_await commit_audited(
      *tx, state,
      audit_entry(call->caller.user_id, "account.create_requested", "user", user_id, std::move(details), user_id));
  if (!done) co_return problem(std::move(done).error());

  object answer;
  answer["user_id"] = text(user_id);
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

// ---- GET /accounts ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  // The additional row is asked for through the limit, $3 of kList. Without a cursor $1 is NULL
  // and the listing starts at the newest user.
  auto rows = co_await page_rows(req, state, kList, static_cast<std::int64_t>(page_size + 1));
  if (!rows) co_return std::move(rows).error();

  boost::json::array items;
  boost::json::value next_cursor = nullptr;
  std::optional<Cursor> last;
  for (const auto& row : *rows) {
    // Reached only by the 501st row, which proves that more follow and is not put in the answer.
    // The cursor names the 500th, which the strict < of the query leaves out of the next page.
    // With exactly 500 rows the loop simply ends and next_cursor stays null. `last` is set by
    // then, as 500 items have been added.
    if (items.size() == page_size) {
      next_cursor = boost::json::value(cursor_text(last->created_at, last->id));
      break;
    }
    auto listed = pg::as<ListRow>(row);
    // A row that does not fit ListRow fails the whole request; leaving it out would hide a user
    // from the listing.
    if (!listed) co_return db_problem(listed.error());
    object item;
    item["user_id"] = text(listed->user_id);
    item["email"] = std::move(listed->email);
    item["user_status"] = std::move(listed->user_status);
    item["account_id"] = listed->account_id ? boost::json::value(text(*listed->account_id)) : boost::json::value(nullptr);
    item["account_status"] = or_null(listed->account_status);
    // The same pair as in the query's ORDER BY. The id breaks ties, so users created at the same
    // instant are neither skipped nor repeated when a page ends between them.
    last = Cursor{listed->created_at, listed->user_id};
    items.emplace_back(std::move(item));
  }
  object answer;
  answer["items"] = std::move(items);
  answer["next_cursor"] = std::move(next_cursor);
  co_return json(200, answer);
}

// ---- GET /accounts/{id} ----

struct DetailRow {
  // Mirrors the columns of kDetail. The members from account_id on are all empty for a user
  // without an account; for an existing account the suspension fields and the overrides can be
  // empty on their own.
  Uuid user_id{};
  std::string email;
  std::string user_status;
  std::optional<Uuid> account_id;
  std::optional<std::string> account_status;
  std::optional<std::string> over_quota_action;
  std::optional<hv::TimePoint> suspended_until;
  std::optional<std::string> suspend_reason;
  std::optional<hv::TimePoint> suspended_at;
  std::optional<std::int64_t> disk_bytes_override;
  std::optional<std::int64_t> inode_count_override;
};
BOOST_DESCRIBE_STRUCT(DetailRow, (), (user_id, email, user_status, account_id, account_status, over_quota_action,
                                      suspended_until, suspend_reason, suspended_at, disk_bytes_override,
                                      inode_count_override))

object detail_json(const DetailRow& row) {
  // Writes every key in every answer, with null for an empty member, so clients can rely on the
  // same shape whether or not the user has an account.
  object d;
  d["user_id"] = text(row.user_id);
  d["email"] = row.email;
  d["user_status"] = row.user_status;
  d["account_id"] = row.account_id ? boost::json::value(text(*row.account_id)) : boost::json::value(nullptr);
  d["account_status"] = or_null(row.account_status);
  d["over_quota_action"] = or_null(row.over_quota_action);
  d["suspended_until"] = time_or_null(row.suspended_until);
  d["suspend_reason"] = or_null(row.suspend_reason);
  d["suspended_at"] = time_or_null(row.suspended_at);
  d["disk_bytes_override"] = or_null(row.disk_bytes_override);
  d["inode_count_override"] = or_null(row.inode_count_override);
  return d;
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto row = co_await conn->query_opt(kDetail, call->id);
  if (!row) co_return db_problem(row.error());
  // No row means that no such user exists. A user without an account passes this test and is
  // answered 200 with null account members.
  if (!*row) co_return problem(ApiError::not_found());
  auto detail = pg::as<DetailRow>(**row);
  if (!detail) co_return db_problem(detail.error());
  co_return json(200, detail_json(*detail));
}

// ---- PATCH /accounts/{id} ----

struct Account {
  // The id of the hosting_accounts row, not the user's id from the path; the updates and account
  // jobs take this one.
  Uuid id{};
  std::string status;
};
BOOST_DESCRIBE_STRUCT(Account, (), (id, status))

// The account of user `user` with its status: NotFound without one, Db "select account: {}".
asio::awaitable<hv::Result<Account, ApiError>> find_account(pg::Conn& conn, Uuid user) {
  auto row = co_await conn.query_opt(kAccountOfUser, user);
  if (!row) co_return std::unexpected(db_error("select account: ", row.error()));
  // An unknown user and a user without an account are answered alike, since the query looks only
  // at hosting_accounts.
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto account = pg::as<Account>(**row);
  if (!account) co_return std::unexpected(db_error("select account: ", account.error()));
  co_return std::move(*account);
}

// Every rule of a change, in order, before anything is written.
asio::awaitable<std::optional<http::Response>> check_change(pg::Conn& conn, const PatchAccountBody& b,
                                                            const Account& account) {
  // The first test asks whether the field was sent, the second whether it holds a number, so null
  // skips the range and goes on to remove the override. 0 is refused, 1 and 10995116277760 pass,
  // and 10995116277761 is refused.
  if (b.disk_bytes_override && *b.disk_bytes_override &&
      (**b.disk_bytes_override < 1 || **b.disk_bytes_override > max_disk_bytes_override))
    co_return refuse("disk_bytes_override", fmt::format("must be > 0 and <= {} bytes (10 TiB)", max_disk_bytes_override));
  // The same form as above: null passes, and so does every number from 1 to 100000000.
  if (b.inode_count_override && *b.inode_count_override &&
      (**b.inode_count_override < 1 || **b.inode_count_override > max_inode_count_override))
    co_return refuse("inode_count_override", fmt::format("must be > 0 and <= {}", max_inode_count_override));
  if (b.package_id) {
    auto package = co_await conn.query_opt(kPackageExists, *b.package_id);
    if (!package) co_return db_problem(package.error());
    if (!*package) co_return refuse("package_id", "package not found");
  }
  // patch relies on this: it takes every status other than "suspended" for a lift, which holds
  // only because nothing but the two words gets through.
  if (b.status && *b.status != "active" && *b.status != "suspended")
    co_return refuse("status", "must be 'active' or 'suspended'");
  if (b.over_quota_action && *b.over_quota_action != "webhook_only" && *b.over_quota_action != "soft_suspend")
    co_return refuse("over_quota_action", "must be 'webhook_only' or 'soft_suspend'");
  // An account on its way out is neither suspended nor lifted again.
  if (b.status && (account.status == "terminating" || account.status == "terminated"))
    co_return problem(ApiError::conflict(fmt::format("account is {}", account.status)));
  // Empty means accepted; a response means refused, and the caller returns it unchanged.
  co_return std::nullopt;
}

// Works in two steps: it reads the account and applies check_change on one connection, then writes
// in a transaction on another. In between it only builds the audit entry and the job payload in
// memory.
asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchAccountBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchAccountBody& b = call->body;
  std::optional<Account> account;
  {
    // The block ends the use of this connection before the second one is acquired, so a request
    // does not hold two from the pool at once.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select account: ", conn.error());
    auto found = co_await find_account(*conn, call->id);
    if (!found) co_return problem(std::move(found).error());
    account = std::move(*found);
    if (auto refused = co_await check_change(*conn, b, *account)) co_return std::move(*refused);
  }

  // These test the outer optionals, so removing an override with null counts as a limit change and
  // queues the job, just like setting one.
  const bool limits = b.package_id || b.disk_bytes_override || b.inode_count_override;
  // A body that names nothing still needs an existing account, as find_account has already run,
  // but it opens no transaction and leaves no audit row.
  if (!limits && !b.over_quota_action && !b.status) co_return http::Response(204);

  // The audit rows, each naming the job it announces, go in with the columns and the jobs.
  const Uuid limits_job = random_uuid();
  std::optional<audit::Entry> limits_row;
  if (limits) {
    object details;
    details["user_id"] = text(call->id);
    // The details record the request, not the stored row: package_id is null when the body left
    // the package alone.
    details["package_id"] = b.package_id ? boost::json::value(text(*b.package_id)) : boost::json::value(nullptr);
    details["disk_bytes_override"] = b.disk_bytes_override ? or_null(*b.disk_bytes_override) : nullptr;
    details["inode_count_override"] = b.inode_count_override ? or_null(*b.inode_count_override) : nullptr;
    limits_row = audit_entry(call->caller.user_id, "account.limits.changed", "hosting_account", account->id,
                             std::move(details), limits_job);
  }
  // A status goes through the suspension job, which also ends sessions and rewrites vhosts.
  const Uuid suspension_job = random_uuid();
  std::optional<jobs::kinds::account_suspend::Payload> suspension;
  if (b.status) {
    // "suspended" gives suspend = true and "active" gives false. This body has no field for a
    // reason, so a suspension started here carries none; the suspend route can give one.
    suspension = jobs::kinds::account_suspend::Payload{
        .account_id = AccountId(account->id), .suspend = *b.status == "suspended", .reason = std::nullopt};
  }

  // The columns and the jobs that carry them to the host are stored together or not at all.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // Each column has a statement of its own, so a field missing from the body leaves its column as
  // it was. All of them name account->id, not the user's id.
  if (b.package_id) {
    if (auto set = co_await tx->execute(kSetPackage, *b.package_id, account->id); !set)
      co_return db_problem("update account package: ", set.error());
  }
  if (b.over_quota_action) {
    if (auto set = co_await tx->execute(kSetOverQuotaAction, *b.over_quota_action, account->id); !set)
      co_return db_problem("update over_quota_action: ", set.error());
  }
  if (b.disk_bytes_override) {
    // The inner optional itself is bound, so an empty one writes NULL.
    if (auto set = co_await tx->execute(kSetDiskOverride, *b.disk_bytes_override, account->id); !set)
      co_return db_problem("update disk_bytes_override: ", set.error());
  }
  if (b.inode_count_override) {
    if (auto set = co_await tx->execute(kSetInodeOverride, *b.inode_count_override, account->id); !set)
      co_return db_problem("update inode_count_override: ", set.error());
  }
  // One job serves the package and both overrides, however many of them changed; a new
  // over_quota_action alone queues none. The payload is given just the account's id, not the new
  // values, which is why the columns and the job have to be committed together.
  if (limits) {
    const jobs::kinds::account_apply_limits::Payload payload{AccountId(account->id)};
    auto job = co_await jobs::queue::enqueue(*tx, JobKind::account_apply_limits, payload, limits_job);
    if (!job) co_return problem(enqueue_failed(job.error()));
  }
  if (suspension) {
    auto job = co_await jobs::queue::enqueue(*tx, JobKind::account_suspend, *suspension, suspension_job);
    if (!job) co_return problem(enqueue_failed(job.error()));
  }
  // Holds one entry for each queued job: a body with package_id and status gives two, with
  // separate correlation ids, and one with only over_quota_action gives none. The commit below is
  // needed in that case too, or the column change would be lost.
  std::vector<audit::Entry> rows;
  if (limits_row) rows.push_back(std::move(*limits_row));
  if (suspension) rows.push_back(suspension_audit(call->caller.user_id, call->id, account->id, *suspension, suspension_job));
  auto done = co_await commit_audited(*tx, state, std::move(rows));
  if (!done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- DELETE /accounts/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const Uuid user = call->id;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    // Asks for the user, not the account, so a user whose account was never created can be deleted
    // as well.
    auto found = co_await conn->query_opt(kUserExists, user);
    if (!found) co_return db_problem(found.error());
    if (!*found) co_return problem(ApiError::not_found());
  }
  // A termination queued or under way is answered again; after a failed one a new job starts,
  // so a termination can be retried. Requests of one user look under a lock, one at a time, so
  // two at the same moment end with one job and both answers name it.
  const jobs::kinds::delete_account::Payload payload{user};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // Has to come before the look for a live job. The lock lasts until this transaction ends, so a
  // second request for the same user looks only once the first has committed its job or given up.
  if (auto locked = co_await tx->query(kLockTermination, text(user)); !locked) co_return db_problem(locked.error());
  auto live = co_await jobs::live_correlation(*tx, JobKind::delete_account, jobs::PayloadKey::user_id, user);
  if (!live) co_return problem(enqueue_failed(live.error()));
  // A live job lends its correlation, which ties this request's audit row to the termination
  // already there; without one a new id is used. The enqueue below runs in both cases, and a
  // repeated request adds an audit row of its own.
  const Uuid correlation = live->value_or(random_uuid());
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::delete_account, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  object details;
  details["user_id"] = text(user);
  auto done = co_await commit_audited(
      *tx, state,
      audit_entry(call->caller.user_id, "account.delete_requested", "user", user, std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());
  object answer;
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

// ---- POST /accounts/{id}/suspend, /unsuspend ----

// The audit row and the account_suspend job of a suspension (`suspend`) or its lift.
asio::awaitable<http::Response> queue_suspension(AppState state, Uuid actor, Uuid user, bool suspend,
                                                 std::optional<std::string> reason) {
  // Swaps the user's id for the account's. The lookup uses its own connection and is done with it
  // before the one for the transaction is acquired.
  auto account = co_await account_for_user(state, user);
  if (!account) co_return problem(std::move(account).error());
  const Uuid correlation = random_uuid();
  // The job and the audit row are both built from this payload, so they agree on direction and
  // reason; it must stay intact until the audit entry is made.
  const jobs::kinds::account_suspend::Payload payload{
      .account_id = AccountId(*account), .suspend = suspend, .reason = std::move(reason)};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::account_suspend, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  // Commits the job and its audit row together, so no suspension is queued without a record and
  // none is recorded without a job.
  auto done = co_await commit_audited(*tx, state, suspension_audit(actor, user, *account, payload, correlation));
  if (!done) co_return problem(std::move(done).error());
  object answer;
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

// Differs from a PATCH with status "suspended" in that it can carry a reason and answers with the
// job's id.
asio::awaitable<http::Response> suspend(const AppState& state, http::Request req) {
  auto call = co_await frame<SuspendBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  co_return co_await queue_suspension(state, call->caller.user_id, call->id, true, std::move(call->body.reason));
}

// Takes no body type, so a reason cannot be given for a lift; the empty one passed on is left out
// of the audit details.
asio::awaitable<http::Response> unsuspend(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  co_return co_await queue_suspension(state, call->caller.user_id, call->id, false, std::nullopt);
}

}  // namespace

// The lookup of find_account for callers that hold no connection. A failed acquire gets the same
// "select account: " prefix as a failed query, so both reach the caller as one kind of error.
asio::awaitable<hv::Result<Uuid, ApiError>> account_for_user(AppState state, Uuid user_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error("select account: ", conn.error()));
  auto account = co_await find_account(*conn, user_id);
  if (!account) co_return std::unexpected(std::move(account).error());
  co_return account->id;
}

// Binds every handler to the given state. The paths are relative: the prefix /api/admin/v1 is not
// part of them, and {id} is the name the handlers pass to frame as path_id, so the two must change
// together.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts", bind(state, &list));
  r.post("/accounts", bind(state, &create));
  r.get("/accounts/{id}", bind(state, &get));
  r.patch("/accounts/{id}", bind(state, &patch));
  r.delete_("/accounts/{id}", bind(state, &remove));
  r.post("/accounts/{id}/suspend", bind(state, &suspend));
  r.post("/accounts/{id}/unsuspend", bind(state, &unsuspend));
  return r;
}

}  // namespace halvenord::routes::admin::accounts
