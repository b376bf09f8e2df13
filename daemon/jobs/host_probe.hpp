#pragma once
// The scheduler's host probe (every 30 s): the host router pings the helper of every host that
// is pending, reachable or unreachable, all at once, each ping bounded by 5 s from pool
// check-out to reply; a host that answered becomes reachable with last_seen_at = the run's
// start, one that did not becomes unreachable (WARN "host probe failed", fields host_id and
// error). The updates are guarded by status, so a host retired meanwhile is left alone; a
// failed update is dropped until a later run.
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

boost::asio::awaitable<void> host_probe(AppState state);

}  // namespace halvenord::jobs
