#pragma once
// The writes that handlers of the user tree share: those of every API tree
// (daemon/routes/actions.hpp).
#include "daemon/routes/actions.hpp"

namespace halvenord::routes::user {

using routes::audit;
using routes::random_uuid;
using routes::rfc3339;

}  // namespace halvenord::routes::user
