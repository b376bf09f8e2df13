#pragma once
// What the kinds that announce their work share: the webhook notice of a step, and the host
// of the account it names.
//
// A notice is the last step of its job, and the work stands whether or not it can be queued:
//
//   if (co_await announce(state, "mail.domain.created", std::move(body), log_target, {"domain", domain.c_str()})) {
//     steps.push_back(WebhookFannedOut{});
//     HV_CO_TRY(co_await journal(steps));
//   }
#include "common/log.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Pool;
}

namespace halvenord::jobs::kinds {

// The journal step of a queued notice, shared by the kinds that give one
// (`using kinds::WebhookFannedOut;` in the kind's namespace).
struct WebhookFannedOut {
  friend bool operator==(const WebhookFannedOut&, const WebhookFannedOut&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookFannedOut, (), ())

// Queues the webhook notice `event` with `payload`. True when it is queued: the caller
// journals the notice. False when it cannot be: logged at warn level under `target` as
// "{event}: webhook insert failed" with `subject` (and `also`, when set) and the error (Db
// `fan_out` filled with the database's text: "fan out webhook: {}", the account kinds' "fan out
// webhooks: {}"), and the job goes on as if it had no notice to give.
boost::asio::awaitable<bool> announce(AppState state, std::string event, boost::json::value payload,
                                      std::string_view target, hv::log::Field subject,
                                      std::optional<hv::log::Field> also = std::nullopt,
                                      std::string_view fan_out = "fan out webhook: {}");

// The host that holds the account; none for the panel's own host or when the account has no
// row. A caller for whom the host only adds to a notice takes a failure as none:
//   const auto host = (co_await account_host(pool, account)).value_or(std::nullopt);
boost::asio::awaitable<hv::Result<std::optional<Uuid>, pg::Error>> account_host(pg::Pool pool, Uuid account_id);

}  // namespace halvenord::jobs::kinds
