/*
 * Lets an administrator read and change one hosting account's backups: configuration, runs,
 * snapshots and restores. Each handler starts with frame, which yields the caller, the account id
 * and a parsed body where one is asked for, or a finished refusal to send back. The read handlers
 * pass what they fetch to the response builders shared with the user's own routes, so both sides
 * answer in one form. The writes check their input first. Starting a run or a restore only
 * enqueues a job here; the answer does not wait for the work.
 */
#include "daemon/routes/admin/backups/backups.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/routes/admin/backups/snapshots.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/backups/backups.hpp"
#include "daemon/secretbox.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace halvenord::routes::admin::backups {

// The credentials arrive here in the clear. put_config seals them before the row is written, and
// the audit details carry neither the clear nor the sealed form.
struct PutConfigBody {
  std::string destination_kind;
  std::string destination_url;
  std::string credentials_plaintext;
  std::string schedule;
  // A count of zero is accepted for each of the three; negative_count turns away only what is
  // below it.
  std::int32_t retention_daily = 0;
  std::int32_t retention_weekly = 0;
  std::int32_t retention_monthly = 0;
};
// A member left out of this list is invisible to code that walks the described members, so a new
// field has to be added here as well as in the struct.
BOOST_DESCRIBE_STRUCT(PutConfigBody, (), (destination_kind, destination_url, credentials_plaintext, schedule,
                                          retention_daily, retention_weekly, retention_monthly))

struct PostRestoreBody {
  std::string snapshot_id;
  // A variant: restore looks for SingleDb in it and treats whatever else it holds as the whole
  // account.
  user::backups::RestoreModeBody mode;
};
BOOST_DESCRIBE_STRUCT(PostRestoreBody, (), (snapshot_id, mode))

}  // namespace halvenord::routes::admin::backups

// A specialisation has to stand in a namespace enclosing hv::json, and before the first use that
// would instantiate the primary template. That is why the routes' namespace is closed above and
// opened again below.
template <>
struct hv::json::Traits<halvenord::routes::admin::backups::PutConfigBody> {
  static constexpr std::string_view name = "PutConfigBody";
};
template <>
struct hv::json::Traits<halvenord::routes::admin::backups::PostRestoreBody> {
  static constexpr std::string_view name = "PostRestoreBody";
};

namespace halvenord::routes::admin::backups {

namespace {

namespace ub = user::backups;
using boost::json::object;

constexpr std::string_view kRead = "backups.read";
constexpr std::string_view kWrite = "backups.write";

// A new configuration is due at once, at the last instant of its phase (halvenord::jobs::backup_phase, $11
// seconds into each period of $10 seconds from the Unix epoch) not later than now: the
// scheduler's next pass backs it up, and its later periods fall at its own time of the period.
constexpr std::string_view kUpsert =
    "INSERT INTO backups_config (id, account_id, destination_kind, destination_url, encrypted_credentials, schedule, "
    "retention_daily, retention_weekly, retention_monthly, next_due_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "now() - mod(mod(extract(epoch FROM now()) - $11::int8, $10::int8) + $10::int8, $10::int8)::float8 * interval "
    "'1 second') ON CONFLICT (account_id) WHERE account_id IS NOT NULL DO UPDATE SET destination_kind = "
    "EXCLUDED.destination_kind, destination_url = EXCLUDED.destination_url, encrypted_credentials = "
    "EXCLUDED.encrypted_credentials, schedule = EXCLUDED.schedule, retention_daily = EXCLUDED.retention_daily, "
    "retention_weekly = EXCLUDED.retention_weekly, retention_monthly = EXCLUDED.retention_monthly";
// Only the presence of a row matters, so the query selects a constant.
constexpr std::string_view kAccount = "SELECT 1 FROM hosting_accounts WHERE id = $1";
// Matching on the account as well as the name means that a database of the same name under another
// account does not count.
constexpr std::string_view kAccountDb = "SELECT 1 FROM mariadb_dbs WHERE account_id = $1 AND db_name = $2";

// path_id names the {id} segment of the patterns in routes(); frame hands its value back as
// call->id.
Route read_route() { return {.scope = kRead, .path_id = "id"}; }
Route write_route() { return {.scope = kWrite, .path_id = "id"}; }

// Retention counts become restic's --keep-* counts, which cannot be negative.
std::optional<ApiError> negative_count(const PutConfigBody& b) {
  // Each count is paired with its field name so that the refusal can name the field. The first
  // negative one in this order is reported: with weekly -1 and monthly -2 the answer speaks of
  // retention_weekly alone.
  const std::pair<std::string_view, std::int32_t> counts[] = {{"retention_daily", b.retention_daily},
                                                              {"retention_weekly", b.retention_weekly},
                                                              {"retention_monthly", b.retention_monthly}};
  for (const auto& [field, n] : counts)
    if (n < 0) return ApiError::input_validation(std::string(field), "must be >= 0");
  return std::nullopt;
}

// ---- GET /accounts/{id}/backups/config ----

asio::awaitable<http::Response> get_config(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, read_route());
  // The error of frame is already a response and goes out as it is, unlike an ApiError, which has
  // to pass through problem() first.
  if (!call) co_return std::move(call).error();
  // What read_config returns is passed on unexamined, so turning it into an answer is entirely the
  // part of config_response.
  co_return ub::config_response(co_await ub::detail::read_config(*state.db, call->id));
}

// ---- PUT /accounts/{id}/backups/config ----

asio::awaitable<http::Response> put_config(const AppState& state, http::Request req) {
  auto call = co_await frame<PutConfigBody>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  const PutConfigBody& b = call->body;
  // The two validators return a Result, so a refusal is the false case, hence !bad. negative_count
  // below returns an optional, where a refusal is the true case. Mixing up the two senses would
  // let bad input through.
  if (auto bad = validate_destination_kind(b.destination_kind); !bad) co_return problem(std::move(bad).error());
  if (auto bad = validate_schedule(b.schedule); !bad) co_return problem(std::move(bad).error());
  // The limit applies to the plaintext, before sealing; exactly 65536 bytes still pass.
  if (b.credentials_plaintext.size() > max_credentials_bytes)
    co_return problem(ApiError::input_validation("credentials_plaintext", "must be <= 64 KiB"));
  if (auto bad = negative_count(b)) co_return problem(std::move(*bad));
  // Sealing comes before a connection is taken, so a missing key or a failed seal ends the request
  // without touching the pool.
  if (!state.master_key) co_return problem(ApiError::internal("seal: no master key"));
  auto sealed = secretbox::seal(*state.master_key, std::string_view(b.credentials_plaintext));
  if (!sealed) co_return problem(ApiError::internal("seal: " + sealed.error().to_string()));

  // One prefix serves a failed acquire, a failed transaction start and a failed statement alike.
  const auto failed = [](const pg::Error& e) { return db_problem("upsert backups_config: ", e); };
  // The configuration and its audit row are committed together.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return failed(tx.error());
  // This id is stored only when the account has no configuration yet. On a conflict the update
  // leaves id out, so the existing row keeps its own.
  const Uuid id = random_uuid();
  // The schedule has passed validate_schedule by now, so it is one of the three names listed
  // there.
  const auto period = halvenord::jobs::backup_period(b.schedule);
  // Worked example for next_due_at with a period of 86400 and a phase of 3600, at epoch second
  // 1000000: 996400 mod 86400 is 46000, and 1000000 - 46000 = 954000, which is 11 * 86400 + 3600.
  // Adding the period and taking the modulus again keeps the offset from being negative. The
  // conflict branch does not set next_due_at, so replacing a configuration leaves the due time as
  // it was, even if the schedule changes.
  auto upserted = co_await tx->execute(kUpsert, id, call->id, b.destination_kind, b.destination_url, *sealed,
                                       b.schedule, b.retention_daily, b.retention_weekly, b.retention_monthly,
                                       static_cast<std::int64_t>(period.count()),
                                       static_cast<std::int64_t>(halvenord::jobs::backup_phase(id, period).count()));
  // The row names its account: an unknown one is not found, not a database failure.
  if (!upserted && upserted.error().is_foreign_key_violation()) co_return problem(ApiError::not_found());
  // This general case has to follow the foreign key test above, which would otherwise never be
  // reached.
  if (!upserted) co_return failed(upserted.error());
  // The audit details name the kind of destination only; the URL and the credentials are left out.
  object details;
  details["destination_kind"] = b.destination_kind;
  // The commit is part of this last call. The returns above leave the transaction uncommitted, so
  // neither the configuration nor an audit row stays behind.
  auto done = co_await commit_audited(
      *tx, state,
      audit_entry(call->caller.user_id, "backups.config.put", "hosting_account", call->id, std::move(details)));
  if (!done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- GET /accounts/{id}/backups/runs ----

asio::awaitable<http::Response> list_runs(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, read_route());
  if (!call) co_return std::move(call).error();
  // As with the configuration, a failed read is left to the shared response builder.
  co_return ub::runs_response(co_await ub::detail::read_runs(*state.db, call->id));
}

// ---- POST /accounts/{id}/backups/runs ----

asio::awaitable<http::Response> start_run(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, write_route());
  if (!call) co_return std::move(call).error();
  // The caller's id goes along with the account's, so that the audit row can name who asked for
  // the run.
  co_return co_await ub::detail::enqueue_manual_run(state, call->caller.user_id, call->id, "backups.run.manual");
}

// ---- GET /accounts/{id}/snapshots ----

asio::awaitable<http::Response> get_snapshots(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, read_route());
  if (!call) co_return std::move(call).error();
  // This read reaches beyond the database: list_snapshots has restic run on the account's host and
  // waits for its output.
  co_return ub::snapshots_response(co_await list_snapshots(state, call->id));
}

// ---- POST /accounts/{id}/backups/restore ----

asio::awaitable<http::Response> restore(const AppState& state, http::Request req) {
  auto call = co_await frame<PostRestoreBody>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  const std::string& snapshot = call->body.snapshot_id;
  // The length is tested before the shape, so an empty or overlong id gets its own message; 128
  // bytes pass this test and 129 do not.
  if (snapshot.empty() || snapshot.size() > 128)
    co_return problem(ApiError::input_validation("snapshot_id", "must be 1..=128 chars"));
  // restic is handed the id: nothing but a snapshot id may reach its arguments.
  if (!halvenord::jobs::kinds::backups::snapshot_id_shape(snapshot))
    co_return problem(ApiError::input_validation("snapshot_id", "must be a restic snapshot id"));

  // Points into call->body.mode and is null for a restore of the whole account. The body must stay
  // in place and unmoved for as long as this pointer is used.
  const auto* single = std::get_if<ub::SingleDb>(&call->body.mode);
  {
    // The connection lives in this block only, so it is given back before enqueue_audited, which
    // is handed the state and not the connection.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select hosting_accounts: ", conn.error());
    auto account = co_await conn->query_opt(kAccount, call->id);
    if (!account) co_return db_problem("select hosting_accounts: ", account.error());
    // Two levels are told apart here: the outer value is empty when the query failed, the inner
    // one when it ran and found no row.
    if (!*account) co_return problem(ApiError::not_found());
    // One database restores only into the account that owns it.
    if (single != nullptr) {
      auto db = co_await conn->query_opt(kAccountDb, call->id, single->db_name);
      if (!db) co_return db_problem("select mariadb_dbs: ", db.error());
      if (!*db) co_return problem(ApiError::input_validation("db_name", "no such database in this account"));
    }
  }

  // The job reads its kind of restore from this object: {"db_name": "shop", "mode": "single_db"}
  // for a database named shop, {"mode": "full_account"} otherwise.
  object mode;
  if (single != nullptr) {
    mode["db_name"] = single->db_name;
    mode["mode"] = "single_db";
  } else {
    mode["mode"] = "full_account";
  }
  object payload;
  payload["account_id"] = ids::to_string(call->id);
  payload["mode"] = std::move(mode);
  payload["requested_by"] = ids::to_string(call->caller.user_id);
  payload["snapshot_id"] = snapshot;
  // The audit details are an object of their own, because the payload is moved into the job.
  object details;
  details["snapshot_id"] = snapshot;
  co_return co_await ub::detail::enqueue_audited(state, call->caller.user_id, call->id, halvenord::jobs::JobKind::restore_run,
                                     std::move(payload), "backups.restore", std::move(details));
}

}  // namespace

// A new kind has to be added to the test and to the message, which lists the accepted names by
// hand.
hv::Result<void, ApiError> validate_destination_kind(std::string_view kind) {
  if (kind == "local" || kind == "s3" || kind == "b2" || kind == "sftp") return {};
  return std::unexpected(
      ApiError::input_validation("destination_kind", "must be local|s3|b2|sftp, got " + std::string(kind)));
}

// put_config passes an accepted name on to backup_period, so a new schedule has to be known there
// as well as in this test and its message.
hv::Result<void, ApiError> validate_schedule(std::string_view schedule) {
  if (schedule == "daily" || schedule == "twice_daily" || schedule == "weekly") return {};
  return std::unexpected(
      ApiError::input_validation("schedule", "must be daily|twice_daily|weekly, got " + std::string(schedule)));
}

// Every pattern calls its account segment {id}, the name that read_route and write_route give as
// path_id; the two have to change together.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{id}/backups/config", bind(state, &get_config));
  r.put("/accounts/{id}/backups/config", bind(state, &put_config));
  r.get("/accounts/{id}/backups/runs", bind(state, &list_runs));
  r.post("/accounts/{id}/backups/runs", bind(state, &start_run));
  r.get("/accounts/{id}/snapshots", bind(state, &get_snapshots));
  r.post("/accounts/{id}/backups/restore", bind(state, &restore));
  return r;
}

}  // namespace halvenord::routes::admin::backups
