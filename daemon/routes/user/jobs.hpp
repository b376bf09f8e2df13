#pragma once
// A job of the caller, on the user tree (/api/user/v1):
//   GET /jobs/{id}   200 {correlation_id, error, finished_at, id, kind, queued_at, result,
//                    started_at, status}: keys in byte order (and so are those inside
//                    `result`), times as whole Unix seconds (the fraction dropped), null where
//                    the row has nothing; 404 "not found" for a job the caller may not see
//                    and for no job at all
// A caller sees a job when an audit row under the job's correlation id names them as its actor
// (the job stream's rule, ws::handler::visible_job_sql); the hosting account plays no part.
// Any authenticated caller, a token of any scope included. The suspension gate leaves the route
// to this handler (middleware::suspension::checked_by_handler), which refuses the owner of a
// suspended account as the gate does, before the path is read: the caller, the account and the
// job come from one statement.
#include "daemon/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::routes::user::jobs {

boost::asio::awaitable<http::Response> get(const AppState& state, http::Request req);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::jobs
