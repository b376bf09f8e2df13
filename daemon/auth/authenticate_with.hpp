#pragma once
// Request authentication that reads more of the caller in the same statement: a handler whose
// whole answer is about the caller (GET /me) widens the lookup instead of asking again after it.
//
//   static const std::string session = auth::session_lookup(", u.email");   // once
//   static const std::string token = auth::token_lookup(", u.email");
//   auto found = co_await auth::authenticate_with(req, state, {{session}, {token}});
//   // found->caller as authenticate gives it; found->row the row the lookup read
//
// The lookups are authenticate's own statements with more columns: of `sessions s LEFT JOIN
// users u` for a session, of `api_tokens t LEFT JOIN users u` for an API token (the user's
// columns are null when the user is gone, and the caller is then refused), joined to more rows
// where a handler needs them (the caller's account, a row the caller asked for). The verdicts are
// authenticate's, so the extra columns never let a caller in. It goes around the front's hook:
// a handler uses it only while the hook is authenticate itself and no layer has authenticated
// the request already.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/principal.hpp"
#include "http/request.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvenord::auth {

struct CallerLookups {
  pg::Prepared session;
  pg::Prepared token;
  // The lookups' parameters after the credential's hash ($2...), for the rows joined besides.
  std::vector<pg::Param> more_params = {};
};

struct Authenticated {
  AuthUser caller;
  pg::Row row;  // the row of the lookup that admitted the caller
};

// Authenticate's lookups with `more_columns` selected besides (each one written ", expression
// AS name"), from `more_joins` joined besides (each one written " LEFT JOIN ... ON ...", tied
// to the caller through u.id, the user's id in both lookups), in `order_by` (" ORDER BY ...").
// A join of a list repeats the caller's columns on each of its rows: the verdict is taken on
// the first, and found->row.rows() gives them all (one row with the list's columns null when
// the list is empty). `caller_row`, a condition that holds on the first row alone (and on the
// row of an empty list), has the caller's columns read there only and null on the others: the
// server then reads the caller and writes out its columns once, not once per row of the list.
std::string session_lookup(std::string_view more_columns, std::string_view more_joins = {},
                           std::string_view order_by = {}, std::string_view caller_row = {});
std::string token_lookup(std::string_view more_columns, std::string_view more_joins = {},
                         std::string_view order_by = {}, std::string_view caller_row = {});

// `head` and `state` must outlive the awaited call (await it at once).
boost::asio::awaitable<hv::Result<Authenticated, ApiError>> authenticate_with(const http::Request& head,
                                                                              const AppState& state,
                                                                              CallerLookups lookups);

}  // namespace halvenord::auth
