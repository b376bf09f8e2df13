#pragma once
// phpMyAdmin single sign-on, on the user tree (/api/user/v1):
//   POST /me/dbs/{id}/pma_sso[?user_id=UUID]   databases.write for a token (it mints a
//                                                credential)
// picks the database user to sign in as (the one named, which must hold a grant on the
// database; without a name, the only user that holds one), opens its sealed password and
// answers {redirect_url: "https://<host>/pma/?token=<token>", expires_in_secs: 60}. The token is
// base64url without padding of: the claims as compact JSON {db_name, db_password, db_user,
// expires_at_unix} (the clock's Unix time + 60), ":", and HMAC-SHA-256 of the claims under the
// 32-byte sign-on key. <host> is the name of the account's host, else the panel's host name.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes::user::dbs_pma {

inline constexpr std::int64_t lifetime_secs = 60;

// The host name of a link: the account's host, else the panel's host name, else "localhost".
std::string link_host(const AppState& state, const std::optional<std::string>& account_host);

// The token for these claims (no I/O).
std::string mint_token(const Key32& key, std::string_view db_name, std::string_view db_password,
                       std::string_view db_user, std::int64_t expires_at_unix);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::dbs_pma
