#pragma once
// The `provision_account` job: creates a hosting account: its row, Unix user, quota and limits, and
// a first site.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::jobs::kinds::provision_account {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// Both optional fields may be absent or null in the object form; in the array form only the
// trailing `host_id` may be left off (`initial_domain` is written as null for none).
struct Payload {
  Uuid user_id;
  Uuid package_id;
  std::optional<std::string> initial_domain;  // none: no first site
  std::optional<Uuid> host_id;  // none: the local host
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (user_id, package_id, initial_domain, host_id))

}  // namespace halvenord::jobs::kinds::provision_account

template <>
struct hv::json::Traits<halvenord::jobs::kinds::provision_account::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "host_id"; }
};

namespace halvenord::jobs::kinds::provision_account {

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::provision_account, Payload> {};

}  // namespace halvenord::jobs::kinds::provision_account
