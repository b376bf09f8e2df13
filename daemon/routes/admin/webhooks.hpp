#pragma once
// The newest outgoing webhooks of the whole platform, under /api/admin/v1:
//   GET /webhooks/recent   200 {"events":[{id, event_type, fired_at, status}, ...]}: the 20
//                          newest rows of outgoing_webhooks, every event, channel and account,
//                          newest first; `status` "delivered" (delivered_at set), else
//                          "failed" (last_error set), else "pending"
// Scope audit.read. Nothing is written; no audit row. The answer is the user tree's writer
// (routes::user::webhooks::recent_response).
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::webhooks {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::webhooks
