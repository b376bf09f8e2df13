/*
 * Serves the audit log to administrators: one endpoint pages through audit_log from newest to
 * oldest, the other runs the chain verification and reports its outcome. Paging goes by row id:
 * list runs kNewest without a cursor and kBelow with one, then answers the id to continue from.
 * Both endpoints ask for the read scope alone, the POST included.
 */
#include "daemon/routes/admin/audit.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"
#include "recover/verify.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::admin::audit {

namespace {

using boost::json::object;
using ids::Uuid;

constexpr std::string_view read_scope = "audit.read";
// Must equal the LIMIT in kNewest and kBelow: list takes a page of this size as the sign that
// older rows may follow.
constexpr std::int64_t page_size = 50;

constexpr std::string_view kNewest = "SELECT id, created_at, actor_user_id, action, target_kind, target_id, correlation_id, details FROM audit_log ORDER BY id DESC LIMIT 50";
// The strict comparison keeps the last row of one page off the next. Entries added meanwhile get
// no place in older pages as long as their ids are higher.
constexpr std::string_view kBelow = "SELECT id, created_at, actor_user_id, action, target_kind, target_id, correlation_id, details FROM audit_log WHERE id < $1 ORDER BY id DESC LIMIT 50";

// A row of kNewest / kBelow.
struct EntryRow {
  std::int64_t id = 0;
  hv::TimePoint created_at{};
  std::optional<Uuid> actor_user_id;
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  std::optional<Uuid> correlation_id;
  boost::json::value details;
};
BOOST_DESCRIBE_STRUCT(EntryRow, (), (id, created_at, actor_user_id, action, target_kind, target_id, correlation_id,
                                     details))

boost::json::value id_or_null(const std::optional<Uuid>& id) {
  return id ? boost::json::value(ids::to_string(*id)) : boost::json::value(nullptr);
}

// Taken by value so that the texts and the details can be moved out. The answer renames two
// columns: created_at becomes "ts" and details becomes "payload".
object entry_json(EntryRow row) {
  object e;
  e["id"] = row.id;
  e["ts"] = time_text(row.created_at);
  e["actor_user_id"] = id_or_null(row.actor_user_id);
  e["action"] = std::move(row.action);
  e["target_kind"] = or_null(row.target_kind);
  e["target_id"] = or_null(row.target_id);
  e["correlation_id"] = id_or_null(row.correlation_id);
  e["payload"] = std::move(row.details);
  return e;
}

// ---- GET /audit ----

// ?cursor=: the page below that id, a signed 64-bit decimal number with at most one sign
// ("+-5" is no number).
struct CursorQuery {
  std::optional<std::int64_t> cursor;

  static Taken<CursorQuery> from_request(const http::Request& req) {
    // The outer result fails on a malformed number; a missing cursor is no error and leads to the
    // newest page.
    auto cursor = query_i64(req, "cursor");
    if (!cursor) return std::unexpected(std::move(cursor).error());
    return CursorQuery{*cursor};
  }
};

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, CursorQuery>(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  const std::optional<std::int64_t> cursor = call->query.cursor;

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto rows = cursor ? co_await conn->query(kBelow, *cursor) : co_await conn->query(kNewest);
  if (!rows) co_return db_problem(rows.error());
  auto entries = pg::all_as<EntryRow>(*rows);
  if (!entries) co_return db_problem(entries.error());
  boost::json::array items;
  std::optional<std::int64_t> oldest;
  for (auto& entry : *entries) {
    // The id is copied before the entry is moved away. Rows come in descending order, so the last
    // one kept is the smallest.
    oldest = entry.id;
    items.emplace_back(entry_json(std::move(entry)));
  }
  object answer;
  // A full page of ids 120 down to 71 gives cursor 71, and the next page starts at 70. If exactly
  // 50 rows were left, the cursor leads to an empty page whose own cursor is null. `oldest` is set
  // whenever the page is full.
  answer["next_cursor"] =
      static_cast<std::int64_t>(items.size()) == page_size ? boost::json::value(*oldest) : boost::json::value(nullptr);
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// ---- POST /audit/verify ----

asio::awaitable<http::Response> verify(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  auto outcome = co_await recover::verify::verify_chain(*state.db);
  // The verification fails only when the database does: a database failure of this request.
  if (!outcome) co_return problem(ApiError::db("audit verify: " + outcome.error().to_string()));
  // A broken chain is still a 200: the finding is told in "verified" and the broken_ members, not
  // by the status.
  const auto& o = *outcome;
  object answer;
  answer["verified"] = o.verified;
  answer["rows_verified"] = o.rows_verified;
  answer["head_id"] = or_null(o.head_id);
  answer["head_hash"] = or_null(o.head_hash);
  answer["broken_at_id"] = or_null(o.broken_at_id);
  answer["broken_reason"] = or_null(o.broken_reason);
  co_return json(200, answer);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/audit", bind(state, &list));
  r.post("/audit/verify", bind(state, &verify));
  return r;
}

}  // namespace halvenord::routes::admin::audit
