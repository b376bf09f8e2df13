/*
 * Sets a mailbox's two spam thresholds on the mail server, then journals the step and audits the
 * values. The mailbox id is first turned into an address, which both the server call and the audit
 * row use.
 */
#include "daemon/jobs/kinds/spam_score_edit.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

#include <cmath>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_score_edit::Kind>;

namespace halvenord::jobs::kinds::spam_score_edit {


namespace {
// A threshold as the audit row records it: the 32-bit value widened, null when not finite.
boost::json::value audited_number(float v) {
  // JSON has no form for NaN or infinity, so null is stored instead.
  if (!std::isfinite(v)) return nullptr;
  // Widening is exact but shows the float's rounding: 0.1f is recorded as about 0.10000000149.
  return static_cast<double>(v);
}
}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // Looked up with the account as well as the mailbox id; an error ends the job before the mail
  // server is contacted.
  auto address = co_await mail_common::mailbox_address(state, payload.mailbox_id, payload.account_id.value);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto set = co_await (*client)->edit_spam_score(*address, payload.low, payload.high);
  if (!set) co_return std::unexpected(mail_common::mail_error("mailcow edit_spam_score: {}", set.error()));
  steps.push_back(ScoreSet{});
  HV_CO_TRY(co_await journal(steps));

  boost::json::object details;
  details["account_id"] = ids::to_string(payload.account_id.value);
  details["mailbox_id"] = ids::to_string(payload.mailbox_id);
  details["username"] = *address;
  details["low"] = audited_number(payload.low);
  details["high"] = audited_number(payload.high);
  HV_CO_TRY(co_await mail_common::audit_append(state, "mail.spam_score.set", "mailbox",
                                               ids::to_string(payload.mailbox_id),
                                               boost::json::value(std::move(details))));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::spam_score_edit
