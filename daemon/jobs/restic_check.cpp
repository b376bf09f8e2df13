/*
 * Keeps a per-repository tally of backups and runs restic checks that settle a whole batch of them
 * at once, so a backup need not have a check of its own. record_backup hands out a backup's
 * number, coverage tells from that number whether a check has since settled it or whether the
 * batch is due, and check runs restic through the helper and moves the tally on. The shared state
 * is one backup_repositories row per repository, keyed by restic_lock::repository_lock_name, so
 * each function must derive the key the same way. The first failure after a clean state also
 * stores an alert and its outgoing events.
 */
#include "daemon/jobs/restic_check.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/config.hpp"
#include "daemon/jobs/restic_lock.hpp"
#include "helper_client/client.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>

namespace halvenord::jobs::restic_check {
namespace {

namespace hc = helper_client;

constexpr std::string_view log_target = "halvenord::jobs::restic_check";

// The longest error kept from a check.
constexpr std::size_t error_chars = 1000;

// A backup counted; the first of a batch (none unchecked before it) starts the batch's clock.
constexpr std::string_view record_sql =
    "INSERT INTO backup_repositories (repository, backups, unchecked_since) VALUES ($1, 1, now()) "
    "ON CONFLICT (repository) DO UPDATE SET backups = backup_repositories.backups + 1, "
    "unchecked_since = COALESCE(backup_repositories.unchecked_since, now()) RETURNING backups";
// Whether a check ran after the backup $2, the last check's error, and whether the unchecked
// backups reached $3 or the oldest of them $4 seconds.
constexpr std::string_view coverage_sql =
    "SELECT checked_through >= $2, damage, backups - checked_through >= $3 "
    "OR unchecked_since <= now() - make_interval(secs => $4) FROM backup_repositories WHERE repository = $1";
// A check that passed, covering every backup counted; whether the repository was marked
// damaged before it.
constexpr std::string_view passed_sql =
    "WITH before AS (SELECT damage FROM backup_repositories WHERE repository = $1) "
    "INSERT INTO backup_repositories (repository, checked_at, damage) VALUES ($1, now(), NULL) "
    "ON CONFLICT (repository) DO UPDATE SET checked_at = now(), damage = NULL, "
    "checked_through = backup_repositories.backups, unchecked_since = NULL "
    "RETURNING coalesce((SELECT damage IS NOT NULL FROM before), false)";
// A check that failed ($2 its error), covering every backup counted: the mark, and when the
// repository was not marked before, the fired alert and the event ($3 their payload), in one
// statement.
constexpr std::string_view failed_sql =
    "WITH before AS (SELECT damage FROM backup_repositories WHERE repository = $1), "
    "marked AS (INSERT INTO backup_repositories (repository, checked_at, damage) "
    "VALUES ($1, now(), $2) ON CONFLICT (repository) DO UPDATE SET checked_at = now(), damage = $2, "
    "checked_through = backup_repositories.backups, unchecked_since = NULL RETURNING repository), "
    "fresh AS (SELECT 1 FROM marked WHERE NOT EXISTS (SELECT 1 FROM before WHERE damage IS NOT NULL)), "
    "fired AS (INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload) "
    "SELECT gen_random_uuid(), 'backup.repository.damaged', 'critical', $1, $3 FROM fresh) "
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) "
    "SELECT gen_random_uuid(), 'backup.repository.damaged', $3, ch FROM fresh, alerts_config, "
    "unnest(channel_ids) AS ch WHERE alert_type = 'backup.repository.damaged' AND enabled";

// Leaves the repository's row alone, so the batch stays unchecked and its clock keeps running. The
// log call reads `why` and therefore has to come before the move.
Outcome not_run(const std::string& repo, std::string why) {
  hv::log::warn(log_target, "restic check could not run", {{"repo", repo.c_str()}, {"error", why.c_str()}});
  return Outcome{Outcome::Kind::not_run, std::move(why)};
}

}  // namespace

// The number returned is what coverage later takes as `backup`. The upsert counts and reads in one
// statement, so two backups recorded at the same time get different numbers. A repository's first
// backup gets 1.
boost::asio::awaitable<hv::Result<std::int64_t, pg::Error>> record_backup(pg::Pool pool, std::string url) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto row = co_await conn->query_one(record_sql, restic_lock::repository_lock_name(url));
  if (!row) co_return std::unexpected(row.error());
  co_return row->get<std::int64_t>(0);
}

// A backup counts as checked once checked_through has reached its number: if a check passes or
// fails while the tally is 7, backup 5 is checked (7 >= 5), while the next one, 8, is not.
boost::asio::awaitable<hv::Result<Coverage, pg::Error>> coverage(pg::Pool pool, std::string url, std::int64_t backup) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  const auto longest = static_cast<std::int64_t>(std::chrono::seconds(batch_longest).count());
  auto row = co_await conn->query_opt(coverage_sql, restic_lock::repository_lock_name(url), backup, batch_most, longest);
  if (!row) co_return std::unexpected(row.error());
  Coverage out;
  // A repository with no row yet is not an error; the answer is a default Coverage.
  if (!*row) co_return out;
  auto checked = (*row)->get<bool>(0);
  auto damage = (*row)->get<std::optional<std::string>>(1);
  // NULL when the count is below the limit and unchecked_since is NULL, since false OR NULL is
  // NULL in SQL. Reading it as a plain bool would not allow for that; below it becomes "not full".
  auto full = (*row)->get<std::optional<bool>>(2);
  if (!checked) co_return std::unexpected(checked.error());
  if (!damage) co_return std::unexpected(damage.error());
  if (!full) co_return std::unexpected(full.error());
  out.checked = *checked;
  out.damage = std::move(*damage);
  out.batch_full = full->value_or(false);
  co_return out;
}

// A lock left in the way says nothing about the data. Restic's backup exits with 3 when some
// source files could not be read, which concerns the source and not the repository, so Backup with
// 3 gives false, while Check with 3 or Backup with 1 gives true unless the repository was locked.
bool may_mean_damage(hc::ResticAction action, const hc::resp::ResticRan& ran) {
  if (ran.exit_code == 0 || restic_lock::repository_locked(ran.stderr)) return false;
  return !(action == hc::ResticAction::Backup && ran.exit_code == 3);
}

// The outcome follows from restic's answer alone; a database failure is logged and does not change
// it. The parameters are taken by value so that they live in the coroutine across its suspensions.
boost::asio::awaitable<Outcome> check(AppState state, std::shared_ptr<hc::HelperClient> helper, std::string url) {
  // The redacted form goes into logs and the alert payload, the lock name is the row's key, and
  // only the helper gets the URL as given.
  const std::string repo = config::redact_url(url);
  const std::string name = restic_lock::repository_lock_name(url);
  hc::ResticArgs args;
  args.repo = url;
  args.action = hc::ResticAction::Check;
  auto reply = co_await restic_lock::run_unlocking(helper, std::move(args));
  if (!reply) co_return not_run(repo, "helper call failed: " + reply.error().text());
  const auto* ran = reply->get_if<hc::resp::ResticRan>();
  if (ran == nullptr) co_return not_run(repo, "unexpected helper response: " + reply->fmt());
  // Still locked after run_unlocking: restic never judged the data, so this must not be stored as
  // damage.
  if (ran->exit_code != 0 && restic_lock::repository_locked(ran->stderr))
    co_return not_run(repo, std::string(hv::text::trim(ran->stderr)));

  // Acquired only after restic has ended, so that a long check does not hold a pooled connection.
  // A failure here is kept in `conn` and reported in whichever branch follows.
  auto conn = co_await state.db->acquire();
  auto unrecorded = [&](const pg::Error& e) {
    hv::log::error(log_target, "restic check not recorded", {{"repo", repo.c_str()}, {"error", e.message().c_str()}});
  };
  if (ran->exit_code == 0) {
    hv::log::info(log_target, "restic check ok", {{"repo", repo.c_str()}});
    if (!conn) {
      unrecorded(conn.error());
    } else if (auto was = co_await conn->query_one(passed_sql, name); !was) {
      // True only when the row carried a damage text before this pass. If the value can't be read,
      // just the extra log line is lost.
      unrecorded(was.error());
    } else if (was->get<bool>(0).value_or(false)) {
      hv::log::info(log_target, "restic repository passed its check again", {{"repo", repo.c_str()}});
    }
    co_return Outcome{Outcome::Kind::passed, ""};
  }

  // Trimmed before it is cut, so surrounding blanks do not use up the limit.
  std::string text = hv::text::first_chars(hv::text::trim(ran->stderr), error_chars);
  // With blank stderr and exit code 1 the stored text is "restic check exit 1", so the mark and
  // the alert still say something.
  if (text.empty()) text = fmt::format("restic check exit {}", ran->exit_code);
  hv::log::error(log_target, "restic check failed", {{"repo", repo.c_str()}, {"error", text.c_str()}});
  boost::json::object payload;
  payload["repository"] = repo;
  payload["error"] = text;
  // A repeated failure replaces the stored error but fires no second alert, because the row is
  // already marked; a pass clears the mark, and the next failure alerts again. The alert row is
  // written even when no enabled channel takes the event.
  if (!conn) {
    unrecorded(conn.error());
  } else if (auto marked = co_await conn->execute(failed_sql, name, text, boost::json::value(std::move(payload)));
             !marked) {
    unrecorded(marked.error());
  }
  co_return Outcome{Outcome::Kind::failed, std::move(text)};
}

// Redacts the URL itself, so a caller can pass the same one it gives to check.
std::string damaged_text(std::string_view url, std::string_view damage) {
  return fmt::format("repository {} failed its check: {}", config::redact_url(url), damage);
}

}  // namespace halvenord::jobs::restic_check
