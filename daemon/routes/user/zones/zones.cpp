#include "daemon/routes/user/zones/zones.hpp"

#include "daemon/authz.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>

#include <string>
#include <utility>

namespace halvenord::routes::user::zones {
namespace {


struct ZoneItem {
  Uuid id{};
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ZoneItem, (), (id, name))

constexpr std::string_view list_sql = "SELECT id, name FROM dns_zones WHERE account_id = $1 ORDER BY name ASC";

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto zones = co_await query_all<ZoneItem>(state, list_sql, account->id);
  if (!zones) co_return std::move(zones).error();
  co_return whole_page(items(*zones));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/zones", bind(state, &list));
  return r;
}

}  // namespace halvenord::routes::user::zones
