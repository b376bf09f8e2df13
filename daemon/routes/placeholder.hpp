#pragma once
// The handler of a route whose real handler is not written yet: it authenticates the
// caller first, like every handler of the API trees (no credentials: Unauthenticated, 401),
// and then answers NotImplemented (501).
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

namespace halvenord::routes {

http::Handler placeholder(AppState state);

}  // namespace halvenord::routes
