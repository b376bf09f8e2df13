/*
 * Drives the creation as one coroutine, body, that reads the database, calls the mail server and
 * queues the notice, appending an entry to the shared steps vector and saving it through journal
 * as it goes. Kind::run wraps body and turns an error into a failure notice before handing it
 * back. Entries whose names end in Sent are saved ahead of the request they speak of, the others
 * after the work is done, and that order is what lets a later run judge an "already exists"
 * answer. The lookups, find_domain and ensure_mailbox, take their own connection from the pool.
 */
#include "daemon/jobs/kinds/mailbox_create.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/jobs/kinds/mail_domain_create.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

// The one instantiation of the handler for this kind; the header declares it extern, so without
// this line its users would not link.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mailbox_create::Kind>;

namespace halvenord::jobs::kinds::mailbox_create {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::mailbox_create";

// The account's own row of the domain; a name is one row whatever its case.
constexpr std::string_view domain_sql = "SELECT id FROM mail_domains WHERE lower(domain) = lower($1) AND account_id = $2";
// Unlike the domain, the local part is compared exactly as it was given.
constexpr std::string_view dedup_sql = "SELECT id FROM mailboxes WHERE domain_id = $1 AND local_part = $2";
// A conflict is no error here: the statement then reports 0 rows, which is how ensure_mailbox
// learns that another run was first.
constexpr std::string_view insert_sql =
    "INSERT INTO mailboxes (id, account_id, domain_id, local_part, display_name, quota_mb) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (domain_id, local_part) DO NOTHING";

// The id of the account's row of `domain`, if any.
asio::awaitable<hv::Result<std::optional<Uuid>, JobError>> find_domain(pg::Pool pool, std::string domain,
                                                                       AccountId account, std::string_view context) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db(context, conn.error());
  auto row = co_await conn->query_opt(domain_sql, domain, account.value);
  if (!row) co_return db(context, row.error());
  // No row is a normal answer, kept apart from a failed query: the caller gets an empty optional
  // and creates the domain.
  if (!*row) co_return std::optional<Uuid>{};
  auto id = (*row)->get<Uuid>(0);
  if (!id) co_return db(context, id.error());
  co_return std::optional<Uuid>(*id);
}

// The mailbox's row: the one of (domain, local part) if it exists, else a new one.
asio::awaitable<hv::Result<Uuid, JobError>> ensure_mailbox(pg::Pool pool, Payload p, Uuid domain_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("dedup mailboxes: {}", conn.error());
  // Two rounds are enough for one lost race: the first finds no row and its insert hits the
  // conflict, the second select reads the row that won. Only a row deleted again in between gets
  // past both rounds, to the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto row = co_await conn->query_opt(dedup_sql, domain_id, p.local_part);
    if (!row) co_return db("dedup mailboxes: {}", row.error());
    if (*row) {
      auto id = (*row)->get<Uuid>(0);
      if (!id) co_return db("dedup mailboxes: {}", id.error());
      co_return *id;
    }
    // The id counts only if the insert reports 1 row; on a conflict it is dropped, and the next
    // round returns the id of the existing row.
    const Uuid fresh = mail_common::new_row_id();
    auto inserted = co_await conn->execute(insert_sql, fresh, p.account_id.value, domain_id, p.local_part,
                                           p.display_name, p.quota_mb);
    if (!inserted) co_return db("insert mailboxes: {}", inserted.error());
    if (*inserted == 1) co_return fresh;
    // Another run inserted it between the two statements: take that row.
  }
  co_return std::unexpected(JobError::db("insert mailboxes: the row came and went"));
}

// The journal of the domain created in place: of its steps, only that it asked the service for
// the domain goes into this job's journal.
asio::awaitable<JobResult> record_nested(std::vector<Step>& steps, Journal<Step>& journal,
                                         std::vector<mail_domain_create::Step> nested) {
  // Looks at the newest nested entry alone. A list ending in any other step returns success
  // without writing, so this job's journal gains one entry per list that ends in
  // DomainCreationSent.
  if (nested.empty() || !std::holds_alternative<DomainCreationSent>(nested.back())) co_return JobResult{};
  steps.push_back(DomainCreationSent{});
  co_return co_await journal(steps);
}

asio::awaitable<JobResult> body(AppState state, Payload p, std::vector<Step>& steps, Journal<Step>& journal) {
  // Every step below needs the pool, so its absence is reported before anything is asked for or
  // journalled.
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // 1: the account's mail domain, created in place when it has none.
  auto domain_id = co_await find_domain(*state.db, p.domain, p.account_id, "select mail_domains: {}");
  if (!domain_id) co_return std::unexpected(std::move(domain_id).error());
  if (!*domain_id) {
    std::vector<mail_domain_create::Step> nested_steps;
    // The lambda is no coroutine itself: it hands the list by value and the two references on to
    // record_nested, so the awaitable does not depend on the lambda's captures. Both references
    // belong to the caller of run and outlive the nested run.
    mail_domain_create::Record record = [&steps, &journal](std::vector<mail_domain_create::Step> list) {
      return record_nested(steps, journal, std::move(list));
    };
    mail_domain_create::Payload nested{p.account_id, p.domain};
    const bool asked_before = journalled_before<DomainCreationSent, Step>(state);
    HV_CO_TRY(co_await mail_domain_create::run_steps(state, std::move(nested), nested_steps, std::move(record),
                                                     asked_before));
    // The nested run hands back no id, so the row is looked up again; finding none at this point
    // is an error, not a reason to create once more.
    domain_id = co_await find_domain(*state.db, p.domain, p.account_id, "re-select mail_domains: {}");
    if (!domain_id) co_return std::unexpected(std::move(domain_id).error());
    if (!*domain_id) co_return std::unexpected(JobError::db("re-select mail_domains: no rows returned"));
  }
  steps.push_back(DomainEnsured{**domain_id});
  HV_CO_TRY(co_await journal(steps));
  // 2: the host, for the announcement.
  auto host = co_await account_host(*state.db, p.account_id.value);
  // Read before the mail server is asked, so that a failing lookup ends the job while no mailbox
  // has been requested.
  if (!host) co_return db("select host_id: {}", host.error());
  // 3, 4: the mail server, asked once the journal says so.
  auto client = co_await mail_common::client_for_account(state, p.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  // A quota the mail server cannot take as a number of megabytes never reaches it.
  if (p.quota_mb < 0) co_return std::unexpected(JobError::validation("quota_mb", "must not be negative"));
  // Tells whether an earlier attempt had already announced this request in its journal; it decides
  // below how a refusal is read.
  const bool asked_before = journalled_before<MailboxCreationSent, Step>(state);
  steps.push_back(MailboxCreationSent{});
  // Must be saved before the request goes out. If the process stopped between the two in the
  // opposite order, the next run could not tell its own mailbox from one that was there before.
  HV_CO_TRY(co_await journal(steps));
  auto added = co_await (*client)->add_mailbox(p.local_part, p.domain, p.display_name,
                                               static_cast<std::uint32_t>(p.quota_mb), p.password_bcrypt);
  // An existing address passes only together with asked_before; on a first attempt the same answer
  // fails the job, as does every other error in either case.
  if (!added && !(asked_before && added.error().already_exists()))
    co_return std::unexpected(mail_common::mail_error("mailcow add_mailbox: {}", added.error()));
  steps.push_back(MailboxCreatedInMailcow{});
  HV_CO_TRY(co_await journal(steps));
  // 5: the row.
  auto mailbox_id = co_await ensure_mailbox(*state.db, p, **domain_id);
  if (!mailbox_id) co_return std::unexpected(std::move(mailbox_id).error());
  steps.push_back(MailboxRowInserted{*mailbox_id});
  HV_CO_TRY(co_await journal(steps));
  // 6: the announcement. The mailbox stands whether or not it can be announced.
  const auto created_at = mail_common::announced_at(state.clock ? state.clock->now() : hv::TimePoint{});
  if (!created_at)
    co_return std::unexpected(JobError::internal("serialize webhook: the current year cannot be written in RFC 3339"));
  boost::json::object announced;
  announced["account_id"] = ids::to_string(p.account_id);
  announced["mailbox_id"] = ids::to_string(*mailbox_id);
  announced["domain"] = p.domain;
  announced["local_part"] = p.local_part;
  announced["quota_mb"] = p.quota_mb;
  announced["created_at"] = *created_at;
  // The host member is left out altogether when the account has none.
  if (*host) ids::insert_host_id(announced, *host);
  // A notice that could not be queued leaves out the journal entry, and the job still succeeds.
  if (co_await announce(state, "mail.mailbox.created", boost::json::value(std::move(announced)), log_target,
                        {"domain", p.domain.c_str()}, hv::log::Field{"local_part", p.local_part.c_str()})) {
    steps.push_back(WebhookFannedOut{});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

// Announces a failed creation; its own failures are logged, never returned.
asio::awaitable<void> announce_failure(AppState state, Payload p, JobError error) {
  if (!state.db) co_return;
  // A failed host lookup counts as no host, so that the notice about the first error is still
  // sent.
  const auto host = (co_await account_host(*state.db, p.account_id.value)).value_or(std::nullopt);
  boost::json::object announced;
  announced["account_id"] = ids::to_string(p.account_id);
  announced["domain"] = p.domain;
  announced["local_part"] = p.local_part;
  announced["error"] = error.to_string();
  if (host) ids::insert_host_id(announced, host);
  auto queued = co_await webhook_dispatch::enqueue(state.db, "mail.mailbox.create.failed",
                                                   boost::json::value(std::move(announced)));
  if (!queued) {
    const auto text = queued.error().to_string();
    hv::log::warn(log_target, "mail.mailbox.create.failed: webhook insert failed", {{"error", text.c_str()}});
  }
}

}  // namespace

// The payload is copied into body because the failure notice needs it afterwards. An error for
// which defers answers true is returned without a notice; any other is announced first. The result
// of body is returned unchanged either way.
asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  auto done = co_await body(state, payload, steps, journal);
  if (!done && !defers(state, done.error())) co_await announce_failure(std::move(state), payload, done.error());
  co_return done;
}

std::string Kind::describe(const Step& step) {
  if (const auto* d = std::get_if<DomainEnsured>(&step))
    return fmt::format("DomainEnsured {{ domain_id: {} }}", ids::to_string(d->domain_id));
  if (const auto* m = std::get_if<MailboxRowInserted>(&step))
    return fmt::format("MailboxRowInserted {{ mailbox_id: {} }}", ids::to_string(m->mailbox_id));
  if (std::holds_alternative<DomainCreationSent>(step)) return "DomainCreationSent";
  if (std::holds_alternative<MailboxCreationSent>(step)) return "MailboxCreationSent";
  if (std::holds_alternative<MailboxCreatedInMailcow>(step)) return "MailboxCreatedInMailcow";
  // The last alternative is not tested for: a step added to the variant needs its own branch
  // above, or it would be described as this one.
  return "WebhookFannedOut";
}

}  // namespace halvenord::jobs::kinds::mailbox_create
