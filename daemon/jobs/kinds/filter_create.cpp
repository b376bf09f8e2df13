/*
 * Adds one Sieve filter to a mailbox on the mail server of the job's account and writes an audit
 * entry for it. The run settles address and client, counts the filters the server holds, then
 * creates the new one. The id the server returns goes into the journal before the audit entry is
 * appended, so a failed audit leaves the job failed but the filter in place and recorded.
 */
#include "daemon/jobs/kinds/filter_create.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

// The header declares this instantiation extern, so it has to exist here or users of the handler
// would not link.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::filter_create::Kind>;

namespace halvenord::jobs::kinds::filter_create {


asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  auto username = co_await mail_common::mailbox_address(state, payload.mailbox_id, payload.account_id.value);
  if (!username) co_return std::unexpected(std::move(username).error());
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  // The mailbox's filters so far: the route checked the same, but jobs queued together did not
  // see each other's.
  auto held = co_await (*client)->filter_ids(*username);
  if (!held) co_return std::unexpected(mail_common::mail_error("mailcow list_filters: {}", held.error()));
  if (auto full = mail_common::filter_limit_error(held->size()))
    co_return std::unexpected(JobError::validation("mailbox_id", std::move(*full)));
  // A resumed job creates the filter again: the service may then hold two of this description.
  auto id = co_await (*client)->add_filter(*username, payload.filter_type, payload.script_desc, payload.script_data);
  if (!id) co_return std::unexpected(mail_common::mail_error("mailcow add_filter: {}", id.error()));
  // The id exists only once the server has answered, so this step can't be journalled ahead of the
  // request.
  steps.push_back(FilterCreatedInMailcow{*id});
  HV_CO_TRY(co_await journal(steps));

  boost::json::object details;
  // The script's text stays out of the audit entry; only its type and description go in.
  details["account_id"] = ids::to_string(payload.account_id.value);
  details["mailbox_id"] = ids::to_string(payload.mailbox_id);
  details["username"] = *username;
  details["filter_type"] = payload.filter_type;
  details["script_desc"] = payload.script_desc;
  HV_CO_TRY(co_await mail_common::audit_append(state, "mail.filter.created", "mail_filter", std::to_string(*id),
                                               boost::json::value(std::move(details))));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::filter_create
