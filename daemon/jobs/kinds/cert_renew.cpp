/*
 * Renews one site's certificate from the order to the stored row, and can take the change back.
 * run reads the rows, readies an ACME account, orders through a publisher that puts challenges on
 * the site's host, then installs the pair, rewrites the vhost, reloads nginx and updates the row
 * last. Each stage is journalled before the next begins. rollback handles one step per call and
 * rebuilds the vhost from the rows, so the steps must be undone newest first: the row has to be
 * restored before the vhost and the files are looked at.
 */
#include "daemon/jobs/kinds/cert_renew.hpp"

#include "acme/account.hpp"
#include "acme/jose.hpp"
#include "common/log.hpp"
#include "daemon/acme/sealing.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace halvenord::jobs::kinds::cert_renew {
namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::cert_renew";

// The certificate row; `issued` tells a certificate that was once installed (renewed or
// uploaded) from the placeholder a new site starts with (its expiry is its insertion time).
constexpr std::string_view cert_sql =
    "SELECT site_id, domain, cert_path, key_path, expires_at, expires_at > issued_at AS issued "
    "FROM certificates WHERE id = $1";
constexpr std::string_view site_sql = "SELECT account_id, acme_provider FROM sites WHERE id = $1";
// Only the existence of such an account matters, so one row is enough.
constexpr std::string_view zerossl_account_sql = "SELECT id FROM acme_accounts WHERE directory_url = $1 LIMIT 1";
constexpr std::string_view domains_sql = "SELECT domain FROM domains WHERE site_id = $1";
constexpr std::string_view update_sql =
    "UPDATE certificates SET cert_path = $1, key_path = $2, expires_at = $3, last_renewed_at = now() WHERE id = $4";
// Takes back the paths and the expiry from the journalled step; last_renewed_at is left as the
// update set it.
constexpr std::string_view restore_sql =
    "UPDATE certificates SET cert_path = $1, key_path = $2, expires_at = $3 WHERE id = $4";

// The certificate as it stood before the run. Its paths and expiry go into the CertRowUpdated
// step, which is where rollback gets them from.
struct CertRow {
  std::string domain;
  std::string cert_path;
  std::string key_path;
  hv::TimePoint expires_at;
};

asio::awaitable<hv::Result<CertRow, JobError>> read_cert(pg::Pool pool, CertId cert) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up cert: {}", conn.error());
  auto row = co_await conn->query_opt(cert_sql, cert.value);
  if (!row) co_return db("look up cert: {}", row.error());
  // The query has two layers of result: an error means the database failed, an empty optional
  // means there is no such row. The second is reported as a validation error on cert_id.
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("cert_id", fmt::format("no certificates row for {}", ids::to_string(cert.value))));
  }
  // Columns are read by position, so these indices must follow the select list of cert_sql: 1 is
  // the domain, 4 the expiry.
  auto domain = (*row)->get<std::string>(1);
  auto cert_path = (*row)->get<std::string>(2);
  auto key_path = (*row)->get<std::string>(3);
  auto expires_at = (*row)->get<hv::TimePoint>(4);
  if (!domain) co_return db("look up cert: {}", domain.error());
  if (!cert_path) co_return db("look up cert: {}", cert_path.error());
  if (!key_path) co_return db("look up cert: {}", key_path.error());
  if (!expires_at) co_return db("look up cert: {}", expires_at.error());
  co_return CertRow{std::move(*domain), std::move(*cert_path), std::move(*key_path), *expires_at};
}

// The account decides which host's helper is used; the provider decides whether a ZeroSSL account
// is required first.
struct SiteRow {
  Uuid account_id;
  std::string acme_provider;
};

asio::awaitable<hv::Result<SiteRow, JobError>> read_site(pg::Pool pool, SiteId site) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up site account: {}", conn.error());
  auto row = co_await conn->query_opt(site_sql, site.value);
  if (!row) co_return db("look up site account: {}", row.error());
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("site_id", fmt::format("no site row for {}", ids::to_string(site.value))));
  }
  auto account = (*row)->get<Uuid>(0);
  auto provider = (*row)->get<std::string>(1);
  if (!account) co_return db("look up site account: {}", account.error());
  if (!provider) co_return db("look up site account: {}", provider.error());
  co_return SiteRow{*account, std::move(*provider)};
}

// A site whose provider is ZeroSSL is served once the ZeroSSL account exists.
asio::awaitable<JobResult> require_zerossl_account(AppState state) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("select zerossl acme account: {}", conn.error());
  const std::string directory = state.zerossl_directory_url ? *state.zerossl_directory_url : std::string();
  auto row = co_await conn->query_opt(zerossl_account_sql, directory);
  if (!row) co_return db("select zerossl acme account: {}", row.error());
  if (!*row) {
    co_return std::unexpected(JobError::validation(
        "acme_account",
        "no zerossl acme account; admin must POST /admin/v1/acme/eab and POST /admin/v1/acme/eab/register before issuing certs"));
  }
  co_return JobResult{};
}

// The account of the ACME client's directory, registered (with the configured contact) and
// stored on first need. Two runs that register at once each keep their own; the first stored
// stays.
asio::awaitable<hv::Result<acme::AcmeAccount, JobError>> ready_account(AppState state) {
  const auto sealing = acme_accounts::sealing(state);
  const std::string directory = state.acme->directory_url();
  // Looked up by directory URL because an ACME account is known only to the server that registered
  // it; changing the directory therefore leads to a new registration.
  auto found = co_await acme::account::find_by_directory(*state.db, sealing, directory);
  if (!found) co_return std::unexpected(JobError::internal("acme accounts lookup: " + found.error().to_string()));
  if (*found) co_return std::move(**found);
  const std::string contact = state.acme_account_email ? *state.acme_account_email : std::string();
  auto registered = co_await state.acme->register_account(contact);
  if (!registered) co_return std::unexpected(JobError::internal("acme register: " + registered.error().to_string()));
  // A failed insert ends the run although the server has already registered the account; the next
  // run finds none stored and registers again.
  auto stored = co_await acme::account::insert(*state.db, sealing, *registered);
  if (!stored) co_return std::unexpected(JobError::internal("acme accounts insert: " + stored.error().to_string()));
  co_return std::move(*registered);
}

// A site without domain rows gives an empty list, not an error; order_names still adds the
// certificate's own domain. The query sets no order, and order_names sorts.
asio::awaitable<hv::Result<std::vector<std::string>, JobError>> site_domains(pg::Pool pool, SiteId site) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("list domains: {}", conn.error());
  auto rows = co_await conn->query(domains_sql, site.value);
  if (!rows) co_return db("list domains: {}", rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    auto d = r.get<std::string>(0);
    if (!d) co_return db("list domains: {}", d.error());
    out.push_back(std::move(*d));
  }
  co_return out;
}

// A helper call of the publisher: "helper: {}" for a failed call, the caller's text for a reply
// of another kind.
asio::awaitable<acme::AcmeResult<void>> publish_call(std::shared_ptr<hc::HelperClient> helper, hc::Request request,
                                                     ResponseKind expected, fmt::format_string<std::string> unexpected) {
  // The helper is held by a shared_ptr taken by value, so the client stays alive while this
  // coroutine is suspended.
  auto reply = co_await helper->call(std::move(request));
  // Both kinds of failure become an AcmeError, the only error type the publisher's methods can
  // give back to the ACME client.
  if (!reply) co_return std::unexpected(acme::AcmeError::acme("helper: " + reply.error().text()));
  if (reply->kind() != expected) {
    co_return std::unexpected(acme::AcmeError::acme(fmt::format(unexpected, reply->fmt())));
  }
  co_return acme::AcmeResult<void>{};
}

}  // namespace

void describe_value(std::string& out, const OffsetDateTime& v) { out += hv::format_rfc3339(v.value); }

// The path depends on the site id alone, so a renewal replaces the previous pair in place.
// WriteCert is sent only the site id and the contents; this path and key_path must therefore agree
// with where the helper puts the files.
std::string cert_path(const SiteId& site) {
  return fmt::format("/var/lib/halvenore/certs/{}/cert.pem", ids::to_string(site.value));
}
std::string key_path(const SiteId& site) {
  return fmt::format("/var/lib/halvenore/certs/{}/key.pem", ids::to_string(site.value));
}

// Returns each name once, in sorted order, with the certificate's domain included even if no
// domain row has it. For "b.com" and the site domains c.com, b.com, a.com the order is a.com,
// b.com, c.com. Sorting comes first because unique drops only neighbouring duplicates. The
// comparison is exact, so names that differ in case both stay.
std::vector<std::string> order_names(std::string cert_domain, std::vector<std::string> site_domains) {
  site_domains.push_back(std::move(cert_domain));
  std::sort(site_domains.begin(), site_domains.end());
  site_domains.erase(std::unique(site_domains.begin(), site_domains.end()), site_domains.end());
  return site_domains;
}

// The base64url alphabet has neither "/" nor ".", so a token such as "../x" is refused before a
// request is built.
asio::awaitable<acme::AcmeResult<void>> HelperChallengePublisher::write_challenge(std::string token_name,
                                                                                  std::string key_authz) {
  // The token becomes a file name on the host.
  if (!acme::jose::is_b64url_token(token_name)) {
    co_return std::unexpected(acme::AcmeError::acme(fmt::format("challenge token {:?} is not base64url", token_name)));
  }
  hc::Request request = hc::req::WriteAcmeChallenge{std::move(token_name), std::move(key_authz)};
  co_return co_await publish_call(helper_, std::move(request), ResponseKind::AcmeChallengeWritten,
                                  "unexpected response to WriteAcmeChallenge: {}");
}

// The same check as for writing, since here the token names the file to be removed.
asio::awaitable<acme::AcmeResult<void>> HelperChallengePublisher::delete_challenge(std::string token_name) {
  if (!acme::jose::is_b64url_token(token_name)) {
    co_return std::unexpected(acme::AcmeError::acme(fmt::format("challenge token {:?} is not base64url", token_name)));
  }
  hc::Request request = hc::req::DeleteAcmeChallenge{std::move(token_name)};
  co_return co_await publish_call(helper_, std::move(request), ResponseKind::AcmeChallengeDeleted,
                                  "unexpected response to DeleteAcmeChallenge: {}");
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // Checked once at the start; the code below dereferences both without asking again.
  if (!state.db || !state.acme) co_return std::unexpected(JobError::internal("no database pool or ACME client"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);

  // 1-3. The certificate row, the site, and for ZeroSSL its account.
  const CertRow previous = HV_CO_TRY(co_await read_cert(*state.db, payload.cert_id));
  const SiteRow site_row = HV_CO_TRY(co_await read_site(*state.db, site));
  // Comes before the first journalled step and before the ACME server is contacted, so a missing
  // account ends the run with nothing to undo.
  if (site_row.acme_provider == "zerossl") HV_CO_TRY(co_await require_zerossl_account(state));

  // 4. The helper of the site's host serves every call of the run.
  auto helper = HV_CO_TRY(co_await helper_for_account(state, site_row.account_id));
  // Kept in the later steps, because rollback receives only a step and must find the host from it.
  const AccountId account(site_row.account_id);

  // 5, 6. The ACME account.
  auto acme_account = HV_CO_TRY(co_await ready_account(state));
  // The pattern for the whole run: append the step, then hand the full list to the journal. If
  // journalling fails the run stops there, so no later stage starts without a record of the one
  // before.
  steps.push_back(AcmeAccountReady{});
  HV_CO_TRY(co_await journal(steps));

  // 7-10. One order for every name of the site.
  auto names = order_names(previous.domain, HV_CO_TRY(co_await site_domains(*state.db, site)));
  // Journalled ahead of the order: challenges are written while request_certificate runs, through
  // the publisher. rollback has nothing to do for this step, so recording it early costs nothing.
  steps.push_back(AcmeChallengeWritten{});
  HV_CO_TRY(co_await journal(steps));
  // Built on the same helper as the later calls, so the challenges land on the host where the
  // certificate will be installed.
  auto publisher = std::make_shared<HelperChallengePublisher>(helper);
  auto issued = co_await state.acme->request_certificate(std::move(acme_account), names, false, publisher);
  // A failed order ends the run before a file, the vhost or the row has been touched; the site
  // goes on with its present certificate.
  if (!issued) co_return std::unexpected(JobError::internal("acme request_certificate: " + issued.error().to_string()));
  steps.push_back(AcmeOrderFinalised{});
  HV_CO_TRY(co_await journal(steps));
  steps.push_back(AcmeChallengeCleaned{});
  HV_CO_TRY(co_await journal(steps));

  // 11, 12. The certificate and its key on the host.
  hc::Request write = hc::req::WriteCert{site_text, hc::to_bytes(issued->cert_chain_pem), hc::to_bytes(issued->key_pem)};
  // The files must be in place before a vhost names them, because nginx refuses a configuration
  // whose certificate file is missing.
  HV_CO_TRY(co_await call(helper, std::move(write), ResponseKind::CertWritten, "unexpected response to WriteCert: {}"));
  // The same two paths go into the step, the vhost and finally the row, which keeps the three in
  // agreement.
  const templates::NginxTls tls{cert_path(site), key_path(site)};
  steps.push_back(CertWritten{site, tls.cert_path, tls.key_path, account});
  HV_CO_TRY(co_await journal(steps));

  // 13-15. The vhost from everything stored about the site, serving the new certificate.
  auto renderer = HV_CO_TRY(make_renderer("renderer init: {}"));
  vhost::SiteContextOptions options;
  // The row still holds its old values at this point, so the new pair has to be passed in through
  // the options. rollback passes empty options and gets the vhost as the rows describe it.
  options.tls = tls;
  const std::string text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, options, renderer, "render vhost: {}"));
  hc::Request write_vhost = hc::req::WriteNginxVhost{site_text, hc::to_bytes(text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  // Recorded apart from the reload: if the reload fails, the rewritten vhost is already journalled
  // and can be put back.
  steps.push_back(NginxVhostRewritten{site, account});
  HV_CO_TRY(co_await journal(steps));

  // 16. nginx loads it.
  HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  steps.push_back(NginxReloaded{account, site});
  HV_CO_TRY(co_await journal(steps));

  // 17, 18. The row names the certificate and its expiry (the leaf's notAfter).
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db("update certificates: {}", conn.error());
    // Done last, after nginx has reloaded, so a failure in an earlier stage leaves the row
    // describing the previous certificate.
    auto updated = co_await conn->execute(update_sql, tls.cert_path, tls.key_path, issued->not_after, payload.cert_id.value);
    if (!updated) co_return db("update certificates: {}", updated.error());
  }
  // Carries the previous values, not the new ones: they are overwritten in the row by now, and
  // this step is where they survive.
  steps.push_back(CertRowUpdated{payload.cert_id, OffsetDateTime{previous.expires_at}, previous.cert_path,
                                 previous.key_path});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // As the last step of run this is the first to be undone. The branches below read the
  // certificate rows and depend on them being restored by then.
  if (const auto* s = std::get_if<CertRowUpdated>(&step)) {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db("rollback certificates: {}", conn.error());
    auto restored = co_await conn->execute(restore_sql, s->prev_cert_path, s->prev_key_path, s->prev_expires_at.value,
                                           s->cert_id.value);
    if (!restored) co_return db("rollback certificates: {}", restored.error());
    co_return JobResult{};
  }
  if (const auto* s = std::get_if<NginxReloaded>(&step)) {
    co_return co_await site_steps::reload_nginx_back(state, s->account_id, s->site_id, log_target,
                                                     "rollback NginxReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<NginxVhostRewritten>(&step)) {
    // The vhost as the rows are now: the certificate the site had, if any (a site's first
    // certificate is about to be removed, so its vhost must stop naming it).
    const site_steps::VhostRestoreTexts texts{"rollback NginxVhostRewritten renderer init: {}",
                                              "rollback NginxVhostRewritten render vhost: {}",
                                              "rollback NginxVhostRewritten look up site: {}",
                                              "rollback NginxVhostRewritten: no site row for {}",
                                              "rollback NginxVhostRewritten: unexpected response",
                                              "rollback NginxVhostRewritten reload: unexpected response"};
    co_return co_await site_steps::restore_vhost(state, s->account_id, s->site_id, vhost::SiteContextOptions{},
                                                 log_target, texts);
  }
  if (const auto* s = std::get_if<CertWritten>(&step)) {
    // A renewal's pair replaced the site's current one at the same paths and is itself valid:
    // it stays. The site has a certificate by the rule the vhost follows (its rows as restored
    // by now), so the vhost names the pair exactly when it stays.
    auto current = co_await vhost::current_certificate(*state.db, s->site_id,
                                                       "rollback CertWritten look up certificates: {}");
    if (!current) co_return std::unexpected(std::move(current).error());
    // With a current certificate left in the restored rows, deleting the files would leave its
    // vhost pointing at nothing. A site whose first certificate is being undone has none and goes
    // on to the removal.
    if (*current) {
      hv::log::info(log_target, "rollback CertWritten: the renewed certificate stays in place of the previous one",
                    {{"site_id", ids::to_string(s->site_id.value).c_str()}});
      co_return JobResult{};
    }
    // The pair goes. A vhost naming it may be installed although its step was never journalled
    // (its reply was lost): nginx would refuse every later check. The vhost as the rows are now,
    // which names no certificate, goes first; the files only once it is in place.
    const site_steps::VhostRestoreTexts texts{"rollback CertWritten renderer init: {}",
                                              "rollback CertWritten render vhost: {}",
                                              "rollback CertWritten look up site: {}",
                                              "rollback CertWritten: no site row for {}",
                                              "rollback CertWritten: unexpected response to WriteNginxVhost",
                                              "rollback CertWritten reload: unexpected response"};
    // If the vhost cannot be restored the rollback ends here with the files still present, so an
    // installed vhost that names them keeps working.
    HV_CO_TRY(co_await site_steps::restore_vhost(state, s->account_id, s->site_id, vhost::SiteContextOptions{},
                                                 log_target, texts));
    hc::Request remove = hc::req::DeleteCert{ids::to_string(s->site_id.value)};
    co_return co_await undo_on_host(state, s->account_id, s->site_id, std::move(remove), ResponseKind::CertDeleted,
                                    log_target, "rollback CertWritten: unexpected response");
  }
  // Account, order and challenge steps leave nothing to undo.
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::cert_renew

namespace {
using halvenord::jobs::kinds::cert_renew::OffsetDateTime;
}

// Reads the array form: year, day of the year, hour, minute, second, nanosecond, then the UTC
// offset in hours, minutes and seconds. [2024, 61, 12, 30, 0, 500000000, 2, 0, 0] is 1 March 2024,
// 12:30:00.5 at +02:00, and is stored as 10:30:00.5 UTC.
bool hv::json::Codec<OffsetDateTime>::decode(hv::json::Deserializer& d, OffsetDateTime& out) {
  std::vector<std::int64_t> parts;
  if (!hv::json::decode(d, parts)) return false;
  // Exactly nine are required, as the code below indexes all of them without a further check.
  if (parts.size() != 9) return d.ctx.invalid_length(parts.size(), "a date-time of 9 integers");
  using namespace std::chrono;
  // The day of the year counts from 1, so one is taken off before adding it to 1 January: 61 adds
  // 60 days, which in the leap year 2024 gives 1 March.
  const auto day = sys_days(year_month_day(year(static_cast<int>(parts[0])), January, std::chrono::day(1))) +
                   days(parts[1] - 1);
  // The parts are simply added, so each must carry the sign of the offset: -03:30 is -3 and -30,
  // not -3 and 30.
  const auto offset = hours(parts[6]) + minutes(parts[7]) + seconds(parts[8]);
  // Subtracting the offset turns local time into UTC. Nanoseconds are cut to whole microseconds,
  // so 1999 becomes 1.
  const auto t = day + hours(parts[2]) + minutes(parts[3]) + seconds(parts[4]) +
                 duration_cast<microseconds>(nanoseconds(parts[5])) - offset;
  out.value = hv::TimePoint(duration_cast<microseconds>(t.time_since_epoch()));
  return true;
}

// Writes the nine integers that decode reads, in UTC. The time from the example there comes out as
// [2024, 61, 10, 30, 0, 500000000, 0, 0, 0]: the same instant, though not the same text.
void hv::json::Codec<OffsetDateTime>::encode(hv::json::Writer& w, const OffsetDateTime& v) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day from being negative before 1970:
  // one second before the epoch is 31 December 1969, 23:59:59.
  const auto day = floor<days>(v.value);
  const year_month_day ymd(day);
  // The difference from 1 January is 0 on that day itself; adding one matches the count from 1
  // that decode expects.
  const auto ordinal = (day - sys_days(year_month_day(ymd.year(), January, std::chrono::day(1)))).count() + 1;
  const hh_mm_ss clock(v.value - day);
  w.begin_array();
  w.i64(static_cast<int>(ymd.year()));
  w.i64(ordinal);
  w.i64(clock.hours().count());
  w.i64(clock.minutes().count());
  w.i64(clock.seconds().count());
  // The fraction goes out in nanoseconds whatever the clock's own precision, since decode takes
  // the sixth value in that unit.
  w.i64(duration_cast<nanoseconds>(clock.subseconds()).count());
  // The offset is zero because the value is already UTC; all three entries are still needed to
  // reach the length decode insists on.
  w.i64(0);
  w.i64(0);
  w.i64(0);
  w.end_array();
}

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::cert_renew::Kind>;
