#pragma once
// What handlers of the user tree share: a fresh id, the audit row of a request (with the
// correlation id of the job the request started or reused, so its owner finds it), and the
// form of times in answers.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::user {

// A random (version 4) UUID.
boost::uuids::uuid random_uuid();

struct AuditRow {
  boost::uuids::uuid actor{};
  std::string action;
  std::string target_kind;
  boost::uuids::uuid target_id{};
  boost::json::object details;
  std::optional<boost::uuids::uuid> correlation_id;
};

// A time as RFC 3339 in UTC with the fraction of the second only when it is not zero (trailing
// zeros dropped): "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z". nullopt for a year outside
// 0 to 9999.
std::optional<std::string> rfc3339(hv::TimePoint t);

// Appends the row; Internal "audit: {}" with the audit error's display text on failure.
boost::asio::awaitable<hv::Result<void, ApiError>> audit(AppState state, AuditRow row);

}  // namespace halvenord::routes::user
