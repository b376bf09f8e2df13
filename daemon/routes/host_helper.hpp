#pragma once
// The helper of a host, as the handlers reach it: found before the handler takes a database
// connection, called once, its reply required to be of the verb's own kind. Every failure is
// Internal, in one family of texts:
//   "host router: not configured"     the daemon runs without helpers
//   "host router: {}"                 no client for the host (the router's text; a route whose
//                                     text names it otherwise gives its own)
//   "helper: {}"                      the call failed (the client's text; a route whose text
//                                     names the verb gives its own, "helper drop db: {}")
//   "unexpected response to {Verb}: {}"   a reply of another kind than the one that answers the
//                                     verb (the verb in PascalCase, the reply's diagnostic form),
//                                     unless the caller gives its own text for it
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvenord::routes {

using Helper = std::shared_ptr<helper_client::HelperClient>;

// The helper of the host that serves the account. `router`: the text of a router failure, its
// {} taking the router's text.
boost::asio::awaitable<hv::Result<Helper, ApiError>> account_helper(AppState state, boost::uuids::uuid account_id,
                                                                    std::string router = "host router: {}");
// The helper of the enrolled host `host_id`, or of the local host (nullopt).
boost::asio::awaitable<hv::Result<Helper, ApiError>> host_helper(AppState state,
                                                                 std::optional<boost::uuids::uuid> host_id,
                                                                 std::string router = "host router: {}");

// Sends `request` through `helper`; the reply whatever its kind. `failed`: the text of a failed
// call, its {} taking the client's text.
boost::asio::awaitable<hv::Result<helper_client::Response, ApiError>> call_helper(Helper helper,
                                                                                  helper_client::Request request,
                                                                                  std::string failed = "helper: {}");

// Sends `request` through `helper` and requires a reply of kind Reply. `unexpected`, when
// given, is the text of a reply of another kind, its {} taking the reply's diagnostic form.
template <class Reply>
boost::asio::awaitable<hv::Result<Reply, ApiError>> call_expect(Helper helper, helper_client::Request request,
                                                                std::string failed = "helper: {}",
                                                                std::string unexpected = {}) {
  const auto verb = request.verb();
  auto reply = co_await call_helper(std::move(helper), std::move(request), std::move(failed));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto* mine = reply->template get_if<Reply>();
  if (mine == nullptr) {
    co_return std::unexpected(ApiError::internal(unexpected.empty()
                                                     ? helper_client::unexpected_response(verb, *reply)
                                                     : fmt::format(fmt::runtime(unexpected), reply->fmt())));
  }
  co_return std::move(*mine);
}

}  // namespace halvenord::routes
