/*
 * Gives a request its id on the way in and completes the answer with it on the way out. The id is
 * inserted before the inner handler runs, so code inside can read it. Afterwards, an answer that
 * carries an ApiError has its body rendered anew, and other answers keep theirs.
 */
#include "daemon/middleware/request_id.hpp"

#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/extensions.hpp"

#include <boost/uuid/random_generator.hpp>

#include <string>

namespace halvenord::middleware {

namespace {

// A request id needs uniqueness, not secrecy: a per-thread Mersenne Twister seeded from the
// system's random source once, rather than a system call per request.
boost::uuids::uuid random_uuid() {
  // Drawing changes the generator's state, so each thread keeps its own and needs no lock.
  thread_local boost::uuids::random_generator_mt19937 gen;
  return gen();
}

}  // namespace

std::optional<boost::uuids::uuid> parse_request_id(std::string_view v) { return ids::parse_uuid(v); }

boost::asio::awaitable<http::Response> request_id(http::Request req, const http::Handler& next) {
  // Copied because the request is moved inward before the answer needs the path.
  const std::string path(req.path());
  std::optional<boost::uuids::uuid> given;
  if (auto h = req.header("x-request-id")) given = parse_request_id(*h);
  const CorrelationId cid{given ? *given : random_uuid()};
  const std::string id_text = cid.to_string();
  req.extensions().insert(cid);

  http::Response res = co_await next(std::move(req));
  res.headers().set("x-request-id", id_text);
  if (const auto* err = res.extensions().get<ApiError>()) {
    res.body() = err->problem_json(id_text, path);
    res.headers().set("content-type", error::problem_content_type);
    // The new body may differ in length from the placeholder document, so a length set for that
    // one must go.
    res.headers().remove("content-length");
  }
  co_return res;
}

http::Layer request_id_layer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request req) { return request_id(std::move(req), next); };
  };
}

}  // namespace halvenord::middleware
