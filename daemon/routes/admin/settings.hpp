#pragma once
// Panel-wide settings, under /api/admin/v1:
//   GET   /settings   200 {panel_version, note}: a fixed document; the daemon's configuration
//                     lives in its TOML file and is not shown
//   PATCH /settings   {default_acme_provider?, panel_hostname?}: 204; a member left out (or
//                     null) keeps the stored value
// Scopes: settings.read, settings.write. No audit rows.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::settings {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::settings
