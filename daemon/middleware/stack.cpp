/*
 * Assembles the layers around the routes of one application part and defines two layers, router
 * kind and body limit. The order carries data: the rate limiter attaches the ClientAddr that the
 * body limit then reads. The request-id layer is added last and so sees the refusals of the layers
 * inside it.
 */
#include "daemon/middleware/stack.hpp"

#include "daemon/client_addr.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/middleware/rate_limit.hpp"
#include "daemon/middleware/request_id.hpp"
#include "daemon/middleware/security_headers.hpp"
#include "daemon/middleware/trace.hpp"

#include <memory>

namespace halvenord::middleware {

namespace {

boost::asio::awaitable<http::Response> with_body_limit(http::Request req, const http::Handler& next, std::uint64_t limit) {
  // The lower limit wins: a route's 16 KiB stays below a layer limit of 10 MiB, while a route that
  // declares more is cut down to the layer's.
  req.set_body_limit(req.body_limit() ? std::min(*req.body_limit(), limit) : limit);
  if (req.body_too_large()) co_return problem_response(ApiError::body_too_large(*req.body_limit()));
  if (const auto* client = req.extensions().get<ClientAddr>()) req.set_body_client(client->ip);
  co_return co_await next(std::move(req));
}

}  // namespace

http::Layer router_kind_layer(RouterKind kind) {
  return [kind](http::Handler next) -> http::Handler {
    return [next = std::move(next), kind](http::Request req) {
      req.extensions().insert(kind);
      return next(std::move(req));
    };
  };
}

http::Layer body_limit_layer(std::uint64_t limit) {
  return [limit](http::Handler next) -> http::Handler {
    return [next = std::move(next), limit](http::Request req) { return with_body_limit(std::move(req), next, limit); };
  };
}

http::Router layers(http::Router router, RouterKind kind, const FrontOptions& options) {
  // Each call makes its own limiter, so requests to the Public part do not use up a client's
  // allowance on another part.
  const hv::RateQuota quota = kind == RouterKind::Public ? unauthenticated_quota : authenticated_quota;
  auto limiter = options.rate_clock ? std::make_shared<hv::RateLimiter>(quota, options.rate_clock)
                                     : std::make_shared<hv::RateLimiter>(quota);
  // Copied into shared ownership, since the options are only borrowed and the layers outlive this
  // call.
  auto trusted = std::make_shared<const std::vector<config::IpNetwork>>(options.trusted_proxies);
  // Router::layer wraps what is there, so the innermost layer comes first.
  router.layer(body_limit_layer());
  router.layer(rate_limit_layer(std::move(limiter), std::move(trusted)));
  router.layer(security_headers_layer());
  router.layer(trace_layer(kind));
  router.layer(request_id_layer());
  return router;
}

}  // namespace halvenord::middleware
