#pragma once
// The latest notifications that concern the caller's hosting account, on the user tree
// (/api/user/v1):
//   GET /webhooks/recent   200 {"events":[{id, event_type, fired_at, status}, ...]}: the 20
//                          newest queued webhooks whose payload's `account_id` is the account's,
//                          one per notification channel; `status` "delivered" (delivered_at
//                          set), else "failed" (last_error set), else "pending"; `fired_at` the
//                          row's created_at in RFC 3339 (UTC, "Z", fraction only when not
//                          zero); 404 "not found" for a caller without an account
// Any authenticated caller, a token of any scope included: only the caller's account is read.
// The account's id is compared as text with the payload's member, so a payload whose member is
// no UUID concerns nobody and fails nobody's list.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/request.hpp"
#include "pg/rows.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string>
#include <string_view>

namespace halvenord::routes::user::webhooks {

// {"events":[...]} compact, of the rows whose columns are named `prefix` + id, event_type,
// created_at, delivered_at and last_error, in their order; a row without an id (the row of an
// empty list) is none. An event is {id, event_type, fired_at, status} in this member order,
// `fired_at` the row's created_at. The first row that does not read is the error.
hv::Result<std::string, pg::Error> events_text(const pg::Rows& rows, std::string_view prefix = {});

// The answer's text for the 20 newest rows of the hosting account of `user_id`, newest first:
// NotFound for a user without an account, Db "user recent webhooks: {}" when the query fails.
boost::asio::awaitable<hv::Result<std::string, ApiError>> account_events(AppState state, boost::uuids::uuid user_id);

// The route's handler.
boost::asio::awaitable<http::Response> recent(const AppState& state, http::Request req);

// The answer: 200 with the text of events_text, or the error's problem answer. The
// administrator's list of recent webhooks answers with the same writer.
http::Response recent_response(hv::Result<std::string, ApiError> text);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::webhooks
