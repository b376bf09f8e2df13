#pragma once
// A column of a result row as a handler reads it: the value, or Db with the driver's text.
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "pg/rows.hpp"

#include <utility>

namespace halvenord::routes {

template <class T>
hv::Result<T, ApiError> column(const pg::Row& row, int i) {
  auto v = row.get<T>(i);
  if (!v) return std::unexpected(ApiError::db(v.error().message()));
  return std::move(*v);
}

}  // namespace halvenord::routes
