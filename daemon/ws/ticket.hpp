#pragma once
// WebSocket tickets: short-lived, single-use credentials for the job stream.
//
// A ticket is 32 random bytes as unpadded URL-safe base64 (43 characters). It is stored in
// Redis under "halvenore:ws_ticket:<ticket>" for 60 seconds with the record
//   {"user_id_hex":"<uuid>","scope":"admin_all_jobs"|"user_own_jobs","expires_at_unix":<secs>}
// and redeemed with GETDEL, so it is consumed by its first redemption whatever follows.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace redis {
class RedisPool;
}

namespace halvenord {

// Which jobs the holder of a ticket may follow.
enum class TicketScope : std::uint8_t {
  AdminAllJobs,  // "admin_all_jobs": any job, on the admin listener only
  UserOwnJobs,   // "user_own_jobs": the user's own jobs, on the user listener only
};
std::string_view to_string(TicketScope scope) noexcept;

struct TicketClaims {
  boost::uuids::uuid user_id{};
  TicketScope scope = TicketScope::UserOwnJobs;
  hv::TimePoint expires_at{};
};

struct TicketError {
  enum class Kind : std::uint8_t {
    Missing,   // "missing or expired ticket"
    Internal,  // "internal: {}"
  };
  Kind kind = Kind::Internal;
  std::string text;

  static TicketError missing() { return {Kind::Missing, {}}; }
  static TicketError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  std::string to_string() const;
  friend bool operator==(const TicketError&, const TicketError&) = default;
};

// The answer to a failure of the ticket store other than a ticket's refusal: Unavailable
// "job stream tickets are unavailable for now" (503, retry-after 5) while it cannot reach Redis
// ("redis: {}"), Internal "{context}: {}" otherwise.
ApiError ticket_store_failure(std::string_view context, const TicketError& e);

inline constexpr std::string_view ticket_key_prefix = "halvenore:ws_ticket:";
inline constexpr std::uint64_t ticket_ttl_seconds = 60;

class TicketStore {
 public:
  virtual ~TicketStore() = default;
  // A new ticket of `user_id` with `scope`; no ticket is handed out unless it was stored.
  virtual boost::asio::awaitable<hv::Result<std::string, TicketError>> issue(boost::uuids::uuid user_id,
                                                                            TicketScope scope) = 0;
  // The claims of `ticket`, consuming it (also when the redemption fails).
  virtual boost::asio::awaitable<hv::Result<TicketClaims, TicketError>> redeem(std::string ticket) = 0;
  // Nothing to do for a store whose records expire on their own.
  virtual boost::asio::awaitable<hv::Result<void, TicketError>> purge_expired() = 0;
};

class RedisTicketStore final : public TicketStore {
 public:
  explicit RedisTicketStore(std::shared_ptr<redis::RedisPool> pool,
                            std::shared_ptr<const hv::Clock> clock = std::make_shared<hv::SystemClock>());
  boost::asio::awaitable<hv::Result<std::string, TicketError>> issue(boost::uuids::uuid user_id,
                                                                    TicketScope scope) override;
  boost::asio::awaitable<hv::Result<TicketClaims, TicketError>> redeem(std::string ticket) override;
  boost::asio::awaitable<hv::Result<void, TicketError>> purge_expired() override;

 private:
  std::shared_ptr<redis::RedisPool> pool_;
  std::shared_ptr<const hv::Clock> clock_;
};

namespace ws::ticket {

boost::asio::awaitable<hv::Result<std::string, TicketError>> issue(std::shared_ptr<redis::RedisPool> pool,
                                                                  std::shared_ptr<const hv::Clock> clock,
                                                                  boost::uuids::uuid user_id, TicketScope scope);
boost::asio::awaitable<hv::Result<TicketClaims, TicketError>> redeem(std::shared_ptr<redis::RedisPool> pool,
                                                                    std::shared_ptr<const hv::Clock> clock,
                                                                    std::string ticket);

// Appends the member "expires_at_unix" to a JSON object being written: a comma first unless
// `first`, the quoted name, a colon and the value in decimal.
void serialize_expires_at_unix(std::string& out, std::int64_t value, bool first);

}  // namespace ws::ticket

}  // namespace halvenord
