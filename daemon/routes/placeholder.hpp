#pragma once
// The handler of a route whose real handler is not written yet: it authenticates the
// caller first, like every handler of the API trees (no credentials: Unauthenticated, 401),
// applies what the user tree's scope table asks of a token on the route (daemon/routes/user/
// scopes.hpp: a session-only route refuses it, 401; a scope it lacks, ScopeDenied), and then
// answers NotImplemented (501).
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

namespace halvenord::routes {

http::Handler placeholder(AppState state);

}  // namespace halvenord::routes
