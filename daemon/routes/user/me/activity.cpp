/*
 * Serves the caller's own audit entries a page at a time. A request passes through frame, which
 * yields the caller and the parsed query, then through one SELECT whose rows are read as
 * ActivityRow and turned into ActivityEntry for the JSON answer. The two structs differ only in
 * how the time is held, so a column added to the feed has to go into both, their describe lists
 * and kPage. Nothing is kept between requests: the client carries its position in the cursor.
 */
#include "daemon/routes/user/me/activity.hpp"

#include "common/json.hpp"
#include "daemon/routes/frame.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::user::activity {

// One row of the feed, written in this member order.
struct ActivityEntry {
  std::int64_t id = 0;
  std::string created_at;
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  boost::json::value details;
};
BOOST_DESCRIBE_STRUCT(ActivityEntry, (), (id, created_at, action, target_kind, target_id, details))

namespace {


// A row of kPage: the entry with its time as stored.
struct ActivityRow {
  std::int64_t id = 0;
  hv::TimePoint created_at{};
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  boost::json::value details;
};
BOOST_DESCRIBE_STRUCT(ActivityRow, (), (id, created_at, action, target_kind, target_id, details))

constexpr std::int64_t kDefaultLimit = 25;
constexpr std::int64_t kMaxLimit = 100;

// Keyed paging on the (actor_user_id, id DESC) index: a page never rereads the ones before it.
constexpr std::string_view kPage =
    "SELECT id, created_at, action, target_kind, target_id, details FROM audit_log WHERE actor_user_id = $1 AND id < $2 ORDER BY id DESC LIMIT $3";

// The page asked for: `limit`, then `cursor`, each a signed integer when given.
struct PageQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> cursor;
  static Taken<PageQuery> from_request(const http::Request& req) {
    auto limit = query_i64(req, "limit");
    // A parameter that cannot be read ends here, while an absent one passes as an empty optional.
    // When both are bad, the refusal is about limit.
    if (!limit) return std::unexpected(std::move(limit).error());
    auto cursor = query_i64(req, "cursor");
    if (!cursor) return std::unexpected(std::move(cursor).error());
    return PageQuery{*limit, *cursor};
  }
};

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, PageQuery>(req, state, {});
  if (!call) co_return std::move(call).error();
  // Out-of-range limits are pulled in rather than refused: 0 or -5 becomes 1, 500 becomes 100, and
  // no limit gives 25.
  const std::int64_t page = std::clamp(call->query.limit.value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit);
  // Without a cursor the bound is the largest 64-bit integer, so the same statement serves the
  // first page. With cursor 40 the page starts at the highest matching id below 40.
  const std::int64_t below = call->query.cursor.value_or(std::numeric_limits<std::int64_t>::max());

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("list activity: ", conn.error());
  auto rows = co_await conn->query(kPage, call->caller.user_id, below, page);
  if (!rows) co_return db_problem("list activity: ", rows.error());

  auto read = pg::all_as<ActivityRow>(*rows);
  if (!read) co_return db_problem("list activity: ", read.error());
  std::vector<ActivityEntry> entries;
  entries.reserve(read->size());
  for (auto& row : *read) {
    // The strings and details are moved out, so the rows in read must not be used after this loop.
    entries.push_back({row.id, time_text(row.created_at), std::move(row.action), std::move(row.target_kind),
                       std::move(row.target_id), std::move(row.details)});
  }
  co_return http::Response::json(200, hv::json::to_string(entries));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/activity", bind(state, &list));
  return r;
}

}  // namespace halvenord::routes::user::activity
