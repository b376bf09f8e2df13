#pragma once
// A live read of a host's mail-service logs, under /api/admin/v1:
//   GET /mail/logs?kind=postfix|dovecot|rspamd[&count=N][&host_id=UUID]   admin.read (sessions only)
// asks the host's mail service for its last lines (GET {base}/api/v1/get/logs/{type}/{n}, type
// "rspamd-history" for rspamd; n: 100 without count, else count within 1..=500) and answers them
// in the service's order as [{time, program, priority, message}], `time` the service's text read
// as a signed decimal integer (0 when it is not one). The host is host_id (404 when there is no
// such host), else the first by host name among those with a mail URL. The host's mail client
// comes from the shared cache, built (token read through its helper) and cached on a miss.
// Nothing is stored or audited.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvenord::routes::admin::mail_logs {

// The log type the mail service knows `kind` by, or nothing for a kind it does not have.
std::optional<std::string_view> log_type(std::string_view kind);
// The lines asked for: 100 without a count, else the count within 1..=500.
std::uint32_t line_count(std::optional<std::uint32_t> count);
// A log line's time text as a decimal integer (an optional sign, then digits only); 0 when it
// is not one or lies outside the signed 64-bit range.
std::int64_t time_of(std::string_view text);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::mail_logs
