/*
 * Charges a request to its client address and, once the limiter refuses, answers 429 without
 * running the inner handler. A request that passes takes the resolved address inward as
 * ClientAddr, and its answer brings the limit figures back out. Handlers wrapped by one layer
 * share its limiter, so a client's requests to different routes draw on the same allowance.
 */
#include "daemon/middleware/rate_limit.hpp"

#include "daemon/client_addr.hpp"

#include <fmt/format.h>

#include <string>

namespace halvenord::middleware {

namespace {

boost::asio::awaitable<http::Response> limited(http::Request req, const http::Handler& next,
                                               const std::shared_ptr<hv::RateLimiter>& limiter,
                                               const std::shared_ptr<const std::vector<config::IpNetwork>>& trusted) {
  const auto client = client_addr::resolve(req, *trusted);
  if (!client) co_return http::Response(500, "Unable To Extract Key!", "text/plain; charset=utf-8");

  const hv::RateDecision d = limiter->check(client_addr::key_bytes(*client));
  if (!d.allowed) {
    const std::string wait = std::to_string(d.retry_after_seconds());
    http::Response res(429);
    res.headers().set("x-ratelimit-after", wait);
    res.headers().set("retry-after", wait);
    res.body() = fmt::format("Too Many Requests! Wait for {}s", wait);
    co_return res;
  }
  // This must precede the inner call: the body-limit layer inside reads ClientAddr to decide whom
  // the body is charged to.
  req.extensions().insert(ClientAddr{*client});
  http::Response res = co_await next(std::move(req));
  res.headers().set("x-ratelimit-limit", std::to_string(d.limit));
  res.headers().set("x-ratelimit-remaining", std::to_string(d.remaining));
  co_return res;
}

}  // namespace

http::Layer rate_limit_layer(std::shared_ptr<hv::RateLimiter> limiter,
                             std::shared_ptr<const std::vector<config::IpNetwork>> trusted_proxies) {
  return [limiter = std::move(limiter), trusted = std::move(trusted_proxies)](http::Handler next) -> http::Handler {
    // Copying the shared pointers gives each wrapped handler the same limiter, not one of its own.
    return [next = std::move(next), limiter, trusted](http::Request req) {
      return limited(std::move(req), next, limiter, trusted);
    };
  };
}

}  // namespace halvenord::middleware
