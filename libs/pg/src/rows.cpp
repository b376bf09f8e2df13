/*
 * Reads values, column names and row counts out of a libpq result. A row pairs that result with a
 * row number; lookups by name first become a column index, and values come back as text views or
 * as decode errors. The views point into the result's own memory, so they must not outlive it.
 * Without a result, sizes and counts are 0.
 */
#include "pg/rows.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <string>

namespace pg {

int Row::size() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Row::column_name(int column) const {
  // PQfname gives null for a bad index, and a string_view must not be built from null.
  if (!result_ || column < 0 || column >= PQnfields(result_.get())) return {};
  return PQfname(result_.get(), column);
}

hv::Result<int, Error> Row::index_of(std::string_view name) const {
  const int n = size();
  // Columns are mostly read in the order of the statement: the search starts after the last
  // one found, and compares a name without measuring it first.
  for (int k = 0; k < n; ++k) {
    // The remainder wraps the search: with 3 columns and the last one found, next_column_ is 3 and
    // the search starts at 0. When names repeat, the starting point decides which column is found.
    const int i = (next_column_ + k) % n;
    const char* field = PQfname(result_.get(), i);
    if (std::strncmp(field, name.data(), name.size()) == 0 && field[name.size()] == '\0') {
      next_column_ = i + 1;
      return i;
    }
  }
  return std::unexpected(Error(Error::Kind::decode, "no column \"" + std::string(name) + "\" in the result"));
}

hv::Result<bool, Error> Row::is_null(std::string_view column) const {
  auto index = index_of(column);
  // A missing result also ends here, since index_of then has no columns to search.
  if (!index) return std::unexpected(std::move(index).error());
  return PQgetisnull(result_.get(), row_, *index) != 0;
}

hv::Result<std::optional<std::string_view>, Error> Row::raw(int column) const {
  if (!result_ || row_ < 0 || row_ >= PQntuples(result_.get())) {
    return std::unexpected(Error(Error::Kind::decode, "row " + std::to_string(row_) + " is out of range"));
  }
  if (column < 0 || column >= PQnfields(result_.get())) {
    return std::unexpected(Error(Error::Kind::decode, "column index " + std::to_string(column) + " is out of range"));
  }
  // PQgetvalue gives an empty string for NULL too, so only this test tells the two apart.
  if (PQgetisnull(result_.get(), row_, column)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(result_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, column))));
}

Error Row::null_error(int column, std::string_view type) const {
  return Error(Error::Kind::decode, "column \"" + std::string(column_name(column)) + "\" is NULL; expected " +
                                        std::string(type));
}

Error Row::decode_error(int column, std::string_view type) const {
  return Error(Error::Kind::decode,
               "column \"" + std::string(column_name(column)) + "\" does not read as " + std::string(type));
}

namespace detail {
Error column_count_error(int columns, std::size_t members) {
  return Error(Error::Kind::decode, "a row of " + std::to_string(columns) + " columns read as a struct of " +
                                        std::to_string(members) + " members");
}
}  // namespace detail

std::size_t Rows::size() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }

int Rows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::uint64_t Rows::affected() const {
  if (!result_) return 0;
  std::string_view s = PQcmdTuples(result_.get());
  std::uint64_t n = 0;
  // A command without a count yields an empty string, which leaves n at 0; "INSERT 0 3" gives 3.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::string_view Rows::command_tag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

}  // namespace pg
