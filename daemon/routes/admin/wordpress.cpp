/*
 * Answers the admin WordPress routes by running each request through the frame and then handing it
 * to the shared WordPress code. What is added here is the scope, the admin action name and the
 * account id as details. When the frame fails, its error is the response and the shared code is
 * not reached.
 */
#include "daemon/routes/admin/wordpress.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/wordpress.hpp"

namespace halvenord::routes::admin::wordpress {

namespace {

namespace shared = ::halvenord::routes::wordpress;

constexpr std::string_view read_scope = "accounts.sites.read";
constexpr std::string_view write_scope = "accounts.sites.write";

boost::json::object account_details(boost::uuids::uuid account) {
  boost::json::object details;
  details["account_id"] = ids::to_string(account);
  return details;
}

asio::awaitable<http::Response> status(const AppState& state, http::Request req) {
  // For /accounts/A/sites/S/wordpress, call->id is A and call->at is S; the shared functions take
  // the site first, then the account.
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "aid", .path_at = "id"});
  if (!call) co_return std::move(call).error();
  co_return co_await shared::status(state, call->at, call->id,
                                    shared::ReadAudit{.actor = call->caller.user_id,
                                                      .action = "admin.wordpress.status.read",
                                                      .details = account_details(call->id)});
}

asio::awaitable<http::Response> install(const AppState& state, http::Request req) {
  auto call =
      co_await frame<shared::InstallBody>(req, state, {.scope = write_scope, .path_id = "aid", .path_at = "id"});
  if (!call) co_return std::move(call).error();
  // Must come before the install call, which moves the body away; a refused body enqueues nothing.
  if (auto bad = shared::check(call->body, shared::PasswordLength::Bytes)) co_return problem(std::move(*bad));
  auto details = account_details(call->id);
  co_return co_await shared::install(state, call->caller.user_id, call->at, call->id, std::move(call->body),
                                     "admin.wordpress.install.enqueue", std::move(details));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  // Both binds need the state, so it is not moved into the first.
  r.get("/accounts/{aid}/sites/{id}/wordpress", bind(state, &status));
  r.post("/accounts/{aid}/sites/{id}/wordpress/install", bind(state, &install));
  return r;
}

}  // namespace halvenord::routes::admin::wordpress
