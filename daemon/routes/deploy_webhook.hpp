#pragma once
// The deploy webhook, POST /sites/{id}/deploy/{token} at the root of the user listener: a Git
// host (or anyone holding the site's deploy token) starts a deployment of the site's branch.
// The token in the path is the only credential.
//
// In order: the front must say https (426 otherwise); the site's token row (404 without one);
// the token compared in constant time with the stored digest (403 "invalid token" after a 50 ms
// timer, the connection given back first); the account as the suspension gate judges it (this
// route lies outside the gate); the site's share of the webhook limiter (429, retry after an
// hour); then, in one transaction, the token's `last_used_at`, the `deploy_site` job (a pending
// deploy of the same branch is answered instead of a second one) and the audit row without
// actor: 202 with `job_id`. A site without a branch deploys "main".
#include "daemon/app_state.hpp"
#include "http/router.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvenord::routes::deploy_webhook {

// How long a wrong token waits for its answer.
inline constexpr std::chrono::milliseconds wrong_token_pause{50};
// The retry-after of a site over its webhook quota.
inline constexpr std::uint64_t limited_retry_secs = 3600;

// Whether `stored` is the 32-byte SHA-256 digest of `presented`, compared in constant time.
bool verify_token(std::string_view presented, std::span<const std::uint8_t> stored);

http::Router routes(AppState state);

}  // namespace halvenord::routes::deploy_webhook
