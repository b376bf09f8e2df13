#pragma once
// The health of a restic repository. A backup into a damaged repository still ends with exit
// code 0 and a new snapshot, and blobs are shared between the accounts of a repository: one bad
// pack makes many accounts' snapshots unrestorable. So restic's check (its structure and the
// packs' sizes, not all the data) runs on every repository with the weekly prune, and before the
// next backup of a repository whose backup or restore met an error that may mean damage. Its
// outcome is kept in `backup_repositories`, by the repository's lock name (the URL may hold
// credentials):
//   - a failed check marks the repository damaged with restic's error; when it was not damaged
//     before, the administrator is told: a fired alert "backup.repository.damaged" (severity
//     critical, fingerprint the repository's name) and the event of that name to the channels
//     of the alert configuration, both {repository, error} with the URL shown redacted;
//   - a backup into a damaged repository checks it again first (at most once per
//     `recheck_after`) and fails with "repository {url} failed its check: {error}" while it
//     fails; a check that passes clears the mark;
//   - a check restic cannot run (the repository locked by a live command once the stale locks
//     are removed, the helper out of reach) changes nothing and is logged at WARN "restic
//     check could not run".
// The caller of a check holds the repository's turn (jobs/restic_lock.hpp): the check takes
// restic's exclusive lock.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::restic_check {

// How long a failed check stands before a backup checks the repository again.
inline constexpr std::chrono::minutes recheck_after{15};

// What the panel knows of a repository.
struct Health {
  std::optional<std::string> damage;  // the error of its last check when that check failed
  bool recently_checked = false;       // its last check is younger than recheck_after
  bool check_due = false;             // a backup or restore met an error that may mean damage
};

// The repository's row; a repository never checked is healthy with no check due.
boost::asio::awaitable<hv::Result<Health, pg::Error>> health(pg::Pool pool, std::string url);

// Whether restic's failure of `action` may mean a damaged repository: any non-zero exit but one
// that met the repository locked, and a backup's exit 3 (files it could not read).
bool may_mean_damage(helper_client::ResticAction action, const helper_client::resp::ResticRan& ran);

// Notes that the repository wants a check before its next backup.
boost::asio::awaitable<hv::Result<void, pg::Error>> ask_for_check(pg::Pool pool, std::string url);

struct Outcome {
  enum class Kind { passed, failed, not_run };
  Kind kind = Kind::not_run;
  std::string text;  // failed: restic's error (at most 1000 characters); not_run: why
};

// Runs restic's check of `url` through `helper` and records what it found (see above).
boost::asio::awaitable<Outcome> check(AppState state, std::shared_ptr<helper_client::HelperClient> helper,
                                      std::string url);

// "repository {url, redacted} failed its check: {damage}"
std::string damaged_text(std::string_view url, std::string_view damage);

}  // namespace halvenord::jobs::restic_check
