#pragma once
// The eighteen privileges a hosting user may grant a database user on a database. They are
// written as SQL keywords ("SELECT", "CREATE TEMPORARY TABLES") in grant requests and in the
// `privileges` column of mariadb_db_grants, and as snake_case names ("create_tmp_tables") in job
// payloads and the helper's mariadb_grant (the helper protocol's codec). Global privileges, the
// grant option and every other keyword are refused: nothing outside the table can be asked for.
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::databases {

using helper_client::MariadbPrivilege;

// The SQL keyword of a privilege: upper case, words separated by one blank.
std::string_view sql_keyword(MariadbPrivilege privilege);

// The privilege whose keyword is exactly `keyword` (case-sensitive, no blanks around it).
std::optional<MariadbPrivilege> parse_privilege_keyword(std::string_view keyword);

// The privileges of a grant request, in their order, duplicates kept; or the reason for the
// refusal: "privilege list is empty", or "unknown/forbidden privilege: {}" naming the first entry
// that is not a keyword of the table, as it was sent.
hv::Result<std::vector<MariadbPrivilege>, std::string> parse_privileges(const std::vector<std::string>& keywords);

// A stored row's keywords read back: those not in the table are skipped silently.
std::vector<MariadbPrivilege> read_stored_privileges(const std::vector<std::string>& keywords);

// The keywords of a list, in its order (what a grant row stores).
std::vector<std::string> privilege_keywords(const std::vector<MariadbPrivilege>& privileges);

}  // namespace halvenord::databases
