#pragma once
// The JSON form of a MariaDB privilege inside job payloads: its snake_case name
// ("create_tmp_tables"), read from that string or from an object whose only member is the name
// with the value null. Any other name is refused with "unknown variant `{}`, expected one of
// ..." listing the eighteen names in their declared order.
#include "common/json.hpp"
#include "helper_client/protocol.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace halvenord::jobs::kinds {

using helper_client::MariadbPrivilege;

// The wire names, indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 18> mariadb_privilege_names = {
    "select", "insert", "update", "delete", "create", "drop", "alter", "index",
    "create_tmp_tables", "lock_tables", "create_view", "show_view", "trigger", "execute",
    "create_routine", "alter_routine", "event", "references"};

}  // namespace halvenord::jobs::kinds

template <>
struct hv::json::Codec<helper_client::MariadbPrivilege> {
  static constexpr detail::EnumInfo info{"MariadbPrivilege",
                                         halvenord::jobs::kinds::mariadb_privilege_names};
  static bool decode(Deserializer& d, helper_client::MariadbPrivilege& out) {
    std::size_t index = 0;
    if (!detail::decode_enum(d, info, index)) return false;
    out = static_cast<helper_client::MariadbPrivilege>(index);
    return true;
  }
  static void encode(Writer& w, helper_client::MariadbPrivilege v) {
    const auto i = static_cast<std::size_t>(v);
    if (i < halvenord::jobs::kinds::mariadb_privilege_names.size()) {
      w.string(halvenord::jobs::kinds::mariadb_privilege_names[i]);
    } else {
      w.null();
    }
  }
};
