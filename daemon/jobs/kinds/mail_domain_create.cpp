/*
 * Drives a mail domain from an ownership check through the mail service request and the database
 * row to the announcement. Kind::run wraps the job's journal in a callback and hands over to
 * run_steps, which holds the order of the work. The shared state is the `steps` list: it grows by
 * one entry per finished or imminent step, and the whole list goes to the callback each time. The
 * database helpers each acquire their own connection as a local, so none is held while the helper
 * or the mail service is asked.
 */
#include "daemon/jobs/kinds/mail_domain_create.hpp"

#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

// Pairs with the extern template declaration in the header: the handler's code is emitted here
// once, and units that include the header link against it.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mail_domain_create::Kind>;

namespace halvenord::jobs::kinds::mail_domain_create {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::mail_domain_create";

// The LEFT JOIN keeps an account without a host as a row with null host columns, so select_host
// can tell a missing account from a missing mail URL.
constexpr std::string_view host_sql =
    "SELECT ha.host_id, h.mailcow_api_url, h.mailcow_ca_path, h.mailcow_settings_version FROM hosting_accounts ha "
    "LEFT JOIN hosts h ON h.id = ha.host_id WHERE ha.id = $1";
// A name in any case is one row: a second insert of it does nothing, and the row is then
// read back, whoever inserted it.
constexpr std::string_view insert_sql =
    "INSERT INTO mail_domains (id, account_id, host_id, domain) VALUES ($1, $2, $3, $4) ON CONFLICT (lower(domain)) DO NOTHING";
// Compares by the same lower(domain) expression as the insert's conflict target, so it finds the
// very row that blocked the insert. With "example.com" stored, a payload of "Example.COM" inserts
// nothing and reads back the id of "example.com", whose spelling stays.
constexpr std::string_view select_sql = "SELECT id, account_id FROM mail_domains WHERE lower(domain) = lower($1)";
constexpr std::string_view owner_sql = "SELECT account_id FROM mail_domains WHERE lower(domain) = lower($1)";

struct Host {
  std::optional<Uuid> id;
  std::string url;
  std::optional<std::string> ca_path;
  std::int64_t version = 0;  // of the mail settings
};

asio::awaitable<hv::Result<Host, JobError>> select_host(pg::Pool pool, AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select host: {}", conn.error());
  auto row = co_await conn->query_opt(host_sql, account.value);
  if (!row) co_return db("select host: {}", row.error());
  if (!*row)
    co_return std::unexpected(
        JobError::validation("account_id", fmt::format("no hosting_account row for {}", ids::to_string(account))));
  auto host = (*row)->get<std::optional<Uuid>>(0);
  auto url = (*row)->get<std::optional<std::string>>(1);
  auto ca = (*row)->get<std::optional<std::string>>(2);
  // Read as optional because the joined columns are null when no host matches.
  auto version = (*row)->get<std::optional<std::int64_t>>(3);
  if (!host) co_return db("select host: {}", host.error());
  if (!url) co_return db("select host: {}", url.error());
  if (!ca) co_return db("select host: {}", ca.error());
  if (!version) co_return db("select host: {}", version.error());
  // A null URL and a null host id get the same refusal. Past this check the id is set, and
  // run_steps relies on that when it dereferences `host->id`.
  if (!*url || !*host)
    co_return std::unexpected(JobError::validation("host.mailcow_api_url", "host has no Mailcow URL configured"));
  co_return Host{*host, std::move(**url), std::move(*ca), version->value_or(0)};
}

// The domain's row, inserted unless the name has one; the row must be this account's.
asio::awaitable<hv::Result<Uuid, JobError>> ensure_row(pg::Pool pool, const Payload& p, std::optional<Uuid> host) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("insert mail_domains: {}", conn.error());
  // Used only if the insert takes effect. On a conflict this id is dropped, so the id to return
  // must come from the select below.
  const Uuid fresh = mail_common::new_row_id();
  auto inserted = co_await conn->execute(insert_sql, fresh, p.account_id.value, host, p.domain);
  if (!inserted) co_return db("insert mail_domains: {}", inserted.error());
  auto row = co_await conn->query_opt(select_sql, p.domain);
  if (!row) co_return db("dedup mail_domains: {}", row.error());
  // Can happen when the conflicting row is deleted between the two statements.
  if (!*row) co_return std::unexpected(JobError::db("dedup mail_domains: no row after insert"));
  auto id = (*row)->get<Uuid>(0);
  auto owner = (*row)->get<Uuid>(1);
  if (!id) co_return db("dedup mail_domains: {}", id.error());
  if (!owner) co_return db("dedup mail_domains: {}", owner.error());
  // Checked again although check_owner has run: another account may have inserted the name while
  // the mail service was being asked.
  if (*owner != p.account_id.value)
    co_return std::unexpected(JobError::validation("domain", "mail domain belongs to another account"));
  co_return *id;
}

// Refuses a name whose row is another account's, before anything reaches the mail service.
asio::awaitable<JobResult> check_owner(pg::Pool pool, Payload p) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select mail_domains: {}", conn.error());
  auto row = co_await conn->query_opt(owner_sql, p.domain);
  if (!row) co_return db("select mail_domains: {}", row.error());
  // No row means the name is still free here; ensure_row inserts it later.
  if (!*row) co_return JobResult{};
  auto owner = (*row)->get<Uuid>(0);
  if (!owner) co_return db("select mail_domains: {}", owner.error());
  if (*owner != p.account_id.value)
    co_return std::unexpected(JobError::validation("domain", "mail domain belongs to another account"));
  co_return JobResult{};
}

}  // namespace

asio::awaitable<JobResult> run_steps(AppState state, Payload payload, std::vector<Step>& steps, Record record,
                                     bool asked_before) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // Another account's domain is never added to this account's mail service.
  HV_CO_TRY(co_await check_owner(*state.db, payload));
  // 1, 2: the account's host and its mail URL.
  auto host = co_await select_host(*state.db, payload.account_id);
  if (!host) co_return std::unexpected(std::move(host).error());
  // 3: the helper of the account's host, asked on every run.
  auto helper = co_await helper_for_account(state, payload.account_id.value);
  if (!helper) co_return std::unexpected(std::move(helper).error());
  // 4: the host's mail client.
  auto built =
      co_await mail_common::client_for_host(state, *host->id, host->url, host->ca_path, std::move(*helper), host->version);
  if (!built) co_return std::unexpected(std::move(built).error());
  auto client = std::move(*built);
  // 5: the mail server, asked once the journal says so.
  steps.push_back(DomainCreationSent{});
  HV_CO_TRY(co_await record(steps));
  auto added = co_await client->add_domain(payload.domain);
  // "Already exists" on a first run fails the job, as the domain is not known to be this job's.
  // The same answer with `asked_before` true goes on to the row, while any other error fails in
  // both cases.
  if (!added && !(asked_before && added.error().already_exists()))
    co_return std::unexpected(mail_common::mail_error("mailcow add_domain: {}", added.error()));
  steps.push_back(DomainCreatedInMailcow{});
  HV_CO_TRY(co_await record(steps));
  // 7: the row.
  auto domain_id = co_await ensure_row(*state.db, payload, host->id);
  if (!domain_id) co_return std::unexpected(std::move(domain_id).error());
  steps.push_back(DomainRowInserted{*domain_id});
  HV_CO_TRY(co_await record(steps));
  // 9: the announcement. The domain stands whether or not it can be announced.
  const auto created_at = mail_common::announced_at(state.clock ? state.clock->now() : hv::TimePoint{});
  // The time is that of this run, not one read from the row, so a repeated run that found an
  // existing row announces a later time. A failure here leaves the domain and its row in place.
  if (!created_at)
    co_return std::unexpected(JobError::internal("webhook serialize: the current year cannot be written in RFC 3339"));
  boost::json::object announced;
  announced["account_id"] = ids::to_string(payload.account_id);
  announced["domain_id"] = ids::to_string(*domain_id);
  announced["domain"] = payload.domain;
  announced["created_at"] = *created_at;
  if (host->id) ids::insert_host_id(announced, host->id);
  if (co_await announce(state, "mail.domain.created", boost::json::value(std::move(announced)), log_target,
                        {"domain", payload.domain.c_str()})) {
    // Journalled only when announce reports success; otherwise the job still ends well, without
    // this step in its list.
    steps.push_back(WebhookFannedOut{});
    HV_CO_TRY(co_await record(steps));
  }
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // Holds the journal by reference, which is sound because this coroutine awaits run_steps to its
  // end and `journal` must outlive that.
  Record record = [&journal](std::vector<Step> list) { return journal(std::move(list)); };
  // Must be read before `state` is moved into run_steps on the next statement.
  const bool asked_before = journalled_before<DomainCreationSent, Step>(state);
  co_return co_await run_steps(std::move(state), std::move(payload), steps, std::move(record), asked_before);
}

// The last return stands for the one remaining alternative, so a type added to Step needs its own
// branch here or it is described as "WebhookFannedOut".
std::string Kind::describe(const Step& step) {
  if (const auto* row = std::get_if<DomainRowInserted>(&step))
    return fmt::format("DomainRowInserted {{ domain_id: {} }}", ids::to_string(row->domain_id));
  if (std::holds_alternative<DomainCreationSent>(step)) return "DomainCreationSent";
  if (std::holds_alternative<DomainCreatedInMailcow>(step)) return "DomainCreatedInMailcow";
  return "WebhookFannedOut";
}

}  // namespace halvenord::jobs::kinds::mail_domain_create
