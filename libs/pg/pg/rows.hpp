#pragma once
// Query results: Rows (all rows of one statement) and Row (one of them), with typed access:
//   auto id = HV_TRY(row.get<boost::uuids::uuid>("id"));
//   auto note = HV_TRY(row.get<std::optional<std::string>>("note"));   // NULL -> nullopt
// A missing column, a NULL read into a non-optional type, or text that does not read as
// the type gives a decode error, never a crash.
#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_result;

namespace pg {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Rows;

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<pg_result> result, int row) : result_(std::move(result)), row_(row) {}

  int size() const;  // number of columns
  std::string_view column_name(int column) const;
  // The index of the column called `name` (exact match), or a decode error.
  hv::Result<int, Error> index_of(std::string_view name) const;
  hv::Result<bool, Error> is_null(std::string_view column) const;

  template <class T>
  hv::Result<T, Error> get(std::string_view column) const {
    auto index = index_of(column);
    if (!index) return std::unexpected(std::move(index).error());
    return get<T>(*index);
  }

  template <class T>
  hv::Result<T, Error> get(int column) const {
    auto text = raw(column);
    if (!text) return std::unexpected(std::move(text).error());
    if constexpr (detail::is_optional<T>::value) {
      if (!*text) return T{};
      typename T::value_type v{};
      if (!decode(**text, v)) return std::unexpected(decode_error(column, type_name<typename T::value_type>()));
      return T(std::move(v));
    } else {
      if (!*text) return std::unexpected(null_error(column, type_name<T>()));
      T v{};
      if (!decode(**text, v)) return std::unexpected(decode_error(column, type_name<T>()));
      return v;
    }
  }

  // The column's text, nullopt for NULL; an error for a column index out of range.
  hv::Result<std::optional<std::string_view>, Error> raw(int column) const;

  // All rows of the statement this row came from (this one included).
  Rows rows() const;

 private:
  Error null_error(int column, std::string_view type) const;
  Error decode_error(int column, std::string_view type) const;

  std::shared_ptr<pg_result> result_;
  int row_ = 0;
  mutable int next_column_ = 0;  // where index_of starts looking
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> result) : result_(std::move(result)) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }
  // Rows affected by an INSERT/UPDATE/DELETE/MERGE (or returned by a SELECT).
  std::uint64_t affected() const;
  // The command tag ("INSERT 0 1", "UPDATE 3", "ROLLBACK", ...).
  std::string_view command_tag() const;
  int columns() const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<pg_result> result_;
};

inline Rows Row::rows() const { return Rows(result_); }

}  // namespace pg
