/*
 * Reads and changes the sender allow and block lists of a mail domain that the caller owns. The
 * three handlers share one path: frame yields the caller and the parsed input, owned_mail_domain
 * resolves the domain, parse_list picks the list, and only then is the mail service or the job
 * queue reached. Listing asks the service directly, while adding and removing queue a job along
 * with an audit entry. The account id and domain name used from there on come from the domain that
 * was looked up, not from the request.
 */
#include "daemon/routes/user/me/mail/spam_policy.hpp"

#include "common/text.hpp"
#include "daemon/authz.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvenord::routes::user::mail::spam_policy {

namespace {

using boost::json::object;
using mailcow::PolicyList;

// Counted in bytes after trimming: 255 ASCII characters pass, 256 are refused.
constexpr std::size_t max_value_bytes = 255;

// One entry of the GET answer.
struct ListItem {
  std::int64_t prefid = 0;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ListItem, (), (prefid, value))

std::string_view list_text(PolicyList list) { return list == PolicyList::Allow ? "wl" : "bl"; }

// The query of the list's routes: the domain, then the list.
struct ListQuery {
  Uuid domain_id{};
  std::string list;
  // The parameters are read in order and the first failure is answered, so when both are bad the
  // answer concerns domain_id. The list text is merely fetched here; parse_list judges its value
  // later, after the ownership check.
  static Taken<ListQuery> from_request(const http::Request& req) {
    auto domain_id = mail::query_uuid(req, "domain_id");
    if (!domain_id) return std::unexpected(std::move(domain_id).error());
    auto list = mail::query_required(req, "list");
    if (!list) return std::unexpected(std::move(list).error());
    return ListQuery{*domain_id, std::move(*list)};
  }
};

// Shared by list and remove, so that a failed live read carries the same prefix in both.
ApiError list_failed(const mailcow::MailcowError& e) { return ApiError::internal("list policy: " + e.to_string()); }

// ---- GET /me/mail/spam-policy ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, ListQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  auto which = parse_list(call->query.list);
  if (!which) co_return problem(std::move(which).error());
  auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, domain->account_id);
  // An account without a client gets an empty list here, whereas remove answers an internal error
  // in the same case, because it has to see the entry before it may queue a job.
  if (!client) co_return http::Response::json(200, "[]");
  auto rows = co_await client->list_domain_policy(domain->domain, *which);
  if (!rows) co_return problem(list_failed(rows.error()));
  std::vector<ListItem> items;
  items.reserve(rows->size());
  // The listed sender pattern is the row's `object`; its `value` is the service's score.
  for (auto& row : *rows) items.push_back({row.prefid, std::move(row.object)});
  co_return http::Response::json(200, hv::json::to_string(items));
}

// ---- POST /me/mail/spam-policy ----

asio::awaitable<http::Response> add(const AppState& state, http::Request req) {
  auto call = co_await frame<AddBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->body.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  auto which = parse_list(call->body.list);
  if (!which) co_return problem(std::move(which).error());
  // From here on the trimmed copy is used, so the job never receives the surrounding white space
  // of the text as sent.
  auto sender = parse_value(call->body.value);
  if (!sender) co_return problem(std::move(sender).error());

  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["domain"] = domain->domain;
  payload["object_from"] = std::move(*sender);
  payload["list"] = list_text(*which);
  object details;
  details["list"] = call->body.list;
  auto entry = audit_entry(call->caller.user_id, "mail.spam_policy.add.enqueue", "mail_domain", domain->domain, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::spam_policy_add, boost::json::value(std::move(payload)), std::move(entry)));
}

// ---- DELETE /me/mail/spam-policy/{prefid} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto route = scopes::route_of(req);
  // Names the path parameter that frame is to read as the std::int64_t, which arrives as call->at.
  route.path_at = "prefid";
  auto call = co_await frame<NoBody, ListQuery, std::int64_t>(req, state, route);
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  auto which = parse_list(call->query.list);
  if (!which) co_return problem(std::move(which).error());
  auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, domain->account_id);
  if (!client) co_return problem(ApiError::internal("mailcow unavailable"));
  // For example, an id that stands on the block list but is requested with list=wl is missing from
  // these rows, so the answer is not found and no job is queued.
  auto rows = co_await client->list_domain_policy(domain->domain, *which);
  if (!rows) co_return problem(list_failed(rows.error()));
  // The entry must be on this list of this domain: the job deletes whatever id it is given.
  if (std::ranges::find(*rows, call->at, &mailcow::PolicyRow::prefid) == rows->end())
    co_return problem(ApiError::not_found());

  // The payload holds neither the domain nor the list, so the check above is the last place where
  // the id is tied to them.
  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["prefid"] = call->at;
  object details;
  details["prefid"] = call->at;
  auto entry = audit_entry(call->caller.user_id, "mail.spam_policy.delete.enqueue", "mail_domain", domain->domain, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::spam_policy_delete, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

hv::Result<PolicyList, ApiError> parse_list(std::string_view text) {
  // The comparison is exact, with no trimming or case folding: "WL" and " wl" are both refused.
  if (text == "wl") return PolicyList::Allow;
  if (text == "bl") return PolicyList::Block;
  return std::unexpected(ApiError::input_validation("list", "must be bl|wl"));
}

hv::Result<std::string, ApiError> parse_value(std::string_view text) {
  const std::string_view trimmed = hv::text::trim(text);
  const auto refused = [] {
    return std::unexpected(ApiError::input_validation("value", "must be an email or domain pattern"));
  };
  // The length is tested before the decoding loop, which bounds its work. "localhost" fails here
  // for want of an "@" or a "."; "example.org" and "@example.org" go on.
  if (trimmed.empty() || trimmed.size() > max_value_bytes || trimmed.find_first_of("@.") == std::string_view::npos)
    return refused();
  // No address or domain pattern holds a control character, white space, or one of the
  // characters an address can carry only inside quotes ("(),:;<>[\]).
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c = 0;
    const std::size_t n = hv::text::decode_utf8(trimmed, i, c);
    // A length of 0 means nothing could be decoded; it must be refused, as i would otherwise never
    // advance. The range 0x7F to 0x9F covers DEL and the C1 controls. The test c < 0x80 has to
    // come before the cast to char: U+013A, cut down to one byte, would look like ":" (0x3A).
    if (n == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || hv::text::is_whitespace(c) ||
        (c < 0x80 && std::string_view("\"(),:;<>[\\]").find(static_cast<char>(c)) != std::string_view::npos))
      return refused();
    i += n;
  }
  // The view points into the caller's text, so the result is a copy of its own.
  return std::string(trimmed);
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/spam-policy", bind(state, &list));
  r.post("/me/mail/spam-policy", bind(state, &add));
  r.delete_("/me/mail/spam-policy/{prefid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::mail::spam_policy
