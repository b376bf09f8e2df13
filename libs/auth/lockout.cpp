/*
 * Limits login guesses by counting recent rows in failed_login_attempts, per e-mail and per
 * address. begin_attempt stores the attempt as a failure before any outcome is known and returns
 * the row's id; forget_attempt takes back that single row, and clear_failed_logins removes all
 * rows of an e-mail. Check and insert share one transaction under a lock on the e-mail, so
 * parallel guesses at one account see each other's rows.
 */
#include "auth/lockout.hpp"

#include "auth/session.hpp"
#include "pg/rows.hpp"

#include <fmt/format.h>

#include <optional>

namespace auth::brute_force {
namespace {

namespace asio = boost::asio;

// Serialises the attempts of one e-mail until the transaction ends.
constexpr std::string_view kLockEmail = "SELECT pg_advisory_xact_lock(hashtextextended('failed_login:' || $1, 0))";
// The window is part of the statement text, not a parameter.
const std::string kCheckEmail = fmt::format(
    "SELECT COUNT(*) AS c, (array_agg(failed_at ORDER BY failed_at DESC))[{}] AS nth FROM failed_login_attempts "
    "WHERE email = $1 AND failed_at >= now() - interval '{} minutes'",
    kEmailThreshold, kWindow.count());
// Counts the failures of an address across all e-mails, within the same window as the e-mail
// check.
const std::string kCheckIp = fmt::format(
    "SELECT COUNT(*) AS c FROM failed_login_attempts WHERE ip = $1 AND failed_at >= now() - interval '{} minutes'",
    kWindow.count());
constexpr std::string_view kRecord = "INSERT INTO failed_login_attempts (email, ip) VALUES ($1, $2) RETURNING id";
constexpr std::string_view kForget = "DELETE FROM failed_login_attempts WHERE id = $1";
constexpr std::string_view kClear = "DELETE FROM failed_login_attempts WHERE email = $1";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

}  // namespace

// Gives the first whole Unix second at which the failure is surely outside the window. The queries
// count a row that is exactly one window old, hence the added second even for whole values. With a
// window of 900 s, a failure at 1000.4 leaves at 1900.4, which floors to 1900 and yields 1901.
std::int64_t lock_end(hv::TimePoint fifth_failure) {
  const auto leaves = fifth_failure + kWindow;
  const auto secs = std::chrono::floor<std::chrono::seconds>(leaves).time_since_epoch().count();
  return static_cast<std::int64_t>(secs) + 1;
}

asio::awaitable<hv::Result<Attempt, AuthError>> begin_attempt(pg::Pool pool, std::string email, asio::ip::address ip) {
  // The text form drops an IPv6 zone, so one address is counted under one spelling.
  const std::string ip_text = inet_text(ip);
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  // A refusal leaves the transaction without committing: it rolls back, taking the lock with it.
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error(tx.error()));
  // The lock must come before the count. Otherwise two attempts could both read a count just below
  // the threshold and both be let through.
  if (auto locked = co_await tx->query(kLockEmail, email); !locked) co_return std::unexpected(db_error(locked.error()));

  auto by_email = co_await tx->query_one(kCheckEmail, email);
  if (!by_email) co_return std::unexpected(db_error(by_email.error()));
  auto email_failures = by_email->get<std::int64_t>("c");
  if (!email_failures) co_return std::unexpected(db_error(email_failures.error()));
  // nth is the failure at position kEmailThreshold, counted from the newest. Once it leaves the
  // window, the count falls below the threshold. With a threshold of 5 and 7 failures, that is the
  // third oldest, not the oldest.
  if (*email_failures >= kEmailThreshold) {
    auto nth = by_email->get<std::optional<hv::TimePoint>>("nth");
    if (!nth) co_return std::unexpected(db_error(nth.error()));
    // With the count at the threshold the row exists; stay locked for a full window otherwise.
    const hv::TimePoint fifth =
        nth->value_or(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    co_return std::unexpected(AuthError::account_locked(lock_end(fifth)));
  }

  auto by_ip = co_await tx->query_one(kCheckIp, ip_text);
  if (!by_ip) co_return std::unexpected(db_error(by_ip.error()));
  auto ip_failures = by_ip->get<std::int64_t>("c");
  if (!ip_failures) co_return std::unexpected(db_error(ip_failures.error()));
  if (*ip_failures >= kIpThreshold) co_return std::unexpected(AuthError::rate_limited(kRetryAfterSecs));

  // Refused attempts return before this insert, so trying again during a lockout does not prolong
  // it.
  auto recorded = co_await tx->query_one(kRecord, email, ip_text);
  if (!recorded) co_return std::unexpected(db_error(recorded.error()));
  auto id = recorded->get<std::int64_t>("id");
  if (!id) co_return std::unexpected(db_error(id.error()));
  // The commit makes the row count for others and releases the e-mail lock.
  if (auto done = co_await tx->commit(); !done) co_return std::unexpected(db_error(done.error()));
  co_return Attempt{*id};
}

asio::awaitable<hv::Result<void, AuthError>> forget_attempt(pg::Pool pool, Attempt attempt) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kForget, attempt.id);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

asio::awaitable<hv::Result<void, AuthError>> clear_failed_logins(pg::Pool pool, std::string email) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kClear, email);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

}  // namespace auth::brute_force
