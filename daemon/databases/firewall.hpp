#pragma once
// A remote client host of a database user is also an opening of port 3306/tcp in the firewall
// of the account's server, with the host as its source. One opening serves every user of that
// server with the same host, so it is closed only when no other user's host row names the host:
// these statements tell which openings a change may close. "localhost" is never an opening.
#include <cstdint>
#include <string_view>

namespace halvenord::databases {

inline constexpr std::uint16_t mariadb_port = 3306;

// The remote hosts of the users of an account ($1) whose openings no user of another account on
// the same server needs: each host once, in order.
inline constexpr std::string_view account_openings_to_close_sql = "SELECT DISTINCT h.host FROM mariadb_db_user_hosts h JOIN hosting_accounts a ON a.id = h.account_id WHERE h.account_id = $1 AND h.host <> 'localhost' AND NOT EXISTS (SELECT 1 FROM mariadb_db_user_hosts o JOIN hosting_accounts oa ON oa.id = o.account_id WHERE o.host = h.host AND o.account_id <> h.account_id AND oa.host_id IS NOT DISTINCT FROM a.host_id) ORDER BY h.host";

// Whether a host row other than $3 (a mariadb_db_user_hosts id; nil: none left out) names the
// host $1 on the server of the account $2: its opening is then still needed.
inline constexpr std::string_view opening_needed_sql = "SELECT EXISTS (SELECT 1 FROM mariadb_db_user_hosts o JOIN hosting_accounts oa ON oa.id = o.account_id JOIN hosting_accounts a ON a.id = $2 WHERE o.host = $1 AND o.id <> $3 AND oa.host_id IS NOT DISTINCT FROM a.host_id)";

}  // namespace halvenord::databases
