/*
 * Queues a job's webhook notice and looks up an account's host. The two functions are independent:
 * the first turns a failed insert into a warning and false, the second hands database errors back
 * to its caller.
 */
#include "daemon/jobs/kinds/announce.hpp"

#include "daemon/jobs/webhook_dispatch.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

namespace halvenord::jobs::kinds {

namespace {
constexpr std::string_view host_sql = "SELECT host_id FROM hosting_accounts WHERE id = $1";
}  // namespace

boost::asio::awaitable<bool> announce(AppState state, std::string event, boost::json::value payload,
                                      std::string_view target, hv::log::Field subject,
                                      std::optional<hv::log::Field> also, std::string_view fan_out) {
  // `event` is passed without a move because the failure message below still reads it.
  auto queued = co_await webhook_dispatch::enqueue(state.db, event, std::move(payload), fan_out);
  if (queued) co_return true;
  const auto message = fmt::format("{}: webhook insert failed", event);
  const auto error = queued.error().to_string();
  // A braced field list has a fixed length, so the optional field needs its own call.
  if (also) {
    hv::log::warn(target, message, {std::move(subject), std::move(*also), {"error", error.c_str()}});
  } else {
    hv::log::warn(target, message, {std::move(subject), {"error", error.c_str()}});
  }
  co_return false;
}

boost::asio::awaitable<hv::Result<std::optional<Uuid>, pg::Error>> account_host(pg::Pool pool, Uuid account_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto row = co_await conn->query_opt(host_sql, account_id);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::optional<Uuid>{};
  // Read as an optional so that a NULL host_id is no decode error: it ends as the same successful
  // none as a missing row.
  auto host = (*row)->get<std::optional<Uuid>>(0);
  if (!host) co_return std::unexpected(host.error());
  co_return *host;
}

}  // namespace halvenord::jobs::kinds
