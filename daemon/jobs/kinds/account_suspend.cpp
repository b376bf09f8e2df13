#include "daemon/jobs/kinds/account_suspend.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/jobs/kinds/site_steps.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/validate/validate.hpp"
#include "daemon/vhost/vhost.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_suspend::Kind>;

namespace halvenord::jobs::kinds::account_suspend {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::account_suspend";

// Each status change is guarded: only an active or suspended account moves. The second column
// is the status the account had (NULL: no row), the first whether it moved.
constexpr std::string_view mark_suspended_sql =
    "WITH moved AS (UPDATE hosting_accounts SET status='suspended', suspend_reason=$2, suspended_at=now(), "
    "updated_at=now() WHERE id=$1 AND status IN ('active', 'suspended') RETURNING id) "
    "SELECT EXISTS (SELECT 1 FROM moved), (SELECT status FROM hosting_accounts WHERE id = $1)";
constexpr std::string_view mark_active_sql =
    "WITH moved AS (UPDATE hosting_accounts SET status='active', suspend_reason=NULL, suspended_at=NULL, "
    "suspended_until=NULL, updated_at=now() WHERE id=$1 AND status IN ('suspended', 'active') RETURNING id) "
    "SELECT EXISTS (SELECT 1 FROM moved), (SELECT status FROM hosting_accounts WHERE id = $1)";
// The sites that serve: one whose provisioning never finished has no vhost to stand in for,
// and lifting must not give it one (nothing behind it would answer).
constexpr std::string_view list_sites_sql =
    "SELECT s.id, s.php_version, s.document_root, a.home_dir FROM sites s JOIN hosting_accounts a ON s.account_id = a.id "
    "WHERE s.account_id = $1 AND s.status = 'active'";
constexpr std::string_view site_domains_sql = "SELECT domain FROM domains WHERE site_id = $1 ORDER BY created_at ASC";
constexpr std::string_view user_sql = "SELECT user_id FROM hosting_accounts WHERE id = $1";
constexpr std::string_view kill_sessions_sql = "DELETE FROM sessions WHERE user_id = $1";

// Step 1: the new status, or Validation "status" "account is {status}" for an account in
// another state. A missing row is no failure here: the host router reports it next.
asio::awaitable<JobResult> mark(pg::Pool pool, const Payload& payload) {
  const std::string_view failed = payload.suspend ? "mark suspended: {}" : "mark active: {}";
  const auto error = [failed](const pg::Error& e) {
    return db(failed, e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return error(conn.error());
  auto row = payload.suspend ? co_await conn->query_one(mark_suspended_sql, payload.account_id.value, payload.reason)
                             : co_await conn->query_one(mark_active_sql, payload.account_id.value);
  if (!row) co_return error(row.error());
  auto moved = row->get<bool>(0);
  auto was = row->get<std::optional<std::string>>(1);
  if (!moved) co_return error(moved.error());
  if (!was) co_return error(was.error());
  if (!*moved && *was) co_return std::unexpected(JobError::validation("status", fmt::format("account is {}", **was)));
  co_return JobResult{};
}

struct SiteRow {
  SiteId id;
  std::string text;  // the id as the helper and the journal name it
};

asio::awaitable<hv::Result<std::vector<SiteRow>, JobError>> list_sites(pg::Pool pool, AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("list sites: {}", conn.error());
  auto rows = co_await conn->query(list_sites_sql, account.value);
  if (!rows) co_return db("list sites: {}", rows.error());
  std::vector<SiteRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    if (!id) co_return db("list sites: {}", id.error());
    out.push_back(SiteRow{SiteId(*id), ids::to_string(*id)});
  }
  co_return out;
}

// The suspended vhost of a site: its names (each checked as a host name, since they go into
// nginx's configuration) in the order they were attached, and its certificate when it has one;
// nullopt for a site without any name.
asio::awaitable<hv::Result<std::optional<std::string>, JobError>> suspended_text(pg::Pool pool, SiteId site) {
  std::vector<std::string> names;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return db("look up domains for site: {}", conn.error());
    auto rows = co_await conn->query(site_domains_sql, site.value);
    if (!rows) co_return db("look up domains for site: {}", rows.error());
    for (const auto& row : *rows) {
      auto domain = row.get<std::string>(0);
      if (!domain) co_return db("look up domains for site: {}", domain.error());
      auto name = validate::hostname(*domain);
      if (!name) co_return std::unexpected(JobError::validation("domains", std::move(name).error().message));
      names.push_back(std::move(*name));
    }
  }
  if (names.empty()) co_return std::optional<std::string>{};
  auto tls = HV_CO_TRY(co_await vhost::current_certificate(pool, site, "look up certificate for site: {}"));
  co_return vhost::suspended_vhost(names, tls);
}

// Step 2: every site's vhost on the account's host, then one reload when any was written; the
// ids written.
asio::awaitable<hv::Result<std::vector<std::string>, JobError>> rewrite_vhosts(AppState state, Payload payload) {
  const pg::Pool pool = *state.db;
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));
  const auto sites = HV_CO_TRY(co_await list_sites(pool, payload.account_id));
  std::optional<templates::Renderer> renderer;
  if (!payload.suspend) renderer.emplace(HV_CO_TRY(make_renderer()));

  std::vector<std::string> written;
  for (const auto& site : sites) {
    if (payload.suspend) {
      auto text = HV_CO_TRY(co_await suspended_text(pool, site.id));
      if (!text) continue;
      hc::Request write = hc::req::WriteNginxVhost{site.text, hc::to_bytes(*text)};
      HV_CO_TRY(co_await call(helper, std::move(write), ResponseKind::NginxVhostWritten,
                              "unexpected response to WriteNginxVhost: {}"));
    } else {
      // Everything stored about the site: names, certificate, rules, its application's proxy.
      auto built = co_await vhost::build_site_context(pool, site.id);
      if (!built && built.error().kind == JobError::Kind::Validation && built.error().field == "domains") {
        const auto account_text = ids::to_string(payload.account_id.value);
        hv::log::warn(log_target, "site without a domain; its vhost is left as it is",
                      {{"site_id", site.text.c_str()}, {"account_id", account_text.c_str()}});
        continue;
      }
      if (!built) co_return std::unexpected(std::move(built).error());
      HV_CO_TRY(co_await write_site_vhost(helper, std::move(*built), *renderer));
    }
    written.push_back(site.text);
  }
  if (!written.empty()) HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  co_return written;
}

// Step 3, suspending: every session of the account's owner, on both listeners.
asio::awaitable<JobResult> kill_sessions(pg::Pool pool, AccountId account) {
  std::optional<Uuid> user;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return db("look up user_id: {}", conn.error());
    auto row = co_await conn->query_opt(user_sql, account.value);
    if (!row) co_return db("look up user_id: {}", row.error());
    if (*row) {
      auto id = (*row)->get<std::optional<Uuid>>(0);
      if (!id) co_return db("look up user_id: {}", id.error());
      user = *id;
    }
  }
  if (!user) co_return JobResult{};
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("kill sessions: {}", conn.error());
  auto done = co_await conn->execute(kill_sessions_sql, *user);
  if (!done) co_return db("kill sessions: {}", done.error());
  co_return JobResult{};
}

// Step 4: the audit row and the announcement, both after the work; false when either failed
// (logged).
asio::awaitable<bool> record(AppState state, Payload payload) {
  const std::string event = payload.suspend ? "account.suspended" : "account.unsuspended";
  const auto account_text = ids::to_string(payload.account_id.value);
  boost::json::object details;
  details["account_id"] = account_text;
  details["reason"] = payload.reason ? boost::json::value(*payload.reason) : boost::json::value(nullptr);
  details["suspend"] = payload.suspend;
  const boost::json::value object(std::move(details));

  auto audited = co_await audit::record(*state.db, state.clock, std::nullopt, event, "hosting_account", account_text,
                                        object);
  if (!audited) {
    const auto error = fmt::format("audit append: {}", audited.error().to_string());
    hv::log::warn(log_target, fmt::format("{}: audit append failed", event),
                  {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
    co_return false;
  }
  co_return co_await announce(state, event, object, log_target, {"account_id", account_text.c_str()}, std::nullopt,
                              "fan out webhooks: {}");
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;

  HV_CO_TRY(co_await mark(pool, payload));
  steps.push_back(DbUpdated{});
  HV_CO_TRY(co_await journal(steps));

  auto written = HV_CO_TRY(co_await rewrite_vhosts(state, payload));
  steps.push_back(NginxRewritten{std::move(written)});
  HV_CO_TRY(co_await journal(steps));

  if (payload.suspend) HV_CO_TRY(co_await kill_sessions(pool, payload.account_id));
  steps.push_back(SessionsKilled{});
  HV_CO_TRY(co_await journal(steps));

  if (co_await record(state, payload)) {
    steps.push_back(Audited{});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::account_suspend
