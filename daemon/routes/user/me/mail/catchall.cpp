/*
 * Reads a domain's catch-all from mail_aliases, and changes it only by queueing the same
 * alias_create and alias_delete jobs that ordinary aliases use. What sets it apart is the kind
 * "catch_all", which the PUT writes into the job and by which both queries look for the row. Each
 * handler resolves the domain through owned_mail_domain before it touches a row or queues a job,
 * since the queries filter by domain only. The PUT decodes one buffered body into two types, the
 * domain and a tagged target, whose active alternative then decides the goto address and the audit
 * details.
 */
#include "daemon/routes/user/me/mail/catchall.hpp"

#include "common/json.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/aliases.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <variant>

namespace halvenord::routes::user::mail::catchall {

// The PUT body: the domain, and beside it the target tagged by "target".
struct SetCatchallBody {
  // Only the domain is declared here; the target's members lie in the same JSON object and are
  // decoded separately as CatchallTarget.
  Uuid domain_id{};
};
BOOST_DESCRIBE_STRUCT(SetCatchallBody, (), (domain_id))
struct Discard {};
// It has no members, as the tag alone says everything, but it needs a type of its own to be an
// alternative of the variant.
BOOST_DESCRIBE_STRUCT(Discard, (), ())
struct Mailbox {
  // The address that receives the mail, not the catch-all's own "@domain"; set checks it with
  // validate_address.
  std::string address;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (), (address))
using CatchallTarget = std::variant<Discard, Mailbox>;

// The GET answer, in this order.
struct Catchall {
  std::string address;
  std::string goto_;  // JSON "goto"
  // This is worked out from the goto address on each read and is not a column of the table.
  bool is_discard = false;
  Uuid alias_id{};
};
BOOST_DESCRIBE_STRUCT(Catchall, (), (address, goto_, is_discard, alias_id))

}  // namespace halvenord::routes::user::mail::catchall

// A specialisation has to stand in an enclosing namespace and be declared before the first use
// that would instantiate it, so the catch-all's namespace closes here and opens again for the
// handlers.
template <>
struct hv::json::Traits<halvenord::routes::user::mail::catchall::SetCatchallBody> {
  static constexpr std::string_view name = "SetCatchallBody";
};
template <>
struct hv::json::Traits<halvenord::routes::user::mail::catchall::Catchall> {
  static constexpr std::string_view name = "Catchall";
  static constexpr std::string_view rename(std::string_view member) {
    // goto is a C++ keyword and cannot name a member, so the underscore is taken off for JSON; all
    // other names pass unchanged.
    return member == "goto_" ? std::string_view("goto") : member;
  }
};
template <>
struct hv::json::Traits<halvenord::routes::user::mail::catchall::CatchallTarget> {
  static constexpr std::string_view name = "CatchallTarget";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "target";
  // The names follow the order of the alternatives in CatchallTarget, Discard and then Mailbox; a
  // change to one list needs the same change in the other.
  static constexpr std::array<std::string_view, 2> variants = {"discard", "mailbox"};
};

namespace halvenord::routes::user::mail::catchall {

namespace {

using boost::json::object;

// A row of select_sql.
struct CatchallRow {
  Uuid id{};
  std::string address;
  std::string goto_;
};
BOOST_DESCRIBE_STRUCT(CatchallRow, (), (id, address, goto_))

constexpr std::string_view select_sql = "SELECT id, address, goto FROM mail_aliases WHERE domain_id = $1 AND kind = 'catch_all' LIMIT 1";
// The id is column 0, which clear reads by position, so it has to stay first.
constexpr std::string_view select_id_sql = "SELECT id FROM mail_aliases WHERE domain_id = $1 AND kind = 'catch_all' LIMIT 1";

// ---- GET /me/mail/catchall ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, mail::DomainQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("select catchall: ", conn.error());
  auto row = co_await conn->query_opt(select_sql, domain->id);
  if (!row) co_return db_problem("select catchall: ", row.error());
  // There are two layers here: an empty `row` is a failed query, while an empty `*row` is a domain
  // without a catch-all. The latter is a normal answer for reading, 200 with null, whereas clear
  // answers it with not_found.
  if (!*row) co_return http::Response::json(200, "null");
  auto alias = pg::as<CatchallRow>(**row);
  if (!alias) co_return db_problem("select catchall: ", alias.error());
  // The comparison has to come before the next line, which moves goto_ away.
  const bool discard = alias->goto_ == mailcow::CATCHALL_DISCARD_ADDRESS;
  co_return answer(200, Catchall{std::move(alias->address), std::move(alias->goto_), discard, alias->id});
}

// ---- PUT /me/mail/catchall ----

asio::awaitable<http::Response> set(const AppState& state, http::Request req) {
  // The body's text is read once, every member kept as it came (a member given twice stays
  // twice and is refused); then its domain and its tagged target are taken from it. The scope
  // is tested after both, as for every body.
  auto route = scopes::route_of(req);
  // The scope is taken out of the route, so frame gets an empty one and leaves the test to
  // require_scope below. That later call is therefore what enforces the scope for this request and
  // must not be dropped.
  const auto scope = std::exchange(route.scope, std::string_view());
  auto call = co_await frame<hv::json::Buffered>(req, state, route);
  if (!call) co_return std::move(call).error();
  auto head = hv::json::from_buffered<SetCatchallBody>(call->body);
  // The domain is decoded first, so a body with both parts wrong is refused for its domain.
  if (!head) co_return extraction::decode_refusal(head.error());
  auto target = hv::json::from_buffered<CatchallTarget>(call->body);
  if (!target) co_return extraction::decode_refusal(target.error());
  if (auto refused = require_scope(call->caller, scope)) co_return std::move(*refused);

  auto domain = co_await authz::owned_mail_domain(*state.db, head->domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  // For "example.org" this gives "@example.org". It is not put through validate_address, which
  // refuses an empty local part.
  const std::string address = "@" + domain->domain;
  // The pointer is null for Discard, and that null decides all that follows: no address check, the
  // discard address as goto, and "discard" true in the audit details.
  const auto* mailbox = std::get_if<Mailbox>(&*target);
  if (mailbox) {
    // The check covers the form only; the mailbox may lie in any domain, including one outside the
    // account.
    if (auto bad = aliases::validate_address(mailbox->address)) co_return problem(std::move(*bad));
  }
  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["domain_id"] = ids::to_string(domain->id);
  payload["domain"] = domain->domain;
  payload["address"] = address;
  // The constant is turned into a std::string so that both arms of the choice have the same type.
  payload["goto"] = mailbox ? mailbox->address : std::string(mailcow::CATCHALL_DISCARD_ADDRESS);
  // The kind is fixed here and not derived from the target as for ordinary aliases; select_sql and
  // select_id_sql find the row by exactly this value.
  payload["kind"] = "catch_all";
  payload["active"] = true;
  object details;
  details["discard"] = mailbox == nullptr;
  auto entry = audit_entry(call->caller.user_id, "mail.catchall.set.enqueue", "mail_alias", domain->domain, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::alias_create, boost::json::value(std::move(payload)), std::move(entry)));
}

// ---- DELETE /me/mail/catchall ----

asio::awaitable<http::Response> clear(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, mail::DomainQuery>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  // It is declared outside the block so that the id outlives the connection, which is let go
  // before the job is queued.
  Uuid alias_id{};
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select catchall: ", conn.error());
    auto row = co_await conn->query_opt(select_id_sql, domain->id);
    if (!row) co_return db_problem("select catchall: ", row.error());
    // Without a row there is no alias id to hand to the job, so the request ends here and neither
    // a job nor an audit entry is made.
    if (!*row) co_return problem(ApiError::not_found());
    auto id = (*row)->get<Uuid>(0);
    if (!id) co_return db_problem("select catchall: ", id.error());
    alias_id = *id;
  }
  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["alias_id"] = ids::to_string(alias_id);
  object details;
  details["alias_id"] = ids::to_string(alias_id);
  auto entry = audit_entry(call->caller.user_id, "mail.catchall.delete.enqueue", "mail_alias", domain->domain, std::move(details));
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::alias_delete, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/catchall", bind(state, &get));
  r.put("/me/mail/catchall", bind(state, &set));
  r.delete_("/me/mail/catchall", bind(state, &clear));
  return r;
}

}  // namespace halvenord::routes::user::mail::catchall
