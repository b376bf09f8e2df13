/*
 * Adds one allow or block entry to a domain's policy through the account's mail client, journals
 * the step, then writes an audit row. An error at one stage returns before the next.
 */
#include "daemon/jobs/kinds/spam_policy_add.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_policy_add::Kind>;

namespace halvenord::jobs::kinds::spam_policy_add {


asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // "wl" exactly is the allow list; any other text the block list.
  const auto list = payload.list == "wl" ? mailcow::PolicyList::Allow : mailcow::PolicyList::Block;
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto added = co_await (*client)->add_domain_policy(payload.domain, payload.object_from, list);
  if (!added) co_return std::unexpected(mail_common::mail_error("mailcow add_domain_policy: {}", added.error()));
  // Recorded only after the mail server accepted the entry, so a refused call leaves no step
  // behind.
  steps.push_back(PolicyAdded{});
  HV_CO_TRY(co_await journal(steps));

  boost::json::object details;
  details["account_id"] = ids::to_string(payload.account_id.value);
  details["domain"] = payload.domain;
  details["object_from"] = payload.object_from;
  // The text as given, not the list chosen from it: "x" is added to the block list but audited as
  // "x".
  details["list"] = payload.list;
  HV_CO_TRY(co_await mail_common::audit_append(state, "mail.spam_policy.added", "mail_domain", payload.domain,
                                               boost::json::value(std::move(details))));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::spam_policy_add
