#pragma once
// The site of a hosting account, as the administrator's routes of one site name it,
// /api/admin/v1/accounts/{aid}/sites/{id}/...: they open with
//
//   auto call = co_await routes::frame<Body>(req, state, {.scope = scope, .path_id = "aid", .path_at = "id"});
//
// (call->id the account, call->at the site) and then ask whether the account holds the site.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

namespace halvenord::routes::admin {

// Nothing when the account holds the site; NotFound when it does not (or either is missing),
// Db "verify site: {}" when the query fails.
boost::asio::awaitable<hv::Result<void, ApiError>> owned_site(const AppState& state, boost::uuids::uuid site,
                                                              boost::uuids::uuid account);

}  // namespace halvenord::routes::admin
