#pragma once
// Reading rows in a handler: the rows of one statement as described structs (members in the
// order of the statement's columns, see pg/struct_rows.hpp), on one pooled connection held for
// that statement only. Every failure (no connection, the statement, a row that does not read)
// is the database problem answer.
//
//   struct RuleRow { Uuid id; std::string action; std::string cidr; };
//   BOOST_DESCRIBE_STRUCT(RuleRow, (), (id, action, cidr))
//   auto rules = co_await routes::query_all<RuleRow>(state, list_sql, site->id);
//   if (!rules) co_return std::move(rules).error();
//   co_return whole_page(routes::items(*rules));
//
// The same reads run on a connection or transaction the handler holds (pass it for `state`);
// named_as reads a row by column name instead, beside columns of another statement's.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/routes/extract.hpp"
#include "http/response.hpp"
#include "pg/conn.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvenord::routes {

// The reads on a connection or transaction the handler already holds (its statements in one
// transaction, or several on one lease):
//   auto row = co_await routes::query_opt<AdmitRow>(*tx, admit_sql, name, account->id);
//   if (!row) co_return std::move(row).error();
// and (below) on a connection of the pool's held for that statement only.
template <class On>
concept Session = std::same_as<On, pg::Conn> || std::same_as<On, pg::Transaction>;

// Every row of `sql` with `params`.
template <class Row, Session On, class... Params>
boost::asio::awaitable<hv::Result<std::vector<Row>, http::Response>> query_all(On& on, std::string_view sql,
                                                                              Params... params) {
  auto rows = co_await on.query(sql, params...);
  if (!rows) co_return std::unexpected(db_problem(rows.error()));
  auto read = pg::all_as<Row>(*rows);
  if (!read) co_return std::unexpected(db_problem(read.error()));
  co_return std::move(*read);
}

// The first row of `sql` with `params`, nullopt when it has none.
template <class Row, Session On, class... Params>
boost::asio::awaitable<hv::Result<std::optional<Row>, http::Response>> query_opt(On& on, std::string_view sql,
                                                                                Params... params) {
  auto row = co_await on.query_opt(sql, params...);
  if (!row) co_return std::unexpected(db_problem(row.error()));
  if (!*row) co_return std::optional<Row>{};
  auto read = pg::as<Row>(**row);
  if (!read) co_return std::unexpected(db_problem(read.error()));
  co_return std::optional<Row>(std::move(*read));
}

// Every row of `sql` with `params`.
template <class Row, class... Params>
boost::asio::awaitable<hv::Result<std::vector<Row>, http::Response>> query_all(const AppState& state,
                                                                              std::string_view sql, Params... params) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  co_return co_await query_all<Row>(*conn, sql, std::move(params)...);
}

// The first row of `sql` with `params`, nullopt when it has none.
template <class Row, class... Params>
boost::asio::awaitable<hv::Result<std::optional<Row>, http::Response>> query_opt(const AppState& state,
                                                                                std::string_view sql, Params... params) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  co_return co_await query_opt<Row>(*conn, sql, std::move(params)...);
}

// The rows as the items of an answer, each described struct as its JSON object.
template <class Row>
boost::json::array items(const std::vector<Row>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(hv::json::to_value(row));
  return out;
}

// A row's columns read by name into a described struct: each member from the column called
// `prefix` + the member's name, whatever other columns the row has (a statement joined to the
// caller's lookup, or two readings of one row). The first member that does not read is the
// error.
//   struct JobRow { Uuid id; std::string kind; };   // "..., j.id AS job_id, j.kind AS job_kind"
//   auto job = routes::named_as<JobRow>(row, "job_");
template <class Row>
hv::Result<Row, pg::Error> named_as(const pg::Row& row, std::string_view prefix = {}) {
  using Members = boost::describe::describe_members<Row, boost::describe::mod_public>;
  Row out{};
  std::optional<pg::Error> failed;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (failed) return;
    using M = std::remove_cvref_t<decltype(out.*member.pointer)>;
    auto value = row.get<M>(std::string(prefix).append(member.name));
    if (value) {
      out.*member.pointer = std::move(*value);
    } else {
      failed = std::move(value).error();
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

}  // namespace halvenord::routes
