#pragma once
// Conversion of C++ values to statement parameters and of result text back to C++ values.
//
// Parameters ($1..$n) go to the server in text form, except bytea (binary). Strings, UUIDs,
// JSON and arrays are sent untyped, so the server takes the type from where the parameter
// stands (a jsonb column, a uuid comparison, `= ANY($1)`, an enum); integers, bool, double
// and timestamps carry their type. Results are read in text form; the session is set to
// UTC, ISO dates and hex bytea when it connects, so the text is always in one shape.
//
// Supported types, both ways: integers, bool, double, std::string (and string_view /
// const char* as parameters), boost::uuids::uuid, hv::TimePoint (timestamptz),
// boost::json::value (json/jsonb), pg::Bytes (bytea), std::vector<std::string> and
// std::vector<boost::uuids::uuid> (one-dimensional arrays), std::optional<T> for NULL.
#include "common/clock.hpp"

#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pg {

using Bytes = std::vector<std::uint8_t>;

// One statement parameter as libpq takes it.
struct Param {
  std::string value;   // text form, or the raw bytes when binary
  bool null = false;
  unsigned type = 0;   // type OID; 0 lets the server infer it
  bool binary = false;
};

namespace detail {
template <class T>
concept plain_integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
Param signed_param(std::int64_t v, unsigned oid);
Param unsigned_param(std::uint64_t v);
}  // namespace detail

inline Param to_param(Param p) { return p; }
template <detail::plain_integer I>
Param to_param(I v) {
  if constexpr (std::is_signed_v<I>) {
    return detail::signed_param(v, sizeof(I) <= 2 ? 21u : sizeof(I) <= 4 ? 23u : 20u);
  } else if constexpr (sizeof(I) < 4) {
    return detail::signed_param(v, 23u);
  } else if constexpr (sizeof(I) == 4) {
    return detail::signed_param(v, 20u);
  } else {
    return detail::unsigned_param(v);
  }
}
Param to_param(bool v);
Param to_param(double v);
inline Param to_param(float v) { return to_param(static_cast<double>(v)); }
Param to_param(std::string_view v);
inline Param to_param(const std::string& v) { return to_param(std::string_view(v)); }
Param to_param(std::string&& v);
inline Param to_param(const char* v) { return to_param(std::string_view(v)); }
Param to_param(const boost::uuids::uuid& v);
Param to_param(hv::TimePoint v);
Param to_param(const boost::json::value& v);
Param to_param(const Bytes& v);
Param to_param(const std::vector<std::string>& v);
Param to_param(const std::vector<boost::uuids::uuid>& v);
Param to_param(std::nullopt_t);
template <class T>
Param to_param(const std::optional<T>& v) {
  if (v) return to_param(*v);
  Param p = to_param(T{});  // the type OID of a present value
  p.value.clear();
  p.null = true;
  return p;
}

template <class... A>
std::vector<Param> make_params(A&&... a) {
  std::vector<Param> p;
  p.reserve(sizeof...(A));
  (p.push_back(to_param(std::forward<A>(a))), ...);
  return p;
}

// Text-form decoders: true when `text` reads as the type.
bool decode(std::string_view text, bool& out);
bool decode(std::string_view text, std::int64_t& out);
bool decode(std::string_view text, std::uint64_t& out);
bool decode(std::string_view text, double& out);
bool decode(std::string_view text, std::string& out);
bool decode(std::string_view text, boost::uuids::uuid& out);
bool decode(std::string_view text, hv::TimePoint& out);
bool decode(std::string_view text, boost::json::value& out);
bool decode(std::string_view text, Bytes& out);
bool decode(std::string_view text, std::vector<std::string>& out);
bool decode(std::string_view text, std::vector<boost::uuids::uuid>& out);
inline bool decode(std::string_view text, float& out) {
  double d = 0;
  if (!decode(text, d)) return false;
  out = static_cast<float>(d);
  return true;
}
template <detail::plain_integer I>
  requires(!std::same_as<I, std::int64_t> && !std::same_as<I, std::uint64_t>)
bool decode(std::string_view text, I& out) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    if (!decode(text, v) || v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    if (!decode(text, v) || v > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(v);
  }
  return true;
}

// What a type is called in decode errors.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (detail::plain_integer<T>) return "integer";
  else if constexpr (std::floating_point<T>) return "double";
  else if constexpr (std::same_as<T, std::string>) return "text";
  else if constexpr (std::same_as<T, boost::uuids::uuid>) return "uuid";
  else if constexpr (std::same_as<T, hv::TimePoint>) return "timestamptz";
  else if constexpr (std::same_as<T, boost::json::value>) return "json";
  else if constexpr (std::same_as<T, Bytes>) return "bytea";
  else if constexpr (std::same_as<T, std::vector<std::string>>) return "text[]";
  else if constexpr (std::same_as<T, std::vector<boost::uuids::uuid>>) return "uuid[]";
  else return "value";
}

}  // namespace pg
