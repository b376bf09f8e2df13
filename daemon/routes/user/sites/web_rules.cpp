#include "daemon/routes/user/sites/web_rules.hpp"

#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/user/actions.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>

namespace halvenord::routes::user::web_rules {

namespace asio = boost::asio;
using boost::json::object;

asio::awaitable<Taken<Uuid>> apply(AppState state, Change change, Step before, Step after) {
  const Uuid correlation = random_uuid();
  const auto audit_row = [&] {
    return AuditRow{.actor = change.actor,
                    .action = change.action,
                    .target_kind = "site",
                    .target_id = change.site_id,
                    .details = change.details,
                    .correlation_id = correlation};
  };
  // Without statements before it, the audit row comes before a connection is taken, so a
  // request never holds two.
  if (!before) {
    auto audited = co_await audit(state, audit_row());
    if (!audited) co_return std::unexpected(problem(std::move(audited).error()));
  }

  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(problem(ApiError::db(conn.error().message())));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(problem(ApiError::db(tx.error().message())));
  if (before) {
    if (auto refused = co_await before(*tx, change.details)) co_return std::unexpected(std::move(*refused));
    auto audited = co_await audit(state, audit_row());
    if (!audited) co_return std::unexpected(problem(std::move(audited).error()));
  }
  if (after) {
    if (auto refused = co_await after(*tx, change.details)) co_return std::unexpected(std::move(*refused));
  }

  object payload;
  payload["site_id"] = ids::to_string(change.site_id);
  auto job =
      co_await jobs::queue::enqueue(*tx, jobs::JobKind::nginx_vhost_update, boost::json::value(std::move(payload)),
                                    correlation);
  if (!job) co_return std::unexpected(problem(ApiError::internal("enqueue nginx vhost update: " + job.error().message)));
  if (auto committed = co_await tx->commit(); !committed)
    co_return std::unexpected(problem(ApiError::db(committed.error().message())));
  co_return *job;
}

asio::awaitable<http::Response> list(AppState state, std::string_view sql, Uuid site_id, Item item) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return problem(ApiError::db(conn.error().message()));
  auto rows = co_await conn->query(sql, site_id);
  if (!rows) co_return problem(ApiError::db(rows.error().message()));
  boost::json::array items;
  for (const auto& row : *rows) {
    auto one = item(row);
    if (!one) co_return problem(ApiError::db(one.error().message()));
    items.push_back(std::move(*one));
  }
  object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

http::Response accepted(const Uuid& job, object answer) {
  answer["job_id"] = ids::to_string(job);
  return json(202, answer);
}

http::Response refused(validate::FieldError error) {
  return problem(ApiError::input_validation(std::move(error.field), std::move(error.message)));
}

std::optional<http::Response> refusal(const validate::Check& check) {
  if (check) return std::nullopt;
  return refused(check.error());
}

http::Response db_failure(const pg::Error& error, std::optional<std::string> conflict) {
  if (conflict && error.is_unique_violation()) return problem(ApiError::conflict(std::move(*conflict)));
  return problem(ApiError::db(error.message()));
}

}  // namespace halvenord::routes::user::web_rules
