#include "daemon/routes/admin/webhooks.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/webhooks.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::admin::webhooks {

namespace {

using user::webhooks::WebhookEventRow;

constexpr std::int64_t recent_limit = 20;
constexpr std::string_view kRecent =
    "SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks ORDER BY created_at DESC LIMIT $1";
// The same list joined to the caller's lookup ($2 the limit), its columns named "w_" + column.
constexpr std::string_view kRecentColumns =
    ", w.id AS w_id, w.event_type AS w_event_type, w.created_at AS w_created_at, w.delivered_at AS w_delivered_at, "
    "w.last_error AS w_last_error";
constexpr std::string_view kRecentJoin =
    " LEFT JOIN LATERAL (SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks "
    "ORDER BY created_at DESC LIMIT $2) w ON true";
constexpr std::string_view kRecentOrder = " ORDER BY w.created_at DESC";

std::unexpected<ApiError> failed(const pg::Error& e) { return std::unexpected(db_error("recent webhooks: ", e)); }

// The events of the rows, their columns named `prefix` + column; a row without an id (the
// caller's row of an empty list) is none.
hv::Result<std::vector<WebhookEventRow>, ApiError> events_of(const pg::Rows& rows, std::string_view prefix) {
  std::vector<WebhookEventRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto event = user::webhooks::event_of(row, prefix);
    if (!event) return failed(event.error());
    if (*event) out.push_back(std::move(**event));
  }
  return out;
}

asio::awaitable<hv::Result<std::vector<WebhookEventRow>, ApiError>> newest(AppState state) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto rows = co_await conn->query(kRecent, recent_limit);
  if (!rows) co_return failed(rows.error());
  co_return events_of(*rows, "");
}

// ---- GET /webhooks/recent ----

asio::awaitable<http::Response> recent(const AppState& state, http::Request req) {
  const Route route{.scope = "audit.read"};
  if (reads_with_caller(req)) {
    // The caller and the list in one statement.
    static const std::string session = auth::session_lookup(kRecentColumns, kRecentJoin, kRecentOrder);
    static const std::string token = auth::token_lookup(kRecentColumns, kRecentJoin, kRecentOrder);
    auto call = co_await frame_reading(req, state, route, {{session}, {token}, pg::make_params(recent_limit)});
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
