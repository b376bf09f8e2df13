#pragma once
// One-time confirmation tokens for dangerous actions done in two requests: the first one
// states what is to be done and receives a token; the second presents it, and the action
// runs only if the token is alive and names the same user and operation.
//
// A token is 32 random bytes in unpadded URL-safe base64 (43 characters). It lives as one
// Redis key "halvenore:confirm:<token>" whose value is the ConfirmWire record as compact
// JSON, with the intent's lifetime as expiry (HostEnroll 3600 s, the others 60 s). consume()
// takes the key with GETDEL, so a token is spent by its first use whatever follows: an
// expired, malformed or (by the caller) refused record cannot be retried.
//
//   ConfirmWire  {"user_id_hex":"<uuid>","intent":<intent>,"expires_at_unix":<secs>}
//   intent       {"BackupRun":{"account_id":"<uuid>"}}
//                {"Restore":{"account_id":"<uuid>","snapshot_id":"…","mode":"…","db_name":"…"|null}}
//                {"HostEnroll":{"host_id":"<uuid>"}}
//                "SystemReboot"
//
// consume() compares the record with nothing: the caller checks the user id and the intent
// against the operation it is about to run, field by field.
//
// A HostEnroll token is a bearer credential (the host that redeems it has no session), so the
// keys of those a user minted are also kept in the set "halvenore:confirm_minted:<user id>",
// written in one step with the token: revoke_enrolment_tokens() removes them all when the user
// loses the standing that let them mint (demotion, locking, deletion).
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace redis {
class RedisPool;
}

namespace halvenord {

namespace confirm {

struct BackupRun {
  boost::uuids::uuid account_id{};
  friend bool operator==(const BackupRun&, const BackupRun&) = default;
};
BOOST_DESCRIBE_STRUCT(BackupRun, (), (account_id))

struct Restore {
  boost::uuids::uuid account_id{};
  std::string snapshot_id;
  std::string mode;  // free text; the restore routes give it meaning
  std::optional<std::string> db_name;
  friend bool operator==(const Restore&, const Restore&) = default;
};
BOOST_DESCRIBE_STRUCT(Restore, (), (account_id, snapshot_id, mode, db_name))

struct HostEnroll {
  boost::uuids::uuid host_id{};
  friend bool operator==(const HostEnroll&, const HostEnroll&) = default;
};
BOOST_DESCRIBE_STRUCT(HostEnroll, (), (host_id))

struct SystemReboot {
  friend bool operator==(const SystemReboot&, const SystemReboot&) = default;
};
BOOST_DESCRIBE_STRUCT(SystemReboot, (), ())

}  // namespace confirm

// What a token authorises.
using ConfirmIntent = std::variant<confirm::BackupRun, confirm::Restore, confirm::HostEnroll, confirm::SystemReboot>;

// The stored record.
struct ConfirmWire {
  std::string user_id_hex;  // lower-case hyphenated UUID
  ConfirmIntent intent;
  std::int64_t expires_at_unix = 0;
};
BOOST_DESCRIBE_STRUCT(ConfirmWire, (), (user_id_hex, intent, expires_at_unix))

// What consume() gives back.
struct ConfirmRecord {
  boost::uuids::uuid user_id{};
  ConfirmIntent intent;
  hv::TimePoint expires_at{};
};

struct ConfirmError {
  enum class Kind : std::uint8_t {
    MissingOrExpired,  // "missing or expired token"
    Internal,          // "internal: {}"
  };
  Kind kind = Kind::Internal;
  std::string text;  // Internal: the message

  static ConfirmError missing_or_expired() { return {Kind::MissingOrExpired, {}}; }
  static ConfirmError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  // The display text.
  std::string to_string() const;
  friend bool operator==(const ConfirmError&, const ConfirmError&) = default;
};

// Whether the error is the store's failure to reach Redis ("redis: {}"): a token may well be
// issued or taken a little later.
bool store_unreachable(const ConfirmError& e);

// The answer to a failure of the store other than a token's refusal: Unavailable "confirmation
// tokens are unavailable for now" (503, retry-after 5) while it cannot reach Redis, Internal
// "{context}: {}" with the error's text otherwise.
ApiError confirm_store_failure(std::string_view context, const ConfirmError& e);

// The lifetime of a token of this intent.
std::chrono::seconds confirm_lifetime(const ConfirmIntent& intent) noexcept;

inline constexpr std::string_view confirm_key_prefix = "halvenore:confirm:";
inline constexpr std::string_view minted_key_prefix = "halvenore:confirm_minted:";

class ConfirmStore {
 public:
  virtual ~ConfirmStore() = default;

  // A new token for `user_id` and `intent`; no token is handed out unless its record was
  // stored.
  virtual boost::asio::awaitable<hv::Result<std::string, ConfirmError>> issue(boost::uuids::uuid user_id,
                                                                             ConfirmIntent intent) = 0;
  // The record of `token`, taking it away. MissingOrExpired for an unknown, used or expired
  // token; Internal for a Redis failure or a record that does not read.
  virtual boost::asio::awaitable<hv::Result<ConfirmRecord, ConfirmError>> consume(std::string token) = 0;
  // Removes the pending host-enrolment tokens `user_id` minted; gives how many were listed.
  // Internal for a Redis failure.
  virtual boost::asio::awaitable<hv::Result<std::size_t, ConfirmError>> revoke_enrolment_tokens(
      boost::uuids::uuid user_id) = 0;
};

class RedisConfirmStore final : public ConfirmStore {
 public:
  // `clock` is the wall clock that expiries are computed and checked against (the system
  // clock unless a test gives another).
  explicit RedisConfirmStore(std::shared_ptr<redis::RedisPool> pool,
                             std::shared_ptr<const hv::Clock> clock = hv::system_clock());

  boost::asio::awaitable<hv::Result<std::string, ConfirmError>> issue(boost::uuids::uuid user_id,
                                                                     ConfirmIntent intent) override;
  boost::asio::awaitable<hv::Result<ConfirmRecord, ConfirmError>> consume(std::string token) override;
  boost::asio::awaitable<hv::Result<std::size_t, ConfirmError>> revoke_enrolment_tokens(
      boost::uuids::uuid user_id) override;

 private:
  std::shared_ptr<redis::RedisPool> pool_;
  std::shared_ptr<const hv::Clock> clock_;
};

}  // namespace halvenord

template <>
struct hv::json::Traits<halvenord::ConfirmIntent> {
  static constexpr std::string_view name = "ConfirmIntent";
  static constexpr std::array<std::string_view, 4> variants = {"BackupRun", "Restore", "HostEnroll",
                                                               "SystemReboot"};
};
template <>
struct hv::json::Traits<halvenord::ConfirmWire> {
  static constexpr std::string_view name = "ConfirmWire";
};
