/*
 * Logs a request around the call to the next handler. What the records need is copied out of the
 * request first, because the request is then moved into that handler; the start, finish and
 * failure records share these copies. With debug off and a status outside 500 to 599, the response
 * goes back with nothing logged.
 */
#include "daemon/middleware/trace.hpp"

#include "common/log.hpp"
#include "daemon/middleware/problem.hpp"
#include "http/router.hpp"
#include "http/status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace halvenord::middleware {

namespace {

// The version packs major and minor into one number: 11 gives "HTTP/1.1", 20 gives "HTTP/2.0".
std::string version_text(unsigned v) { return fmt::format("HTTP/{}.{}", v / 10, v % 10); }

boost::json::value jv(std::string_view s) { return boost::json::value(boost::json::string_view(s.data(), s.size())); }

// `next` is held by reference across the suspension, so the handler made in trace_layer must
// outlive the awaitable it returns.
boost::asio::awaitable<http::Response> traced(http::Request req, const http::Handler& next, RouterKind part) {
  const auto started = std::chrono::steady_clock::now();
  // Read once, so the start and finish records come as a pair even if the log level changes while
  // the handler runs.
  const bool debug = hv::log::enabled(trace_target, hv::log::Level::debug);
  const http::Method method = req.method();
  const std::string method_token = method == http::Method::other ? std::string(req.method_name()) : std::string();
  const auto* matched = req.extensions().get<http::MatchedRoute>();
  // The pattern is copied into a JSON value here; `matched` and `cid` point into the request's
  // extensions and must not be used after the move.
  const boost::json::value route = matched != nullptr ? jv(matched->pattern) : boost::json::value(nullptr);
  const unsigned version = req.version();
  const auto* cid = req.extensions().get<CorrelationId>();
  // Without a correlation id the records show the nil UUID, all zeros.
  const boost::uuids::uuid id = cid != nullptr ? cid->value : boost::uuids::uuid{};
  const auto method_name = [&]() -> std::string_view {
    return method == http::Method::other ? std::string_view(method_token) : http::to_string(method);
  };

  if (debug) {
    hv::log::debug(trace_target, "started processing request",
                   {{"method", jv(method_name())}, {"route", route}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}});
  }
  http::Response res = co_await next(std::move(req));
  const int status = res.status();
  const bool failed = status >= 500 && status <= 599;
  if (!debug && !failed) co_return res;

  // Wall time on the monotonic clock, including the time spent suspended: 0.0015 s gives 1.5.
  const double latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (debug) {
    hv::log::debug(trace_target, "finished processing request",
                   {{"method", jv(method_name())}, {"route", route}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}, {"latency_ms", latency_ms},
                    {"status", status}});
  }
  if (failed) {
    // An answer the daemon gives on purpose (a route not built yet, a database or an upstream
    // that cannot be reached, a full body budget) is no fault of its own: WARN; the rest, ERROR.
    const bool deliberate = status == 501 || status == 502 || status == 503 || status == 504;
    // A database failure's own text is for the log only.
    const auto* db = res.extensions().get<DatabaseFailure>();
    hv::log::write(deliberate ? hv::log::Level::warn : hv::log::Level::error, trace_target, "response failed",
                   {{"method", jv(method_name())}, {"route", route}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}, {"latency_ms", latency_ms},
                    {"classification", jv(fmt::format("Status code: {} {}", status, http::reason_phrase(status)))},
                    {"error", db != nullptr ? jv(db->text) : boost::json::value(nullptr)}});
  }
  co_return res;
}

}  // namespace

http::Layer trace_layer(RouterKind part) {
  return [part](http::Handler next) -> http::Handler {
    return [next = std::move(next), part](http::Request req) { return traced(std::move(req), next, part); };
  };
}

}  // namespace halvenord::middleware
