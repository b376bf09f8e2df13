/*
 * Lists the enabled runtime versions for site owners, optionally narrowed to one runtime. The
 * frame decodes the query through RuntimeQuery, list_runtimes checks the name and picks one of two
 * fixed statements, and the rows become the answer's items unchanged.
 */
#include "daemon/routes/user/runtimes.hpp"

#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::user::runtimes {

namespace {

using boost::json::object;

// A row of all_sql / one_sql, also the answer's item.
struct VersionRow {
  std::string runtime;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionRow, (), (runtime, version))

constexpr std::string_view all_sql =
    "SELECT runtime, version FROM runtime_versions WHERE enabled ORDER BY runtime, version";
// Repeats the enabled filter and the ordering of all_sql; a change to either belongs in both, or
// the filtered list would disagree with the full one.
constexpr std::string_view one_sql =
    "SELECT runtime, version FROM runtime_versions WHERE enabled AND runtime = $1 ORDER BY runtime, version";

// ?runtime=: one runtime's versions, or (absent) every runtime's.
struct RuntimeQuery {
  std::optional<std::string> runtime;
  // Hands a refusal of the query text on to the frame; whether the name is a known runtime is left
  // to list_runtimes.
  static Taken<RuntimeQuery> from_request(const http::Request& req) {
    auto runtime = query_text(req, "runtime");
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return RuntimeQuery{std::move(*runtime)};
  }
};

asio::awaitable<http::Response> list_runtimes(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, RuntimeQuery>(req, state, {.scope = "sites.read"});
  if (!call) co_return std::move(call).error();
  const auto& runtime = call->query.runtime;
  // Refused before a connection is taken. Without this check, ?runtime=ruby would look like a
  // runtime that has no enabled versions rather than a wrong name.
  if (runtime && *runtime != "node" && *runtime != "python")
    co_return problem(ApiError::input_validation("runtime", "must be 'node' or 'python'"));

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // One branch of the conditional runs, so one statement is sent; the name travels as a parameter.
  auto rows = runtime ? co_await conn->query(one_sql, *runtime) : co_await conn->query(all_sql);
  if (!rows) co_return db_problem(rows.error());
  auto versions = pg::all_as<VersionRow>(*rows);
  if (!versions) co_return db_problem(versions.error());
  object answer;
  answer["items"] = items(*versions);
  co_return json(200, answer);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/runtimes", bind(state, &list_runtimes));
  return r;
}

}  // namespace halvenord::routes::user::runtimes
