#pragma once
// The hosting user's backups, on the user tree (/api/user/v1), scopes files.read (GET) and
// files.write (POST):
//   GET  /me/backups/config            200 the account's backups_config row (404 without one)
//   GET  /me/backups/runs              200 the newest 100 backup runs, newest first
//   GET  /me/backups/snapshots         200 the snapshots of the account's repository
//   POST /me/backups/runs/init         200 {"confirm_token","ttl_secs":60}
//   POST /me/backups/runs/confirm      {"token"} -> 202 {"job_id"} of a backup_run job
//   POST /me/backups/restore/init      {"snapshot_id","mode":{"mode":"full_account"|"single_db",
//                                       "db_name"}} -> 200 {"confirm_token","ttl_secs":60}
//   POST /me/backups/restore/confirm   {"token"} -> 202 {"job_id"} of a restore_run job
// A confirmation token is the caller's own, for that one operation, spent by its first use.
// Timestamps are written as nine integers: [year, day of the year, hour, minute, second,
// nanosecond, offset hours, offset minutes, offset seconds] (UTC: the offset is zero).
// The administrator's backup routes of one account answer with the same writers and read the
// restore mode with the same reader.
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/confirm_token.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/admin/backups/snapshots.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::routes::user::backups {

// The rows as they read, members in the order of their statements' columns.
struct BackupsConfigRow {
  boost::uuids::uuid id{};
  boost::uuids::uuid account_id{};
  std::string destination_kind;
  std::string destination_url;  // shown with its credentials redacted
  std::string schedule;
  std::int32_t retention_daily = 0;
  std::int32_t retention_weekly = 0;
  std::int32_t retention_monthly = 0;
  std::optional<hv::TimePoint> last_succeeded_at;
};
BOOST_DESCRIBE_STRUCT(BackupsConfigRow, (), (id, account_id, destination_kind, destination_url, schedule,
                                             retention_daily, retention_weekly, retention_monthly, last_succeeded_at))

struct BackupsRunRow {
  boost::uuids::uuid id{};
  boost::uuids::uuid account_id{};
  hv::TimePoint started_at{};
  std::optional<hv::TimePoint> finished_at;
  std::string status;
  std::optional<std::string> snapshot_id;
  std::optional<std::int64_t> bytes_written;
};
BOOST_DESCRIBE_STRUCT(BackupsRunRow, (), (id, account_id, started_at, finished_at, status, snapshot_id, bytes_written))

using admin::backups::ResticSnapshot;

// The nine-integer form of a time (UTC).
boost::json::array timestamp_json(hv::TimePoint t);

http::Response config_response(hv::Result<BackupsConfigRow, ApiError> row);
http::Response runs_response(hv::Result<std::vector<BackupsRunRow>, ApiError> rows);
// 200 {"confirm_token", "ttl_secs"} for a confirmation token just issued (it lives 60 seconds).
http::Response confirm_token_answer(std::string token);
http::Response snapshots_response(hv::Result<std::vector<ResticSnapshot>, ApiError> snapshots);

// The restore mode of a request body: {"mode":"full_account"} or {"mode":"single_db",
// "db_name":...}; other members are ignored.
struct FullAccount {};
BOOST_DESCRIBE_STRUCT(FullAccount, (), ())
struct SingleDb {
  std::string db_name;
};
BOOST_DESCRIBE_STRUCT(SingleDb, (), (db_name))
using RestoreModeBody = std::variant<FullAccount, SingleDb>;

// Reads a restore mode (the JSON reader's shape errors as the body reader reports them).
hv::Result<RestoreModeBody, hv::json::DecodeError> deserialize_restore_mode(const boost::json::value& v);

http::Router routes(AppState state);

// The second request of both confirmations.
struct ConfirmBody {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(ConfirmBody, (), (token))

namespace detail {
// The account's configuration (NotFound without one; Db "select backups_config: {}") and its
// newest 100 runs, newest first (Db "select backups_runs: {}"), for both trees.
boost::asio::awaitable<hv::Result<BackupsConfigRow, ApiError>> read_config(pg::Pool pool,
                                                                         boost::uuids::uuid account_id);
boost::asio::awaitable<hv::Result<std::vector<BackupsRunRow>, ApiError>> read_runs(pg::Pool pool,
                                                                                 boost::uuids::uuid account_id);

http::Router read_routes(AppState state);     // backups.cpp
http::Router run_routes(AppState state);      // runs.cpp
http::Router restore_routes(AppState state);  // restore.cpp

// Spends the token and gives its intent when it is the caller's: 422 token "missing or
// expired" (whatever the store said), 403 ScopeDenied "self" for another user's token.
boost::asio::awaitable<hv::Result<ConfirmIntent, http::Response>> consume_own(const AppState& state,
                                                                             boost::uuids::uuid caller,
                                                                             std::string token);
// {"job_id": ...} with 202, after the job and its audit row (details plus "job_id", correlation
// id the job's) were committed together.
boost::asio::awaitable<http::Response> enqueue_audited(AppState state, boost::uuids::uuid caller,
                                                       boost::uuids::uuid account_id, halvenord::jobs::JobKind kind,
                                                       boost::json::value payload, std::string action,
                                                       boost::json::object details = {});
// A manual backup_run of the account to its configured destination, enqueued and audited as
// enqueue_audited does with `action`; 404 when the account has no configuration (an unknown
// account has none), Db "select backups_config: {}".
boost::asio::awaitable<http::Response> enqueue_manual_run(AppState state, boost::uuids::uuid caller,
                                                          boost::uuids::uuid account_id, std::string action);
}  // namespace detail

}  // namespace halvenord::routes::user::backups

template <>
struct hv::json::Traits<halvenord::routes::user::backups::RestoreModeBody> {
  static constexpr std::string_view name = "RestoreModeBody";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 2> variants = {"full_account", "single_db"};
};
