#pragma once
// What handlers of the user tree (/api/user/v1) take beyond the frame (daemon/routes/frame.hpp):
// the caller's site named by the path's {id}, taken right after the frame (owned_site below).
#include "daemon/app_state.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/extract.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string_view>

namespace halvenord::routes::user {

using routes::authenticate;
using routes::bind;
using routes::HandlerFn;
using routes::json;
using routes::json_body;
using routes::path_i32;
using routes::path_uuid;
using routes::problem;
using routes::require_scope;
using routes::Taken;

// The site `site_id` if it is the caller's (NotFound for another's, or none), taken right after
// the frame (daemon/routes/frame.hpp):
//
//   auto call = co_await routes::frame<CreateRedirectBody>(req, state, {.scope = "sites.write", .path_id = "id"});
//   if (!call) co_return std::move(call).error();
//   auto site = co_await user::owned_site(state, call->caller, call->id);
//   if (!site) co_return std::move(site).error();
boost::asio::awaitable<Taken<authz::OwnedSite>> owned_site(const AppState& state, const auth::AuthUser& caller,
                                                           boost::uuids::uuid site_id);

}  // namespace halvenord::routes::user
