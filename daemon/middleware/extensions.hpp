#pragma once
// Request extensions that the front attaches to every request.
//
//   RouterKind     which application part the request came through (Admin, User, Public);
//                  set by the router-kind layer, read by authentication, login and logout,
//                  the job WebSocket and API-token creation.
//   CorrelationId  the request's UUID, chosen by the request-id layer from a valid
//                  "x-request-id" or drawn at random; echoed in "x-request-id" and written
//                  into problem documents as "correlation_id".
#include "daemon/ids.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvenord::middleware {

enum class RouterKind : std::uint8_t { Admin = 0, User = 1, Public = 2 };

// "admin", "user" or "public".
constexpr std::string_view to_string(RouterKind kind) noexcept {
  switch (kind) {
    case RouterKind::Admin: return "admin";
    case RouterKind::User: return "user";
    case RouterKind::Public: return "public";
  }
  return "public";
}

struct CorrelationId {
  boost::uuids::uuid value{};

  // The 36-character hyphenated form in lower case.
  std::string to_string() const { return ids::to_string(value); }
};

}  // namespace halvenord::middleware

namespace halvenord {
using middleware::CorrelationId;
using middleware::RouterKind;
}  // namespace halvenord
