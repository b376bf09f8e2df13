/*
 * Finds certificates close to expiry or past it and queues a renewal job for each that belongs to
 * a site and has no such job live. The due rows are first read into a vector, then handled one by
 * one: skip, look for a live job, enqueue. Nothing here changes the certificate rows, so a
 * certificate is listed again on later runs while it still matches, and the live-job lookup is
 * what holds back repeats.
 */
#include "daemon/jobs/cert_renew_check.hpp"

#include "common/log.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/scheduler.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <vector>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "halvenord::scheduler";
// 2592000 s is 30 days: a certificate with 20 days left is selected, one with 40 days left is not.
constexpr std::chrono::seconds renewal_window{2592000};

// Rows the renewal orders for: a site's own upload ('manual') is never ordered over, and a
// site that serves an upload now (its current certificate, by the vhost builder's rule: the
// newest-issued row whose expiry is ahead) is left alone until the upload has expired.
constexpr std::string_view due_sql = "SELECT c.id, c.site_id FROM certificates c WHERE c.expires_at <= $1 AND c.provider <> 'manual' AND NOT EXISTS (SELECT 1 FROM (SELECT cur.provider FROM certificates cur WHERE cur.site_id = c.site_id AND cur.expires_at > now() ORDER BY cur.issued_at DESC, cur.expires_at DESC LIMIT 1) served WHERE served.provider = 'manual')";
// The ->> operator yields text, so $1 must be spelled exactly as the payload's cert_id; both come
// from ids::to_string.
constexpr std::string_view live_sql =
    "SELECT id FROM jobs WHERE kind = 'cert_renew' AND payload->>'cert_id' = $1 AND status IN ('pending', 'running')";

struct Due {
  Uuid id;
  std::optional<Uuid> site_id;
};

}  // namespace

asio::awaitable<hv::Result<void, DaemonError>> cert_renew_check(AppState state) {
  // This bound comes from the daemon's clock, while the upload test inside due_sql uses the
  // database's now().
  const hv::TimePoint bound = state.clock->now() + renewal_window;
  std::vector<Due> due;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(DaemonError::db("cert_renew_check: " + conn.error().message()));
    auto rows = co_await conn->query(due_sql, bound);
    if (!rows) co_return std::unexpected(DaemonError::db("cert_renew_check: " + rows.error().message()));
    for (const auto& r : *rows) {
      auto id = r.get<Uuid>(0);
      auto site = r.get<std::optional<Uuid>>(1);
      if (!id) co_return std::unexpected(DaemonError::db("cert_renew_check: " + id.error().message()));
      if (!site) co_return std::unexpected(DaemonError::db("cert_renew_check: " + site.error().message()));
      due.push_back({*id, *site});
    }
  }
  for (const auto& cert : due) {
    const std::string cert_text = ids::to_string(cert.id);
    // Such rows do reach this point: a NULL site_id equals no other row's, so the NOT EXISTS in
    // due_sql holds for them. The payload needs a site, so they are passed over.
    if (!cert.site_id) {
      hv::log::info(log_target, "skip cert with NULL site_id", {{"cert_id", cert_text.c_str()}});
      continue;
    }
    {
      // The inner scope ends this connection's use before enqueue is given the pool.
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(DaemonError::db("dedup cert_renew: " + conn.error().message()));
      auto live = co_await conn->query_opt(live_sql, cert_text);
      if (!live) co_return std::unexpected(DaemonError::db("dedup cert_renew: " + live.error().message()));
      if (*live) continue;
    }
    boost::json::object payload;
    payload["site_id"] = ids::to_string(*cert.site_id);
    payload["cert_id"] = cert_text;
    const Uuid correlation = scheduler::run_correlation(state, cert_text);
    auto queued = co_await queue::enqueue(*state.db, JobKind::cert_renew, boost::json::value(std::move(payload)),
                                          correlation, std::nullopt, queue::Origin::periodic);
    // A failed enqueue costs only this certificate, while a failed lookup above ends the run and
    // leaves the remaining ones to a later run.
    if (!queued) {
      hv::log::error(log_target, "scheduler enqueue cert_renew failed",
                     {{"error", queued.error().to_string().c_str()}, {"cert_id", cert_text.c_str()}});
    }
  }
  co_return hv::Result<void, DaemonError>{};
}

asio::awaitable<void> cert_renew_check_task(AppState state) {
  auto done = co_await cert_renew_check(std::move(state));
  if (!done) hv::log::error(log_target, "cert_renew_check failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
