#pragma once
// Handlers and layers.
//
// A handler answers one request. A layer wraps a handler into a new one (middleware): it
// may change the request, answer on its own, or change the response of the inner handler.
//
//   http::Layer add_header = [](http::Handler next) -> http::Handler {
//     return [next](http::Request req) -> asio::awaitable<http::Response> {
//       auto res = co_await next(std::move(req));
//       res.headers().set("x-example", "1");
//       co_return res;
//     };
//   };
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <vector>

namespace http {

using Handler = std::function<asio::awaitable<Response>(Request)>;
using Layer = std::function<Handler(Handler)>;

// Wraps `inner` in `layers`, the first layer outermost: a request passes the layers in
// list order, the response comes back in reverse order.
Handler wrap(Handler inner, const std::vector<Layer>& layers);

// One layer made of several, the first outermost (as in wrap()).
Layer stack(std::vector<Layer> layers);

// A handler that answers every request with a copy of `response`.
Handler respond_with(Response response);

// Attaches a body limit to every request (the lower of `limit` and a limit already
// attached): Request::read_body() refuses a longer body.
Layer limit_body(std::uint64_t limit);

}  // namespace http
