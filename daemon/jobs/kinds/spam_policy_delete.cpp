/*
 * Deletes a policy entry by its id through the account's mail client, then journals the deletion
 * and writes an audit row. The journal comes before the audit, so a failed audit write fails the
 * job with the step already recorded.
 */
#include "daemon/jobs/kinds/spam_policy_delete.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_policy_delete::Kind>;

namespace halvenord::jobs::kinds::spam_policy_delete {


// The route that enqueues this job found the entry on the caller's domain: the id is taken as
// it is.
asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto deleted = co_await (*client)->delete_domain_policy(payload.prefid);
  if (!deleted)
    co_return std::unexpected(mail_common::mail_error("mailcow delete_domain_policy: {}", deleted.error()));
  steps.push_back(PolicyDeleted{});
  HV_CO_TRY(co_await journal(steps));

  boost::json::object details;
  details["account_id"] = ids::to_string(payload.account_id.value);
  details["prefid"] = payload.prefid;
  // The payload holds no domain, so the id stands as the audited subject, as text: 42 becomes
  // "42".
  HV_CO_TRY(co_await mail_common::audit_append(state, "mail.spam_policy.deleted", "mail_domain",
                                               std::to_string(payload.prefid), boost::json::value(std::move(details))));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::spam_policy_delete
