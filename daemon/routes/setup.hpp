#pragma once
// The first-run setup page, /setup/{token} on the admin listener (router kind Public).
//
// The installer leaves a bcrypt hash of a one-time token and its expiry on the first
// administrator's users row. GET answers the page (or {"user_id","email"} to a client that
// accepts JSON); POST takes {password, password_confirm} as a form or JSON, sets the
// password, generates the account's TOTP secret and ends the pending setup, answering the
// completion page with the secret and its otpauth URL (or {"user_id","totp_secret_base32",
// "otpauth_url"}). Both require "x-forwarded-proto: https".
//
// The token is compared with every pending row. Completion is single-use: one transaction
// locks the user row, requires the checked token hash still to be in place, and the update
// that clears it must change the row; a second submission with the same token answers
// "invalid token" and leaves the first one's password and TOTP secret alone.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string>
#include <string_view>

namespace halvenord::routes::setup {

inline constexpr std::string_view kPageCsp =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kExpiredText = "token expired; ask admin to run `halvenore-installer reset-token`";

struct PendingSetup {
  boost::uuids::uuid user_id{};
  std::string token_hash;  // the bcrypt hash the token matched
};

// GET and POST /setup/{token}.
http::Router router(AppState state);
http::Handler show_page(AppState state);
http::Handler submit(AppState state);

// The pending account the token belongs to. Forbidden "invalid token" (after 50 ms) for a
// token of 0 or over 128 bytes or one that matches no pending row; Gone with kExpiredText
// when it matches an expired row, or when every pending row has expired; Db "lookup token:
// {}" on a database failure.
boost::asio::awaitable<hv::Result<PendingSetup, ApiError>> check_token(AppState state, std::string token);

// The text with ", &, ', <, > replaced by their HTML entities.
std::string escape_html(std::string_view text);
// Sets the page's content-security-policy on a response.
http::Response with_page_csp(http::Response response);

}  // namespace halvenord::routes::setup
