#include "daemon/routes/user/webhooks.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace halvenord::routes::user::webhooks {

namespace {


constexpr std::int64_t recent_limit = 20;

// The caller's account (no row: no account) and its newest rows (none: a row of nulls). One
// statement: the account and its events together.
constexpr std::string_view recent_sql =
    "SELECT a.id AS account_id, w.id, w.event_type, w.created_at, w.delivered_at, w.last_error FROM ( SELECT id FROM hosting_accounts WHERE user_id = $1 LIMIT 1 ) a LEFT JOIN LATERAL ( SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks WHERE payload->>'account_id' = a.id::text ORDER BY created_at DESC LIMIT $2 ) w ON true ORDER BY w.created_at DESC";

// An event's columns after its id.
struct EventColumns {
  std::string event_type;
  hv::TimePoint created_at{};
  std::optional<hv::TimePoint> delivered_at;
  std::optional<std::string> last_error;
};
BOOST_DESCRIBE_STRUCT(EventColumns, (), (event_type, created_at, delivered_at, last_error))

std::unexpected<ApiError> query_failed(const pg::Error& e) {
  return std::unexpected(ApiError::db(fmt::format("user recent webhooks: {}", e.message())));
}

}  // namespace

std::string event_status(bool delivered, bool failed) {
  if (delivered) return "delivered";
  if (failed) return "failed";
  return "pending";
}

hv::Result<std::optional<WebhookEventRow>, pg::Error> event_of(const pg::Row& row, std::string_view prefix) {
  auto id = row.get<std::optional<Uuid>>(std::string(prefix).append("id"));
  if (!id) return std::unexpected(std::move(id).error());
  if (!*id) return std::optional<WebhookEventRow>{};
  auto event = named_as<EventColumns>(row, prefix);
  if (!event) return std::unexpected(std::move(event).error());
  return WebhookEventRow{ids::to_string(**id), std::move(event->event_type), time_text(event->created_at),
                         event_status(event->delivered_at.has_value(), event->last_error.has_value())};
}

asio::awaitable<hv::Result<std::vector<WebhookEventRow>, ApiError>> account_events(AppState state, Uuid user_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto rows = co_await conn->query(recent_sql, user_id, recent_limit);
  if (!rows) co_return query_failed(rows.error());
  if (rows->empty()) co_return std::unexpected(ApiError::not_found());
  std::vector<WebhookEventRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto event = event_of(row);
    if (!event) co_return query_failed(event.error());
    if (*event) out.push_back(std::move(**event));  // none: the account has no events
  }
  co_return out;
}

http::Response recent_response(hv::Result<std::vector<WebhookEventRow>, ApiError> rows) {
  if (!rows) return problem(std::move(rows).error());
  return http::Response::json(200, "{\"events\":" + hv::json::to_string(*rows) + "}");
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
