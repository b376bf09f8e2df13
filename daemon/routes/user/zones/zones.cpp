#include "daemon/routes/user/zones/zones.hpp"

#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvenord::routes::user::zones {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using Uuid = boost::uuids::uuid;

constexpr std::string_view list_sql = "SELECT id, name FROM dns_zones WHERE account_id = $1 ORDER BY name ASC";

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  boost::json::array items;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto rows = co_await conn->query(list_sql, account->id);
    if (!rows) co_return db_problem(rows.error());
    items.reserve(rows->size());
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>(0);
      auto name = row.get<std::string>(1);
      if (!id) co_return db_problem(id.error());
      if (!name) co_return db_problem(name.error());
      object o;
      o["id"] = ids::to_string(*id);
      o["name"] = std::move(*name);
      items.push_back(std::move(o));
    }
  }
  co_return whole_page(std::move(items));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/zones", bind(state, &list));
  return r;
}

}  // namespace halvenord::routes::user::zones
