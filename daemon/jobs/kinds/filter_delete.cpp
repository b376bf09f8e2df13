/*
 * Removes one filter, by the mail server's own id, and appends an audit entry. The run journals
 * twice around the request, once before sending and once after success, so that a later attempt
 * can tell a request possibly sent from one never begun.
 */
#include "daemon/jobs/kinds/filter_delete.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::filter_delete::Kind>;

namespace halvenord::jobs::kinds::filter_delete {


// The route that enqueues this job found the filter under the caller's mailbox: the id is
// taken as it is.
asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  // Looked up before this run journals its own FilterDeletionSent, since the answer is meant to
  // speak of earlier attempts.
  const bool asked_before = journalled_before<FilterDeletionSent, Step>(state);
  steps.push_back(FilterDeletionSent{});
  // If this write fails, nothing has been sent yet and the job ends without touching the filter.
  HV_CO_TRY(co_await journal(steps));
  auto deleted = co_await (*client)->delete_filter(payload.filter_id);
  // With asked_before true, a not-found answer falls through to the success path; a timeout fails
  // the job either way.
  if (!deleted && !(asked_before && deleted.error().not_found()))
    co_return std::unexpected(mail_common::mail_error("mailcow delete_filter: {}", deleted.error()));
  steps.push_back(FilterDeletedInMailcow{});
  HV_CO_TRY(co_await journal(steps));

  boost::json::object details;
  details["account_id"] = ids::to_string(payload.account_id.value);
  details["mailbox_id"] = ids::to_string(payload.mailbox_id);
  details["filter_id"] = payload.filter_id;
  HV_CO_TRY(co_await mail_common::audit_append(state, "mail.filter.deleted", "mail_filter",
                                               std::to_string(payload.filter_id),
                                               boost::json::value(std::move(details))));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::filter_delete
