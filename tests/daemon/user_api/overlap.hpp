#pragma once
// Two requests of the user application in flight at once, for the routes that must keep them
// apart.
#include "user_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>

namespace usertest {

// A request of `who` with a JSON body below /api/user/v1.
inline Call json_call(const As& who, http::Method method, const std::string& path, std::string body) {
  Call c{method, "/api/user/v1" + path, {}, std::move(body)};
  hv::test::web::add_credentials(c, who);
  c.headers.emplace_back("content-type", "application/json");
  return c;
}

// A PUT of `who` below /api/user/v1.
inline Call put_call(const As& who, const std::string& path, std::string body) {
  return json_call(who, http::Method::put, path, std::move(body));
}

// Two requests sent at once, and their replies.
inline asio::awaitable<std::pair<Reply, Reply>> both_at_once(std::uint16_t port, Call one, Call two) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [x, y] = co_await (hv::test::web::send(port, std::move(one)) && hv::test::web::send(port, std::move(two)));
  co_return std::pair<Reply, Reply>{std::move(x), std::move(y)};
}

}  // namespace usertest
