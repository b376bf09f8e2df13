#pragma once
// The scheduler's daily host certificate check: every host, retiring ones aside, whose helper
// certificate (recorded at enrolment in cert_expires_at) expires within 30 days of the clock's
// now, or has expired, is reported on every run until it is enrolled again: a WARN "host cert
// expires within 30 days; admin should re-enroll" (host_id, hostname, expires_at) and an audit
// row "host.cert_expiry_warning" without actor. It changes nothing else.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// One run. Error: Db "cert expiry select: {}". A failed audit append is dropped (the host's
// warning is written all the same).
boost::asio::awaitable<hv::Result<void, DaemonError>> host_cert_expiry_check(AppState state);

// The task body: one run, its error logged as "host_cert_expiry_check failed".
boost::asio::awaitable<void> host_cert_expiry_check_task(AppState state);

}  // namespace halvenord::jobs
