/*
 * Makes sure an ACME account bound to the stored external credentials exists for the configured
 * directory, then queues webhooks about it. The run opens the binding, looks for an account
 * already stored, registers and stores a new one only when there is none, and journals each step
 * before starting the next. Errors travel back through register_account to Kind::run, which
 * announces them unless defers() holds for them. The pool and master key are checked once, in
 * Kind::run, and the helpers rely on that.
 */
#include "daemon/jobs/kinds/acme_eab_register.hpp"

#include "acme/lib.hpp"
#include "common/log.hpp"
#include "daemon/acme/sealing.hpp"
#include "daemon/secretbox.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

namespace halvenord::jobs::kinds::acme_eab_register {
namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::acme_eab_register";
constexpr std::string_view provider = "zerossl";

constexpr std::string_view credentials_sql =
    "SELECT eab_kid, eab_hmac_key_sealed FROM acme_eab_credentials WHERE provider = 'zerossl'";
constexpr std::string_view stored_account_sql = "SELECT id FROM acme_accounts WHERE directory_url = $1 LIMIT 1";
// The id of the row stored for the directory: the new one, or the one that was there first.
constexpr std::string_view insert_sql =
    "WITH inserted AS (INSERT INTO acme_accounts (id, directory_url, account_email, account_key_sealed) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (directory_url) DO NOTHING RETURNING id) "
    "SELECT id FROM inserted UNION ALL SELECT id FROM acme_accounts WHERE directory_url = $2 LIMIT 1";
// Queues one row per channel: unnest turns an enabled alert with three channel_ids into three
// webhooks. A disabled or absent alert selects nothing, and the statement still succeeds.
constexpr std::string_view registered_sql =
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), "
    "'acme.eab.registered', $1, ch FROM alerts_config, unnest(channel_ids) AS ch "
    "WHERE alert_type = 'acme.eab.registered' AND enabled";
constexpr std::string_view failed_sql =
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), "
    "'acme.eab.register.failed', $1, ch FROM alerts_config, unnest(channel_ids) AS ch "
    "WHERE alert_type = 'acme.eab.register.failed' AND enabled";

// The external account's key id and its HMAC key, the latter already unsealed, so this value
// should not be logged or stored as it is.
struct Binding {
  std::string kid;
  std::vector<std::uint8_t> key;
};

// A missing row is a validation error naming what the administrator has to do; database failures
// and a key that will not open are reported separately.
asio::awaitable<hv::Result<Binding, JobError>> load_binding(AppState state) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("load EAB: {}", conn.error());
  auto row = co_await conn->query_opt(credentials_sql);
  if (!row) co_return db("load EAB: {}", row.error());
  if (!*row) {
    co_return std::unexpected(JobError::validation("acme_eab_credentials",
                                                   "no zerossl EAB row; admin must POST /admin/v1/acme/eab first"));
  }
  auto kid = (*row)->get<std::string>(0);
  auto sealed = (*row)->get<pg::Bytes>(1);
  if (!kid) co_return db("load EAB: {}", kid.error());
  if (!sealed) co_return db("load EAB: {}", sealed.error());
  auto key = secretbox::open(*state.master_key, *sealed);
  if (!key) co_return std::unexpected(JobError::internal("open EAB key: " + key.error().to_string()));
  co_return Binding{std::move(*kid), std::move(*key)};
}

// An empty optional means that no account is stored for this directory, which sends the caller on
// to register one; an error means the lookup itself failed.
asio::awaitable<hv::Result<std::optional<Uuid>, JobError>> stored_account(AppState state, std::string directory) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("select zerossl acme account: {}", conn.error());
  auto row = co_await conn->query_opt(stored_account_sql, directory);
  if (!row) co_return db("select zerossl acme account: {}", row.error());
  if (!*row) co_return std::optional<Uuid>();
  auto id = (*row)->get<Uuid>(0);
  if (!id) co_return db("select zerossl acme account: {}", id.error());
  co_return std::optional<Uuid>(*id);
}

// Stores the account; the id of the row that is stored for the directory afterwards.
asio::awaitable<hv::Result<Uuid, JobError>> store(AppState state, Uuid id, std::string directory,
                                                  std::string contact, std::string credentials) {
  // Sealing comes before the connection is taken, so credentials that cannot be sealed never reach
  // the database.
  auto sealed = acme_accounts::sealing(state).seal(credentials);
  if (!sealed) co_return std::unexpected(JobError::internal("seal account credentials: " + sealed.error()));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("insert acme_accounts: {}", conn.error());
  // The id passed in is only a proposal. When directory_url is already taken, the insert does
  // nothing and the existing row's id comes back, so the caller must go on with the returned one.
  auto row = co_await conn->query_one(insert_sql, id, directory, contact, *sealed);
  if (!row) co_return db("insert acme_accounts: {}", row.error());
  auto stored = row->get<Uuid>(0);
  if (!stored) co_return db("insert acme_accounts: {}", stored.error());
  co_return *stored;
}

// Unlike announce_failed, an error here fails the job, although the account is stored by then. A
// later run finds that row and does not register again.
asio::awaitable<JobResult> announce_registered(AppState state, Uuid account_id, std::string directory) {
  boost::json::object payload;
  payload["account_id"] = ids::to_string(account_id);
  payload["directory_url"] = directory;
  payload["provider"] = provider;
  payload["registered_at"] = hv::format_rfc3339(state.clock->now());
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("fan webhook: {}", conn.error());
  auto done = co_await conn->execute(registered_sql, boost::json::value(std::move(payload)));
  if (!done) co_return db("fan webhook: {}", done.error());
  co_return JobResult{};
}

// The failure, told to the channels; a failure to tell them changes nothing of the outcome.
asio::awaitable<void> announce_failed(AppState state, std::string error, std::string contact) {
  boost::json::object payload;
  payload["error"] = error;
  payload["provider"] = provider;
  auto conn = co_await state.db->acquire();
  // A placeholder, replaced in both branches below, so that a failed acquire and a failed insert
  // end in the same warning.
  hv::Result<std::uint64_t, pg::Error> done = std::unexpected(pg::Error());
  if (conn) {
    done = co_await conn->execute(failed_sql, boost::json::value(std::move(payload)));
  } else {
    done = std::unexpected(conn.error());
  }
  if (!done) {
    // The contact address goes to the log only; the payload sent to the channels carries just the
    // error and the provider.
    hv::log::warn(log_target, "fire_failed: insert outgoing_webhooks",
                  {{"error", done.error().message().c_str()}, {"contact", contact.c_str()}});
  }
}

// The binding is loaded even when an account is already stored, so missing credentials fail the
// job in that case too.
asio::awaitable<JobResult> register_account(AppState state, Payload payload, std::vector<Step>& steps,
                                            Journal<Step>& journal) {
  // 1-3. The binding, its key opened.
  const Binding binding = HV_CO_TRY(co_await load_binding(state));
  steps.push_back(EabLoaded{});
  HV_CO_TRY(co_await journal(steps));

  // 4-10. The account: the stored one, or a new one bound to the external account.
  const std::string directory = state.zerossl_directory_url ? *state.zerossl_directory_url : std::string();
  auto existing = HV_CO_TRY(co_await stored_account(state, directory));
  Uuid account_id{};
  if (existing) {
    account_id = *existing;
    // The same step is recorded for a reused account as for a new one; the journal does not tell
    // them apart.
    steps.push_back(AcmeAccountCreated{account_id});
    HV_CO_TRY(co_await journal(steps));
  } else {
    acme::TransportOptions transport = state.acme_transport ? *state.acme_transport : acme::TransportOptions{};
    auto created = co_await acme::create_with_external_account(std::move(transport), directory, payload.contact_email,
                                                               binding.kid, binding.key);
    if (!created) {
      co_return std::unexpected(JobError::internal("acme create_with_external_account: " + created.error().to_string()));
    }
    const std::string credentials = acme::encode_credentials(*created);
    // One generator per thread: it is seeded once and needs no lock, as no two threads share it.
    static thread_local boost::uuids::random_generator ids;
    const Uuid fresh = ids();
    // Journalled between the registration at the authority and the insert, so the journal shows
    // that an account was created even if storing it then fails.
    steps.push_back(AcmeAccountCreated{fresh});
    HV_CO_TRY(co_await journal(steps));
    // Another run may have stored its account first: that one is the platform's.
    account_id = HV_CO_TRY(co_await store(state, fresh, directory, payload.contact_email, credentials));
  }
  // Reached from both branches: it says that a row exists for the directory, not that this run
  // inserted it.
  steps.push_back(DbRowInserted{});
  HV_CO_TRY(co_await journal(steps));

  // 11, 12. The announcement.
  HV_CO_TRY(co_await announce_registered(state, account_id, directory));
  steps.push_back(WebhookFannedOut{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // Returns without an announcement, which would itself need the pool.
  if (!state.db || !state.master_key) co_return std::unexpected(JobError::internal("no database pool or master key"));
  // Copied first because payload is moved into register_account, while the failure path still
  // needs the address.
  const std::string contact = payload.contact_email;
  auto done = co_await register_account(state, std::move(payload), steps, journal);
  // An error for which defers() holds is returned without telling the channels. In either case the
  // caller gets the original result, since announce_failed returns nothing.
  if (!done && !defers(state, done.error())) co_await announce_failed(state, done.error().to_string(), contact);
  co_return done;
}

}  // namespace halvenord::jobs::kinds::acme_eab_register

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::acme_eab_register::Kind>;
