#pragma once
// The logs of a site, under /api/user/v1/sites:
//   GET {id}/app/logs?n=                the journal of a Node or Python application: {"lines"};
//                                       when the helper cannot read it, {"lines": [], "note"}
//   GET {site_id}/logs/{log_kind}/tail?n=
//                                       the last lines of today's access or error log: {"lines"}
//   GET {id}/logs/{kind}/download?day_offset=
//                                       today's (0) or the previous (any other offset) access
//                                       or error log as a text/plain attachment named
//                                       "{kind}-{site}-{offset}.log", audited
//                                       ("site.access_log.downloaded") before it is read; a log
//                                       the helper cut at 256 MiB carries x-log-truncated: true
// `n` is 1 to 5000 lines (0 reads 1, more reads 5000; defaults 200 for the journal, 100 for
// the tail). Every helper call goes to the helper of the site's host. Scope: sites.read.
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvenord::routes::user::sites::logs {

constexpr std::uint64_t max_log_bytes = 268435456;  // 256 MiB

// The number of lines asked of the helper: `n` or `fallback`, held to 1..5000.
std::uint32_t bounded_lines(std::optional<std::uint32_t> n, std::uint32_t fallback);

// InputValidation on "log_kind" unless `kind` is "access" or "error".
hv::Result<void, ApiError> check_log_kind(std::string_view kind);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::logs
