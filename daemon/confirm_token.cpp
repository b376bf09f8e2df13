#include "daemon/confirm_token.hpp"

#include "auth/error.hpp"
#include "auth/token.hpp"
#include "daemon/ids.hpp"
#include "redis/client.hpp"

#include <fmt/format.h>

namespace halvenord {

namespace {

// 9999-12-31T23:59:59Z, the last second a date-time of the record can name.
constexpr std::int64_t max_unix_seconds = 253402300799;
// -9999-01-01T00:00:00Z.
constexpr std::int64_t min_unix_seconds = -377705116800;

std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string key_of(std::string_view token) { return fmt::format("{}{}", confirm_key_prefix, token); }

}  // namespace

std::string ConfirmError::to_string() const {
  switch (kind) {
    case Kind::MissingOrExpired: return "missing or expired token";
    case Kind::Internal: return fmt::format("internal: {}", text);
  }
  return "internal: " + text;
}

std::chrono::seconds confirm_lifetime(const ConfirmIntent& intent) noexcept {
  return std::holds_alternative<confirm::HostEnroll>(intent) ? std::chrono::seconds(3600) : std::chrono::seconds(60);
}

RedisConfirmStore::RedisConfirmStore(std::shared_ptr<redis::RedisPool> pool, std::shared_ptr<const hv::Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

boost::asio::awaitable<hv::Result<std::string, ConfirmError>> RedisConfirmStore::issue(boost::uuids::uuid user_id,
                                                                                      ConfirmIntent intent) {
  auto token = ::auth::random_token();
  if (!token) co_return std::unexpected(ConfirmError::internal(fmt::format("token: {}", ::auth::to_string(token.error()))));

  const auto lifetime = confirm_lifetime(intent);
  ConfirmWire wire;
  wire.user_id_hex = ids::to_string(user_id);
  wire.intent = std::move(intent);
  wire.expires_at_unix = unix_seconds(clock_->now()) + lifetime.count();
  std::string value = hv::json::to_string(wire);

  auto stored = co_await redis::client::set_ex(pool_, key_of(*token), std::move(value),
                                               static_cast<std::uint64_t>(lifetime.count()));
  if (!stored) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(stored.error()))));
  co_return std::move(*token);
}

boost::asio::awaitable<hv::Result<ConfirmRecord, ConfirmError>> RedisConfirmStore::consume(std::string token) {
  auto taken = co_await redis::client::get_del(pool_, key_of(token));
  if (!taken) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(taken.error()))));
  if (!*taken) co_return std::unexpected(ConfirmError::missing_or_expired());

  auto wire = hv::json::from_str<ConfirmWire>(**taken);
  if (!wire) co_return std::unexpected(ConfirmError::internal(fmt::format("json: {}", wire.error().message)));

  if (wire->expires_at_unix < unix_seconds(clock_->now())) co_return std::unexpected(ConfirmError::missing_or_expired());

  std::string why;
  const auto user_id = hv::json::parse_uuid(wire->user_id_hex, &why);
  if (!user_id) co_return std::unexpected(ConfirmError::internal(fmt::format("uuid parse: {}", why)));
  if (wire->expires_at_unix > max_unix_seconds || wire->expires_at_unix < min_unix_seconds) {
    co_return std::unexpected(ConfirmError::internal("ts: timestamp was not in range"));
  }
  ConfirmRecord record;
  record.user_id = *user_id;
  record.intent = std::move(wire->intent);
  record.expires_at = hv::TimePoint(std::chrono::seconds(wire->expires_at_unix));
  co_return record;
}

}  // namespace halvenord
