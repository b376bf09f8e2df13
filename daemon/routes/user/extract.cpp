#include "daemon/routes/user/extract.hpp"

#include "daemon/routes/frame.hpp"

#include <utility>

namespace halvenord::routes::user {

namespace detail {

boost::asio::awaitable<Taken<CallerAndSiteId>> caller_and_site_id(const http::Request& req, const AppState& state) {
  auto head = co_await frame(req, state, {.path_id = "id"});
  if (!head) co_return std::unexpected(std::move(head).error());
  co_return CallerAndSiteId{std::move(head->caller), head->id};
}

boost::asio::awaitable<Taken<authz::OwnedSite>> scoped_site(AppState state, auth::AuthUser caller,
                                                            boost::uuids::uuid site_id, std::string_view scope) {
  if (auto refused = require_scope(caller, scope)) co_return std::unexpected(std::move(*refused));
  co_return co_await owned_site(state, caller, site_id);
}

}  // namespace detail

boost::asio::awaitable<Taken<authz::OwnedSite>> owned_site(const AppState& state, const auth::AuthUser& caller,
                                                           boost::uuids::uuid site_id) {
  auto site = co_await authz::owned_site(*state.db, site_id, caller.user_id);
  if (!site) co_return std::unexpected(problem(std::move(site).error()));
  co_return std::move(*site);
}

boost::asio::awaitable<Taken<SiteCall>> site_call(const http::Request& req, const AppState& state,
                                                  std::string_view scope) {
  auto call = co_await frame(req, state, {.scope = scope, .path_id = "id"});
  if (!call) co_return std::unexpected(std::move(call).error());
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::unexpected(std::move(site).error());
  co_return SiteCall{std::move(call->caller), std::move(*site)};
}

}  // namespace halvenord::routes::user
