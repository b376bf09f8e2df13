#pragma once
// The two HTTP applications and their route trees.
//
//   user application (user_listen):
//     public-and-user part  /api/public/v1/... and /api/user/v1/...   RouterKind User,
//                           suspension gate, authenticated quota (1 s, burst 10)
//     deploy-webhook part   POST /sites/{id}/deploy/{token}           RouterKind Public,
//                           unauthenticated quota (6 s, burst 3)
//   admin application (admin_listen):
//     public-and-admin part /api/public/v1/... and /api/admin/v1/...  RouterKind Admin,
//                           authenticated quota
//     setup part            GET, POST /setup/{token}                  RouterKind Public,
//                           unauthenticated quota
//
// Each part runs inside its own middleware stack (daemon/middleware/stack.hpp). A path
// that no route matches is answered 404 with an empty body; a method that the path does not
// list, 405 as a problem document with the request's id. Start-up builds both once and
// serves them:
//
//   middleware::FrontOptions front;
//   front.trusted_proxies = config.trusted_proxies;
//   auth::set_authenticate_hook(&auth::authenticate);   // before serving
//   http::Handler admin = routes::admin_app(state, front);
//   http::Handler user = routes::user_app(state, front);
//   auto admin_server = http::Server::bind(ex, admin_endpoint, admin);
#include "daemon/app_state.hpp"
#include "daemon/middleware/stack.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

namespace halvenord::routes {

http::Handler user_app(AppState state, middleware::FrontOptions options = {});
http::Handler admin_app(AppState state, middleware::FrontOptions options = {});

// The trees, with paths relative to their prefixes.
namespace public_ {
http::Router router(AppState state);  // /api/public/v1
}
namespace user {
http::Router router(AppState state);  // /api/user/v1
}
namespace admin {
http::Router router(AppState state);  // /api/admin/v1
}

}  // namespace halvenord::routes
