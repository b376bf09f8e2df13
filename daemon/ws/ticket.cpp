/*
 * Issues and redeems the job stream's tickets, keeping one Redis record per ticket. issue draws a
 * random token, stores the user, scope and expiry as JSON under it and only then returns it;
 * redeem takes the record out, checks its expiry and turns it into claims. RedisTicketStore holds
 * the pool and clock and passes both to these free functions. Error texts start with the stage
 * that failed, and ticket_store_failure depends on that.
 */
#include "daemon/ws/ticket.hpp"

#include "auth/error.hpp"
#include "auth/token.hpp"
#include "common/json.hpp"
#include "daemon/expiring_record.hpp"
#include "daemon/ids.hpp"
#include "redis/client.hpp"

#include <boost/describe.hpp>
#include <fmt/format.h>

#include <chrono>

namespace halvenord {

namespace ws::ticket::wire {

// The scope as it is stored (enumerator names are the wire names).
enum class Scope : std::uint8_t { admin_all_jobs, user_own_jobs };
BOOST_DESCRIBE_ENUM(Scope, admin_all_jobs, user_own_jobs)

// The stored record. Read back from an object (any member order, unknown members skipped)
// or the array [user_id_hex, scope, expires_at_unix].
struct TicketWire {
  std::string user_id_hex;
  Scope scope = Scope::user_own_jobs;
  std::int64_t expires_at_unix = 0;
};
BOOST_DESCRIBE_STRUCT(TicketWire, (), (user_id_hex, scope, expires_at_unix))

}  // namespace ws::ticket::wire

namespace {

using expiring_record::unix_seconds;

std::string key_of(std::string_view ticket) { return fmt::format("{}{}", ticket_key_prefix, ticket); }

}  // namespace

// These strings must match the enumerator names of wire::Scope: issue writes them and redeem reads
// them back through that enum.
std::string_view to_string(TicketScope scope) noexcept {
  return scope == TicketScope::AdminAllJobs ? "admin_all_jobs" : "user_own_jobs";
}

std::string TicketError::to_string() const {
  if (kind == Kind::Missing) return "missing or expired ticket";
  return fmt::format("internal: {}", text);
}

ApiError ticket_store_failure(std::string_view context, const TicketError& e) {
  // The prefix is a contract with issue and redeem, which put "redis: " before pool and command
  // errors. "redis: timeout" becomes Unavailable with 5, while "json: bad value" becomes Internal
  // with the context in front. Changing the prefix there means changing it here.
  if (e.kind == TicketError::Kind::Internal && e.text.starts_with("redis: "))
    return ApiError::unavailable("job stream tickets are unavailable for now", 5);
  return ApiError::internal(fmt::format("{}: {}", context, e.to_string()));
}

namespace ws::ticket {

void serialize_expires_at_unix(std::string& out, std::int64_t value, bool first) {
  if (!first) out += ',';
  out += "\"expires_at_unix\":";
  out += std::to_string(value);
}

boost::asio::awaitable<hv::Result<std::string, TicketError>> issue(std::shared_ptr<redis::RedisPool> pool,
                                                                  std::shared_ptr<const hv::Clock> clock,
                                                                  boost::uuids::uuid user_id, TicketScope scope) {
  auto ticket = ::auth::random_token();
  if (!ticket) {
    co_return std::unexpected(TicketError::internal(fmt::format("random: {}", ::auth::to_string(ticket.error()))));
  }
  const std::int64_t expires = unix_seconds(clock->now()) + static_cast<std::int64_t>(ticket_ttl_seconds);

  // Written by hand without escaping, which holds because a UUID's text and the two scope names
  // contain no quote or backslash.
  std::string value = "{\"user_id_hex\":\"" + ids::to_string(user_id) + "\",\"scope\":\"";
  value += to_string(scope);
  value += '"';
  serialize_expires_at_unix(value, expires, false);
  value += '}';

  auto stored = co_await redis::client::set_ex(pool, key_of(*ticket), std::move(value), ticket_ttl_seconds);
  if (!stored) {
    co_return std::unexpected(TicketError::internal(fmt::format("redis: {}", redis::to_string(stored.error()))));
  }
  co_return std::move(*ticket);
}

boost::asio::awaitable<hv::Result<TicketClaims, TicketError>> redeem(std::shared_ptr<redis::RedisPool> pool,
                                                                    std::shared_ptr<const hv::Clock> clock,
                                                                    std::string ticket) {
  // Reading and deleting are one Redis command, so of two simultaneous redemptions only one gets
  // the record. A failure further down does not put it back.
  auto taken = co_await redis::client::get_del(pool, key_of(ticket));
  if (!taken) {
    co_return std::unexpected(TicketError::internal(fmt::format("redis: {}", redis::to_string(taken.error()))));
  }
  // The outer result tells whether Redis answered, the inner optional whether the key existed; an
  // unknown, used or expired ticket ends here as Missing.
  if (!*taken) co_return std::unexpected(TicketError::missing());

  auto record = hv::json::from_str<wire::TicketWire>(**taken);
  if (!record) co_return std::unexpected(TicketError::internal(fmt::format("json: {}", record.error().message)));

  // The last second still counts: a ticket issued at 1000 expires at 1060, is accepted at 1060 and
  // is Missing at 1061. This check uses the injected clock, independently of the Redis expiry.
  if (record->expires_at_unix < unix_seconds(clock->now())) co_return std::unexpected(TicketError::missing());

  auto owner = expiring_record::read_owner(record->user_id_hex, record->expires_at_unix);
  if (!owner) co_return std::unexpected(TicketError::internal(std::move(owner).error()));
  TicketClaims claims;
  claims.user_id = owner->user_id;
  claims.scope = record->scope == wire::Scope::admin_all_jobs ? TicketScope::AdminAllJobs : TicketScope::UserOwnJobs;
  claims.expires_at = owner->expires_at;
  co_return claims;
}

}  // namespace ws::ticket

RedisTicketStore::RedisTicketStore(std::shared_ptr<redis::RedisPool> pool, std::shared_ptr<const hv::Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

boost::asio::awaitable<hv::Result<std::string, TicketError>> RedisTicketStore::issue(boost::uuids::uuid user_id,
                                                                                    TicketScope scope) {
  // pool_ and clock_ are copied into the coroutine's parameters, so an operation under way keeps
  // both alive even if this store is destroyed.
  return ws::ticket::issue(pool_, clock_, user_id, scope);
}

boost::asio::awaitable<hv::Result<TicketClaims, TicketError>> RedisTicketStore::redeem(std::string ticket) {
  return ws::ticket::redeem(pool_, clock_, std::move(ticket));
}

boost::asio::awaitable<hv::Result<void, TicketError>> RedisTicketStore::purge_expired() { co_return hv::Result<void, TicketError>{}; }

}  // namespace halvenord
