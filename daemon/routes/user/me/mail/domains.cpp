/*
 * Lists the caller's mail domains, shows the settings of one and queues changes to them. The list
 * goes by the caller's account, while the two settings handlers take the id from the path and let
 * owned_mail_domain decide whether the caller may use it. Reading combines the stored row with a
 * DKIM record fetched through the mailcow client, and the answer does not depend on that fetch
 * succeeding. A change is checked against fixed ranges here, then handed to a domain_settings_edit
 * job with its audit entry; this code does not write the row itself.
 */
#include "daemon/routes/user/me/mail/domains.hpp"

#include "daemon/authz.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace halvenord::routes::user::mail::domains {

namespace {

using boost::json::object;

// Every member is optional, so a caller can send just the settings to change; an empty one skips
// its range check and reaches the job as null.
struct PatchBody {
  std::optional<std::int32_t> default_quota_mb;
  std::optional<std::int32_t> max_mailboxes;
  std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (default_quota_mb, max_mailboxes, active))

// The settings' answer, in this order.
struct Settings {
  std::string domain;
  std::int32_t default_quota_mb = 0;
  std::int32_t max_mailboxes = 0;
  bool active = false;
  // This and dkim_txt come from the mailcow client and not from the domain's row, so both can be
  // empty while the other members are filled.
  std::string dkim_selector;
  std::string dkim_txt;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (domain, default_quota_mb, max_mailboxes, active, dkim_selector, dkim_txt))

struct DomainRow {
  Uuid id{};
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(DomainRow, (), (id, domain))

constexpr std::string_view list_sql = "SELECT id, domain FROM mail_domains WHERE account_id = $1 ORDER BY domain";

// ---- GET /me/mail/domains ----

asio::awaitable<http::Response> list_domains(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  boost::json::array items;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("list mail domains: ", conn.error());
    // The account id comes from own_account and not from the request, so the caller cannot ask for
    // another account's domains.
    auto rows = co_await conn->query(list_sql, account->id);
    if (!rows) co_return db_problem("list mail domains: ", rows.error());
    auto domains = pg::all_as<DomainRow>(*rows);
    if (!domains) co_return db_problem("list mail domains: ", domains.error());
    for (auto& row : *domains) {
      object o;  // written in this member order
      o["id"] = ids::to_string(row.id);
      o["domain"] = std::move(row.domain);
      items.push_back(std::move(o));
    }
  }
  co_return http::Response::json(200, boost::json::serialize(items));
}

// ---- GET /me/mail/domains/{id}/settings ----

asio::awaitable<http::Response> get_settings(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  // Whatever keeps the record from being read leaves both texts empty.
  mailcow::DkimRecord dkim;
  // Both steps may fail quietly: without a client, or with a read that fails, dkim keeps its empty
  // default and the answer is still a 200 with the stored settings.
  if (auto client = co_await jobs::kinds::mail_common::client_for_account_opt(state, domain->account_id)) {
    if (auto read = co_await client->get_domain_dkim(domain->domain)) dkim = std::move(*read);
  }
  // The domain's name is moved out here, so this has to stay after get_domain_dkim, which still
  // needs it.
  co_return answer(200, Settings{std::move(domain->domain), domain->default_quota_mb, domain->max_mailboxes,
                                 domain->active, std::move(dkim.dkim_selector), std::move(dkim.dkim_txt)});
}

// ---- PATCH /me/mail/domains/{id}/settings ----

asio::awaitable<http::Response> patch_settings(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto domain = co_await authz::owned_mail_domain(*state.db, call->id, call->caller.user_id);
  if (!domain) co_return problem(std::move(domain).error());
  const auto& body = call->body;
  // An absent value passes, and both ends of the range are allowed: 1 and max_quota_mb are
  // accepted, 0 is refused. The dereferences are reached only when a value is present.
  if (body.default_quota_mb && (*body.default_quota_mb < 1 || *body.default_quota_mb > mail::max_quota_mb))
    co_return problem(ApiError::input_validation("default_quota_mb", fmt::format("must be 1..={}", mail::max_quota_mb)));
  // Unlike the quota, 0 is a valid value here and means no limit, so only negative numbers and
  // those above the cap are refused.
  if (body.max_mailboxes && (*body.max_mailboxes < 0 || *body.max_mailboxes > mail::max_mailboxes_cap))
    co_return problem(ApiError::input_validation(
        "max_mailboxes", fmt::format("must be 0..={} (0 = unlimited)", mail::max_mailboxes_cap)));
  object payload;
  payload["account_id"] = ids::to_string(domain->account_id);
  payload["domain_id"] = ids::to_string(domain->id);
  // All three keys are written each time, with null for a setting left out: {"active": false}
  // gives null, null and false. The null keeps "not given" apart from real values such as 0
  // mailboxes or false.
  payload["default_quota_mb"] = or_null(body.default_quota_mb);
  payload["max_mailboxes"] = or_null(body.max_mailboxes);
  payload["active"] = or_null(body.active);
  auto entry = audit_entry(call->caller.user_id, "mail.domain.settings.enqueue", "mail_domain", domain->domain);
  co_return mail::job_accepted_response(co_await mail::enqueue_audited(
      state, jobs::JobKind::domain_settings_edit, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/domains", bind(state, &list_domains));
  r.get("/me/mail/domains/{id}/settings", bind(state, &get_settings));
  // The PATCH shares its path with the GET above, and both handlers read the "id" segment by that
  // name.
  r.patch("/me/mail/domains/{id}/settings", bind(state, &patch_settings));
  return r;
}

}  // namespace halvenord::routes::user::mail::domains
