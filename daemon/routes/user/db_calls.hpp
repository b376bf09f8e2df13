#pragma once
// What the database routes of the user tree share: one MariaDB or firewall verb sent to the
// helper of the account's host (routes::account_helper), judged by its reply, and the rows of
// the change written with its audit row.
#include "common/log.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/host_helper.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace pg {
class Error;
class Transaction;
}  // namespace pg

namespace halvenord::routes::user::db_calls {

// {"ok": true}
boost::json::object ok();

// The statements of a change the helper has made, run on `tx`; a failure is the route's answer.
using RowChange = std::function<boost::asio::awaitable<hv::Result<void, ApiError>>(pg::Transaction& tx)>;

// The account's database changes held exclusively (databases::hold_account) for a removal:
// the database problem, or 409 "a change of this account's databases is in progress" while
// another change holds them.
boost::asio::awaitable<hv::Result<databases::KeysHeld, http::Response>> hold_account(const AppState& state,
                                                                                    boost::uuids::uuid account_id);

// A failed MariaDB verb's answer: Unavailable "the database server is unavailable" (503,
// retry-after 5) when the helper could not reach its MariaDB server (its refusal
// helper_client::refusal::service_unreachable, whose message names the server's socket and is
// not shown), else Internal `failed` with the client's text in its {}.
ApiError failure(const helper_client::CallError& error, std::string_view failed = "helper: {}");

// call_expect for a MariaDB verb: a failed call answers failure().
template <class Reply>
boost::asio::awaitable<hv::Result<Reply, ApiError>> call_db(Helper helper, helper_client::Request request,
                                                            std::string failed = "helper: {}") {
  const auto verb = request.verb();
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(failure(reply.error(), failed));
  auto* mine = reply->template get_if<Reply>();
  if (mine == nullptr) co_return std::unexpected(ApiError::internal(helper_client::unexpected_response(verb, *reply)));
  co_return std::move(*mine);
}

// Writes the rows of a change with its audit row, in one transaction on one connection
// (routes::commit_audited): they exist together or not at all. No connection or no
// transaction answers Db with `context` and the server's text.
boost::asio::awaitable<hv::Result<void, ApiError>> write_audited(AppState state, std::string_view context,
                                                                 RowChange change, audit::Entry row);

// What the helper made for a change whose rows could not be written, and how a failure to take
// it back is logged: `message` with the object's name under `name_key`.
struct Undo {
  std::string_view log_target;
  std::string_view message;
  std::string_view name_key;
  std::string name;
};

// Takes back what the helper made (`request`, whose reply is of kind Reply); a failure is
// logged, the request's own error stays the answer.
template <class Reply>
boost::asio::awaitable<void> undo(Helper helper, helper_client::Request request, std::string failed, Undo what) {
  auto done = co_await call_expect<Reply>(std::move(helper), std::move(request), std::move(failed));
  if (!done) {
    const auto error = done.error().to_string();
    hv::log::error(what.log_target, what.message, {{what.name_key, what.name.c_str()}, {"error", error.c_str()}});
  }
}

}  // namespace halvenord::routes::user::db_calls
