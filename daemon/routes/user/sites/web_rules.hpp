#pragma once
// What the routes of a site's web rules (redirects, error pages, protected directories, hotlink
// protection, IP rules) share: one way to make a change and queue the vhost rewrite that
// carries it to the server, and the answers they have in common.
//
// A change is its audit row and its statements. The statements, the site's nginx_vhost_update
// job and the audit row (last, routes::commit_audited) are written in one transaction, so a
// rule is never stored without the job that renders it and its row, nor a job queued or a row
// written for a change that was not made. Each change draws a new
// correlation id for its job (so every accepted change queues a job of its own, even while an
// earlier one of the site is pending) and the audit row carries it:
//
//   web_rules::Change change{.actor = caller.user_id, .site_id = site.id,
//                            .action = "site.ip_rule.created_requested", .details = details};
//   auto insert = web_rules::statement(insert_sql, pg::make_params(...), "rule {} {} already exists");
//   co_return co_await web_rules::accept(state, std::move(change), nullptr, std::move(insert), answer);
//
// A step answers std::nullopt to go on, or the answer that ends the request (the transaction is
// then rolled back, and no audit row remains).
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/validate/validate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pg {
class Transaction;
struct Param;
}  // namespace pg

namespace halvenord::routes::user::sites::web_rules {


struct Change {
  Uuid actor{};
  Uuid site_id{};
  std::string action;  // the audit action ("site.ip_rule.created_requested")
  boost::json::object details;
};

// Statements of a change, run inside its transaction; they may add to the audit details.
using Step = std::function<boost::asio::awaitable<std::optional<http::Response>>(pg::Transaction& tx,
                                                                                  boost::json::object& details)>;

// Runs `before` and then `after` (each when given), queues the site's nginx_vhost_update job
// ("enqueue nginx vhost update: {}", 500), appends the audit row ("audit: {}", 500, when it
// cannot) and commits, all on one connection. The job's id, or the answer that ended the
// request.
boost::asio::awaitable<Taken<Uuid>> apply(AppState state, Change change, Step before, Step after);

// apply, then 202 with `job_id` added to `answer`.
boost::asio::awaitable<http::Response> accept(AppState state, Change change, Step before, Step after,
                                              boost::json::object answer = {});

// One statement (`sql` a constant): Conflict (409) with `conflict` when it breaks a unique key
// and a text is given, Db (500) on any other failure.
Step statement(std::string_view sql, std::vector<pg::Param> params, std::optional<std::string> conflict = std::nullopt);
// One DELETE (`sql` a constant) that must remove a row: NotFound (404) when it removes none.
Step delete_one(std::string_view sql, std::vector<pg::Param> params);

// DELETE of one rule below /sites/{id}, named by the path parameter `path_at` (a UUID): the
// caller's site (sites.write), then `sql` (a constant; $1 the rule, $2 the site) must remove it,
// NotFound (404) with nothing written when it removes none (another site's rule among them).
// The audit row `action` carries the site's id and the rule's, under `id_key`. 202 {job_id}.
struct OneRule {
  std::string_view path_at;
  std::string_view id_key;
  std::string_view action;
  std::string_view sql;
};
boost::asio::awaitable<http::Response> remove(const AppState& state, http::Request req, OneRule rule);

// GET of a list below /sites/{id} (a site's rules, its application's variables): the caller may
// read the site (sites.read), then 200 {items}, one item per row of `sql` (a constant; $1 is the
// site id). A row is read as the described struct Row (daemon/routes/rows.hpp) and answered as
// `item` makes it, by default as it is. Db (500) when the query fails or a row does not read.
// `state` and `sql` must outlive the awaited call (the router's state and a constant do).
//
//   struct Rule { Uuid id; std::string cidr; };
//   BOOST_DESCRIBE_STRUCT(Rule, (), (id, cidr))
//   return web_rules::list<Rule>(state, std::move(req), list_sql);
template <class Row, class Item = std::identity>
boost::asio::awaitable<http::Response> list(const AppState& state, http::Request req, std::string_view sql,
                                            Item item = {}) {
  auto call = co_await routes::frame(req, state, {.scope = "sites.read", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  auto rows = co_await routes::query_all<Row>(state, sql, site->id);
  if (!rows) co_return std::move(rows).error();
  boost::json::array items;
  items.reserve(rows->size());
  for (const auto& row : *rows) items.push_back(hv::json::to_value(item(row)));
  boost::json::object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// The answer of a field rule's refusal: InputValidation (422) on its field.
http::Response refused(validate::FieldError error);
// std::nullopt when the rule passed.
std::optional<http::Response> refusal(const validate::Check& check);

}  // namespace halvenord::routes::user::sites::web_rules
