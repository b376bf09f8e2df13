/*
 * Lists, reads, creates, changes and deletes hosting packages. Bodies pass their rules before a
 * connection is taken, and a PackageRow carries the stored package into the answers of list, get
 * and patch. A patch reaches beyond the table: when a quota moves, it queues a limits job for each
 * account that takes that quota from the package, in the same transaction as the change. Deleting
 * is refused while accounts refer to the package.
 */
#include "daemon/routes/admin/packages.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::admin::packages {

// The zeros are only starting values: validate_create refuses a zero in each number except
// max_dbs, where it is a valid limit.
struct CreatePackageBody {
  std::string name;
  std::int64_t disk_bytes = 0;
  std::int64_t inode_count = 0;
  std::int32_t cpu_shares = 0;
  std::int64_t memory_max_bytes = 0;
  std::int32_t max_sites = 0;
  std::int32_t max_dbs = 0;
  std::vector<std::string> allowed_php_versions;
  std::string backup_schedule;
};
BOOST_DESCRIBE_STRUCT(CreatePackageBody, (),
                      (name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs,
                       allowed_php_versions, backup_schedule))

struct PatchPackageBody {
  // An absent member means that the column stays as it is: it is bound as NULL, and COALESCE in
  // kPatch then falls back to the stored value. A change therefore has no way to set a column to
  // NULL.
  std::optional<std::string> name;
  std::optional<std::int64_t> disk_bytes;
  std::optional<std::int64_t> inode_count;
  std::optional<std::int32_t> cpu_shares;
  std::optional<std::int64_t> memory_max_bytes;
  std::optional<std::int32_t> max_sites;
  std::optional<std::int32_t> max_dbs;
  std::optional<std::vector<std::string>> allowed_php_versions;
  std::optional<std::string> backup_schedule;
};
BOOST_DESCRIBE_STRUCT(PatchPackageBody, (),
                      (name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs,
                       allowed_php_versions, backup_schedule))

namespace {

using boost::json::object;
using ids::Uuid;

constexpr std::string_view read_scope = "packages.read";
constexpr std::string_view write_scope = "packages.write";

// The columns here and in kGet are the members of PackageRow, so a new column has to be added to
// both statements and to the struct. There is no LIMIT: the whole table is answered.
constexpr std::string_view kList = "SELECT id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule FROM packages ORDER BY name";
constexpr std::string_view kGet = "SELECT id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule FROM packages WHERE id = $1";
// The ten placeholders follow the order of the arguments in create. Several neighbours share a
// type, so two swapped ones would be stored without an error.
constexpr std::string_view kInsert = "INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// Every present member in one statement, the row held while the accounts' limit jobs are queued;
// no row when the package does not exist. Whether the quota columns moved is told beside the row.
constexpr std::string_view kPatch =
    "WITH old AS (SELECT id, disk_bytes, inode_count FROM packages WHERE id = $1 FOR UPDATE) "
    "UPDATE packages p SET name = COALESCE($2, p.name), disk_bytes = COALESCE($3, p.disk_bytes), "
    "inode_count = COALESCE($4, p.inode_count), cpu_shares = COALESCE($5, p.cpu_shares), "
    "memory_max_bytes = COALESCE($6, p.memory_max_bytes), max_sites = COALESCE($7, p.max_sites), "
    "max_dbs = COALESCE($8, p.max_dbs), allowed_php_versions = COALESCE($9, p.allowed_php_versions), "
    "backup_schedule = COALESCE($10, p.backup_schedule) FROM old WHERE p.id = old.id "
    "RETURNING p.id, p.name, p.disk_bytes, p.inode_count, p.cpu_shares, p.memory_max_bytes, p.max_sites, "
    "p.max_dbs, p.allowed_php_versions, p.backup_schedule, p.disk_bytes <> old.disk_bytes AS disk_moved, "
    "p.inode_count <> old.inode_count AS inodes_moved";
// The accounts on a host that take a moved quota from the package (no override of their own).
constexpr std::string_view kAccountsToLimit =
    "SELECT id FROM hosting_accounts WHERE package_id = $1 AND status IN ('provisioning', 'active', 'suspended') "
    "AND (($2 AND disk_bytes_override IS NULL) OR ($3 AND inode_count_override IS NULL)) ORDER BY id";
constexpr std::string_view kExists = "SELECT id FROM packages WHERE id = $1";
// Accounts count here whatever their status, whereas kAccountsToLimit takes only three. An account
// that gets no limits job can still keep its package from being deleted.
constexpr std::string_view kReferences = "SELECT COUNT(*) FROM hosting_accounts WHERE package_id = $1";
constexpr std::string_view kDelete = "DELETE FROM packages WHERE id = $1";

constexpr std::string_view kNameTaken = "package name already exists";

// The validators below all answer this way: a ready response is a refusal, and nothing means that
// the check passed.
http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A package as it reads and answers (members in byte order of their names).
struct PackageRow {
  Uuid id{};
  std::string name;
  std::int64_t disk_bytes = 0;
  std::int64_t inode_count = 0;
  std::int32_t cpu_shares = 0;
  std::int64_t memory_max_bytes = 0;
  std::int32_t max_sites = 0;
  std::int32_t max_dbs = 0;
  std::vector<std::string> allowed_php_versions;
  std::string backup_schedule;
};
BOOST_DESCRIBE_STRUCT(PackageRow, (), (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites,
                                       max_dbs, allowed_php_versions, backup_schedule))

// Beside the changed package in kPatch's row: whether its quotas moved (NULL: not told).
struct QuotaMoves {
  // Optional so that a NULL can be noticed; patch refuses to go on without both values.
  std::optional<bool> disk_moved;
  std::optional<bool> inodes_moved;
};
BOOST_DESCRIBE_STRUCT(QuotaMoves, (), (disk_moved, inodes_moved))

struct AccountRow {
  Uuid id{};
};
BOOST_DESCRIBE_STRUCT(AccountRow, (), (id))

object package_json(const PackageRow& row) { return std::move(hv::json::to_value(row).as_object()); }

// The comparison is exact, so "Daily" is refused.
std::optional<http::Response> validate_backup_schedule(std::string_view schedule) {
  if (schedule == "daily" || schedule == "twice_daily" || schedule == "weekly") return std::nullopt;
  return refuse("backup_schedule", "must be one of: daily, twice_daily, weekly");
}

// Turns the shared validator's field and message into this route's kind of refusal, so create and
// patch word it alike.
std::optional<http::Response> php_versions(const std::vector<std::string>& versions) {
  if (auto checked = validate::php_versions(versions); !checked)
    return refuse(checked.error().field, checked.error().message);
  return std::nullopt;
}

// The rules of a new package, in order; the first refusal is the answer.
std::optional<http::Response> validate_create(const CreatePackageBody& b) {
  if (b.name.empty() || b.name.size() > 128) return refuse("name", "must be 1–128 characters");
  if (b.disk_bytes <= 0) return refuse("disk_bytes", "must be > 0");
  if (b.inode_count <= 0) return refuse("inode_count", "must be > 0");
  if (b.cpu_shares <= 0) return refuse("cpu_shares", "must be > 0");
  if (b.memory_max_bytes <= 0) return refuse("memory_max_bytes", "must be > 0");
  if (b.max_sites <= 0) return refuse("max_sites", "must be > 0");
  // Zero is allowed here, unlike in the limits above: a package may offer no databases.
  if (b.max_dbs < 0) return refuse("max_dbs", "must be ≥ 0");
  // An empty list gets its own message before the entries are looked at.
  if (b.allowed_php_versions.empty()) return refuse("allowed_php_versions", "must list at least one PHP version");
  if (auto refused = php_versions(b.allowed_php_versions)) return refused;
  return validate_backup_schedule(b.backup_schedule);
}

// The rules of the members a change names, in order.
std::optional<http::Response> validate_patch(const PatchPackageBody& b) {
  // The schedule comes first here but last in validate_create. A body with both a bad schedule and
  // a disk_bytes of 0 is thus refused for the schedule here and for disk_bytes there.
  if (b.backup_schedule) {
    if (auto refused = validate_backup_schedule(*b.backup_schedule)) return refused;
  }
  // Each limit is tested only when it was sent; an absent one keeps a stored value and needs no
  // check.
  if (b.disk_bytes && *b.disk_bytes <= 0) return refuse("disk_bytes", "must be > 0");
  if (b.inode_count && *b.inode_count <= 0) return refuse("inode_count", "must be >= 1");
  if (b.cpu_shares && *b.cpu_shares <= 0) return refuse("cpu_shares", "must be >= 1");
  if (b.memory_max_bytes && *b.memory_max_bytes <= 0) return refuse("memory_max_bytes", "must be >= 1");
  if (b.max_sites && *b.max_sites <= 0) return refuse("max_sites", "must be >= 1");
  if (b.max_dbs && *b.max_dbs < 0) return refuse("max_dbs", "must be >= 0");
  if (b.allowed_php_versions) return php_versions(*b.allowed_php_versions);
  return std::nullopt;
}

// ---- GET /packages ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  // On failure the query helper returns a finished response, so it is passed on as it is, without
  // db_problem.
  auto packages = co_await query_all<PackageRow>(state, kList);
  if (!packages) co_return std::move(packages).error();
  object answer;
  answer["items"] = items(*packages);
  // The list is complete in one answer, so there is never a next page to point to.
  answer["next_cursor"] = nullptr;
  co_return json(200, answer);
}

// ---- GET /packages/{id} ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto package = co_await query_opt<PackageRow>(state, kGet, call->id);
  if (!package) co_return std::move(package).error();
  // A failed query has left by now; what remains to tell apart is a row from no row.
  if (!*package) co_return problem(ApiError::not_found());
  co_return json(200, package_json(**package));
}

// ---- POST /packages ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreatePackageBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreatePackageBody& b = call->body;
  if (auto refused = validate_create(b)) co_return std::move(*refused);

  // The id is made here and not by the database, so the insert has nothing to return and the
  // answer can name the id directly.
  const Uuid id = random_uuid();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto inserted = co_await conn->execute(kInsert, id, b.name, b.disk_bytes, b.inode_count, b.cpu_shares,
                                         b.memory_max_bytes, b.max_sites, b.max_dbs, b.allowed_php_versions,
                                         b.backup_schedule);
  if (!inserted) {
    // No select looks for the name beforehand. The database's unique key decides, so of two
    // requests that create the same name at once, one is stored and the other gets this refusal.
    if (duplicate_key(inserted.error())) co_return refuse("name", std::string(kNameTaken));
    co_return db_problem(inserted.error());
  }
  object answer;
  answer["id"] = ids::to_string(id);
  co_return json(201, answer);
}

// ---- PATCH /packages/{id} ----

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchPackageBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchPackageBody& b = call->body;
  if (auto refused = validate_patch(b)) co_return std::move(*refused);

  // The change and the jobs that carry a moved quota to the accounts' hosts are committed
  // together: a quota shown to the accounts always reaches their hosts.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Each early return from here on leaves the transaction uncommitted, so a failure after the
  // update also drops the update and the jobs queued so far.
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // $1 is the id and $2 to $10 are the members in struct order. The locked old row supplies the
  // earlier quotas: with disk_bytes going from 10 to 20 and no inode_count sent, disk_moved comes
  // back true and inodes_moved false. A second patch of the same package waits for the lock, so it
  // compares with what this one committed.
  auto row = co_await tx->query_opt(kPatch, call->id, b.name, b.disk_bytes, b.inode_count, b.cpu_shares,
                                    b.memory_max_bytes, b.max_sites, b.max_dbs, b.allowed_php_versions,
                                    b.backup_schedule);
  if (!row) {
    // Renaming a package to a name that another one holds ends here, with the same words as in
    // create.
    if (duplicate_key(row.error())) co_return refuse("name", std::string(kNameTaken));
    co_return db_problem(row.error());
  }
  // For an unknown id the old part of the statement is empty, so nothing is updated and no row
  // comes back.
  if (!*row) co_return problem(ApiError::not_found());
  // The row has two more columns than PackageRow. Reading by name lets this type and QuotaMoves
  // each take their own from it.
  auto patched = named_as<PackageRow>(**row);
  if (!patched) co_return db_problem(patched.error());
  auto moves = named_as<QuotaMoves>(**row);
  // A missing flag is treated as a failure and not as "unmoved": otherwise the new quota could be
  // committed with no job to carry it to the hosts.
  if (!moves || !moves->disk_moved || !moves->inodes_moved) co_return problem(ApiError::db("decode quota change"));
  const bool disk_moved = *moves->disk_moved;
  const bool inodes_moved = *moves->inodes_moved;
  const object package = package_json(*patched);

  // Only the two quotas lead to jobs. A new name or cpu_shares queues nothing, nor does sending a
  // quota equal to the stored one.
  if (disk_moved || inodes_moved) {
    // If only the disk quota moved, an account with its own disk override is left out, while one
    // that overrides just the inode count is included. An account appears once even when both
    // quotas moved, so it gets a single job.
    auto accounts = co_await query_all<AccountRow>(*tx, kAccountsToLimit, call->id, disk_moved, inodes_moved);
    if (!accounts) co_return std::move(accounts).error();
    for (const auto& account : *accounts) {
      const jobs::kinds::account_apply_limits::Payload payload{AccountId(account.id)};
      auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::account_apply_limits, payload, random_uuid());
      // One job that cannot be queued fails the whole request, and the package keeps its old
      // values for all accounts.
      if (!job) co_return problem(enqueue_failed(job.error()));
    }
  }
  // The change and its jobs become visible to others only here, so no worker can start on a job
  // while the package still shows the old quota.
  if (auto committed = co_await tx->commit(); !committed) co_return db_problem(committed.error());
  co_return json(200, package);
}

// ---- DELETE /packages/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto found = co_await conn->query_opt(kExists, call->id);
  if (!found) co_return db_problem(found.error());
  // Looked up first because the delete's row count is not examined later: without this, an unknown
  // id would be answered as deleted.
  if (!*found) co_return problem(ApiError::not_found());
  // COUNT gives a row even when nothing matches, so query_one fits and zero needs no special case.
  auto references = co_await conn->query_one(kReferences, call->id);
  if (!references) co_return db_problem(references.error());
  auto count = references->get<std::int64_t>(0);
  if (!count) co_return db_problem(count.error());
  // Counting first lets the conflict say how many accounts are in the way, for example "3 hosting
  // account(s) reference this package".
  if (*count > 0) co_return problem(ApiError::conflict(fmt::format("{} hosting account(s) reference this package", *count)));
  // An account that names the package meanwhile keeps it: the schema refuses the delete then.
  auto deleted = co_await conn->execute(kDelete, call->id);
  if (!deleted) co_return db_problem(deleted.error());
  object answer;
  answer["deleted"] = ids::to_string(call->id);
  co_return json(200, answer);
}

}  // namespace

// Each handler is bound to the state given here; the paths are relative to the admin prefix.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/packages", bind(state, &list));
  r.post("/packages", bind(state, &create));
  r.get("/packages/{id}", bind(state, &get));
  r.patch("/packages/{id}", bind(state, &patch));
  r.delete_("/packages/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::admin::packages
