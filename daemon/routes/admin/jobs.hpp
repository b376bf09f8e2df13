#pragma once
// Any job by its id, under /api/admin/v1:
//   GET /jobs/{id}   200 the job row: its twelve members in byte order of their names, payload
//                    and result as stored, times as RFC 3339 (UTC, fraction of a second only
//                    when not zero); 404 for no such job
// Scope: jobs.read.
#include "daemon/app_state.hpp"
#include "daemon/jobs/queue.hpp"
#include "http/router.hpp"

#include <boost/json/object.hpp>

namespace halvenord::routes::admin::jobs {

// The answer object of a job row.
boost::json::object job_json(const halvenord::jobs::JobRow& row);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::jobs
