#pragma once
// The backups of any hosting account, under /api/admin/v1 (sessions: no API token can hold
// these scopes):
//   GET  /accounts/{id}/backups/config    200 the configuration, credentials never shown  backups.read
//   PUT  /accounts/{id}/backups/config    204 replaces it, credentials sealed              backups.write
//   GET  /accounts/{id}/backups/runs      200 the newest 100 runs, newest first            backups.read
//   POST /accounts/{id}/backups/runs      202 {"job_id"} of a manual backup_run            backups.write
//   GET  /accounts/{id}/snapshots         200 the snapshots tagged with the account        backups.read
//   POST /accounts/{id}/backups/restore   202 {"job_id"} of a restore_run                  backups.write
// {id} is the hosting account. Timestamps are written as nine integers (user::backups). A
// started job and its audit row (correlation id the job's) are committed together; jobs of one
// account run one after the other, not side by side.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <cstddef>
#include <string_view>

namespace halvenord::routes::admin::backups {

http::Router routes(AppState state);

// InputValidation "destination_kind": "must be local|s3|b2|sftp, got {}" and "schedule": "must
// be daily|twice_daily|weekly, got {}", compared byte for byte.
hv::Result<void, ApiError> validate_destination_kind(std::string_view kind);
hv::Result<void, ApiError> validate_schedule(std::string_view schedule);

inline constexpr std::size_t max_credentials_bytes = 65536;

}  // namespace halvenord::routes::admin::backups
