#pragma once
// The health of a restic repository. A backup into a damaged repository still ends with exit
// code 0 and a new snapshot (restic reuses the blobs it has without reading them), and blobs
// are shared between the accounts of a repository: one bad pack makes many accounts' snapshots
// unrestorable. So a backup is reported succeeded only once restic's check (its structure and
// the packs' sizes, not all the data) has passed on the repository after the backup was taken.
// The check costs more than a backup on a large repository (bench/restic-check.sh: 4.6 s
// against 1.3 s on 10,000 packs), so the backups of one repository that follow each other
// share one: each backup is counted in `backup_repositories` (by the repository's lock name:
// the URL may hold credentials) as it is taken, and a check covers every backup counted before
// it ran. The run that finds no other backup of the repository waiting for its turn, or the
// batch at its bound, checks; the others wait for that check (jobs/kinds/backup_run.hpp).
// Checks also run with the weekly prune.
//
//   - a failed check marks the repository damaged with restic's error; when it was not damaged
//     before, the administrator is told: a fired alert "backup.repository.damaged" (severity
//     critical, fingerprint the repository's name) and the event of that name to the channels
//     of the alert configuration, both {repository, error} with the URL shown redacted; the
//     backups it covers fail with "repository {url} failed its check: {error}";
//   - a check that passes clears the mark, and the backups it covers succeed;
//   - a check restic cannot run (the repository locked by a live command once the stale locks
//     are removed, the helper out of reach) changes nothing and is logged at WARN "restic
//     check could not run".
// The caller of a check, and of record_backup, holds the repository's turn
// (jobs/restic_lock.hpp): the check takes restic's exclusive lock, and the count of backups
// it covers is the count when it began.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::restic_check {

// A batch of backups sharing one check ends at this many backups, or once its first backup is
// this old: a steady stream of backups into a repository still has them checked.
inline constexpr std::int64_t batch_most = 50;
inline constexpr std::chrono::minutes batch_longest{30};

// Counts a backup taken into the repository; its number there (1, 2, ...).
boost::asio::awaitable<hv::Result<std::int64_t, pg::Error>> record_backup(pg::Pool pool, std::string url);

// Where the backup numbered `backup` of the repository stands.
struct Coverage {
  bool checked = false;               // a check ran after it
  std::optional<std::string> damage;  // that check's error when it failed (the last check's)
  bool batch_full = false;            // the unchecked backups reached the batch's bound
};
boost::asio::awaitable<hv::Result<Coverage, pg::Error>> coverage(pg::Pool pool, std::string url, std::int64_t backup);

// Whether restic's failure of `action` may mean a damaged repository: any non-zero exit but one
// that met the repository locked, and a backup's exit 3 (files it could not read).
bool may_mean_damage(helper_client::ResticAction action, const helper_client::resp::ResticRan& ran);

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
