#pragma once
// An answer's JSON text written straight from a statement's rows into one string, without a
// tree per row, in the very bytes hv::json::to_string writes for the same values: strings
// escaped by the JSON writer's rules, UUIDs lower-case hyphenated, times in time_text's form,
// and a stored jsonb value compact with the members of every object in byte order of their
// names. A list answer reserves its string once and appends each row:
//
//   std::string text;
//   text.reserve(...);
//   text += R"({"items":[)";
//   routes::ColumnsByName<2> at("", {"id", "name"});
//   for (const auto& row : rows) {
//     auto id = at.index(row, 0);   // the same error as row.get<T>("id") for a missing column
//     if (!id) return ...;
//     text += R"({"id":)";
//     if (auto written = routes::append_uuid_column(text, row, *id, false); !written) return ...;
//     ...
//   }
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/rows.hpp"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes {

// A JSON string of `s`, as the JSON writer escapes it.
void append_string(std::string& out, std::string_view s);
// A UUID as a JSON string ("0a1b...-...").
void append_uuid(std::string& out, const boost::uuids::uuid& u);
// A time as a JSON string in time_text's form: RFC 3339 in UTC, the fraction of the second
// only when it is not zero (trailing zeros dropped); a year outside 0 to 9999 in the plain form.
void append_time(std::string& out, hv::TimePoint t);

// The text of a stored json or jsonb value as PostgreSQL prints it, appended as the JSON writer
// writes the value it reads as (what hv::json::parse and hv::json::to_string make of it):
// compact, the members of every object in byte order of their names, numbers in the writer's
// form. Plain strings, names and integers are copied; a string with escapes or a number with a
// fraction or an exponent is read and written on its own. False, with `out` as it was, for a
// text this does not copy (an escaped or repeated member name, nesting deeper than 64, or a
// text hv::json::parse may refuse): the caller then reads the value and writes it.
bool append_stored_json(std::string& out, std::string_view text);

// A column's value appended as JSON text, from the text PostgreSQL sent: copied where it is in
// the writer's form already (a UUID in lower case, a timestamptz of a UTC session between the
// years 1 and 9999), otherwise read as row.get<T>(column) reads it and written. A nullable
// column's NULL is null; any other's is the error of that read, as is a text that does not read.
hv::Result<void, pg::Error> append_uuid_column(std::string& out, const pg::Row& row, int column, bool nullable);
hv::Result<void, pg::Error> append_time_column(std::string& out, const pg::Row& row, int column, bool nullable);
// A text column as a JSON string (NULL: the error of reading it as a std::string).
hv::Result<void, pg::Error> append_text_column(std::string& out, const pg::Row& row, int column);
// A json or jsonb column as append_stored_json writes it, or the value it reads as.
hv::Result<void, pg::Error> append_json_column(std::string& out, const pg::Row& row, int column);

// The columns of a statement called `prefix` + each of N names, each found by name on the first
// row that reads it and kept for the other rows (every row of a statement has the same
// columns). Reads give the errors of row.get<T>(prefix + name).
template <std::size_t N>
class ColumnsByName {
 public:
  ColumnsByName(std::string_view prefix, std::array<std::string_view, N> names) : prefix_(prefix), names_(names) {
    at_.fill(-1);
  }

  hv::Result<int, pg::Error> index(const pg::Row& row, std::size_t k) {
    if (at_[k] >= 0) return at_[k];
    auto found = row.index_of(std::string(prefix_).append(names_[k]));
    if (found) at_[k] = *found;
    return found;
  }

  template <class T>
  hv::Result<T, pg::Error> read(const pg::Row& row, std::size_t k) {
    auto i = index(row, k);
    if (!i) return std::unexpected(std::move(i).error());
    return row.get<T>(*i);
  }

  // The text of a column that may be NULL (nullopt), as the row holds it.
  hv::Result<std::optional<std::string_view>, pg::Error> optional_text(const pg::Row& row, std::size_t k) {
    auto i = index(row, k);
    if (!i) return std::unexpected(std::move(i).error());
    return row.raw(*i);
  }

 private:
  std::string_view prefix_;
  std::array<std::string_view, N> names_;
  std::array<int, N> at_{};
};

}  // namespace halvenord::routes
