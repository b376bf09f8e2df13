#pragma once
// The scheduler's weekly backup prune: restic's prune on every repository that an account's
// backup configuration names, sent as `restic_run` to the helper of the host that holds the
// account (the panel's own for an account without a host), once per (host, repository) pair.
// Each host's repositories are pruned one after the other on a task of their own, a few hosts
// at a time; a repository waits its turn while a backup holds it (restic_lock), and a prune
// that meets restic's own lock is tried again after growing pauses. A run that finds the
// previous one still under way (on any daemon) logs WARN "backup_prune skipped: the previous
// run is still under way" and does nothing. A repository is logged with its user information hidden and
// without query or fragment; the request carries it as stored. Each prune runs under the
// helper client's deadline for restic_run. A failed prune is logged and the run goes on. Each
// repository that restic answered for is then checked in the same turn (jobs/restic_check.hpp:
// a failed check marks it damaged and tells the administrator).
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// One run. Errors: Db "backup_prune select: {}", Db "backup_prune lock: {}", Internal
// "router: {}" (no local helper). Per
// repository: INFO "restic prune ok" (repo), ERROR "restic prune non-zero" (repo, exit_code,
// stderr), ERROR "unexpected response: {}" (repo), ERROR "helper call for prune failed" (repo,
// error; also when the router cannot give that host's helper).
boost::asio::awaitable<hv::Result<void, DaemonError>> backup_prune(AppState state);

// The task body: one run, its error logged as "backup_prune failed".
boost::asio::awaitable<void> backup_prune_task(AppState state);

}  // namespace halvenord::jobs
