#pragma once
// The rate-limit layer: a keyed cell-rate (GCRA) limiter per application part.
//
// The key is the request's client address (daemon/client_addr.hpp: forwarding headers only
// from trusted proxies), which the layer also attaches to the request as the ClientAddr
// extension for the handlers (the login's lockout counts by it). A request that conforms
// passes, and its answer gets "x-ratelimit-limit" (the burst) and "x-ratelimit-remaining".
// A refused one is answered 429 at once with "x-ratelimit-after" and "retry-after" (the
// wait in whole seconds, rounded down) and the plain body "Too Many Requests! Wait for {}s";
// nothing inside runs. A request without a client address (only a request made in code has
// none) is answered 500 "Unable To Extract Key!".
//
// Quotas: (period, burst) per part, fixed at build time. The rate-limit policies that the
// administrator keeps are records only and do not change these.
#include "common/rate_limiter.hpp"
#include "daemon/config.hpp"
#include "http/handler.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace halvenord::middleware {

// Unauthenticated traffic: the setup page and the deploy webhook.
inline constexpr hv::RateQuota unauthenticated_quota{std::chrono::seconds(6), 3};
// Authenticated traffic: the public and API trees of both applications.
inline constexpr hv::RateQuota authenticated_quota{std::chrono::seconds(1), 10};
static_assert(unauthenticated_quota.period.count() > 0 && unauthenticated_quota.burst > 0,
              "quota of unauthenticated traffic: burst_size and period must be non-zero");
static_assert(authenticated_quota.period.count() > 0 && authenticated_quota.burst > 0,
              "quota of authenticated traffic: burst_size and period must be non-zero");

// The layer over `limiter`, shared by every route it wraps.
http::Layer rate_limit_layer(std::shared_ptr<hv::RateLimiter> limiter,
                             std::shared_ptr<const std::vector<config::IpNetwork>> trusted_proxies);

}  // namespace halvenord::middleware
