#pragma once
// The helper of a host, as the handlers reach it: found before the handler takes a database
// connection, called once, its reply required to be of the verb's own kind. Every failure is
// Internal, in one family of texts:
//   "host router: not configured"     the daemon runs without helpers
//   "host router: {}"                 no client for the host (the router's text)
//   "{context}: {}"                   the call failed (the client's text; context "helper"
//                                     unless the caller names the verb)
//   "unexpected response to {Verb}: {}"   a reply of another kind than the one that answers the
//                                     verb (the verb in PascalCase, the reply's diagnostic form)
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvenord::routes {

using Helper = std::shared_ptr<helper_client::HelperClient>;

// The helper of the host that serves the account.
boost::asio::awaitable<hv::Result<Helper, ApiError>> account_helper(AppState state, boost::uuids::uuid account_id);
// The helper of the enrolled host `host_id`, or of the local host (nullopt).
boost::asio::awaitable<hv::Result<Helper, ApiError>> host_helper(AppState state,
                                                                 std::optional<boost::uuids::uuid> host_id);

// Sends `request` through `helper`; the reply whatever its kind.
boost::asio::awaitable<hv::Result<helper_client::Response, ApiError>> call_helper(Helper helper,
                                                                                  helper_client::Request request,
                                                                                  std::string context = "helper");

// Sends `request` through `helper` and requires a reply of kind Reply.
template <class Reply>
boost::asio::awaitable<hv::Result<Reply, ApiError>> call_expect(Helper helper, helper_client::Request request,
                                                                std::string context = "helper") {
  const auto verb = request.verb();
  auto reply = co_await call_helper(std::move(helper), std::move(request), std::move(context));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto* mine = reply->template get_if<Reply>();
  if (mine == nullptr) co_return std::unexpected(ApiError::internal(helper_client::unexpected_response(verb, *reply)));
  co_return std::move(*mine);
}

}  // namespace halvenord::routes
