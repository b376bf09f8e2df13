#pragma once
// The scheduler's mail health tick (every five minutes): the outgoing webhooks of failed mail
// operations ('mail.%.failed') queued within the hour before the clock's now are counted per
// payload host_id; a host with 10 or more rows raises "mail.host.unreachable" ({host_id,
// failure_count, window_secs: 3600}) to every channel of its enabled alert configurations, at
// most once an hour: hosts.host_unreachable_emitted_at, written with the run's time, holds a
// host back while it lies after the window's start.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// One run. Errors: Db "mail_host_health_tick select: {}", Db "select host emit ts: {}" (the
// guard of one host, which ends the run there). WARN "invalid host_id in webhook payload",
// "mail.host.unreachable webhook insert failed", "update host_unreachable_emitted_at failed":
// that host is skipped and the run goes on.
boost::asio::awaitable<hv::Result<void, DaemonError>> mail_host_health_tick(AppState state);

// The task body: one run, its error logged as "mail_host_health_tick failed".
boost::asio::awaitable<void> mail_host_health_tick_task(AppState state);

}  // namespace halvenord::jobs
