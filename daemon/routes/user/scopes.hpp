#pragma once
// What an API token needs on each route of the user tree (/api/user/v1), in one table: a
// scope, nothing beyond being the caller's own token, or not to be a token at all.
//
//   sites.*      /sites/** (the site-domain routes included), /me/sites/**, /zones/**,
//                /certs/**, /crons, /runtimes, /metrics/site/{id}, /me/usage
//   databases.*  /dbs/**, /db-users/**, /db-grants, /me/dbs/** (phpMyAdmin sign-on)
//   mail.*       /me/mail/**
//   files.*      /me/files/**, /me/backups/**, and the SSH-key listings (GET /me/ssh-keys,
//                GET /ssh-keys)
//   any caller   the profile reads (GET /me, /me/api-tokens, /me/sessions, /me/activity,
//                /me/passkeys), /jobs/{id}, /webhooks/recent and the job stream
//   sessions     every other profile route (its changes: e-mail, password, second factors,
//                recovery codes, passkeys, API tokens, sessions) and the SSH-key changes: a
//                key is a shell login, more than any scope grants, and a token must not mint
//                a broader one
// A scope's ".read" form is needed by GET, its ".write" form by every other method. A
// session passes every scope test. A route missing from the table takes sessions only.
//
// Handlers look their route up here (route_of) and hand it to the frame
// (daemon/routes/frame.hpp), which refuses a token on a session-only route before the path
// and the body are read, and tests the scope after them. The placeholders of routes not yet
// written do the same after authentication, so every route carries its entry from the start.
#include "daemon/routes/frame.hpp"
#include "http/method.hpp"
#include "http/request.hpp"

#include <optional>
#include <string_view>

namespace halvenord::routes::user::scopes {

inline constexpr std::string_view tree_prefix = "/api/user/v1";

struct Need {
  std::string_view scope;     // empty: no scope test
  bool session_only = false;  // a token is refused (401)

  friend bool operator==(const Need&, const Need&) = default;
};

// The entry of the route `pattern` (as registered below /api/user/v1, parameters as
// {name}: "/sites/{id}/redirects") for `method`; nullopt when the table has none.
std::optional<Need> of(http::Method method, std::string_view pattern);

// The frame's route of the request's matched route ("/api/user/v1/..." looked up above; the
// profile routes shared with the admin tree, "/api/admin/v1/me/...", by the same entries),
// with `path_id` as its path parameter. A user-tree route missing from the table is
// session-only; the other routes of the admin tree get nothing from here.
Route route_of(const http::Request& req, std::string_view path_id = {});

}  // namespace halvenord::routes::user::scopes
