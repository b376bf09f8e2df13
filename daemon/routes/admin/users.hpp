#pragma once
// Panel users (administrators and hosting users), under /api/admin/v1:
//   GET    /users        newest first, 500 a page: 200 {items, next_cursor}; the next page is
//                        asked with ?cursor=<next_cursor> (null on the last page)
//   POST   /users        invite a user (active, to change the password and enrol a second
//                        factor at first login): 201 {id}
//   PATCH  /users/{id}   status, role, must_change_password: 200 {id}; a user who leaves
//                        'active' or loses 'admin' loses every session and token at once
//   DELETE /users/{id}   an administrator without a hosting account, never oneself: 204
// Scopes: users.read for the list, users.write for the rest. Changes that could leave no active
// administrator (a deletion, a demotion, a lock) are serialised by one advisory lock and refused
// when they would.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <string_view>

namespace halvenord::routes::admin::users {

// The field checks shared with the account creation: InputValidation on "email" / "password" /
// "role" / "status".
hv::Result<void, ApiError> validate_email(std::string_view email);
hv::Result<void, ApiError> validate_password(std::string_view password);
hv::Result<void, ApiError> validate_role(std::string_view role);
hv::Result<void, ApiError> validate_status(std::string_view status);

// The key of the transaction-level advisory lock that serialises the changes that can remove an
// administrator.
inline constexpr std::int64_t admin_change_lock = 918273645;

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::users
