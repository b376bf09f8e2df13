#pragma once
// The path router.
//
// Patterns are literal segments and parameter segments written `{name}`, for example
// "/sites/{id}/domains/{did}". A parameter matches exactly one non-empty segment, handed to
// the handler percent-decoded (Request::param). At one position a literal segment takes
// precedence over a parameter ("/sites/{id}/domains/init" wins over
// "/sites/{id}/domains/{did}" for "init"), whatever the order of registration.
//
// Answers of the router itself:
//   - no pattern matches the path: the fallback handler (default: 404, empty body);
//   - the path matches but the method has no handler: the method-not-allowed handler
//     (default: 405, empty body), which finds the path's methods in the request extension
//     AllowedMethods; the router adds the "allow" header unless the handler set one.
// A GET route also answers HEAD (the server sends no body for HEAD).
//
// Body limits: a route may declare the largest request body it takes (route()'s BodyLimit, or
// body_limit() for every route collected so far that declared none). The router attaches it
// to the route's requests before any layer runs, the lower of it and a limit the server
// attached already, so that a layer can refuse an announced length over it before anything
// is read, and Request::read_body() refuses a longer body.
//
// Building: route(), nest() and merge() collect routes; layer() wraps every route collected
// so far, the fallback and the method-not-allowed handler; handler() compiles the table.
// A malformed pattern or a route registered twice (same method and path shape) is a
// programming error: the process stops with a message naming the route.
#include "http/handler.hpp"
#include "http/method.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The largest request body a route takes, in bytes.
struct BodyLimit {
  std::uint64_t bytes = 0;
};

// Extension set on every request the router hands to a route (or to the method-not-allowed
// handler of a matched path): the route's pattern as registered, prefixes included
// ("/api/user/v1/sites/{id}"). What request logs name instead of the path, which may carry
// secrets. Valid while the router's handler lives. Absent on the fallback's requests.
struct MatchedRoute {
  std::string_view pattern;
};

// Extension given to the method-not-allowed handler: the methods of the matched path.
struct AllowedMethods {
  std::vector<Method> methods;
  // "GET,HEAD,POST": the value of the allow header.
  std::string header_value() const;
};

class Router {
 public:
  Router();

  Router& route(Method method, std::string_view pattern, Handler handler, std::optional<BodyLimit> limit = {});
  Router& get(std::string_view pattern, Handler h, std::optional<BodyLimit> limit = {}) {
    return route(Method::get, pattern, std::move(h), limit);
  }
  Router& post(std::string_view pattern, Handler h, std::optional<BodyLimit> limit = {}) {
    return route(Method::post, pattern, std::move(h), limit);
  }
  Router& put(std::string_view pattern, Handler h, std::optional<BodyLimit> limit = {}) {
    return route(Method::put, pattern, std::move(h), limit);
  }
  Router& patch(std::string_view pattern, Handler h, std::optional<BodyLimit> limit = {}) {
    return route(Method::patch, pattern, std::move(h), limit);
  }
  Router& delete_(std::string_view pattern, Handler h, std::optional<BodyLimit> limit = {}) {
    return route(Method::delete_, pattern, std::move(h), limit);
  }

  // Declares `limit` for every route collected so far that has not declared one.
  Router& body_limit(BodyLimit limit);

  // Adds every route of `other` below `prefix` ("/api/v1" + "/sites" = "/api/v1/sites";
  // the nested "/" becomes the prefix itself). The routes keep their layers and `other`'s
  // method-not-allowed handler if it set one; `other`'s fallback is not used.
  Router& nest(std::string_view prefix, Router other);
  // Adds every route of `other` as it is (with `other`'s method-not-allowed handler if it
  // set one). The fallback stays this router's, unless only `other` had one set explicitly.
  Router& merge(Router other);

  Router& fallback(Handler h);
  Router& method_not_allowed(Handler h);

  // Wraps every route added so far, the fallback and the method-not-allowed handler.
  // Set the fallback and method-not-allowed handlers before layering.
  Router& layer(const Layer& l);

  // The compiled router as one handler.
  Handler handler() const;

  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
  };
  struct Route {
    Method method;
    std::string pattern;  // as registered (with prefixes), for messages
    std::vector<Segment> segments;
    Handler handler;
    Handler not_allowed;  // empty: the router's
    std::optional<BodyLimit> body_limit;
  };

 private:
  std::vector<Route> routes_;
  Handler fallback_;
  Handler not_allowed_;
  bool fallback_set_ = false;
  bool not_allowed_set_ = false;
};

}  // namespace http
