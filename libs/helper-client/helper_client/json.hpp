#pragma once
// hv::json codecs for the protocol's enumerations, so that records such as FsDirListing can be
// written to API clients and job payloads (and read back) with their snake_case wire names
// ("file", "dir", ...):
//   #include "helper_client/json.hpp"
//   std::string body = hv::json::to_string(listing);
#include "common/json.hpp"
#include "helper_client/detail/describe.hpp"

#include <string_view>
#include <vector>

namespace helper_client::detail {

template <class E>
struct WireEnumCodec {
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> v(enum_wire_names<E>().begin(), enum_wire_names<E>().end());
    return v;
  }
  // The name as a string, or an object whose only member is the name with the value null.
  static bool decode(hv::json::Deserializer& d, E& out) {
    static const hv::json::detail::EnumInfo info{hv::json::detail::type_name<E>(), names()};
    std::size_t index = 0;
    if (!hv::json::detail::decode_enum(d, info, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void encode(hv::json::Writer& w, E v) { w.string(enum_wire_names<E>()[static_cast<std::size_t>(v)]); }
};

}  // namespace helper_client::detail

template <>
struct hv::json::Codec<helper_client::FsEntryKind> : helper_client::detail::WireEnumCodec<helper_client::FsEntryKind> {};
template <>
struct hv::json::Codec<helper_client::ServiceState> : helper_client::detail::WireEnumCodec<helper_client::ServiceState> {};
template <>
struct hv::json::Codec<helper_client::MariadbPrivilege>
    : helper_client::detail::WireEnumCodec<helper_client::MariadbPrivilege> {};
template <>
struct hv::json::Codec<helper_client::FirewallProto> : helper_client::detail::WireEnumCodec<helper_client::FirewallProto> {};
template <>
struct hv::json::Codec<helper_client::AcmeChallengeType>
    : helper_client::detail::WireEnumCodec<helper_client::AcmeChallengeType> {};
template <>
struct hv::json::Codec<helper_client::AppAction> : helper_client::detail::WireEnumCodec<helper_client::AppAction> {};
template <>
struct hv::json::Codec<helper_client::ResticAction> : helper_client::detail::WireEnumCodec<helper_client::ResticAction> {};
