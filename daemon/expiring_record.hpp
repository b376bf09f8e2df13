#pragma once
// Single-use records kept in Redis for a short time (confirmation tokens, WebSocket
// tickets): their JSON carries the user id as text and the expiry in whole Unix seconds.
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvenord::expiring_record {

// 9999-12-31T23:59:59Z and -9999-01-01T00:00:00Z, the range of stored expiries.
inline constexpr std::int64_t max_unix_seconds = 253402300799;
inline constexpr std::int64_t min_unix_seconds = -377705116800;

inline std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

struct Owner {
  boost::uuids::uuid user_id{};
  hv::TimePoint expires_at;
};

// The user and expiry of a record read back: "uuid parse: {}" when the id is not a UUID,
// "ts: timestamp was not in range" when the expiry is outside the range above.
inline hv::Result<Owner, std::string> read_owner(std::string_view user_id_hex, std::int64_t expires_at_unix) {
  std::string why;
  const auto user_id = hv::json::parse_uuid(user_id_hex, &why);
  if (!user_id) return std::unexpected("uuid parse: " + why);
  if (expires_at_unix > max_unix_seconds || expires_at_unix < min_unix_seconds)
    return std::unexpected(std::string("ts: timestamp was not in range"));
  return Owner{*user_id, hv::TimePoint(std::chrono::seconds(expires_at_unix))};
}

}  // namespace halvenord::expiring_record
