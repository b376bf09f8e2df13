/*
 * Keeps pending WebAuthn registrations and authentications in Redis. store writes the value as
 * JSON with an expiry under a key built from the challenge id; take fetches it with get_del and
 * decodes it. The JSON is an object whose single member names the variant, which tells
 * challenge_value_from_json which state parser to call. The two conversion functions share this
 * layout and have to change together.
 */
#include "auth/webauthn/challenge_store.hpp"

#include "common/json.hpp"
#include "redis/client.hpp"
#include "webauthn/json_read.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace auth::webauthn {
namespace {

namespace jr = json_read;

// Accepts only the 36-character form with dashes at 8, 13, 18 and 23. The groups between them have
// even lengths, so a digit pair never straddles a dash and s[i + 1] stays in range; "a1" becomes
// 10 * 16 + 1 = 161.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  boost::uuids::uuid u{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string challenge_value_to_json(const ChallengeValue& value) {
  boost::json::object inner;
  inner["user_id"] = boost::uuids::to_string(value.user_id);
  inner["state"] = std::visit([](const auto& s) { return to_json(s); }, value.state);
  boost::json::object outer;
  outer[value.is_registration() ? "Registration" : "Authentication"] = std::move(inner);
  return hv::json::to_string(boost::json::value(std::move(outer)));
}

hv::Result<ChallengeValue, std::string> challenge_value_from_json(std::string_view text) {
  auto parsed = hv::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const boost::json::value& v = *parsed;
  const auto* outer = HV_TRY(jr::object(v, "enum ChallengeValue"));
  // Taking begin() below needs a non-empty object, and a second member would leave the variant
  // ambiguous.
  if (outer->size() != 1) return std::unexpected(std::string("invalid value: expected exactly one variant"));
  const auto& [variant, body] = *outer->begin();
  if (variant != "Registration" && variant != "Authentication")
    return std::unexpected("unknown variant `" + std::string(variant) + "`, expected `Registration` or `Authentication`");
  const auto* o = HV_TRY(jr::object(body, "struct variant"));
  const std::string id_text = HV_TRY(jr::string(*o, "user_id"));
  const auto id = parse_uuid(id_text);
  if (!id) return std::unexpected("invalid value: `user_id` is not a UUID: " + id_text);
  const auto* state = HV_TRY(jr::member(*o, "state"));
  ChallengeValue value;
  value.user_id = *id;
  if (variant == "Registration") {
    value.state = HV_TRY(registration_state_from_json(*state));
  } else {
    value.state = HV_TRY(authentication_state_from_json(*state));
  }
  return value;
}

// store and take both build their key here, so they agree on its text.
std::string RedisChallengeStore::key(boost::uuids::uuid challenge_id) {
  return std::string(kChallengeKeyPrefix) + boost::uuids::to_string(challenge_id);
}

boost::asio::awaitable<hv::Result<void, ChallengeStoreError>> RedisChallengeStore::store(
    boost::uuids::uuid challenge_id, ChallengeValue value, std::chrono::seconds ttl) {
  // Redis refuses an expiry of zero, and a negative count would turn into a huge number in the
  // unsigned cast below.
  if (ttl.count() <= 0) co_return std::unexpected(ChallengeStoreError{"redis: time to live must be positive"});
  std::string json = challenge_value_to_json(value);
  std::string k = key(challenge_id);
  auto r = co_await redis::client::set_ex(pool_, std::move(k), std::move(json), static_cast<std::uint64_t>(ttl.count()));
  if (!r) co_return std::unexpected(ChallengeStoreError{"redis: " + redis::to_string(r.error())});
  co_return hv::Result<void, ChallengeStoreError>{};
}

boost::asio::awaitable<hv::Result<std::optional<ChallengeValue>, ChallengeStoreError>> RedisChallengeStore::take(
    boost::uuids::uuid challenge_id) {
  std::string k = key(challenge_id);
  auto r = co_await redis::client::get_del(pool_, std::move(k));
  if (!r) co_return std::unexpected(ChallengeStoreError{"redis: " + redis::to_string(r.error())});
  // r holds an optional: an empty one means nothing was found under the key, which is reported as
  // success with nullopt, apart from a Redis failure.
  if (!*r) co_return std::optional<ChallengeValue>{};
  // A value that fails to decode is reported as an error and is not written back.
  auto value = challenge_value_from_json(**r);
  if (!value) co_return std::unexpected(ChallengeStoreError{"decode challenge: " + value.error()});
  co_return std::optional<ChallengeValue>(std::move(*value));
}

}  // namespace auth::webauthn
