#include "daemon/routes/user/sites/ip_rules.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvenord::routes::user::sites::ip_rules {

struct CreateBody {
  std::string action;
  std::string cidr;
  std::string note;  // may be left out (empty), but not sent as null
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (action, cidr, note))

struct ReorderBody {
  std::vector<boost::uuids::uuid> ordered_ids;
};
BOOST_DESCRIBE_STRUCT(ReorderBody, (), (ordered_ids))

}  // namespace halvenord::routes::user::sites::ip_rules

template <>
struct hv::json::Traits<halvenord::routes::user::sites::ip_rules::CreateBody> {
  static constexpr bool defaulted(std::string_view member) { return member == "note"; }
};

namespace halvenord::routes::user::sites::ip_rules {

namespace {

using boost::json::object;

constexpr std::string_view write_scope = "sites.write";

// A listed rule, as it is answered.
struct Rule {
  Uuid id{};
  std::string action;
  std::string cidr;
  std::string note;
  std::int32_t sort_order = 0;
};
BOOST_DESCRIBE_STRUCT(Rule, (), (id, action, cidr, note, sort_order))

constexpr std::string_view list_sql =
    "SELECT id, action, cidr, note, sort_order FROM site_ip_rules WHERE site_id = $1 "
    "ORDER BY sort_order ASC, created_at ASC";
// A new rule goes after every rule of its site; a site's first rule is 0.
constexpr std::string_view insert_sql =
    "INSERT INTO site_ip_rules (id, site_id, action, cidr, note, sort_order) VALUES ($1, $2, $3, $4, $5, COALESCE((SELECT MAX(sort_order)+1 FROM site_ip_rules WHERE site_id=$2), 0))";
// Each id listed takes its position counted from 0 (a rule listed twice the last one); ids
// that are not rules of the site change nothing but still use up their position.
constexpr std::string_view reorder_sql =
    "UPDATE site_ip_rules r SET sort_order = o.position FROM ("
    "SELECT DISTINCT ON (e.id) e.id, (e.n - 1)::integer AS position "
    "FROM unnest($1::uuid[]) WITH ORDINALITY AS e(id, n) ORDER BY e.id, e.n DESC) o "
    "WHERE r.id = o.id AND r.site_id = $2";
constexpr std::string_view delete_sql = "DELETE FROM site_ip_rules WHERE id = $1 AND site_id = $2";

// ---- GET /sites/{id}/ip-rules ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  return web_rules::list<Rule>(state, std::move(req), list_sql);
}

// ---- POST /sites/{id}/ip-rules ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<CreateBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* body = &call->body;
  if (auto r = web_rules::refusal(validate::ip_action(body->action))) co_return std::move(*r);
  // Stored, compared and rendered in one form: "10.0.0.0/+08" is "10.0.0.0/8".
  auto cidr = validate::cidr(body->cidr);
  if (!cidr) co_return web_rules::refused(std::move(cidr).error());
  if (auto r = web_rules::refusal(validate::ip_rule_note(body->note))) co_return std::move(*r);

  const Uuid rule_id = random_uuid();
  object details;
  details["site_id"] = ids::to_string(site->id);
  details["action"] = body->action;
  details["cidr"] = *cidr;
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.ip_rule.created_requested",
                           .details = std::move(details)};
  auto insert = web_rules::statement(insert_sql, pg::make_params(rule_id, site->id, body->action, *cidr, body->note),
                                     fmt::format("rule {} {} already exists", body->action, *cidr));
  object answer;
  answer["id"] = ids::to_string(rule_id);
  co_return co_await web_rules::accept(state, std::move(change), nullptr, std::move(insert), std::move(answer));
}

// ---- PUT /sites/{id}/ip-rules/reorder ----

// The new order, its audit row and its job are one transaction: readers see the whole new
// order or none of it.
asio::awaitable<http::Response> reorder(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<ReorderBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* body = &call->body;

  object details;
  details["site_id"] = ids::to_string(site->id);
  details["count"] = body->ordered_ids.size();
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.ip_rule.reordered_requested",
                           .details = std::move(details)};
  // An empty list changes no rule; it is still audited and queues a job.
  web_rules::Step renumber;
  if (!body->ordered_ids.empty())
    renumber = web_rules::statement(reorder_sql, pg::make_params(body->ordered_ids, site->id));
  co_return co_await web_rules::accept(state, std::move(change), std::move(renumber), nullptr);
}

// ---- DELETE /sites/{id}/ip-rules/{rid} ----

// The other rules keep their positions.
asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  return web_rules::remove(state, std::move(req),
                           {.path_at = "rid", .id_key = "rule_id", .action = "site.ip_rule.deleted_requested",
                            .sql = delete_sql});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/ip-rules", bind(state, &list));
  r.post("/sites/{id}/ip-rules", bind(state, &create));
  r.put("/sites/{id}/ip-rules/reorder", bind(state, &reorder));
  r.delete_("/sites/{id}/ip-rules/{rid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::sites::ip_rules
