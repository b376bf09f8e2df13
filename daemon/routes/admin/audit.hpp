#pragma once
// The audit log, read-only, under /api/admin/v1:
//   GET  /audit?cursor=N   200 {items, next_cursor}: 50 entries newest first, below id N when
//                          given; next_cursor is the oldest id of a full page, else null
//   POST /audit/verify     200 {verified, rows_verified, head_id, head_hash, broken_at_id,
//                          broken_reason}: the hash chain walked from its first row, stopping
//                          at the first broken one
// An entry is {id, ts, actor_user_id, action, target_kind, target_id, correlation_id, payload}.
// Scope: audit.read for both.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::audit {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::audit
