#pragma once
// The `service_restart` job: restarts one system service of the panel's own host through the
// local helper. Only the services an administrator may restart reach the helper; the name is
// checked here as it is at the route. Nothing is undone.

#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::service_restart {

// The services that may be restarted, as the helper names them.
inline constexpr std::array<std::string_view, 4> restartable = {"nginx", "php-fpm", "mariadb", "powerdns"};

// Success for a restartable name; otherwise the message "service not restartable; allowed:
// nginx, php-fpm, mariadb, powerdns".
hv::Result<void, std::string> check_service(std::string_view name);

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  std::string service;  // any text decodes; the run refuses a name that is not restartable
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (service))

// The journal: the one step of a run.
struct Restarted {
  friend bool operator==(const Restarted&, const Restarted&) = default;
};
BOOST_DESCRIBE_STRUCT(Restarted, (), ())

using Step = std::variant<Restarted>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::service_restart;
  using Payload = service_restart::Payload;
  using Step = service_restart::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::service_restart

template <>
struct hv::json::Traits<halvenord::jobs::kinds::service_restart::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::service_restart::Kind>;
