#pragma once
// The JSON form of a MariaDB privilege inside job payloads: its snake_case name
// ("create_tmp_tables"), read from that string or from an object whose only member is the name
// with the value null. Any other name is refused with "unknown variant `{}`, expected one of
// ..." listing the eighteen names in their declared order. The codec is the helper protocol's.
#include "helper_client/json.hpp"
#include "helper_client/protocol.hpp"

namespace halvenord::jobs::kinds {

using helper_client::MariadbPrivilege;

}  // namespace halvenord::jobs::kinds
