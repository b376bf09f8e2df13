/*
 * Answers a zone listing for the calling user, pairing each zone with the state of its publishing
 * job. A request passes through `frame`, then the account lookup, then one query whose rows become
 * JSON; the first step that fails ends it with that step's response. The handler keeps no state
 * between requests.
 */
#include "daemon/routes/user/zones/zones.hpp"

#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::user::zones {
namespace {


// A zone with the job that publishes its last record write (none before the first write, or
// once the job row is gone).
struct ZoneRow {
  Uuid id{};
  std::string name;
  // Null when the LEFT JOINs find no job, which keeps such a zone in the list.
  std::optional<Uuid> job_id;
  std::optional<std::string> status;
  std::optional<std::string> error;
};
// The query yields no column called job_id, so members match columns by position: keep both in the
// same order.
BOOST_DESCRIBE_STRUCT(ZoneRow, (), (id, name, job_id, status, error))

constexpr std::string_view list_sql =
    "SELECT z.id, z.name, j.id, j.status, j.error FROM dns_zones z "
    "LEFT JOIN dns_zone_publications p ON p.zone_id = z.id "
    "LEFT JOIN jobs j ON j.kind = 'dns_zone_apply' AND j.correlation_id = p.correlation_id "
    "WHERE z.account_id = $1 ORDER BY z.name ASC";

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  // The account comes from the authenticated caller, so no request parameter can select another
  // account's zones.
  auto zones = co_await query_all<ZoneRow>(state, list_sql, account->id);
  if (!zones) co_return std::move(zones).error();
  boost::json::array out;
  out.reserve(zones->size());
  for (auto& z : *zones) {
    boost::json::object item;
    item["id"] = ids::to_string(z.id);
    item["name"] = std::move(z.name);
    boost::json::value publication = nullptr;
    // Both are dereferenced below; a null `error` alone still gives a publication, with "error":
    // null.
    if (z.job_id && z.status) {
      boost::json::object p;
      p["error"] = z.error ? boost::json::value(std::move(*z.error)) : boost::json::value(nullptr);
      p["job_id"] = ids::to_string(*z.job_id);
      p["status"] = std::move(*z.status);
      publication = std::move(p);
    }
    item["publication"] = std::move(publication);
    out.push_back(std::move(item));
  }
  co_return whole_page(std::move(out));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  // The path is relative; the tree's prefix is not added here.
  r.get("/zones", bind(state, &list));
  return r;
}

}  // namespace halvenord::routes::user::zones
