#include "auth/lockout.hpp"

#include "auth/session.hpp"
#include "pg/rows.hpp"

#include <fmt/format.h>

#include <optional>

namespace auth::brute_force {
namespace {

namespace asio = boost::asio;

// The window is part of the statement text, not a parameter.
const std::string kCheckEmail = fmt::format(
    "SELECT COUNT(*) AS c, (array_agg(failed_at ORDER BY failed_at DESC))[{}] AS nth FROM failed_login_attempts "
    "WHERE email = $1 AND failed_at >= now() - interval '{} minutes'",
    kEmailThreshold, kWindow.count());
const std::string kCheckIp = fmt::format(
    "SELECT COUNT(*) AS c FROM failed_login_attempts WHERE ip = $1 AND failed_at >= now() - interval '{} minutes'",
    kWindow.count());
constexpr std::string_view kRecord = "INSERT INTO failed_login_attempts (email, ip) VALUES ($1, $2)";
constexpr std::string_view kClear = "DELETE FROM failed_login_attempts WHERE email = $1";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

}  // namespace

std::int64_t lock_end(hv::TimePoint fifth_failure) {
  const auto leaves = fifth_failure + kWindow;
  const auto secs = std::chrono::floor<std::chrono::seconds>(leaves).time_since_epoch().count();
  return static_cast<std::int64_t>(secs) + 1;
}

asio::awaitable<hv::Result<void, AuthError>> check_email(pg::Pool pool, std::string email) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_one(kCheckEmail, email);
  if (!row) co_return std::unexpected(db_error(row.error()));
  auto count = row->get<std::int64_t>("c");
  if (!count) co_return std::unexpected(db_error(count.error()));
  if (*count < kEmailThreshold) co_return hv::Result<void, AuthError>{};
  auto nth = row->get<std::optional<hv::TimePoint>>("nth");
  if (!nth) co_return std::unexpected(db_error(nth.error()));
  // With the count at the threshold the row exists; stay locked for a full window otherwise.
  const hv::TimePoint fifth = nth->value_or(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now()));
  co_return std::unexpected(AuthError::account_locked(lock_end(fifth)));
}

asio::awaitable<hv::Result<void, AuthError>> check_ip(pg::Pool pool, asio::ip::address ip) {
  const std::string ip_text = inet_text(ip);
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_one(kCheckIp, ip_text);
  if (!row) co_return std::unexpected(db_error(row.error()));
  auto count = row->get<std::int64_t>("c");
  if (!count) co_return std::unexpected(db_error(count.error()));
  if (*count >= kIpThreshold) co_return std::unexpected(AuthError::rate_limited(kRetryAfterSecs));
  co_return hv::Result<void, AuthError>{};
}

asio::awaitable<hv::Result<void, AuthError>> record_failed_login(pg::Pool pool, std::string email,
                                                                 asio::ip::address ip) {
  const std::string ip_text = inet_text(ip);
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kRecord, email, ip_text);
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
