#pragma once
// What the database routes of the user tree share: the helper of the account's host and one
// MariaDB or firewall verb sent to it, judged by its reply.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/actions.hpp"
#include "helper_client/protocol.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace pg {
class Error;
class Transaction;
}  // namespace pg

namespace helper_client {
class HelperClient;
}

namespace halvenord::routes::user::db_calls {

using Helper = std::shared_ptr<helper_client::HelperClient>;

// The helper of the host that serves the account: Internal "host router: {}" with the router's
// text.
boost::asio::awaitable<hv::Result<Helper, ApiError>> helper_of(AppState state, boost::uuids::uuid account_id);

// Sends `request` and wants a reply of kind `expected`. Internal `failed` followed by the
// client's text when the call fails ("helper: " gives "helper: connect: ..."); Internal
// "unexpected response to MariadbCreateDb: {}" with the reply's diagnostic form for another
// kind.
boost::asio::awaitable<hv::Result<void, ApiError>> ask(Helper helper, helper_client::Request request,
                                                       helper_client::ResponseKind expected, std::string_view failed);

// A database failure of these routes: Db with `context` and the server's text.
http::Response db_error(std::string_view context, const pg::Error& e);

// {"ok": true}
boost::json::object ok();

// The statements of a change the helper has made, run on `tx`; a failure is the route's answer.
using RowChange = std::function<boost::asio::awaitable<hv::Result<void, ApiError>>(pg::Transaction& tx)>;

// Writes the rows of a change with its audit row, in one transaction on one connection
// (routes::commit_audited): they exist together or not at all. No connection or no
// transaction answers Db with `context` and the server's text.
boost::asio::awaitable<hv::Result<void, ApiError>> write_audited(AppState state, std::string_view context,
                                                                 RowChange change, AuditRow row);

}  // namespace halvenord::routes::user::db_calls
