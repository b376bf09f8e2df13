#include "daemon/routes/user/webhooks.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace halvenord::routes::user::webhooks {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t recent_limit = 20;

// The caller's account (no row: no account) and its newest rows (none: a row of nulls). One
// statement: the account and its events together.
constexpr std::string_view recent_sql =
    "SELECT a.id, w.id, w.event_type, w.created_at, w.delivered_at, w.last_error FROM ( SELECT id FROM hosting_accounts WHERE user_id = $1 LIMIT 1 ) a LEFT JOIN LATERAL ( SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks WHERE payload->>'account_id' = a.id::text ORDER BY created_at DESC LIMIT $2 ) w ON true ORDER BY w.created_at DESC";

std::unexpected<ApiError> query_failed(const pg::Error& e) {
  return std::unexpected(ApiError::db(fmt::format("user recent webhooks: {}", e.message())));
}

}  // namespace

std::string event_status(bool delivered, bool failed) {
  if (delivered) return "delivered";
  if (failed) return "failed";
  return "pending";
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
    auto id = row.get<std::optional<Uuid>>(1);
    if (!id) co_return query_failed(id.error());
    if (!*id) continue;  // the account has no events
    auto event_type = row.get<std::string>(2);
    if (!event_type) co_return query_failed(event_type.error());
    auto created_at = row.get<hv::TimePoint>(3);
    if (!created_at) co_return query_failed(created_at.error());
    auto delivered_at = row.get<std::optional<hv::TimePoint>>(4);
    if (!delivered_at) co_return query_failed(delivered_at.error());
    auto last_error = row.get<std::optional<std::string>>(5);
    if (!last_error) co_return query_failed(last_error.error());
    out.push_back({ids::to_string(**id), std::move(*event_type), time_text(*created_at),
                   event_status(delivered_at->has_value(), last_error->has_value())});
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
