/*
 * Lists aliases straight from the database, but creates and deletes them only by queueing a job
 * together with an audit entry, so a 202 means the work was accepted and not that it is done. Each
 * handler first passes frame, then an authz lookup that ties the domain or the account to the
 * caller; the SQL that follows relies on the ids from that step. Creation runs validate_address,
 * validate_goto and the domain match before derive_kind labels the alias, and the domain match
 * relies on the first check having passed. A database failure at any step ends the request before
 * a job is queued.
 */
#include "daemon/routes/user/me/mail/aliases.hpp"

#include "daemon/authz.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace halvenord::routes::user::mail::aliases {

namespace {

using boost::json::object;

// The query filters by domain alone and knows nothing of the caller, so the id must come from
// owned_mail_domain, as it does in list.
constexpr std::string_view list_sql = "SELECT a.id, d.domain, a.address, a.goto, a.kind, a.active, a.created_at FROM mail_aliases a JOIN mail_domains d ON d.id = a.domain_id WHERE a.domain_id = $1 ORDER BY a.created_at DESC";
// This takes every mail domain of the account, not just the selected one, because a target in a
// sister domain also counts as local for derive_kind.
constexpr std::string_view domains_sql = "SELECT domain FROM mail_domains WHERE account_id = $1";
// With the account in the condition, an alias of another account gives no row, just like an id
// that does not exist.
constexpr std::string_view select_sql = "SELECT id FROM mail_aliases WHERE id = $1 AND account_id = $2";

// The ranges are written out because std::isalnum depends on the locale and is undefined for
// negative char values, which the bytes of non-ASCII text can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only A to Z are folded, so "Example.COM" equals "example.com" while any other byte has to match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

ApiError invalid(std::string field, std::string message) {
  return ApiError::input_validation(std::move(field), std::move(message));
}

// ---- GET /me/mail/aliases ----

struct AliasRow {
  // There is one member for each column of list_sql, in the same order; goto_ has its underscore
  // because goto is a C++ keyword. A column added to the query needs its member here and in the
  // describe line below.
  Uuid id{};
  std::string domain;
  std::string address;
  std::string goto_;
  std::string kind;
  bool active = false;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(AliasRow, (), (id, domain, address, goto_, kind, active, created_at))

// The answer's item, its members in this order.
object alias_item(AliasRow row) {
  object o;
  o["id"] = ids::to_string(row.id);
  o["domain"] = std::move(row.domain);
  o["address"] = std::move(row.address);
  o["goto"] = std::move(row.goto_);
  o["kind"] = std::move(row.kind);
  o["active"] = row.active;
  o["created_at"] = time_text(row.created_at);
  return o;
}

struct DomainName {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(DomainName, (), (domain))

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, mail::DomainQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  boost::json::array items;
  {
    // The block ends the life of conn and rows before the answer is written out; the items own
    // their text, so nothing in them points back into the result.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("list aliases: ", conn.error());
    auto rows = co_await conn->query(list_sql, domain->id);
    if (!rows) co_return db_problem("list aliases: ", rows.error());
    auto aliases = pg::all_as<AliasRow>(*rows);
    if (!aliases) co_return db_problem("list aliases: ", aliases.error());
    items.reserve(aliases->size());
    for (auto& alias : *aliases) items.push_back(alias_item(std::move(alias)));
  }
  co_return http::Response::json(200, boost::json::serialize(items));
}

// ---- POST /me/mail/aliases ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  const CreateBody& body = call->body;
  auto domain = co_await authz::owned_mail_domain(*state.db, body.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  // This comes before validate_address, which would refuse "@example.com" too, but only with its
  // general message and no hint at the other endpoint.
  if (body.address.starts_with('@'))
    co_return problem(invalid("address", "use the catch-all endpoint for @domain addresses"));
  if (auto bad = validate_address(body.address)) co_return problem(std::move(*bad));
  if (auto bad = validate_goto(body.address, body.goto_)) co_return problem(std::move(*bad));
  if (!iequals(body.address.substr(body.address.find('@') + 1), domain->domain))
    co_return problem(invalid("address", "address domain must match the selected mail domain"));

  std::vector<std::string> names;
  {
    // The block lets go of conn before enqueue_audited runs, so this handler does not hold a
    // connection of its own while the job is being queued.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("owned domains: ", conn.error());
    auto rows = co_await conn->query(domains_sql, domain->account_id);
    if (!rows) co_return db_problem("owned domains: ", rows.error());
    auto domains = pg::all_as<DomainName>(*rows);
    if (!domains) co_return db_problem("owned domains: ", domains.error());
    for (auto& d : *domains) names.push_back(std::move(d.domain));
  }
  const std::string kind = derive_kind(body.goto_, names);
  std::string joined;
  for (const auto& target : body.goto_) joined += (joined.empty() ? "" : ",") + target;

  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["domain_id"] = ids::to_string(domain->id);
  payload["domain"] = domain->domain;
  payload["address"] = body.address;
  payload["goto"] = std::move(joined);
  payload["kind"] = kind;
  payload["active"] = true;
  object details;
  details["kind"] = kind;
  // The action ends in "enqueue" because the entry records the request, not the outcome of the
  // job.
  auto entry = audit_entry(call->caller.user_id, "mail.alias.create.enqueue", "mail_alias", body.address, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::alias_create, boost::json::value(std::move(payload)), std::move(entry)));
}

// ---- DELETE /me/mail/aliases/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  // A value coming back is the finished refusal and ends the request; an empty one means the alias
  // row was found under the caller's account.
  if (auto refused = co_await mail::account_row_refusal(state, select_sql, call->id, account->id, "select alias: "))
    co_return std::move(*refused);
  object payload;
  payload["account_id"] = ids::to_string(account->id);
  payload["alias_id"] = ids::to_string(call->id);
  // The audit entry names the alias by its id, since select_sql fetches no address.
  auto entry = audit_entry(call->caller.user_id, "mail.alias.delete.enqueue", "mail_alias", ids::to_string(call->id));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::alias_delete, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

std::optional<ApiError> validate_address(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos || at == 0 ||
      at + 1 == address.size())
    return invalid("address", "must be local@domain");
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  // A local part of 64 bytes passes and one of 65 does not. "info+news" is accepted, while quoted
  // forms, spaces and non-ASCII bytes are refused.
  const bool local_ok = local.size() <= 64 && std::ranges::all_of(local, [](char c) {
                          return ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
                        });
  // The domain needs a dot, so "root@localhost" is refused.
  const bool domain_ok = domain.size() <= 255 && domain.find('.') != std::string_view::npos &&
                         std::ranges::all_of(domain, [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
  if (!local_ok || !domain_ok) return invalid("address", "invalid email address");
  return std::nullopt;
}

std::optional<ApiError> validate_goto(std::string_view address, std::span<const std::string> targets) {
  if (targets.empty()) return invalid("goto", "at least one target required");
  for (const auto& target : targets) {
    // The error of validate_address names the field "address", so it is dropped and replaced by
    // one for "goto" that quotes the failing target. The loop stops at the first bad one.
    if (validate_address(target)) return invalid("goto", fmt::format("invalid target: {}", target));
    if (iequals(target, address)) return invalid("goto", "alias cannot forward to itself");
  }
  return std::nullopt;
}

std::string derive_kind(std::span<const std::string> targets, std::span<const std::string> domains) {
  for (const auto& target : targets) {
    const auto at = target.rfind('@');
    // The cast to a view comes before substr, so the result points into target; substr on the
    // string itself would make a temporary and leave the view dangling. A target without '@' is
    // compared whole.
    const std::string_view domain = at == std::string::npos ? std::string_view(target) : std::string_view(target).substr(at + 1);
    if (std::ranges::any_of(domains, [&](const std::string& d) { return iequals(domain, d); })) return "alias";
  }
  return "forwarder";
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/aliases", bind(state, &list));
  r.post("/me/mail/aliases", bind(state, &create));
  // The name in braces has to match the "id" that remove passes to route_of.
  r.delete_("/me/mail/aliases/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::mail::aliases
