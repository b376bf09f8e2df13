#pragma once
// The one writer of the hash-chained audit log.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <optional>
#include <string>

namespace halvenord::audit {

struct Entry {
  std::optional<boost::uuids::uuid> actor_user_id;
  std::string action;  // dotted lower case, area first ("site.create_requested")
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  boost::json::value details;
  // The correlation id of the job the recorded request enqueued (outside the hash).
  std::optional<boost::uuids::uuid> correlation_id;
};

// Appends one row in a transaction of its own, under LOCK TABLE audit_log IN EXCLUSIVE
// MODE. Errors are DaemonError::Db with "begin tx: {}", "lock audit_log: {}",
// "read chain head: {}", "insert audit_log: {}" or "commit audit_log: {}".
boost::asio::awaitable<hv::Result<void, DaemonError>> record(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                             Entry entry);

// The same with the arguments spelled out.
boost::asio::awaitable<hv::Result<void, DaemonError>> record(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                             std::optional<boost::uuids::uuid> actor_user_id,
                                                             std::string action,
                                                             std::optional<std::string> target_kind,
                                                             std::optional<std::string> target_id,
                                                             boost::json::value details);

// Compact JSON with every object's members in ascending byte order of their keys.
std::string canonical_json(const boost::json::value& details);

}  // namespace halvenord::audit
