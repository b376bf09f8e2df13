#include "daemon/routes/cursor.hpp"

#include "daemon/ids.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>

namespace halvenord::routes {

std::string cursor_text(hv::TimePoint created_at, const boost::uuids::uuid& id) {
  return fmt::format("{}_{}", created_at.time_since_epoch().count(), ids::to_string(id));
}

namespace {

// The times a cursor can carry: those of rows the daemon wrote, which lie in the years 1 to
// 9999. Outside them a time is no row's, and PostgreSQL's own range (and the conversion to it)
// would wrap or clip it into a bound of another page.
constexpr std::int64_t earliest_micros = -62135596800LL * 1'000'000;              // 0001-01-01T00:00:00Z
constexpr std::int64_t latest_micros = 253402300800LL * 1'000'000 - 1;            // 9999-12-31T23:59:59.999999Z

}  // namespace

std::optional<Cursor> parse_cursor(std::string_view text) {
  const auto sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  std::int64_t micros = 0;
  const auto digits = text.substr(0, sep);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (micros < earliest_micros || micros > latest_micros) return std::nullopt;
  auto id = ids::parse_uuid(text.substr(sep + 1));
  if (!id) return std::nullopt;
  Cursor cursor{hv::TimePoint(std::chrono::microseconds(micros)), *id};
  // Only the text a page hands out: no leading zeros, no "-0", the id in lower case.
  if (cursor_text(cursor.created_at, cursor.id) != text) return std::nullopt;
  return cursor;
}

hv::Result<std::optional<Cursor>, http::Response> query_cursor(const http::Request& req) {
  auto given = query_text(req, "cursor");
  if (!given) return std::unexpected(std::move(given).error());
  if (!*given) return std::optional<Cursor>{};
  auto cursor = parse_cursor(**given);
  if (!cursor) return std::unexpected(query_refusal("invalid value for `cursor`"));
  return std::optional<Cursor>(*cursor);
}

boost::asio::awaitable<hv::Result<pg::Rows, http::Response>> page_rows(const http::Request& req, AppState state,
                                                                       std::string_view sql, std::int64_t limit) {
  auto cursor = query_cursor(req);
  if (!cursor) co_return std::unexpected(std::move(cursor).error());
  std::optional<hv::TimePoint> after_time;
  std::optional<boost::uuids::uuid> after_id;
  if (*cursor) {
    after_time = (*cursor)->created_at;
    after_id = (*cursor)->id;
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  auto rows = co_await conn->query(sql, after_time, after_id, limit);
  if (!rows) co_return std::unexpected(db_problem(rows.error()));
  co_return std::move(*rows);
}

http::Response whole_page(boost::json::array items) {
  boost::json::object out;
  out["items"] = std::move(items);
  out["next_cursor"] = nullptr;
  return json(200, out);
}

}  // namespace halvenord::routes
