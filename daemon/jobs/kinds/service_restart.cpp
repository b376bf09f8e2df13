/*
 * Restarts one system service through the local helper, then records it in the audit log and the
 * journal. Everything that can be checked beforehand (pool, name, helper) is checked before the
 * request goes out, so a refusal there leaves the service untouched. After the restart a failed
 * audit entry is only logged, while a failed journal write still fails the run.
 */
#include "daemon/jobs/kinds/service_restart.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

// The header declares this instantiation extern, so other sources count on finding it here;
// without this line they would not link.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::service_restart::Kind>;

namespace halvenord::jobs::kinds::service_restart {


namespace {
constexpr std::string_view log_target = "halvenord::jobs::kinds::service_restart";
}  // namespace

// The match is exact: "nginx" passes, while "Nginx", "nginx " and an empty name are refused with
// the full list in the message.
hv::Result<void, std::string> check_service(std::string_view name) {
  if (std::ranges::find(restartable, name) != restartable.end()) return {};
  return std::unexpected(fmt::format("service not restartable; allowed: {}", fmt::join(restartable, ", ")));
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // The pool is first needed after the restart, for the audit entry, but is tested here so that no
  // service restarts without one.
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // The name goes to a root helper: only the restartable services, whoever queued the job.
  if (auto allowed = check_service(payload.service); !allowed) {
    co_return std::unexpected(JobError::validation("service", std::move(allowed).error()));
  }
  if (!state.helper) co_return std::unexpected(JobError::internal("no local helper"));
  hc::Request restart = hc::req::RestartService{payload.service};
  // A restart sent again ends the same: the service runs afresh.
  HV_CO_TRY(co_await call(state.helper, std::move(restart), hc::ResponseKind::ServiceRestarted,
                          "unexpected response to RestartService: {}", Repeat::safe));

  // The service has restarted; its record in the audit log cannot take that back.
  boost::json::object details;
  details["service"] = payload.service;
  auto audited = co_await audit::record(*state.db, state.clock, std::nullopt, "system.service.restarted", "service",
                                        payload.service, boost::json::value(std::move(details)));
  if (!audited) {
    const auto error = fmt::format("audit append: {}", audited.error().to_string());
    hv::log::warn(log_target, "system.service.restarted: audit append failed",
                  {{"service", payload.service.c_str()}, {"error", error.c_str()}});
  }

  // Added only once the helper has answered ServiceRestarted, so a journal holding this step means
  // the restart was confirmed.
  steps.push_back(Restarted{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::service_restart
