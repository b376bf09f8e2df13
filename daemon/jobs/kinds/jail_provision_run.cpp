/*
 * Builds an account's jail through the helper of its host, marks the account ready, rewrites that
 * host's sshd configuration and queues a webhook about the outcome. Kind::run calls provision,
 * which goes through these four stages in a fixed order and journals a step after each, so that a
 * later attempt goes on behind the last recorded one. An error that does not defer the job also
 * goes through report_failure, which marks the account failed and announces it. render_sshd is
 * visible outside and does its own locking per host, so a caller needs only the helper and the
 * attempt's run keys.
 */
#include "daemon/jobs/kinds/jail_provision_run.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "daemon/accounts/jail.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

// The one instantiation of the handler: the header declares it extern, so units that include it
// link against this one.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::jail_provision_run::Kind>;

namespace halvenord::jobs::kinds::jail_provision_run {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::jail_provision_run";

// read_account takes the columns by position (0, 2 and 3), so a change of their order must be made
// there too.
constexpr std::string_view account_sql =
    "SELECT os_uid, os_username, host_id, status FROM hosting_accounts WHERE id = $1";
// A terminated account's jail is never marked ready again (its deletion may come in between).
constexpr std::string_view mark_ready_sql =
    "UPDATE hosting_accounts SET jail_state = 'ready', jail_provisioned_at = now() WHERE id = $1 "
    "AND status NOT IN ('terminating', 'terminated')";
// A terminated account keeps its jail disabled: the job that found it so failed, not its jail.
constexpr std::string_view mark_failed_sql =
    "UPDATE hosting_accounts SET jail_state = 'failed' WHERE id = $1 AND status NOT IN ('terminating', 'terminated')";
// Asked again on failure, because the job may have failed before read_account returned a row.
constexpr std::string_view host_sql = "SELECT host_id FROM hosting_accounts WHERE id = $1";

// A helper request that must be answered with `expected`: Helper `failed` with the call's
// error ("JailProvision: {}"), or Helper `unexpected` with another reply's debug form.
asio::awaitable<hv::Result<void, JobError>> send(std::shared_ptr<hc::HelperClient> helper, hc::Request request,
                                                 ResponseKind expected, std::string_view failed,
                                                 std::string_view unexpected) {
  auto reply = co_await helper->call(std::move(request));
  // No Repeat is given, so it counts as unsafe: a lost reply fails the job instead of sending the
  // request again. Both texts are run-time formats; the compiler does not check their
  // placeholders, and one with more than a single {} would throw here.
  if (!reply) co_return std::unexpected(call_failure(reply.error(), fmt::format(fmt::runtime(failed), reply.error())));
  if (reply->kind() != expected) {
    co_return std::unexpected(JobError::helper(fmt::format(fmt::runtime(unexpected), reply->fmt())));
  }
  co_return hv::Result<void, JobError>{};
}

// What a run needs of the account's row: a uid already checked to be non-negative, and the host,
// where none stands for the panel's own.
struct AccountRow {
  std::uint32_t uid = 0;
  std::optional<Uuid> host_id;
};

// Runs on each attempt, also a resumed one, so an account terminated between two attempts is
// refused before the helper is asked for anything more.
asio::awaitable<hv::Result<AccountRow, JobError>> read_account(pg::Pool pool, AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select hosting_account: {}", conn.error());
  auto row = co_await conn->query_opt(account_sql, account.value);
  if (!row) co_return db("select hosting_account: {}", row.error());
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("account_id", fmt::format("no hosting_accounts row for {}", account)));
  }
  // Each get yields a result around the value: the outer layer says whether the column could be
  // decoded, the inner optional whether it was NULL.
  auto uid = (*row)->get<std::optional<std::int32_t>>(0);
  auto host = (*row)->get<std::optional<Uuid>>(2);
  auto status = (*row)->get<std::string>(3);
  if (!uid) co_return db("select hosting_account: {}", uid.error());
  if (!host) co_return db("select hosting_account: {}", host.error());
  if (!status) co_return db("select hosting_account: {}", status.error());
  // A job queued before the account's termination finds its Unix user gone (or going).
  if (*status == "terminating" || *status == "terminated") {
    co_return std::unexpected(JobError::validation("account_id", fmt::format("account is {}", *status)));
  }
  // *uid is the optional and **uid the number. NULL and negative values must both stop here, since
  // the cast below would turn -1 into 4294967295 and hand the helper a wrong user.
  if (!*uid || **uid < 0) {
    const std::string shown = *uid ? std::to_string(**uid) : std::string("NULL");
    co_return std::unexpected(
        JobError::internal(fmt::format("os_uid {} is negative — schema invariant violated", shown)));
  }
  co_return AccountRow{static_cast<std::uint32_t>(**uid), *host};
}

asio::awaitable<hv::Result<std::vector<hc::SshdAccount>, JobError>> jailed_accounts(pg::Pool pool,
                                                                                    std::optional<Uuid> host) {
  // The full qualification matters: the bare name would find this wrapper itself and recurse.
  auto accounts = co_await ::halvenord::accounts::jailed_accounts(std::move(pool), host);
  if (!accounts) co_return db("select active accounts: {}", accounts.error());
  co_return std::move(*accounts);
}

asio::awaitable<hv::Result<void, JobError>> mark_ready(pg::Pool pool, AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("UPDATE jail_state=ready: {}", conn.error());
  auto done = co_await conn->execute(mark_ready_sql, account.value);
  // Only an error of the statement is looked at, not how many rows it matched; an account
  // terminated meanwhile keeps its state and the run goes on.
  if (!done) co_return db("UPDATE jail_state=ready: {}", done.error());
  co_return hv::Result<void, JobError>{};
}

// Each stage does its work first, then appends its step and stores the journal. With
// JailProvisioned and StateMarkedReady recorded, a resumed run starts at the sshd render. A stop
// between the work and the journal write repeats that stage, so a stage must bear being done
// twice.
asio::awaitable<JobResult> provision(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  const pg::Pool pool = *state.db;
  const auto account = HV_CO_TRY(co_await read_account(pool, payload.account_id));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));

  if (!has_step<JailProvisioned>(steps)) {
    hc::Request jail = hc::req::JailProvision{account.uid, std::nullopt};
    HV_CO_TRY(co_await send(helper, std::move(jail), ResponseKind::JailProvisioned, "JailProvision: {}",
                            "unexpected response to JailProvision: {}"));
    steps.push_back(JailProvisioned{});
    HV_CO_TRY(co_await journal(steps));
  }
  // Must come before the render: the sshd list holds accounts that are 'ready' or 'pending', so
  // one left 'failed' by an earlier job would be missing from the configuration.
  if (!has_step<StateMarkedReady>(steps)) {
    HV_CO_TRY(co_await mark_ready(pool, payload.account_id));
    steps.push_back(StateMarkedReady{});
    HV_CO_TRY(co_await journal(steps));
  }
  // A busy render leaves here with the first two steps journaled; the deferred job then comes back
  // straight to this stage.
  if (!has_step<SshdConfigRerendered>(steps)) {
    HV_CO_TRY(co_await render_sshd(state, helper, account.host_id));
    steps.push_back(SshdConfigRerendered{});
    HV_CO_TRY(co_await journal(steps));
  }
  if (!has_step<WebhookFannedOut>(steps)) {
    boost::json::object announced;
    announced["account_id"] = ids::to_string(payload.account_id.value);
    announced["provisioned_at"] = hv::format_rfc3339(state.clock->now());
    // For an account on the panel's own host the member is left out, not set to null.
    if (account.host_id) announced["host_id"] = ids::to_string(*account.host_id);
    // The jail stands whether or not its announcement could be queued.
    const auto account_text = ids::to_string(payload.account_id.value);
    if (co_await announce(state, "jail.provisioned", boost::json::value(std::move(announced)), log_target,
                          {"account_id", account_text.c_str()})) {
      // Recorded only when the announcement was queued; otherwise the job still succeeds, without
      // this step.
      steps.push_back(WebhookFannedOut{});
      HV_CO_TRY(co_await journal(steps));
    }
  }
  co_return JobResult{};
}

// The failed state and the failure's announcement; none of it replaces the job's error.
asio::awaitable<void> report_failure(pg::Pool pool, std::shared_ptr<pg::Pool> shared, AccountId account,
                                     JobError failure) {
  std::optional<Uuid> host;
  {
    // The inner block gives the connection back before the webhook is queued through `shared`.
    auto conn = co_await pool.acquire();
    if (!conn) {
      const auto error = conn.error().message();
      hv::log::warn(log_target, "jail.provision.failed: UPDATE jail_state='failed' failed", {{"error", error.c_str()}});
    } else {
      // A failed update is only logged, and the host is still looked up on the same connection, so
      // the announcement can name it.
      auto marked = co_await conn->execute(mark_failed_sql, account.value);
      if (!marked) {
        const auto error = marked.error().message();
        hv::log::warn(log_target, "jail.provision.failed: UPDATE jail_state='failed' failed",
                      {{"error", error.c_str()}});
      }
      // A failed lookup, a missing row and a NULL host all mean: no host to name.
      auto row = co_await conn->query_opt(host_sql, account.value);
      if (row && *row) {
        auto id = (*row)->get<std::optional<Uuid>>(0);
        if (id) host = *id;
      }
    }
  }
  boost::json::object payload;
  payload["account_id"] = ids::to_string(account.value);
  payload["error"] = failure.to_string();
  if (host) payload["host_id"] = ids::to_string(*host);
  auto queued = co_await webhook_dispatch::enqueue(std::move(shared), "jail.provision.failed",
                                                   boost::json::value(std::move(payload)));
  // Logged and dropped, so that the caller can still return the error that failed the job.
  if (!queued) {
    const auto error = queued.error().to_string();
    hv::log::warn(log_target, "jail.provision.failed: webhook insert failed", {{"error", error.c_str()}});
  }
}

}  // namespace

// Two locks, always in this order: the turn orders renders within this process, the key keeps out
// other daemons. The account list is read only once both are held; read earlier, an older list
// could overwrite a newer one.
asio::awaitable<hv::Result<void, JobError>> render_sshd(AppState state, std::shared_ptr<hc::HelperClient> helper,
                                                       std::optional<Uuid> host) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (!state.run_keys) co_return std::unexpected(JobError::internal("sshd render: no keys of the attempt"));
  // In the host's turn, here and across daemons, so that the list applied last is the newest
  // one read. Another daemon's render under way defers the job, which renders once it is over.
  auto turn = co_await ::halvenord::accounts::render_turn(host);
  // `turn` stays in scope until the coroutine returns, which is after the key has been given back.
  if (!turn) co_return std::unexpected(JobError::internal("sshd render: cancelled while waiting for the host's turn"));
  std::vector<std::string> key{::halvenord::accounts::render_key(host)};
  if (!HV_CO_TRY(co_await state.run_keys->take(key)))
    co_return std::unexpected(JobError::busy("sshd render: another render of the host is under way"));
  auto accounts = co_await jailed_accounts(*state.db, host);
  // From here to give_back nothing may return early, or the key would stay taken. That is why a
  // failed select is kept in `rendered` instead of being passed up with HV_CO_TRY.
  hv::Result<void, JobError> rendered;
  if (!accounts) {
    rendered = std::unexpected(std::move(accounts).error());
  } else {
    hc::Request render = hc::req::SshdConfigRender{std::move(*accounts)};
    rendered = co_await send(std::move(helper), std::move(render), ResponseKind::SshdConfigRendered,
                             "SshdConfigRender: {}", "unexpected response to SshdConfigRender: {}");
  }
  co_await state.run_keys->give_back(std::move(key));
  co_return rendered;
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // Pool, account and state are copied first, because provision takes the originals by move and
  // the failure path below still needs them.
  const pg::Pool pool = *state.db;
  auto shared = state.db;
  const AccountId account = payload.account_id;
  const AppState kept = state;
  auto done = co_await provision(std::move(state), std::move(payload), steps, journal);
  // A deferred job is tried again, so it is no failure yet: when another daemon's render is under
  // way, jail_state stays as it is and no webhook goes out.
  if (!done && !defers(kept, done.error())) co_await report_failure(pool, std::move(shared), account, done.error());
  co_return done;
}

}  // namespace halvenord::jobs::kinds::jail_provision_run
