#pragma once
// The writes that handlers of the user tree share: a fresh id, and the audit row of a request
// (with the correlation id of the job the request started or reused, so its owner finds it).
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

// Appends the row; Internal "audit: {}" with the audit error's display text on failure.
boost::asio::awaitable<hv::Result<void, ApiError>> audit(AppState state, AuditRow row);

}  // namespace halvenord::routes::user
