/*
 * Issues, revokes and consumes one-time confirmation tokens kept in Redis. Issuing writes a JSON
 * record under a key built from a random token; consuming removes that key and turns the record
 * back into a user, an intent and an expiry. Host-enrolment tokens are also listed in a set for
 * their minter, which is what revocation walks. Failures come back as ConfirmError, whose text
 * prefix later decides how they are answered to the client.
 */
#include "daemon/confirm_token.hpp"

#include "auth/error.hpp"
#include "auth/token.hpp"
#include "daemon/expiring_record.hpp"
#include "daemon/ids.hpp"
#include "redis/client.hpp"

#include <fmt/format.h>

namespace halvenord {

namespace {

using expiring_record::unix_seconds;

std::string key_of(std::string_view token) { return fmt::format("{}{}", confirm_key_prefix, token); }
std::string minted_key_of(const boost::uuids::uuid& user) { return fmt::format("{}{}", minted_key_prefix, ids::to_string(user)); }

// KEYS[1] the token's key, KEYS[2] its minter's set; ARGV[1] the record, ARGV[2] the lifetime.
// The set lives as long as its newest token (every token of the kind has the same lifetime).
constexpr std::string_view issue_listed_script =
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
    "redis.call('SADD', KEYS[2], KEYS[1]) "
    "redis.call('EXPIRE', KEYS[2], ARGV[2]) "
    "return 1";
// KEYS[1] a minter's set: its tokens and the set go together.
constexpr std::string_view revoke_listed_script =
    "local keys = redis.call('SMEMBERS', KEYS[1]) "
    "for i = 1, #keys do redis.call('DEL', keys[i]) end "
    "redis.call('DEL', KEYS[1]) "
    "return #keys";

}  // namespace

std::string ConfirmError::to_string() const {
  switch (kind) {
    case Kind::MissingOrExpired: return "missing or expired token";
    case Kind::Internal: return fmt::format("internal: {}", text);
  }
  // Reached only when `kind` holds a value outside the enumerators; it is then reported as
  // internal.
  return "internal: " + text;
}

// The test relies on the exact "redis: " prefix that issue(), consume() and
// revoke_enrolment_tokens() put before client errors. Changing it in one place only would turn a
// 503 into an internal error. "json: ..." and "token: ..." do not match.
bool store_unreachable(const ConfirmError& e) {
  return e.kind == ConfirmError::Kind::Internal && e.text.starts_with("redis: ");
}

ApiError confirm_store_failure(std::string_view context, const ConfirmError& e) {
  if (store_unreachable(e)) return ApiError::unavailable("confirmation tokens are unavailable for now", 5);
  return ApiError::internal(fmt::format("{}: {}", context, e.to_string()));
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

  // Taken before `intent` is moved into the record below; from there on only `wire.intent` may be
  // read.
  const auto lifetime = confirm_lifetime(intent);
  ConfirmWire wire;
  wire.user_id_hex = ids::to_string(user_id);
  wire.intent = std::move(intent);
  // The record and the Redis key get the same lifetime: at 1000, a SystemReboot token is stamped
  // 1060 and its key expires after 60 seconds.
  wire.expires_at_unix = unix_seconds(clock_->now()) + lifetime.count();
  std::string value = hv::json::to_string(wire);

  if (std::holds_alternative<confirm::HostEnroll>(wire.intent)) {
    std::vector<std::string> keys{key_of(*token), minted_key_of(user_id)};
    std::vector<std::string> args{std::move(value), std::to_string(lifetime.count())};
    // One script stores the token and lists it, so no revocation can run between the two and miss
    // it.
    auto stored = co_await redis::client::eval(pool_, std::string(issue_listed_script), std::move(keys), std::move(args));
    if (!stored) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(stored.error()))));
    co_return std::move(*token);
  }
  auto stored = co_await redis::client::set_ex(pool_, key_of(*token), std::move(value),
                                               static_cast<std::uint64_t>(lifetime.count()));
  if (!stored) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(stored.error()))));
  co_return std::move(*token);
}

boost::asio::awaitable<hv::Result<std::size_t, ConfirmError>> RedisConfirmStore::revoke_enrolment_tokens(
    boost::uuids::uuid user_id) {
  std::vector<std::string> keys{minted_key_of(user_id)};
  std::vector<std::string> no_args;
  auto done = co_await redis::client::eval(pool_, std::string(revoke_listed_script), std::move(keys), std::move(no_args));
  if (!done) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(done.error()))));
  // The count may exceed the tokens still alive, since consume() and key expiry leave their names
  // in the set. A negative reply becomes 0, as the cast would make it a huge number.
  co_return static_cast<std::size_t>(done->integer < 0 ? 0 : done->integer);
}

boost::asio::awaitable<hv::Result<ConfirmRecord, ConfirmError>> RedisConfirmStore::consume(std::string token) {
  auto taken = co_await redis::client::get_del(pool_, key_of(token));
  if (!taken) co_return std::unexpected(ConfirmError::internal(fmt::format("redis: {}", redis::to_string(taken.error()))));
  // The outer result tells whether Redis answered, the inner one whether the key existed.
  if (!*taken) co_return std::unexpected(ConfirmError::missing_or_expired());

  auto wire = hv::json::from_str<ConfirmWire>(**taken);
  if (!wire) co_return std::unexpected(ConfirmError::internal(fmt::format("json: {}", wire.error().message)));

  // The bound is inclusive to the second: a record stamped 1060 passes at 1060 and is refused at
  // 1061.
  if (wire->expires_at_unix < unix_seconds(clock_->now())) co_return std::unexpected(ConfirmError::missing_or_expired());

  // The token is already gone here, so an owner that does not read costs the user a new token.
  auto owner = expiring_record::read_owner(wire->user_id_hex, wire->expires_at_unix);
  if (!owner) co_return std::unexpected(ConfirmError::internal(std::move(owner).error()));
  ConfirmRecord record;
  record.user_id = owner->user_id;
  record.intent = std::move(wire->intent);
  record.expires_at = owner->expires_at;
  co_return record;
}

}  // namespace halvenord
