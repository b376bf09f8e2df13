#pragma once
// The keyset cursor of the listings that page newest first by (created_at, id): the text
// "<created_at in microseconds since the epoch>_<id>" that a page hands out as `next_cursor`
// and the next request sends back as ?cursor=.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/routes/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pg/rows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes {

struct Cursor {
  hv::TimePoint created_at;
  boost::uuids::uuid id{};
};

std::string cursor_text(hv::TimePoint created_at, const boost::uuids::uuid& id);
// Only a text that cursor_text can have written for a time of the years 1 to 9999 reads.
std::optional<Cursor> parse_cursor(std::string_view text);

// The request's ?cursor= (nullopt when absent), or the query refusal of one given twice or
// not of the form above ("invalid value for `cursor`").
hv::Result<std::optional<Cursor>, http::Response> query_cursor(const http::Request& req);

// The rows of the page the request asks for: `sql` run with $1 the cursor's created_at (NULL
// for the first page), $2 its id and $3 `limit`; the query refusal of a bad cursor, or Db with
// the database error's text. `req` must outlive the awaited call (await it at once).
boost::asio::awaitable<hv::Result<pg::Rows, http::Response>> page_rows(const http::Request& req, AppState state,
                                                                       std::string_view sql, std::int64_t limit);

// The answer of a listing that is one page whole: {"items": [...], "next_cursor": null}.
http::Response whole_page(boost::json::array items);

}  // namespace halvenord::routes
