#pragma once
// The deploy token of a site, shared by the owner's routes and the administrator's: minting
// (or re-minting) it, showing whether one exists, revoking it, and the check the deploy
// webhook makes of a presented token.
//
// A token is 32 bytes from the system's random source as unpadded URL-safe base64 (43
// characters), shown once in the mint answer; only the SHA-256 digest of its text is stored
// (site_deploy_tokens). Each mint draws a new token, so a rotation always revokes the token
// it replaces, even within one second.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvenord::routes::deploy_tokens {

using Digest = std::array<std::uint8_t, 32>;

// A fresh token, or Internal "random source: {}".
hv::Result<std::string, ApiError> new_token();
// SHA-256 of the token's text.
Digest digest(std::string_view token);
// Whether `stored` is 32 bytes equal to the digest of `presented`; every byte is compared.
bool verify(std::string_view presented, std::span<const std::uint8_t> stored);
// "/sites/{site}/deploy/{token}".
std::string deploy_url(const boost::uuids::uuid& site, std::string_view token);

// What one change records: who, under which action, and the details beyond none.
struct Audit {
  boost::uuids::uuid actor{};
  std::string action;
  boost::json::object details;
};

// Mints the site's token: 201 with `deploy_url`, `token` and `expires`. The token is stored
// and answered even when its audit row cannot be written (that failure is logged at ERROR),
// so a stored token is never one that nobody was shown.
boost::asio::awaitable<http::Response> mint(AppState state, boost::uuids::uuid site, Audit audit);
// Deletes the site's token (none: still 204) and records it in the same transaction.
boost::asio::awaitable<http::Response> revoke(AppState state, boost::uuids::uuid site, Audit audit);
// 200 with `deploy_url` (token masked), `token_last4`, `created_at` and `last_used_at`, all null
// without a token.
boost::asio::awaitable<http::Response> show(AppState state, boost::uuids::uuid site);

}  // namespace halvenord::routes::deploy_tokens
