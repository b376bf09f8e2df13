#include "daemon/routes/admin/webhooks.hpp"

#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/webhooks.hpp"
#include "pg/pool.hpp"

#include <string>
#include <string_view>

namespace halvenord::routes::admin::webhooks {

namespace {

// The list's length is written into the statements, not passed: with a parameter for it the
// server cannot settle on one plan and plans the statement anew at every execution.
constexpr std::string_view kRecent =
    "SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks ORDER BY created_at DESC LIMIT 20";
// The same list joined to the caller's lookup, its columns named "w_" + column.
constexpr std::string_view kRecentColumns =
    ", w.id AS w_id, w.event_type AS w_event_type, w.created_at AS w_created_at, w.delivered_at AS w_delivered_at, "
    "w.last_error AS w_last_error";
constexpr std::string_view kRecentJoin =
    " LEFT JOIN LATERAL (SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks "
    "ORDER BY created_at DESC LIMIT 20) w ON true";
constexpr std::string_view kRecentOrder = " ORDER BY w.created_at DESC";

// The answer's text of the rows, their columns named `prefix` + column.
hv::Result<std::string, ApiError> events_of(const pg::Rows& rows, std::string_view prefix) {
  auto text = user::webhooks::events_text(rows, prefix);
  if (!text) return std::unexpected(db_error("recent webhooks: ", text.error()));
  return std::move(*text);
}

asio::awaitable<hv::Result<std::string, ApiError>> newest(AppState state) {
  pg::Rows rows;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(db_error("recent webhooks: ", conn.error()));
    auto read = co_await conn->query(kRecent);
    if (!read) co_return std::unexpected(db_error("recent webhooks: ", read.error()));
    rows = std::move(*read);
  }
  co_return events_of(rows, "");
}

// ---- GET /webhooks/recent ----

asio::awaitable<http::Response> recent(const AppState& state, http::Request req) {
  const Route route{.scope = "audit.read"};
  if (reads_with_caller(req)) {
    // The caller and the list in one statement.
    static const std::string session = auth::session_lookup(kRecentColumns, kRecentJoin, kRecentOrder);
    static const std::string token = auth::token_lookup(kRecentColumns, kRecentJoin, kRecentOrder);
    auto call = co_await frame_reading(req, state, route, {{session}, {token}});
    if (!call) co_return std::move(call).error();
    co_return user::webhooks::recent_response(events_of(call->row.rows(), "w_"));
  }
  auto call = co_await frame(req, state, route);
  if (!call) co_return std::move(call).error();
  co_return user::webhooks::recent_response(co_await newest(state));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/webhooks/recent", bind(std::move(state), &recent));
  return r;
}

}  // namespace halvenord::routes::admin::webhooks
