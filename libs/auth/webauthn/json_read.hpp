/*
 * Reads typed members out of a Boost.JSON object and turns each problem into an error text. member
 * does the lookup for the string, boolean and unsigned readers, so a missing field and one of the
 * wrong type give different messages; a null counts as present but of the wrong type. object and
 * member return pointers into the caller's JSON, which must outlive them.
 */
#pragma once
// Small helpers to read JSON objects with precise error texts (internal).
#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth::webauthn::json_read {

inline std::string kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    // Boost.JSON splits integers by range and sign, a detail that error texts do not show.
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "integer";
    case boost::json::kind::double_: return "floating point";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

inline std::string invalid_type(const boost::json::value& v, std::string_view field, std::string_view expected) {
  return "invalid type: " + kind_of(v) + " for `" + std::string(field) + "`, expected " + std::string(expected);
}

inline hv::Result<const boost::json::object*, std::string> object(const boost::json::value& v, std::string_view what) {
  if (const auto* o = v.if_object()) return o;
  return std::unexpected("invalid type: " + kind_of(v) + ", expected " + std::string(what));
}

inline hv::Result<const boost::json::value*, std::string> member(const boost::json::object& o, std::string_view name) {
  if (const auto* m = o.if_contains(name)) return m;
  return std::unexpected("missing field `" + std::string(name) + "`");
}

inline hv::Result<std::string, std::string> string(const boost::json::object& o, std::string_view name) {
  const auto* m = HV_TRY(member(o, name));
  if (const auto* s = m->if_string()) return std::string(*s);
  return std::unexpected(invalid_type(*m, name, "a string"));
}

inline hv::Result<bool, std::string> boolean(const boost::json::object& o, std::string_view name) {
  const auto* m = HV_TRY(member(o, name));
  if (const auto* b = m->if_bool()) return *b;
  return std::unexpected(invalid_type(*m, name, "a boolean"));
}

// max is inclusive. With max 255, the number 256 is "out of range", while -1 and 5.0 fail earlier
// as a wrong type.
inline hv::Result<std::uint64_t, std::string> unsigned_int(const boost::json::object& o, std::string_view name,
                                                           std::uint64_t max) {
  const auto* m = HV_TRY(member(o, name));
  std::optional<std::uint64_t> v;
  // A non-negative integer may be stored in either kind, so both are tried; at most one of the two
  // matches.
  if (const auto* i = m->if_int64(); i && *i >= 0) v = static_cast<std::uint64_t>(*i);
  if (const auto* u = m->if_uint64()) v = *u;
  if (!v) return std::unexpected(invalid_type(*m, name, "an unsigned integer"));
  if (*v > max) return std::unexpected("invalid value: integer `" + std::to_string(*v) + "` for `" + std::string(name) + "`, out of range");
  return *v;
}

}  // namespace auth::webauthn::json_read
