/*
 * Finds the hosts whose certificate runs out within the warning window and reports each one twice,
 * as a log warning and as an audit entry. The whole selection is read into memory first, then
 * reported host by host. Nothing records that a host was reported, so every run repeats it.
 */
#include "daemon/jobs/host_cert_expiry_check.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/times.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "halvenord::scheduler";
// 30 days: 30 * 86400 seconds.
constexpr std::chrono::seconds warning_window{2592000};

// There is no lower bound on the expiry, so certificates that have already expired are selected
// too.
constexpr std::string_view due_sql = "SELECT id, hostname, cert_expires_at FROM hosts WHERE cert_expires_at IS NOT NULL AND cert_expires_at < $1 AND status != 'retiring'";

struct Due {
  Uuid id;
  std::string hostname;
  hv::TimePoint expires_at;
};

DaemonError select_error(const pg::Error& e) { return DaemonError::db(fmt::format("cert expiry select: {}", e.message())); }

}  // namespace

asio::awaitable<hv::Result<void, DaemonError>> host_cert_expiry_check(AppState state) {
  const hv::TimePoint threshold = state.clock->now() + warning_window;
  // The block ends the use of this connection before the loop below hands the pool to the audit
  // append. The rows are copied into `due`, which outlives it.
  std::vector<Due> due;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(select_error(conn.error()));
    auto rows = co_await conn->query(due_sql, threshold);
    if (!rows) co_return std::unexpected(select_error(rows.error()));
    for (const auto& r : *rows) {
      auto id = r.get<Uuid>(0);
      auto hostname = r.get<std::string>(1);
      auto expires = r.get<hv::TimePoint>(2);
      // One unreadable column ends the run. As reporting starts only after the last row is read,
      // no host has been reported by then.
      if (!id) co_return std::unexpected(select_error(id.error()));
      if (!hostname) co_return std::unexpected(select_error(hostname.error()));
      if (!expires) co_return std::unexpected(select_error(expires.error()));
      due.push_back({*id, std::move(*hostname), *expires});
    }
  }
  for (const auto& host : due) {
    // Named strings, because the log fields take pointers into them that must stay valid during
    // the call.
    const std::string id = ids::to_string(host.id);
    const std::string expires = times::offset_text(host.expires_at);
    hv::log::warn(log_target, "host cert expires within 30 days; admin should re-enroll",
                  {{"host_id", id.c_str()}, {"hostname", host.hostname.c_str()}, {"expires_at", expires.c_str()}});
    boost::json::object details;
    details["expires_at"] = expires;
    details["hostname"] = host.hostname;
    // Stamped by the system clock, not the task's; a failed append is dropped: the warning
    // above already reported the host.
    (void)co_await audit::record(*state.db, hv::system_clock(), std::nullopt, "host.cert_expiry_warning", "host", id,
                                 boost::json::value(std::move(details)));
  }
  co_return hv::Result<void, DaemonError>{};
}

// The task returns nothing to its caller, so the log line is the only trace of a failed run.
asio::awaitable<void> host_cert_expiry_check_task(AppState state) {
  auto done = co_await host_cert_expiry_check(std::move(state));
  if (!done) hv::log::error(log_target, "host_cert_expiry_check failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
