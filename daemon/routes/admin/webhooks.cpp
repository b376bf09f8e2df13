#include "daemon/routes/admin/webhooks.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/webhooks.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvenord::routes::admin::webhooks {

namespace {

namespace asio = boost::asio;
using user::webhooks::WebhookEventRow;

constexpr std::int64_t recent_limit = 20;
constexpr std::string_view kRecent =
    "SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks ORDER BY created_at DESC LIMIT $1";

std::unexpected<ApiError> failed(const pg::Error& e) {
  return std::unexpected(ApiError::db(fmt::format("recent webhooks: {}", e.message())));
}

asio::awaitable<hv::Result<std::vector<WebhookEventRow>, ApiError>> newest(AppState state) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto rows = co_await conn->query(kRecent, recent_limit);
  if (!rows) co_return failed(rows.error());
  std::vector<WebhookEventRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    if (!id) co_return failed(id.error());
    auto event_type = row.get<std::string>(1);
    if (!event_type) co_return failed(event_type.error());
    auto created_at = row.get<hv::TimePoint>(2);
    if (!created_at) co_return failed(created_at.error());
    auto delivered_at = row.get<std::optional<hv::TimePoint>>(3);
    if (!delivered_at) co_return failed(delivered_at.error());
    auto last_error = row.get<std::optional<std::string>>(4);
    if (!last_error) co_return failed(last_error.error());
    out.push_back({ids::to_string(*id), std::move(*event_type), time_text(*created_at),
                   user::webhooks::event_status(delivered_at->has_value(), last_error->has_value())});
  }
  co_return out;
}

// ---- GET /webhooks/recent ----

asio::awaitable<http::Response> recent(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = "audit.read"});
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
