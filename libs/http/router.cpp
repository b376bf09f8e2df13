// The path router: route collection, layering, and the compiled segment tree.
#include "http/router.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace http {

namespace {

// Collects routes as lists of segments, lets callers combine and layer them, and compiles them
// into a tree with one level per path segment. The handler made from a router keeps that tree by
// shared pointer and walks it for each request: split the path, find a node, then pick the
// endpoint for the method. Without a node the fallback answers; without a fitting method the
// not-allowed handler does. Mistakes in setting up routes, such as malformed patterns or
// duplicates, print a message and abort the process.
[[noreturn]] void route_fault(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "http router: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

// "/a/{id}/" -> [a, {id}, ""]; "/" -> [].
std::vector<Router::Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') route_fault("pattern must start with '/'", pattern);
  std::vector<Router::Segment> out;
  if (pattern == "/") return out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    // A parameter must fill its whole segment: "{id}" is one, while "a{id}" and "{}" are faults.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto name = seg.substr(1, seg.size() - 2);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos)
        route_fault("bad parameter segment", pattern);
      out.push_back({std::string(name), true});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) route_fault("bad parameter segment", pattern);
      out.push_back({std::string(seg), false});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c" gives "a/b" and
// "c". A trailing slash adds an empty last segment, which makes "/a/" a different path from "/a".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(lenient_percent_decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

asio::awaitable<Response> default_not_found(Request) { co_return Response(404); }
asio::awaitable<Response> default_not_allowed(Request) { co_return Response(405); }

// Parameter names belong to the endpoint and not to the tree, so GET /u/{id} and POST /u/{name}
// can share a node.
struct Endpoint {
  Method method;
  Handler handler;
  std::vector<std::string> param_names;
  std::string pattern;
  std::optional<BodyLimit> body_limit;
};

// One position in the path. Literal children are keyed by decoded text, and a single param child
// stands for parameters of whatever name.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;
  Handler not_allowed;  // of the first route registered here
};

struct Compiled {
  Node root;
  Handler fallback;
  Handler not_allowed;
};

// Depth-first search that tries the literal child before the parameter. With /u/me/x and /u/{id}/y
// registered, /u/me/y enters "me", finds no "y", and comes back to match {id}. The method plays no
// part in the choice of node.
const Node* match(const Node* n, const std::vector<std::string>& segs, std::size_t i,
                  std::vector<std::size_t>& captured) {
  // A node that is merely on the way to longer routes has no endpoints and does not count as a
  // match.
  if (i == segs.size()) return n->endpoints.empty() ? nullptr : n;
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    if (auto found = match(it->second.get(), segs, i + 1, captured)) return found;
  }
  // An empty segment does not fill a parameter, so "/u/" does not match "/u/{id}".
  if (n->param && !segs[i].empty()) {
    captured.push_back(i);
    if (auto found = match(n->param.get(), segs, i + 1, captured)) return found;
    // Undoes the push, so a failed branch leaves captured as it found it.
    captured.pop_back();
  }
  return nullptr;
}

// The coroutine owns a share of the tree, so the node and endpoint pointers below stay valid
// across the awaits.
asio::awaitable<Response> dispatch(std::shared_ptr<const Compiled> c, Request req) {
  auto segs = split_path(req.path());
  std::vector<std::size_t> captured;
  const Node* node = match(&c->root, segs, 0, captured);
  if (!node) co_return co_await c->fallback(std::move(req));

  const Endpoint* chosen = nullptr;
  const Endpoint* get_endpoint = nullptr;
  for (const auto& e : node->endpoints) {
    if (e.method == req.method() && (e.method != Method::other)) chosen = &e;
    if (e.method == Method::get) get_endpoint = &e;
  }
  // HEAD goes to the GET endpoint unless a HEAD route exists at the same node.
  if (!chosen && req.method() == Method::head) chosen = get_endpoint;
  if (chosen) {
    Params params;
    params.reserve(captured.size());
    // The k-th captured index belongs to the k-th name of the pattern. Indexes are distinct, so
    // moving a segment out affects no other parameter.
    for (std::size_t k = 0; k < captured.size() && k < chosen->param_names.size(); ++k)
      params.emplace_back(chosen->param_names[k], std::move(segs[captured[k]]));
    req.set_params(std::move(params));
    req.extensions().insert(MatchedRoute{chosen->pattern});
    // A route limit can lower a limit already on the request but not raise it.
    if (chosen->body_limit) {
      const auto current = req.body_limit();
      req.set_body_limit(current ? std::min(*current, chosen->body_limit->bytes) : chosen->body_limit->bytes);
    }
    co_return co_await chosen->handler(std::move(req));
  }

  AllowedMethods allowed;
  for (const auto& e : node->endpoints) {
    allowed.methods.push_back(e.method);
    if (e.method == Method::get) allowed.methods.push_back(Method::head);
  }
  // unique() removes adjacent duplicates, so the list is sorted first. HEAD would otherwise appear
  // twice where GET and HEAD are both registered.
  std::sort(allowed.methods.begin(), allowed.methods.end());
  allowed.methods.erase(std::unique(allowed.methods.begin(), allowed.methods.end()), allowed.methods.end());
  // Built now because allowed is moved into the request on the next line, while the text is needed
  // after the handler returns.
  auto allow = allowed.header_value();
  req.extensions().insert(std::move(allowed));
  req.extensions().insert(MatchedRoute{node->endpoints.front().pattern});
  const Handler& h = node->not_allowed ? node->not_allowed : c->not_allowed;
  Response res = co_await h(std::move(req));
  // A handler that answers with another status, or sets the field itself, is left alone.
  if (res.status() == 405 && !res.headers().contains("allow")) res.headers().set("allow", allow);
  co_return res;
}

}  // namespace

std::string AllowedMethods::header_value() const {
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ',';
    out += to_string(m);
  }
  return out;
}

Router::Router() : fallback_(default_not_found), not_allowed_(default_not_allowed) {}

Router& Router::route(Method method, std::string_view pattern, Handler handler, std::optional<BodyLimit> limit) {
  if (method == Method::other) route_fault("routes need a standard method", pattern);
  routes_.push_back(Route{method, std::string(pattern), parse_pattern(pattern), std::move(handler), {}, limit});
  return *this;
}

// Reaches the routes registered so far that have no limit of their own; routes added later are
// unaffected.
Router& Router::body_limit(BodyLimit limit) {
  for (auto& r : routes_)
    if (!r.body_limit) r.body_limit = limit;
  return *this;
}

// Puts the prefix in front of the other router's routes. Its fallback is not carried over, but its
// own not-allowed handler goes along with the routes.
Router& Router::nest(std::string_view prefix, Router other) {
  auto pre = parse_pattern(prefix);
  std::string pre_text(prefix == "/" ? "" : prefix);
  for (auto& r : other.routes_) {
    std::vector<Segment> segs = pre;
    segs.insert(segs.end(), r.segments.begin(), r.segments.end());
    r.segments = std::move(segs);
    // A nested "/" stands for the prefix itself: "/api" with "/" gives "/api", and with "/x" gives
    // "/api/x". This matches the joined segments.
    r.pattern = r.pattern == "/" ? (pre_text.empty() ? "/" : pre_text) : pre_text + r.pattern;
    if (!r.not_allowed && other.not_allowed_set_) r.not_allowed = other.not_allowed_;
    routes_.push_back(std::move(r));
  }
  return *this;
}

// Adds the routes unchanged. The other router's fallback and not-allowed handlers are adopted
// where this router has none set; its own take precedence.
Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    if (!r.not_allowed && other.not_allowed_set_) r.not_allowed = other.not_allowed_;
    routes_.push_back(std::move(r));
  }
  if (!fallback_set_ && other.fallback_set_) {
    fallback_ = std::move(other.fallback_);
    fallback_set_ = true;
  }
  if (!not_allowed_set_ && other.not_allowed_set_) {
    not_allowed_ = std::move(other.not_allowed_);
    not_allowed_set_ = true;
  }
  return *this;
}

Router& Router::fallback(Handler h) {
  fallback_ = std::move(h);
  fallback_set_ = true;
  return *this;
}

Router& Router::method_not_allowed(Handler h) {
  not_allowed_ = std::move(h);
  not_allowed_set_ = true;
  return *this;
}

Router& Router::layer(const Layer& l) {
  fallback_ = l(std::move(fallback_));
  // Must come before the loop, which hands this layered handler to routes without their own. Those
  // routes then keep it, so a later method_not_allowed() does not reach them.
  not_allowed_ = l(std::move(not_allowed_));
  for (auto& r : routes_) {
    r.handler = l(std::move(r.handler));
    // A route that used the router's handler now carries the layered one of its own, so a
    // later merge or nest into another router keeps this layering.
    r.not_allowed = r.not_allowed ? l(std::move(r.not_allowed)) : not_allowed_;
  }
  return *this;
}

// Compiles a snapshot: handlers are copied into the tree, and later changes to the router do not
// affect a handler already made.
Handler Router::handler() const {
  auto c = std::make_shared<Compiled>();
  c->fallback = fallback_;
  c->not_allowed = not_allowed_;
  for (const auto& r : routes_) {
    Node* n = &c->root;
    std::vector<std::string> names;
    for (const auto& s : r.segments) {
      if (s.param) {
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        names.push_back(s.text);
      } else {
        auto& child = n->literals[s.text];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
      }
    }
    // Parameter names do not tell routes apart: GET /a/{id} and GET /a/{name} end at the same node
    // and count as a duplicate.
    for (const auto& e : n->endpoints)
      if (e.method == r.method) route_fault("route registered twice", std::string(to_string(r.method)) + " " + r.pattern);
    // Set by the first route at the node, whose handler then answers for the others there as well.
    if (n->endpoints.empty()) n->not_allowed = r.not_allowed;
    n->endpoints.push_back(Endpoint{r.method, r.handler, std::move(names), r.pattern, r.body_limit});
  }
  std::shared_ptr<const Compiled> compiled = std::move(c);
  return [compiled](Request req) { return dispatch(compiled, std::move(req)); };
}

}  // namespace http
