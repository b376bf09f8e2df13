#pragma once
// What handlers of the API trees share beyond their extraction: a fresh id, the audit row of a
// request (with the correlation id of a job the request started or reused, so its owner finds
// it), the answer to a failed enqueue, and the form of times in answers.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "auth/error.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Error;
}

namespace halvenord::audit {
struct Entry;
}

namespace halvenord::routes {

// A random (version 4) UUID.
boost::uuids::uuid random_uuid();

// The audit row of a caller's change of one object.
audit::Entry audit_entry(boost::uuids::uuid actor, std::string action, std::string target_kind,
                         boost::uuids::uuid target_id, boost::json::object details = {},
                         std::optional<boost::uuids::uuid> correlation_id = std::nullopt);
// The same for an object named by text (a domain, an address, a port).
audit::Entry audit_entry(boost::uuids::uuid actor, std::string action, std::string target_kind,
                         std::string target_id, boost::json::object details = {},
                         std::optional<boost::uuids::uuid> correlation_id = std::nullopt);

// Appends the row in a transaction of its own; Internal "audit: {}" with the audit error's
// display text on failure.
boost::asio::awaitable<hv::Result<void, ApiError>> audit(AppState state, audit::Entry entry);

// Whether a statement failed on a unique key (its SQLSTATE 23505, or a text saying so).
bool duplicate_key(const pg::Error& e);

// Internal "enqueue: {}" with the queue error's display text.
ApiError enqueue_failed(const DaemonError& e);

// The outcome of hashing a new password (auth::hash_password): the PHC string, InputValidation
// on `field` with the policy's reason ("must include 3 of {upper, lower, digit, symbol}"), or
// Internal "hash password: {}" with the error's display text.
hv::Result<std::string, ApiError> map_hash_error(hv::Result<std::string, ::auth::AuthError> hashed,
                                                 std::string_view field);

// A time as RFC 3339 in UTC with the fraction of the second only when it is not zero (trailing
// zeros dropped): "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z". nullopt for a year outside
// 0 to 9999.
std::optional<std::string> rfc3339(hv::TimePoint t);
// rfc3339, or for a year outside 0 to 9999 the time's plain display form.
std::string time_text(hv::TimePoint t);

template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace halvenord::routes
