/*
 * Reads a mailbox's Sieve filters live from the mail service and turns requests to add or delete
 * one into queued jobs. The three handlers share a path: frame extracts the request,
 * authz::owned_mailbox settles ownership, and the account's client asks the service. Creating runs
 * prepare first, which calls build_sieve for a form body, so a bad body is refused before the
 * mailbox lookup. The two changing handlers then give a payload and an audit entry to
 * mail::enqueue_audited, which queues the job.
 */
#include "daemon/routes/user/me/mail/filters.hpp"

#include "common/text.hpp"
#include "daemon/authz.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "mailcow/client.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvenord::routes::user::mail::filters {

namespace {

using boost::json::object;

// One filter of the GET answer.
struct ListItem {
  std::int64_t id = 0;
  std::string filter_type;
  std::string script_desc;
  std::string script_data;
  bool active = false;
};
// Member names serve as the JSON keys of the answer, so renaming a member changes what clients
// read.
BOOST_DESCRIBE_STRUCT(ListItem, (), (id, filter_type, script_desc, script_data, active))

ApiError invalid(std::string field, std::string message) {
  return ApiError::input_validation(std::move(field), std::move(message));
}

// A Sieve quoted string's contents: backslashes doubled, then double quotes escaped.
std::string quoted(std::string_view text) {
  // Without the escapes a quote in the user's text would end the Sieve string early. For example
  // a"b\c becomes a\"b\\c. The two spare bytes only save a reallocation; longer results still
  // grow.
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string_view header_of(FilterField field) {
  switch (field) {
    case FilterField::from:
      return "from";
    case FilterField::to:
      return "to";
    case FilterField::subject:
      return "subject";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new field lacks its case.
  return "subject";
}

// In Sieve, ":is" compares the whole header value and ":contains" looks for a substring: "Invoice"
// finds the subject "Invoice 7" with the second, not with the first.
std::string_view match_of(FilterOp op) { return op == FilterOp::is ? ":is" : ":contains"; }

// ---- GET /me/mail/filters ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, mail::MailboxQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto mailbox = co_await authz::owned_mailbox(*state.db, call->query.mailbox_id, call->caller.user_id);
  if (!mailbox) co_return problem(std::move(mailbox).error());
  auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, mailbox->account_id);
  if (!client) co_return http::Response::json(200, "[]");
  auto rows = co_await client->list_filters(mailbox->address);
  // A failed listing is an error, not an empty list: "[]" stands for a mailbox without filters or
  // an account without a client.
  if (!rows) co_return problem(ApiError::internal("mailcow list_filters: " + rows.error().to_string()));
  std::vector<ListItem> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    // The service's active value is a number; anything but 0 is shown as true.
    items.push_back({row.id, std::move(row.filter_type), std::move(row.script_desc), std::move(row.script_data),
                     row.active != 0});
  }
  co_return http::Response::json(200, hv::json::to_string(items));
}

// ---- POST /me/mail/filters ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // The body's checks come before the mailbox is looked up.
  auto filter = prepare(call->body);
  if (!filter) co_return problem(std::move(filter).error());
  auto mailbox = co_await authz::owned_mailbox(*state.db, filter->mailbox_id, call->caller.user_id);
  if (!mailbox) co_return problem(std::move(mailbox).error());
  // The mailbox's filters so far, when the service can be asked; the job checks again.
  if (auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, mailbox->account_id)) {
    auto ids = co_await client->filter_ids(mailbox->address);
    // Having no client skips the limit check, but a client that fails to list refuses the request,
    // since the count is then unknown.
    if (!ids) co_return problem(ApiError::internal("mailcow list_filters: " + ids.error().to_string()));
    if (auto full = jobs::kinds::mail_common::filter_limit_error(ids->size()))
      co_return problem(invalid("mailbox_id", std::move(*full)));
  }

  object payload;
  payload["account_id"] = ids::to_string(mailbox->account_id);
  payload["mailbox_id"] = ids::to_string(filter->mailbox_id);
  payload["filter_type"] = filter->filter_type;
  payload["script_desc"] = filter->description;
  // The script can be 8 KiB, so it is moved. filter_type is copied above because the audit details
  // read it again below.
  payload["script_data"] = std::move(filter->script);
  object details;
  details["filter_type"] = filter->filter_type;
  auto entry = audit_entry(call->caller.user_id, "mail.filter.create.enqueue", "mail_filter", filter->mailbox_id, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::filter_create, boost::json::value(std::move(payload)), std::move(entry)));
}

// ---- DELETE /me/mail/filters/{filter_id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto route = scopes::route_of(req);
  // Names the path parameter that frame reads as the int64 given in its third type argument; the
  // value arrives in call->at.
  route.path_at = "filter_id";
  auto call = co_await frame<NoBody, mail::MailboxQuery, std::int64_t>(req, state, route);
  if (!call) co_return std::move(call).error();
  auto mailbox = co_await authz::owned_mailbox(*state.db, call->query.mailbox_id, call->caller.user_id);
  if (!mailbox) co_return problem(std::move(mailbox).error());
  auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, mailbox->account_id);
  // Unlike the GET route, which answers "[]", this one must fail: without a client the filter
  // cannot be matched to the mailbox.
  if (!client) co_return problem(ApiError::internal("mailcow unavailable"));
  // The mailbox's filter ids alone: a filter too large to list is still the owner's to delete.
  auto ids = co_await client->filter_ids(mailbox->address);
  if (!ids) co_return problem(ApiError::internal("mailcow list_filters: " + ids.error().to_string()));
  // The filter must be this mailbox's: the job deletes whatever id it is given.
  const bool held = std::ranges::find(*ids, call->at) != ids->end();
  if (!held) co_return problem(ApiError::not_found());

  object payload;
  // The local variable ids does not get in the way here: a name before "::" is looked up among
  // namespaces and types only.
  payload["account_id"] = ids::to_string(mailbox->account_id);
  payload["mailbox_id"] = ids::to_string(call->query.mailbox_id);
  payload["filter_id"] = call->at;
  object details;
  details["mailbox_id"] = ids::to_string(call->query.mailbox_id);
  auto entry = audit_entry(call->caller.user_id, "mail.filter.delete.enqueue", "mail_filter", std::to_string(call->at), std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::filter_delete, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

std::string build_sieve(const FilterRule& rule) {
  std::string require;
  std::string action;
  // The action is settled first because it decides both ends of the script: Sieve wants "require"
  // ahead of other commands, while the action itself goes inside the block.
  if (const auto* move = std::get_if<MoveToFolder>(&rule.action)) {
    require = "require [\"fileinto\"];\n";
    action = "fileinto \"" + quoted(move->folder) + "\";";
  } else if (std::holds_alternative<Delete>(rule.action)) {
    // No require line here, as discard belongs to the base Sieve language.
    action = "discard;";
  } else {
    require = "require [\"imap4flags\"];\n";
    // Two levels of escaping: the C++ literal leaves two backslashes in the script, and Sieve
    // reads those as one, giving the flag \Seen.
    action = "addflag \"\\\\Seen\";";
  }
  std::string script = std::move(require);
  script += "if header ";
  script += match_of(rule.op);
  script += " \"";
  script += header_of(rule.field);
  script += "\" \"";
  script += quoted(rule.value);
  script += "\" {\n    ";
  script += action;
  script += "\n}\n";
  return script;
}

hv::Result<NewFilter, ApiError> prepare(const CreateBody& body) {
  NewFilter filter;
  if (const auto* raw = std::get_if<Raw>(&body)) {
    if (raw->filter_type != "prefilter" && raw->filter_type != "postfilter")
      return std::unexpected(invalid("filter_type", "must be prefilter or postfilter"));
    // A raw script is checked for its size only, not parsed; 8,192 bytes pass and 8,193 do not.
    if (raw->script_data.empty()) return std::unexpected(invalid("script_data", "must not be empty"));
    if (raw->script_data.size() > max_script_bytes)
      return std::unexpected(invalid("script_data", "must be <= 8192 bytes"));
    filter = {raw->mailbox_id, raw->filter_type, raw->description, raw->script_data};
  } else {
    const auto& form = std::get<Form>(body);
    filter = {form.mailbox_id, "prefilter", form.description, build_sieve(form.rule)};
    // Bounded as a raw script is: the rule's texts are the user's.
    if (filter.script.size() > max_script_bytes)
      return std::unexpected(invalid("rule", "rendered script must be <= 8192 bytes"));
  }
  // Trimming serves the blank test alone; the description is kept with its outer blanks. Length is
  // in bytes, so 128 two-byte letters (256) are too long.
  if (hv::text::trim(filter.description).empty() || filter.description.size() > max_description_bytes)
    return std::unexpected(invalid("description", "1..=255 chars"));
  return filter;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/filters", bind(state, &list));
  r.post("/me/mail/filters", bind(state, &create));
  // The parameter name in this path has to match route.path_at in remove.
  r.delete_("/me/mail/filters/{filter_id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::mail::filters
