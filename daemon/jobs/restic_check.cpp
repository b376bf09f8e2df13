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

constexpr std::string_view health_sql =
    "SELECT damage, checked_at IS NOT NULL AND checked_at > now() - $2 * interval '1 second', check_due "
    "FROM backup_repositories WHERE repository = $1";
constexpr std::string_view ask_sql =
    "INSERT INTO backup_repositories (repository, check_due) VALUES ($1, true) "
    "ON CONFLICT (repository) DO UPDATE SET check_due = true";
// A check that passed; whether the repository was marked damaged before it.
constexpr std::string_view passed_sql =
    "WITH before AS (SELECT damage FROM backup_repositories WHERE repository = $1) "
    "INSERT INTO backup_repositories (repository, checked_at, damage, check_due) VALUES ($1, now(), NULL, false) "
    "ON CONFLICT (repository) DO UPDATE SET checked_at = now(), damage = NULL, check_due = false "
    "RETURNING coalesce((SELECT damage IS NOT NULL FROM before), false)";
// A check that failed ($2 its error): the mark, and when the repository was not marked before,
// the fired alert and the event ($3 their payload), in one statement.
constexpr std::string_view failed_sql =
    "WITH before AS (SELECT damage FROM backup_repositories WHERE repository = $1), "
    "marked AS (INSERT INTO backup_repositories (repository, checked_at, damage, check_due) "
    "VALUES ($1, now(), $2, false) ON CONFLICT (repository) DO UPDATE SET checked_at = now(), damage = $2, "
    "check_due = false RETURNING repository), "
    "fresh AS (SELECT 1 FROM marked WHERE NOT EXISTS (SELECT 1 FROM before WHERE damage IS NOT NULL)), "
    "fired AS (INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload) "
    "SELECT gen_random_uuid(), 'backup.repository.damaged', 'critical', $1, $3 FROM fresh) "
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) "
    "SELECT gen_random_uuid(), 'backup.repository.damaged', $3, ch FROM fresh, alerts_config, "
    "unnest(channel_ids) AS ch WHERE alert_type = 'backup.repository.damaged' AND enabled";

Outcome not_run(const std::string& repo, std::string why) {
  hv::log::warn(log_target, "restic check could not run", {{"repo", repo.c_str()}, {"error", why.c_str()}});
  return Outcome{Outcome::Kind::not_run, std::move(why)};
}

}  // namespace

boost::asio::awaitable<hv::Result<Health, pg::Error>> health(pg::Pool pool, std::string url) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  const auto recheck = static_cast<std::int64_t>(std::chrono::seconds(recheck_after).count());
  auto row = co_await conn->query_opt(health_sql, restic_lock::repository_lock_name(url), recheck);
  if (!row) co_return std::unexpected(row.error());
  Health out;
  if (!*row) co_return out;
  auto damage = (*row)->get<std::optional<std::string>>(0);
  auto recent = (*row)->get<bool>(1);
  auto due = (*row)->get<bool>(2);
  if (!damage) co_return std::unexpected(damage.error());
  if (!recent) co_return std::unexpected(recent.error());
  if (!due) co_return std::unexpected(due.error());
  out.damage = std::move(*damage);
  out.recently_checked = *recent;
  out.check_due = *due;
  co_return out;
}

bool may_mean_damage(hc::ResticAction action, const hc::resp::ResticRan& ran) {
  if (ran.exit_code == 0 || restic_lock::repository_locked(ran.stderr)) return false;
  return !(action == hc::ResticAction::Backup && ran.exit_code == 3);
}

boost::asio::awaitable<hv::Result<void, pg::Error>> ask_for_check(pg::Pool pool, std::string url) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = co_await conn->execute(ask_sql, restic_lock::repository_lock_name(url));
  if (!done) co_return std::unexpected(done.error());
  co_return hv::Result<void, pg::Error>{};
}

boost::asio::awaitable<Outcome> check(AppState state, std::shared_ptr<hc::HelperClient> helper, std::string url) {
  const std::string repo = config::redact_url(url);
  const std::string name = restic_lock::repository_lock_name(url);
  hc::ResticArgs args;
  args.repo = url;
  args.action = hc::ResticAction::Check;
  auto reply = co_await restic_lock::run_unlocking(helper, std::move(args));
  if (!reply) co_return not_run(repo, "helper call failed: " + reply.error().text());
  const auto* ran = reply->get_if<hc::resp::ResticRan>();
  if (ran == nullptr) co_return not_run(repo, "unexpected helper response: " + reply->fmt());
  if (ran->exit_code != 0 && restic_lock::repository_locked(ran->stderr))
    co_return not_run(repo, std::string(hv::text::trim(ran->stderr)));

  auto conn = co_await state.db->acquire();
  auto unrecorded = [&](const pg::Error& e) {
    hv::log::error(log_target, "restic check not recorded", {{"repo", repo.c_str()}, {"error", e.message().c_str()}});
  };
  if (ran->exit_code == 0) {
    hv::log::info(log_target, "restic check ok", {{"repo", repo.c_str()}});
    if (!conn) {
      unrecorded(conn.error());
    } else if (auto was = co_await conn->query_one(passed_sql, name); !was) {
      unrecorded(was.error());
    } else if (was->get<bool>(0).value_or(false)) {
      hv::log::info(log_target, "restic repository passed its check again", {{"repo", repo.c_str()}});
    }
    co_return Outcome{Outcome::Kind::passed, ""};
  }

  std::string text = hv::text::first_chars(hv::text::trim(ran->stderr), error_chars);
  if (text.empty()) text = fmt::format("restic check exit {}", ran->exit_code);
  hv::log::error(log_target, "restic check failed", {{"repo", repo.c_str()}, {"error", text.c_str()}});
  boost::json::object payload;
  payload["repository"] = repo;
  payload["error"] = text;
  if (!conn) {
    unrecorded(conn.error());
  } else if (auto marked = co_await conn->execute(failed_sql, name, text, boost::json::value(std::move(payload)));
             !marked) {
    unrecorded(marked.error());
  }
  co_return Outcome{Outcome::Kind::failed, std::move(text)};
}

std::string damaged_text(std::string_view url, std::string_view damage) {
  return fmt::format("repository {} failed its check: {}", config::redact_url(url), damage);
}

}  // namespace halvenord::jobs::restic_check
