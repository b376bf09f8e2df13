#pragma once
// The state of a WebAuthn ceremony between its start and finish requests, kept in
// Redis under "halvenore:webauthn_chal:<challenge id>" with the caller's time to live
// and taken at most once (GETDEL).
//
// Stored value: {"Registration": {"user_id": "<uuid>", "state": {...}}} or the same
// under "Authentication".
#include "auth/webauthn/relying_party.hpp"
#include "common/result.hpp"
#include "redis/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace auth::webauthn {

inline constexpr std::string_view kChallengeKeyPrefix = "halvenore:webauthn_chal:";

struct ChallengeValue {
  using State = std::variant<RegistrationState, AuthenticationState>;
  boost::uuids::uuid user_id{};
  State state;

  bool is_registration() const { return std::holds_alternative<RegistrationState>(state); }
};

// Compact JSON text of a value.
std::string challenge_value_to_json(const ChallengeValue& value);
// Reads a value: exactly one member, "Registration" or "Authentication", holding
// "user_id" and "state". The error is the reader's text.
hv::Result<ChallengeValue, std::string> challenge_value_from_json(std::string_view text);

// The store's error: one text ("redis: {}", or a JSON step's error), displayed as
// "internal: {}".
struct ChallengeStoreError {
  std::string text;
  std::string to_string() const { return "internal: " + text; }
  friend bool operator==(const ChallengeStoreError&, const ChallengeStoreError&) = default;
};

class ChallengeStore {
 public:
  virtual ~ChallengeStore() = default;
  // Keeps `value` under `challenge_id` for `ttl` (whole seconds).
  virtual boost::asio::awaitable<hv::Result<void, ChallengeStoreError>> store(boost::uuids::uuid challenge_id,
                                                                             ChallengeValue value,
                                                                             std::chrono::seconds ttl) = 0;
  // Takes the value and removes it; nothing when there is none (never stored, expired,
  // already taken). A value that no longer reads is an error, and is gone all the same.
  virtual boost::asio::awaitable<hv::Result<std::optional<ChallengeValue>, ChallengeStoreError>> take(
      boost::uuids::uuid challenge_id) = 0;
};

class RedisChallengeStore final : public ChallengeStore {
 public:
  explicit RedisChallengeStore(std::shared_ptr<redis::RedisPool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<hv::Result<void, ChallengeStoreError>> store(boost::uuids::uuid challenge_id,
                                                                     ChallengeValue value,
                                                                     std::chrono::seconds ttl) override;
  boost::asio::awaitable<hv::Result<std::optional<ChallengeValue>, ChallengeStoreError>> take(
      boost::uuids::uuid challenge_id) override;

  // "halvenore:webauthn_chal:" and the id in lower-case hyphenated form.
  static std::string key(boost::uuids::uuid challenge_id);

 private:
  std::shared_ptr<redis::RedisPool> pool_;
};

}  // namespace auth::webauthn
