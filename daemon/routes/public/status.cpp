/*
 * Answers each status request with the fixed JSON body from the header.
 */
#include "daemon/routes/public/status.hpp"

namespace halvenord::routes::public_::status {

boost::asio::awaitable<http::Response> status(http::Request) {
  co_return http::Response::json(200, std::string(body));
}

}  // namespace halvenord::routes::public_::status
