#pragma once
// The password-protected locations of a site, under /api/user/v1/sites/{id}:
//   GET    /protected-dirs        the site's locations in text order: 200 {items}
//   POST   /protected-dirs        protect a location: 202 {id, job_id}
//   DELETE /protected-dirs/{pid}  remove one: 202 {job_id}
// A location admits one user name with its password; the password is kept only as a bcrypt
// hash, which never leaves the database through these routes (nor reaches an audit row). Each
// change queues an nginx_vhost_update job. Scopes: sites.read for the list, sites.write for the
// rest.
#include "auth/error.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::protected_dirs {

http::Router routes(AppState state);

// A failed password hash: Internal "bcrypt: {}" with the hashing library's text.
ApiError bcrypt_error(const ::auth::AuthError& error);

}  // namespace halvenord::routes::user::sites::protected_dirs
