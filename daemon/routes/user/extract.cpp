#include "daemon/routes/user/extract.hpp"

#include <utility>

namespace halvenord::routes::user {

namespace detail {

boost::asio::awaitable<Taken<CallerAndSiteId>> caller_and_site_id(const http::Request& req, const AppState& state) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::unexpected(std::move(caller).error());
  auto site_id = path_uuid(req, "id");
  if (!site_id) co_return std::unexpected(std::move(site_id).error());
  co_return CallerAndSiteId{std::move(*caller), *site_id};
}

boost::asio::awaitable<Taken<authz::OwnedSite>> scoped_site(AppState state, auth::AuthUser caller,
                                                            boost::uuids::uuid site_id, std::string_view scope) {
  if (auto refused = require_scope(caller, scope)) co_return std::unexpected(std::move(*refused));
  auto site = co_await authz::owned_site(*state.db, site_id, caller.user_id);
  if (!site) co_return std::unexpected(problem(std::move(site).error()));
  co_return std::move(*site);
}

}  // namespace detail

boost::asio::awaitable<Taken<SiteCall>> site_call(const http::Request& req, const AppState& state,
                                                  std::string_view scope) {
  auto head = co_await detail::caller_and_site_id(req, state);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto site = co_await detail::scoped_site(state, head->caller, head->site_id, scope);
  if (!site) co_return std::unexpected(std::move(site).error());
  co_return SiteCall{std::move(head->caller), std::move(*site)};
}

}  // namespace halvenord::routes::user
