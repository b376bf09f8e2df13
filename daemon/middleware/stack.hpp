#pragma once
// The middleware stack that every route of both listeners runs inside.
//
// layers() wraps every route of one application part (and its fallback and its answer to
// an unlisted method) in five layers, outermost first:
//   1. request id      CorrelationId, "x-request-id", problem documents completed
//   2. trace           request logging (daemon/middleware/trace.hpp)
//   3. security headers
//   4. rate limit      one limiter per call, keyed by client address; quota by part
//   5. body limit      the route's own (declared where it is registered, see below), else
//                      10 MiB: a body announced longer is refused with BodyTooLarge (413)
//                      unread; a reader of a longer chunked body gets the same answer. The
//                      body is charged to the share of the body budget of the client address
//                      the rate limiter found (a trusted proxy's forwarded client).
// Inside them the application adds, per part: the router-kind layer (the part's RouterKind
// as a request extension), the CSRF check, and on the user API part the suspension gate,
// right around the handler.
//
// A layer's request coroutine takes the inner handler (and the state it was made with) by
// reference: they belong to the layer, which lives as long as the application, so no request
// copies them (a copy of `next` would copy every layer inside it).
#include "common/clock.hpp"
#include "daemon/config.hpp"
#include "daemon/middleware/extensions.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace halvenord::middleware {

inline constexpr std::uint64_t body_limit = 10 * 1024 * 1024;  // 10,485,760 bytes

// The largest bodies routes take, declared where each is registered:
// - the unauthenticated routes (login, logout, two-factor enrolment, tickets, the setup
//   page): a few fields of text;
inline constexpr http::BodyLimit public_body{16 * 1024};
// - the host enrolment: a certificate request in PEM beside its token;
inline constexpr http::BodyLimit enrolment_body{64 * 1024};
// - the JSON routes of the API trees (the default of both trees);
inline constexpr http::BodyLimit json_body{1024 * 1024};
// - routes that carry files, and the deploy webhook (whose handler reads no body): the
//   whole 10 MiB.
inline constexpr http::BodyLimit file_body{body_limit};

// What the stack needs beyond the application state.
struct FrontOptions {
  // Peers whose forwarding headers are believed (the configuration's `trusted_proxies`).
  std::vector<config::IpNetwork> trusted_proxies = config::default_trusted_proxies();
  // What the rate limiters read the time from; the steady clock when null. (Tests pass a
  // FakeClock, so that a burst does not refill while a slow machine runs them.)
  std::shared_ptr<const hv::Clock> rate_clock;
};

// Inserts `kind` into every request's extensions.
http::Layer router_kind_layer(RouterKind kind);

// Attaches the body limit to the request (the lower of `limit` and the route's) and refuses a
// body announced longer with BodyTooLarge naming the limit; the body itself stays unread
// until a handler asks for it, charged to the ClientAddr of the request when it has one.
http::Layer body_limit_layer(std::uint64_t limit = body_limit);

// Wraps every route of `router` in the five layers above; `kind` selects the rate quota
// (Public: one request per 6 s, burst 3; Admin and User: one per second, burst 10).
http::Router layers(http::Router router, RouterKind kind, const FrontOptions& options);

}  // namespace halvenord::middleware
