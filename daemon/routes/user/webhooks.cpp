#include "daemon/routes/user/webhooks.hpp"

#include "daemon/routes/answer_text.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>

namespace halvenord::routes::user::webhooks {

namespace {

// The caller's account (no row: no account) and its newest rows (none: a row of nulls). One
// statement: the account and its events together. The list's length is written in, not passed:
// with a parameter for it the server plans the statement anew at every execution.
constexpr std::string_view recent_sql =
    "SELECT a.id AS account_id, w.id, w.event_type, w.created_at, w.delivered_at, w.last_error FROM ( SELECT id FROM hosting_accounts WHERE user_id = $1 LIMIT 1 ) a LEFT JOIN LATERAL ( SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks WHERE payload->>'account_id' = a.id::text ORDER BY created_at DESC LIMIT 20 ) w ON true ORDER BY w.created_at DESC";

std::unexpected<ApiError> query_failed(const pg::Error& e) {
  return std::unexpected(ApiError::db(fmt::format("user recent webhooks: {}", e.message())));
}

}  // namespace

hv::Result<std::string, pg::Error> events_text(const pg::Rows& rows, std::string_view prefix) {
  enum Column : std::size_t { id, event_type, created_at, delivered_at, last_error };
  ColumnsByName<5> at(prefix, {"id", "event_type", "created_at", "delivered_at", "last_error"});
  // Room for every event as its type stands (the rest of one is under 128 bytes).
  std::size_t size = 16;
  for (const auto& row : rows) {
    size += 128;
    if (auto type = at.optional_text(row, event_type); type && *type) size += (*type)->size();
  }
  std::string text;
  text.reserve(size);
  text += R"({"events":[)";
  bool first = true;
  for (const auto& row : rows) {
    // Written as read, in the answer's member order.
    const int id_column = HV_TRY(at.index(row, id));
    if (HV_TRY(row.raw(id_column)) == std::nullopt) continue;
    text += first ? R"({"id":)" : R"(,{"id":)";
    first = false;
    HV_TRY(append_uuid_column(text, row, id_column, false));
    text += R"(,"event_type":)";
    const int type_column = HV_TRY(at.index(row, event_type));
    HV_TRY(append_text_column(text, row, type_column));
    text += R"(,"fired_at":)";
    const int created_column = HV_TRY(at.index(row, created_at));
    HV_TRY(append_time_column(text, row, created_column, false));
    auto delivered = HV_TRY(at.read<std::optional<hv::TimePoint>>(row, delivered_at));
    auto error = HV_TRY(at.optional_text(row, last_error));
    text += delivered ? R"(,"status":"delivered"})" : error ? R"(,"status":"failed"})" : R"(,"status":"pending"})";
  }
  text += "]}";
  return text;
}

asio::awaitable<hv::Result<std::string, ApiError>> account_events(AppState state, Uuid user_id) {
  pg::Rows rows;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(db_error({}, conn.error()));
    auto read = co_await conn->query(recent_sql, user_id);
    if (!read) co_return query_failed(read.error());
    rows = std::move(*read);
  }
  if (rows.empty()) co_return std::unexpected(ApiError::not_found());
  auto text = events_text(rows);  // a row of nulls only: the account has no events
  if (!text) co_return query_failed(text.error());
  co_return std::move(*text);
}

http::Response recent_response(hv::Result<std::string, ApiError> text) {
  if (!text) return problem(std::move(text).error());
  return http::Response::json(200, std::move(*text));
}

asio::awaitable<http::Response> recent(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  co_return recent_response(co_await account_events(state, call->caller.user_id));
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/webhooks/recent", bind(std::move(state), &recent));
  return r;
}

}  // namespace halvenord::routes::user::webhooks
