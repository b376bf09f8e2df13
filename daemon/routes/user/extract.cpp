/*
 * Looks up a site by its id and the caller's together, turning a failure into a ready response for
 * the handler to return.
 */
#include "daemon/routes/user/extract.hpp"

#include <utility>

namespace halvenord::routes::user {

boost::asio::awaitable<Taken<authz::OwnedSite>> owned_site(const AppState& state, const auth::AuthUser& caller,
                                                           boost::uuids::uuid site_id) {
  auto site = co_await authz::owned_site(*state.db, site_id, caller.user_id);
  if (!site) co_return std::unexpected(problem(std::move(site).error()));
  // `*site` is an lvalue, so without the move it would be copied.
  co_return std::move(*site);
}

}  // namespace halvenord::routes::user
