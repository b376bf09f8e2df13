/*
 * Restarts a service of the panel's server or reboots the whole machine. A restart is only queued:
 * the job and its audit row are committed in one transaction, and the answer carries the job's id.
 * A reboot takes two requests from the same user: the first gets a confirm token, the second hands
 * it back. The second consumes the token, writes the audit row and only then calls the local
 * helper, in that order.
 */
#include "daemon/routes/admin/system.hpp"

#include "daemon/audit.hpp"
#include "daemon/confirm_token.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/service_restart.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/audited.hpp"
#include "pg/pool.hpp"
#include "helper_client/client.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::admin::system {

struct RebootBody {
  std::optional<std::string> confirm_token;
};
BOOST_DESCRIBE_STRUCT(RebootBody, (), (confirm_token))

namespace {

using boost::json::object;
using ids::Uuid;

constexpr std::string_view write_scope = "admin.write";
constexpr std::string_view reboot_warning = "This reboots the ENTIRE server. The panel and ALL hosted sites go offline for 1-3 minutes. Active jobs may be interrupted.";

http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// ---- POST /system/services/{name}/restart ----

asio::awaitable<http::Response> restart_service(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const std::string name(req.param("name").value_or(""));
  // The name is checked before anything is stored, so a refused service leaves neither a job nor
  // an audit row.
  if (auto allowed = jobs::kinds::service_restart::check_service(name); !allowed)
    co_return refuse("name", std::move(allowed).error());

  // The job's correlation id goes on the audit row too, so the row leads to the job.
  const Uuid correlation = random_uuid();
  object details;
  details["service"] = name;
  auto entry = audit_entry(call->caller.user_id, "system.service.restart.enqueue", "service", name, std::move(details), correlation);
  // The job and its audit row are stored together or not at all.
  const jobs::kinds::service_restart::Payload payload{name};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // The same correlation id was given to the audit entry above; a fresh one here would break the
  // link between the two rows.
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::service_restart, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done)
    co_return problem(std::move(done).error());
  // The restart itself happens later in the job, hence 202: success here means queued, not
  // restarted.
  object answer;
  answer["job_id"] = ids::to_string(*job);
  co_return json(202, answer);
}

// ---- POST /system/reboot ----

asio::awaitable<http::Response> reboot(const AppState& state, http::Request req) {
  auto call = co_await frame<RebootBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const Uuid caller = call->caller.user_id;

  // The first step: without a token nothing is rebooted or audited, and the caller gets one tied
  // to their user id and to the SystemReboot intent.
  if (!call->body.confirm_token) {
    auto token = co_await state.confirms->issue(caller, confirm::SystemReboot{});
    if (!token) co_return problem(confirm_store_failure("confirm_tokens.mint", token.error()));
    object answer;
    answer["confirm_token"] = std::move(*token);
    answer["warning"] = reboot_warning;
    co_return json(200, answer);
  }

  // Consuming comes before the owner and intent are compared, because both are read from the
  // record it returns.
  auto record = co_await state.confirms->consume(std::move(*call->body.confirm_token));
  // A store that cannot be reached is told apart from a token it does not hold, so an outage is
  // not reported to the user as an expired token.
  if (!record && store_unreachable(record.error()))
    co_return problem(confirm_store_failure("confirm_tokens.consume", record.error()));
  if (!record) co_return refuse("confirm_token", "missing or expired");
  // A token is good only for the user and the action it was issued for: one issued to another
  // administrator, or for another intent, stops here.
  if (record->user_id != caller || !std::holds_alternative<confirm::SystemReboot>(record->intent))
    co_return refuse("confirm_token", "wrong intent or wrong user");

  audit::Entry entry{.actor_user_id = caller,
                     .action = "system.reboot.requested",
                     .target_kind = std::string("system"),
                     .target_id = std::nullopt,
                     .details = boost::json::object(),
                     .correlation_id = std::nullopt};
  // The row is written before the helper is asked, since the daemon may go down with the machine
  // soon after. If it cannot be written, the reboot is not requested.
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  hc::Request request = hc::req::SystemReboot{};
  auto rebooting = co_await call_expect<hc::resp::SystemRebooting>(state.helper, std::move(request),
                                                                   "helper system_reboot: {}",
                                                                   "unexpected response to SystemReboot: {}");
  if (!rebooting) co_return problem(std::move(rebooting).error());
  object answer;
  answer["rebooting"] = true;
  co_return json(202, answer);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/system/services/{name}/restart", bind(state, &restart_service));
  r.post("/system/reboot", bind(state, &reboot));
  return r;
}

}  // namespace halvenord::routes::admin::system
