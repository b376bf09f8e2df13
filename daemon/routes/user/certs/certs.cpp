#include "daemon/routes/user/certs/certs.hpp"

#include "daemon/acme/renewal_limits.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::user::certs {
namespace {

using boost::json::object;
using jobs::JobKind;

struct CertRow {
  Uuid id{};
  std::optional<Uuid> site_id;
  std::string domain;
  std::string issuer;
  std::string cert_path;
  std::string key_path;
  hv::TimePoint issued_at{};
  hv::TimePoint expires_at{};
  std::string provider;
  std::optional<std::string> last_renew_status;
  std::optional<hv::TimePoint> last_renewed_at;
};
BOOST_DESCRIBE_STRUCT(CertRow, (), (id, site_id, domain, issuer, cert_path, key_path, issued_at, expires_at, provider,
                                    last_renew_status, last_renewed_at))

constexpr std::string_view list_sql = "SELECT c.id, c.site_id, c.domain, c.issuer, c.cert_path, c.key_path, c.issued_at, c.expires_at, c.provider, c.last_renew_status, c.last_renewed_at FROM certificates c JOIN sites s ON c.site_id = s.id WHERE s.account_id = $1 ORDER BY c.expires_at ASC";

constexpr std::int64_t seconds_per_day = 86400;

// The renewals of one account are decided one at a time (the site's account's key, for this
// transaction), so that each counts the orders of those before it.
constexpr std::string_view hold_orders_sql =
    "SELECT pg_advisory_xact_lock(hashtextextended('cert_orders:' || account_id::text, 0)) FROM sites WHERE id = $1";
// How long until the certificate $1 may be renewed again ($3: the bound, in seconds, after its
// last renewal), and until the account of the site $2 may order again ($4: its orders in a day):
// in whole seconds, none (or not above zero) when it may now. Every order counts, but those of
// the scheduler's own renewals.
constexpr std::string_view renew_wait_sql =
    "SELECT (SELECT ceil(extract(epoch FROM c.last_renewed_at + make_interval(secs => $3) - now())) "
    "FROM certificates c WHERE c.id = $1)::bigint AS renewed, "
    "(SELECT ceil(extract(epoch FROM o.queued_at + interval '1 day' - now())) FROM (SELECT j.queued_at FROM jobs j "
    "WHERE j.kind = 'cert_renew' AND NOT j.periodic AND j.queued_at > now() - interval '1 day' "
    "AND j.payload->>'site_id' IN (SELECT o.id::text FROM sites o WHERE o.account_id = "
    "(SELECT s.account_id FROM sites s WHERE s.id = $2)) "
    "ORDER BY j.queued_at DESC OFFSET $4 - 1 LIMIT 1) o)::bigint AS ordered";

struct RenewWait {
  std::optional<std::int64_t> renewed;
  std::optional<std::int64_t> ordered;
};
BOOST_DESCRIBE_STRUCT(RenewWait, (), (renewed, ordered))

// 429 with its retry-after: the seconds until the renewal may be asked for again.
http::Response renew_later(std::int64_t seconds) {
  const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1));
  http::Response res = problem(ApiError::rate_limited(wait));
  res.headers().set("retry-after", std::to_string(wait));
  return res;
}

// Whole seconds since the epoch, rounded down (so an instant before it is negative).
std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

boost::json::value opt_id(const std::optional<Uuid>& id) {
  return id ? boost::json::value(ids::to_string(*id)) : boost::json::value(nullptr);
}

// ---- GET /certs ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto certs = co_await query_all<CertRow>(state, list_sql, account->id);
  if (!certs) co_return std::move(certs).error();
  const hv::TimePoint now = state.clock->now();
  boost::json::array items;
  items.reserve(certs->size());
  for (auto& c : *certs) {
    // The time left in whole seconds, then in whole days, both truncated toward zero.
    const std::int64_t left = std::chrono::duration_cast<std::chrono::seconds>(c.expires_at - now).count();
    object o;
    o["cert_path"] = std::move(c.cert_path);
    o["days_remaining"] = left / seconds_per_day;
    o["domain"] = std::move(c.domain);
    o["expires_at"] = unix_seconds(c.expires_at);
    o["id"] = ids::to_string(c.id);
    o["issued_at"] = unix_seconds(c.issued_at);
    o["issuer"] = std::move(c.issuer);
    o["key_path"] = std::move(c.key_path);
    o["last_renew_at"] = c.last_renewed_at ? boost::json::value(unix_seconds(*c.last_renewed_at)) : boost::json::value(nullptr);
    o["last_renew_status"] = c.last_renew_status ? boost::json::value(*c.last_renew_status) : boost::json::value(nullptr);
    o["provider"] = std::move(c.provider);
    o["site_id"] = opt_id(c.site_id);
    items.push_back(std::move(o));
  }
  co_return whole_page(std::move(items));
}

// ---- GET /certs/{id} ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto cert = co_await authz::owned_cert(*state.db, call->id, call->caller.user_id);
  if (!cert) co_return problem(std::move(cert).error());
  object o;
  o["cert_path"] = cert->cert_path;
  o["domain"] = cert->domain;
  o["expires_at"] = unix_seconds(cert->expires_at);
  o["id"] = ids::to_string(cert->id);
  o["key_path"] = cert->key_path;
  o["site_id"] = opt_id(cert->site_id);
  co_return json(200, o);
}

// ---- POST /certs/{id}/renew ----

asio::awaitable<http::Response> renew(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto cert = co_await authz::owned_cert(*state.db, call->id, call->caller.user_id);
  if (!cert) co_return problem(std::move(cert).error());
  if (!cert->site_id) co_return problem(ApiError::not_found());
  const Uuid site = *cert->site_id;

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto held = co_await tx->query(hold_orders_sql, site); !held) co_return db_problem(held.error());
  // One order at a time per site: a request while the site's renewal is queued or running
  // answers that job.
  auto live = co_await jobs::live_correlation(*tx, JobKind::cert_renew, jobs::PayloadKey::site_id, site);
  if (!live) co_return problem(ApiError::db("dedup check cert_renew: " + live.error().message));
  if (!*live) {
    // A new order: not for a certificate renewed a moment ago, nor beyond the account's orders
    // of the day.
    const acme_orders::RenewalLimits limits = state.renewal_limits ? *state.renewal_limits : acme_orders::RenewalLimits{};
    auto wait = co_await query_opt<RenewWait>(*tx, renew_wait_sql, cert->id, site,
                                              static_cast<std::int64_t>(limits.again_after.count()),
                                              static_cast<std::int64_t>(limits.orders_per_day));
    if (!wait) co_return std::move(wait).error();
    const RenewWait w = wait->value_or(RenewWait{});
    if (w.renewed && *w.renewed > 0) co_return renew_later(*w.renewed);
    if (w.ordered && *w.ordered > 0) co_return renew_later(*w.ordered);
  }
  const Uuid correlation = live->value_or(random_uuid());
  object payload;
  payload["site_id"] = ids::to_string(site);
  payload["cert_id"] = ids::to_string(cert->id);
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::cert_renew, boost::json::value(std::move(payload)), correlation);
  if (!job) co_return problem(ApiError::internal("enqueue cert_renew: " + job.error().to_string()));
  object details;
  details["site_id"] = ids::to_string(site);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "cert.renew_requested", "cert", cert->id,
                                                  std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/certs", bind(state, &list));
  r.get("/certs/{id}", bind(state, &get));
  r.post("/certs/{id}/renew", bind(state, &renew));
  return r;
}

}  // namespace halvenord::routes::user::certs
