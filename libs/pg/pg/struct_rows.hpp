#pragma once
// Rows read as described structs: the struct's members, in declaration order, are the
// statement's columns, in order.
//   struct Item { boost::uuids::uuid id; std::string name; std::optional<std::int64_t> size; };
//   BOOST_DESCRIBE_STRUCT(Item, (), (id, name, size))
//   auto items = HV_TRY(pg::all_as<Item>(rows));   // "SELECT id, name, size FROM ..."
// A row with another number of columns than the struct has members is a decode error, as is
// any column that does not read as its member (see Row::get).
#include "pg/rows.hpp"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pg {

namespace detail {
Error column_count_error(int columns, std::size_t members);
}  // namespace detail

template <class T>
hv::Result<T, Error> as(const Row& row) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  if (row.size() != static_cast<int>(boost::mp11::mp_size<Members>::value))
    return std::unexpected(detail::column_count_error(row.size(), boost::mp11::mp_size<Members>::value));
  T out{};
  std::optional<Error> failed;
  int column = 0;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const int at = column++;
    if (failed) return;
    using M = std::remove_cvref_t<decltype(out.*member.pointer)>;
    auto value = row.get<M>(at);
    if (value) {
      out.*member.pointer = std::move(*value);
    } else {
      failed = std::move(value).error();
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

template <class T>
hv::Result<std::vector<T>, Error> all_as(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto item = as<T>(row);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace pg
