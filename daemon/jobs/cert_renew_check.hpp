#pragma once
// The daily certificate check of the scheduler: every site certificate that expires within 30
// days (by the application clock) or has expired gets a `cert_renew` job, unless one is
// already pending or running for it. Uploaded certificates are the user's: they are never
// ordered over, and a site whose current certificate is an upload is skipped until it expires. It lives beside the job queue it fills; start-up hands it
// to the scheduler as the body of its "cert_renew_check" task.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// One run. Errors: Db "cert_renew_check: {}" (the selection), Db "dedup cert_renew: {}" (the
// duplicate check of one certificate, which ends the run there). A failed enqueue is logged
// ("scheduler enqueue cert_renew failed") and the run goes on.
boost::asio::awaitable<hv::Result<void, DaemonError>> cert_renew_check(AppState state);

// The scheduler's task body: one run, its error logged as "cert_renew_check failed".
boost::asio::awaitable<void> cert_renew_check_task(AppState state);

}  // namespace halvenord::jobs
