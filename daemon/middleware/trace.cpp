#include "daemon/middleware/trace.hpp"

#include "common/log.hpp"
#include "http/status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace halvenord::middleware {

namespace {

constexpr std::string_view redacted = "[redacted]";

std::string version_text(unsigned v) { return fmt::format("HTTP/{}.{}", v / 10, v % 10); }

boost::json::value jv(std::string_view s) { return boost::json::value(boost::json::string_view(s.data(), s.size())); }

boost::asio::awaitable<http::Response> traced(http::Request req, http::Handler next, RouterKind part) {
  const auto started = std::chrono::steady_clock::now();
  const bool debug = hv::log::enabled(trace_target, hv::log::Level::debug);
  const http::Method method = req.method();
  const std::string method_token = method == http::Method::other ? std::string(req.method_name()) : std::string();
  const std::string path(req.path());
  const unsigned version = req.version();
  const auto* cid = req.extensions().get<CorrelationId>();
  const boost::uuids::uuid id = cid != nullptr ? cid->value : boost::uuids::uuid{};
  const auto method_name = [&]() -> std::string_view {
    return method == http::Method::other ? std::string_view(method_token) : http::to_string(method);
  };

  if (debug) {
    hv::log::debug(trace_target, "started processing request",
                   {{"method", jv(method_name())}, {"uri", jv(redact_path(path))}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}});
  }
  http::Response res = co_await next(std::move(req));
  const int status = res.status();
  const bool failed = status >= 500 && status <= 599;
  if (!debug && !failed) co_return res;

  const double latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (debug) {
    hv::log::debug(trace_target, "finished processing request",
                   {{"method", jv(method_name())}, {"uri", jv(redact_path(path))}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}, {"latency_ms", latency_ms},
                    {"status", status}});
  }
  if (failed) {
    hv::log::error(trace_target, "response failed",
                   {{"method", jv(method_name())}, {"uri", jv(redact_path(path))}, {"version", jv(version_text(version))},
                    {"request_id", jv(ids::to_string(id))}, {"part", jv(to_string(part))}, {"latency_ms", latency_ms},
                    {"classification", jv(fmt::format("Status code: {} {}", status, http::reason_phrase(status)))}});
  }
  co_return res;
}

}  // namespace

std::string redact_path(std::string_view path) {
  // Split into segments after the leading "/".
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Everything after /setup, and after /sites/{id}/deploy, is a secret.
  std::size_t secret_from = segs.size();
  if (!segs.empty() && segs[0] == "setup") {
    secret_from = 1;
  } else if (segs.size() >= 3 && segs[0] == "sites" && segs[2] == "deploy") {
    secret_from = 3;
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    out += '/';
    if (i >= secret_from) {
      if (!segs[i].empty()) out += redacted;
    } else {
      out += segs[i];
    }
  }
  return out;
}

http::Layer trace_layer(RouterKind part) {
  return [part](http::Handler next) -> http::Handler {
    return [next = std::move(next), part](http::Request req) { return traced(std::move(req), next, part); };
  };
}

}  // namespace halvenord::middleware
