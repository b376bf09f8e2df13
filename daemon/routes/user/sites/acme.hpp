#pragma once
// The ACME authority of one of the caller's sites, on the user tree (/api/user/v1):
//   PATCH /sites/{id}/acme  {acme_provider: "lets_encrypt" | "zerossl"} -> 204; sites.write
// The value is checked before the site is looked up ("unknown acme provider: {}"); the
// column and the audit row "site.acme.patch" are written together. No job starts: the next
// renewal of the site orders from the chosen authority.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::acme {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::acme
