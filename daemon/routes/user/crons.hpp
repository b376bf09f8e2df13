#pragma once
// The cron entries of the caller's hosting account, under /api/user/v1:
//   GET /crons   {"items": [{command, enabled, id, last_exit_code, last_run_at, schedule}],
//                "next_cursor": null}, oldest first
//   PUT /crons   {"entries": [{schedule, command, php_version?}]} replaces every entry: the
//                request is audited ("crons.replace_requested"), the list installed by the
//                helper of the account's host, and then stored as the account's rows
// A schedule has five crontab fields (hv::cron::crontab_schedule) and is installed in its
// plain form; a command is one line of 1 to 4096 characters; a PHP version runs it with that
// PHP. Scopes: sites.read for GET, sites.write for PUT.
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "helper_client/protocol.hpp"
#include "http/router.hpp"

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::user::crons {

constexpr std::size_t max_entries = 256;
constexpr std::size_t max_command_chars = 4096;

// The installable schedule, or InputValidation on "schedule" ("invalid cron: {}").
hv::Result<std::string, ApiError> validate_schedule(std::string_view schedule);
// InputValidation on "command" unless the command is one line of 1 to 4096 characters, and
// none of its backslashes stands right before a '%' (cron cannot pass that on; see
// crontab_command).
hv::Result<void, ApiError> validate_command(std::string_view command);
// The command as run: "/opt/php{v}/bin/php {command}" with a version, else the command;
// InputValidation on "php_version" for a version other than 74, 80, 81, 82, 83.
hv::Result<std::string, ApiError> php_command(std::string_view command, std::optional<std::uint8_t> php_version);
// The command as a crontab line carries it: cron ends the command at an unescaped '%' (and feeds
// the rest to it as standard input, each further '%' a line feed), so every '%' is sent as "\%",
// which cron hands the shell as '%' (a backslash pair of the command is left as it is). The helper receives this form; the rows, the audit and the
// listing keep the command as entered.
std::string crontab_command(std::string_view command);
// [{"command", "schedule"}] in order.
boost::json::array entries_json(const std::vector<helper_client::CronEntry>& entries);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::crons
