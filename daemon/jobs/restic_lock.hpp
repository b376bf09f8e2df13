#pragma once
// Turns on a restic repository. restic takes the repository's lock for every command (an
// exclusive one for forget, prune and check): a second command meanwhile exits 1 with "unable
// to create lock". The panel's own users of a repository take turns on it through the key
// named repository_lock_name (a backup holds it as part of its serialisation key, the weekly
// prune its advisory lock around each repository's prune and check); a command that
// still meets restic's lock has restic remove the stale locks (those of dead processes) first,
// and then meets only a live lock, or one of another host that is not yet stale: it is tried
// again after a growing pause, within a bound, and its run never holds the turn on restic's lock
// past held_backoff.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "helper_client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::jobs::restic_lock {

// The key's name: "restic_repository:" and the SHA-256 of the repository URL in
// hexadecimal (the URL may hold credentials, which never leave the process).
std::string repository_lock_name(std::string_view repository_url);

// Whether restic's error output says the repository is locked by another command.
bool repository_locked(std::string_view stderr_text);

// Who holds the lock restic met, as its error output names it ("PID 4711 on web2 by root (UID
// 0, GID 0), created at 2026-06-07 10:00:00 (3m0s ago)"); "unknown" when it names nobody.
std::string lock_owner(std::string_view stderr_text);

// A restic_run through `helper`. When restic answers that the repository is locked by another
// command, restic is first asked to remove the repository's stale locks (restic_run with action
// unlock: the locks of processes that died on their host, and those older than restic's stale
// age; a live lock stays), and the command runs once more. The last reply, or the helper
// client's error.
boost::asio::awaitable<helper_client::CallResult> run_unlocking(
    std::shared_ptr<helper_client::HelperClient> helper, helper_client::ResticArgs args);

// The pauses between the tries of a command that met the repository locked: from `first`,
// doubling up to `longest`, while the pauses so far stay under `bound`.
struct Backoff {
  std::chrono::milliseconds first{15'000};
  std::chrono::milliseconds longest{600'000};
  std::chrono::milliseconds bound{6 * 3'600'000};
};
// The daemon's, with AppState::restic_lock_retry (when set) as the first pause.
Backoff backoff(const AppState& state);
// The pauses of a run that waits on restic's lock while it holds the repository's turn, which
// every other run of the repository waits for: the daemon's, bounded by forty first pauses (ten
// minutes), after which the run gives its turn back.
Backoff held_backoff(const AppState& state);

// The pause before try `attempt` (1: the first retry), or nothing once the bound is reached.
std::optional<std::chrono::milliseconds> pause_before(const Backoff& b, int attempt);

// Waits `d` on the current executor.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

}  // namespace halvenord::jobs::restic_lock
