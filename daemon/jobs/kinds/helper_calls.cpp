/*
 * Finds the helper client for an account or host, sends requests through it and turns the outcome
 * into job errors, log warnings or entries of skipped work. Clients resolved here pass through
 * for_job, which ties their calls to an account and to the running attempt. Forward steps judge
 * replies strictly, and the kind of failure decides which JobError the job gets. Undo steps come
 * in two forms: one returns errors, the other only warns and answers with a bool. Sweep notes a
 * host it can't reach and lets its caller go on.
 */
#include "daemon/jobs/kinds/helper_calls.hpp"

#include "common/log.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace halvenord::jobs::kinds {


namespace {
constexpr std::string_view account_of_site_sql = "SELECT account_id FROM sites WHERE id = $1";

// The job's calls through `client` are made for `account` (none: the panel's own work), and a
// long one that waits for a place gives the job's worker up meanwhile.
std::shared_ptr<hc::HelperClient> for_job(const AppState& state, std::shared_ptr<hc::HelperClient> client,
                                          std::optional<Uuid> account) {
  hc::CallFor who;
  if (account) who.account = ids::to_string(*account);
  // Outside a job attempt there is no worker to release, and both hooks stay unset.
  if (state.job_wait) {
    who.on_wait = state.job_wait->release_worker;
    who.before_send = state.job_wait->before_send;
  }
  return hc::for_whom(std::move(client), std::move(who));
}
}  // namespace

namespace {
// The client of the account's host, as the router gives it.
boost::asio::awaitable<hv::Result<std::shared_ptr<hc::HelperClient>, hc::HostRouterError>> routed(AppState state,
                                                                                                   Uuid account_id) {
  // Reported as the router's own error of kind Internal, so helper_if_account can't mistake a
  // missing router for a missing account.
  if (!state.host_router) {
    hc::HostRouterError none;
    none.kind = hc::HostRouterError::Kind::Internal;
    none.text = "no host router";
    co_return std::unexpected(std::move(none));
  }
  co_return co_await state.host_router->host_for_account(account_id);
}

JobError router_failure(const hc::HostRouterError& e) {
  return JobError::internal(fmt::format("host router: {}", e.to_string()));
}
}  // namespace

boost::asio::awaitable<HelperResult> helper_for_account(AppState state, Uuid account_id) {
  auto client = co_await routed(state, account_id);
  if (!client) co_return std::unexpected(router_failure(client.error()));
  co_return for_job(state, std::move(*client), account_id);
}

// A success may hold a null client: it means the account doesn't exist. Callers must test the
// pointer as well as the result.
boost::asio::awaitable<HelperResult> helper_if_account(AppState state, Uuid account_id) {
  auto client = co_await routed(state, account_id);
  // This check has to come before the general one, which would turn the missing account into a
  // failure.
  if (!client && client.error().kind == hc::HostRouterError::Kind::AccountNotFound) co_return nullptr;
  if (!client) co_return std::unexpected(router_failure(client.error()));
  co_return for_job(state, std::move(*client), account_id);
}

boost::asio::awaitable<HelperResult> helper_for_host(AppState state, std::optional<Uuid> host_id) {
  if (!state.host_router) co_return std::unexpected(JobError::internal("host router: internal: no host router"));
  auto client = co_await state.host_router->client_for_host(host_id);
  if (!client) co_return std::unexpected(router_failure(client.error()));
  // Work addressed to a host belongs to no single account, so the calls carry none.
  co_return for_job(state, std::move(*client), std::nullopt);
}

// Null means the host has already been noted as skipped with all its rows; the caller just moves
// to the next host.
boost::asio::awaitable<std::shared_ptr<hc::HelperClient>> Sweep::helper(std::optional<Uuid> host, std::size_t rows) {
  auto helper = co_await helper_for_host(state_, host);
  if (helper) co_return std::move(*helper);
  skip_host(host, rows, helper.error().to_string());
  co_return nullptr;
}

// True means the whole host is out of reach and its remaining rows are noted, so the caller should
// leave it. False means the error concerns this one call and nothing has been recorded.
bool Sweep::unreachable(std::optional<Uuid> host, const hc::CallError& error, std::size_t remaining) {
  if (!error.helper_unavailable()) return false;
  skip_host(host, remaining, error.text());
  return true;
}

void Sweep::skip(std::string_view member, const Uuid& id, std::string reason) {
  boost::json::object entry;
  // The member's name comes from the caller, so its place relative to "reason" can't be fixed by
  // the order of assignment as in skip_host.
  ids::put_sorted(entry, member, boost::json::value(ids::to_string(id)));
  ids::put_sorted(entry, "reason", boost::json::value(std::move(reason)));
  skipped_.emplace_back(std::move(entry));
}

void Sweep::skip_host(std::optional<Uuid> host, std::size_t rows, std::string reason) {
  // No host id means the local host: the log says "local", while the entry below holds null.
  const auto host_text = host ? ids::to_string(*host) : std::string("local");
  hv::log::warn(target_, fmt::format("host unreachable; skipping its {}", what_),
                {{"host_id", host_text.c_str()}, {"skipped", rows}, {"error", reason.c_str()}});
  boost::json::object entry;
  // For 12 rows of the local host the entry reads count 12, host_id null, then reason and what.
  // The reason is moved only here, after the log call has read it.
  entry["count"] = rows;
  entry["host_id"] = host ? boost::json::value(ids::to_string(*host)) : boost::json::value(nullptr);
  entry["reason"] = std::move(reason);
  entry["what"] = what_;
  skipped_.emplace_back(std::move(entry));
}

// The query must yield id, home, uid and host in that order; all but the id may be null. One
// unreadable column fails the whole list, so callers never get a partial one. Both views have to
// outlive the awaited call.
boost::asio::awaitable<hv::Result<std::vector<HomeRow>, JobError>> list_homes(pg::Pool pool, std::string_view sql,
                                                                             std::string_view failed) {
  const auto error = [failed](const pg::Error& e) { return db(failed, e); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return error(conn.error());
  auto rows = co_await conn->query(sql);
  if (!rows) co_return error(rows.error());
  std::vector<HomeRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    auto home = row.get<std::optional<std::string>>(1);
    auto uid = row.get<std::optional<std::int32_t>>(2);
    auto host = row.get<std::optional<Uuid>>(3);
    if (!id) co_return error(id.error());
    if (!home) co_return error(home.error());
    if (!uid) co_return error(uid.error());
    if (!host) co_return error(host.error());
    out.push_back(HomeRow{*id, std::move(*home), *uid, *host});
  }
  co_return out;
}

// Picks the client for an undo from whatever the job still knows. A given account wins; otherwise
// the site's row supplies it; if neither leads to an account, the local helper is used.
boost::asio::awaitable<HelperResult> rollback_helper(AppState state, std::optional<AccountId> account,
                                                     std::optional<SiteId> site) {
  if (!account && site && state.db) {
    const auto failed = [&](const pg::Error& e) {
      return std::unexpected(JobError::db(fmt::format("look up the account of site {}: {}", *site, e.message())));
    };
    auto conn = co_await state.db->acquire();
    if (!conn) co_return failed(conn.error());
    auto row = co_await conn->query_opt(account_of_site_sql, site->value);
    if (!row) co_return failed(row.error());
    // No row is not an error: the account stays none and the local helper below is taken. A
    // database failure, by contrast, ends the lookup with an error.
    if (*row) {
      auto id = (*row)->get<Uuid>(0);
      if (!id) co_return failed(id.error());
      account = AccountId(*id);
    }
  }
  if (account) co_return co_await helper_for_account(std::move(state), account->value);
  if (!state.helper) co_return std::unexpected(JobError::internal("host router: internal: no local helper"));
  co_return for_job(state, state.helper, std::nullopt);
}

// The order of the tests decides the outcome, since the first match wins. The request's nature
// matters only when the reply was lost, which is what repeat tells.
JobError call_failure(const hc::CallError& call_error, std::string text, Repeat repeat) {
  if (call_error.helper_unavailable()) return JobError::unreachable(std::move(text));
  if (call_error.code() == hc::another_site_broken) return JobError::held_up(std::move(text));
  // The service the verb drives (a busy web server, an unreachable database server) did nothing:
  // the step waits for it rather than failing.
  if (call_error.code() == hc::refusal::service_unreachable) return JobError::held_up(std::move(text));
  // Tested before may_have_run: a lost reply to a request marked safe to repeat becomes
  // unreachable, while the same loss without that mark goes on to the tests below.
  if (call_error.reply_missing() && repeat == Repeat::safe) return JobError::unreachable(std::move(text));
  // The suffix tells the reader that the host's state is uncertain, not simply unchanged.
  if (call_error.may_have_run()) return JobError::helper(std::move(text) + " (no reply: the host may have acted on it)");
  return JobError::helper(std::move(text));
}

// The text for an unexpected reply is taken by value, so it lives in this coroutine while the call
// is pending; judge then only views it.
boost::asio::awaitable<hv::Result<hc::Response, JobError>> call(std::shared_ptr<hc::HelperClient> helper,
                                                                hc::Request request, hc::ResponseKind expected,
                                                                std::string unexpected, Repeat repeat) {
  co_return judge(co_await helper->call(std::move(request)), expected, unexpected, repeat);
}

// Separate from call so that a reply obtained in another way can be judged by the same rules. It
// doesn't suspend.
hv::Result<hc::Response, JobError> judge(hc::CallResult reply, hc::ResponseKind expected, std::string_view unexpected,
                                         Repeat repeat) {
  if (!reply) return std::unexpected(call_failure(reply.error(), reply.error().text(), repeat));
  // The unexpected text is a run-time format with room for one argument, the printed reply:
  // "unexpected: {}" yields "unexpected: " and the reply. It must be well formed, or fmt throws.
  if (reply->kind() != expected) {
    return std::unexpected(JobError::helper(fmt::format(fmt::runtime(unexpected), reply->fmt())));
  }
  return std::move(*reply);
}

// More lenient than judge: a reply of the wrong kind is logged and still counts as success. A
// failed call is always a helper error here, without the finer sorting of call_failure.
boost::asio::awaitable<hv::Result<void, JobError>> undo_call(std::shared_ptr<hc::HelperClient> helper,
                                                             hc::Request request, hc::ResponseKind expected,
                                                             std::string_view target, std::string message) {
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(JobError::helper(reply.error().text()));
  if (reply->kind() != expected) {
    // Kept in a local because the log field takes a bare character pointer, which must stay valid
    // during the call.
    const std::string shown = reply->fmt();
    hv::log::warn(target, message, {{"response", shown.c_str()}});
  }
  co_return hv::Result<void, JobError>{};
}

boost::asio::awaitable<hv::Result<void, JobError>> undo_on_host(AppState state, std::optional<AccountId> account,
                                                                std::optional<SiteId> site, hc::Request request,
                                                                hc::ResponseKind expected, std::string_view target,
                                                                std::string message) {
  // A failure to find the client returns at once with its error; no request is sent.
  auto helper = HV_CO_TRY(co_await rollback_helper(std::move(state), account, site));
  co_return co_await undo_call(std::move(helper), std::move(request), expected, target, std::move(message));
}

namespace {

// Adds the optional second field of the warning when there is one. The value may be a caller's
// temporary, since it is read only before this returns.
void warn_undo(std::string_view target, const UndoWarning& w, std::string_view key, const std::string& value) {
  if (w.also) {
    hv::log::warn(target, w.message, {{key, value.c_str()}, *w.also});
  } else {
    hv::log::warn(target, w.message, {{key, value.c_str()}});
  }
}

}  // namespace

// The warnings are held by reference across the await, so the caller's object must outlive it.
// Null tells that the warning has been logged.
boost::asio::awaitable<std::shared_ptr<hc::HelperClient>> rollback_helper_or_warn(AppState state,
                                                                                  std::optional<AccountId> account,
                                                                                  std::optional<SiteId> site,
                                                                                  const UndoWarnings& warnings) {
  auto helper = co_await rollback_helper(std::move(state), account, site);
  if (helper) co_return std::move(*helper);
  warn_undo(warnings.target, warnings.unresolved, "error", helper.error().to_string());
  co_return nullptr;
}

// Unlike undo_call, a reply of the wrong kind gives false here. True stands only for a reply of
// the expected kind.
boost::asio::awaitable<bool> undo_call_or_warn(std::shared_ptr<hc::HelperClient> helper, hc::Request request,
                                               hc::ResponseKind expected, const UndoWarnings& warnings) {
  auto reply = co_await helper->call(std::move(request));
  if (!reply) {
    warn_undo(warnings.target, warnings.failed, "error", reply.error().text());
    co_return false;
  }
  if (reply->kind() != expected) {
    warn_undo(warnings.target, warnings.unexpected, "response", reply->fmt());
    co_return false;
  }
  co_return true;
}

// False covers three cases: no client, a failed call and an unexpected reply. Each has its own
// warning text, so the log is where they can be told apart.
boost::asio::awaitable<bool> undo_on_host_or_warn(AppState state, std::optional<AccountId> account,
                                                  std::optional<SiteId> site, hc::Request request,
                                                  hc::ResponseKind expected, const UndoWarnings& warnings) {
  auto helper = co_await rollback_helper_or_warn(std::move(state), account, site, warnings);
  if (!helper) co_return false;
  co_return co_await undo_call_or_warn(std::move(helper), std::move(request), expected, warnings);
}

// Checked before the cast because a negative value would wrap: -1 would become 4294967295, a quite
// different user id.
hv::Result<std::uint32_t, JobError> account_uid(std::int32_t os_uid) {
  if (os_uid < 0) {
    return std::unexpected(JobError::internal(fmt::format("os_uid {} negative — schema invariant violated", os_uid)));
  }
  return static_cast<std::uint32_t>(os_uid);
}

}  // namespace halvenord::jobs::kinds
