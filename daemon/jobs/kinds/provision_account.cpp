/*
 * Builds a hosting account in stages: checks on the user, package and domain, then the account
 * row, the Unix user with its quota and limits on the host, an optional first site, and last the
 * switch to active. Kind::run saves a journal entry after each stage, and Kind::rollback undoes
 * one such entry per call, using only what the entry holds. The account row is the anchor: it
 * reserves the uid and the name, stays 'provisioning' until the end so that a later attempt can
 * pick it up, and is deleted only after the host has confirmed that the user is gone.
 */
#include "daemon/jobs/kinds/provision_account.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/follow_ups.hpp"
#include "daemon/jobs/kinds/provision_site.hpp"
#include "daemon/sites/sites.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

// The handler's single instantiation for this kind.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::provision_account::Kind>;

namespace halvenord::jobs::kinds::provision_account {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::provision_account";

constexpr std::string_view user_sql = "SELECT email FROM users WHERE id = $1";
// PostgreSQL arrays start at 1, so this takes the first allowed version; an empty or null array
// gives NULL, for which read_package puts in the default.
constexpr std::string_view package_sql =
    "SELECT disk_bytes, inode_count, cpu_shares, memory_max_bytes, allowed_php_versions[1] FROM packages WHERE id = $1";
// The lock belongs to the transaction and ends with its commit or rollback, so no path has to
// release it. It holds back only code that asks for the same key.
constexpr std::string_view uid_lock_sql = "SELECT pg_advisory_xact_lock(hashtext('provision_account.os_uid'))";
// With no uid stored the result is 8999 + 1 = 9000; with 9004 as the highest it is 9005. Gaps
// below the highest uid are not filled.
constexpr std::string_view next_uid_sql = "SELECT COALESCE(MAX(os_uid), 8999) + 1 FROM hosting_accounts";
// Looks at every account whatever its host or status, so a name is given out once across all
// hosts.
constexpr std::string_view name_taken_sql = "SELECT 1 FROM hosting_accounts WHERE os_username = $1";
// The row an earlier attempt for this user left behind (its Unix user perhaps on the host).
constexpr std::string_view left_row_sql =
    "SELECT id, os_username, os_uid, home_dir FROM hosting_accounts WHERE user_id = $1 AND status = 'provisioning' "
    "ORDER BY os_uid LIMIT 1";
// The row starts as 'provisioning', the status by which a later attempt for the same user finds it
// again.
constexpr std::string_view insert_account_sql =
    "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, host_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'provisioning', $7)";
// Nothing leaves 'terminating' or 'terminated' but the deletion's own move to 'terminated'.
constexpr std::string_view activate_sql =
    "UPDATE hosting_accounts SET status='active', updated_at=now() WHERE id=$1 "
    "AND status NOT IN ('terminating', 'terminated')";
// Deletes by id whatever the status; used by the undo of the row's own entry.
constexpr std::string_view delete_account_sql = "DELETE FROM hosting_accounts WHERE id = $1";

// The systemd limits every account gets beside its package's.
constexpr std::uint32_t pids_max = 512;
constexpr std::uint32_t io_weight = 100;
// The prefix of every OS user name, and how many characters of the local part follow it.
constexpr std::string_view name_prefix = "hv-";
// With the three characters of the prefix a name has at most 3 + 28 = 31 characters before any
// number is added.
constexpr std::size_t local_part_chars = 28;
// More accounts than this with one name is no collision but a fault.
constexpr std::uint32_t max_name_candidates = 10000;

// One generator per thread: the generator is not made for concurrent use, and this way it needs no
// lock.
Uuid random_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// The package row split by use: quota and limits go into the two helper requests, php_version into
// the first site and its job.
struct PackageLimits {
  hc::QuotaSpec quota;
  hc::ResourceLimits limits;
  std::string php_version;
};

asio::awaitable<hv::Result<std::string, JobError>> read_email(pg::Pool pool, Uuid user) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up user: {}", conn.error());
  auto row = co_await conn->query_opt(user_sql, user);
  if (!row) co_return db("look up user: {}", row.error());
  // A missing row is the input's fault, so it is reported on the field user_id and not as a
  // database error.
  if (!*row) {
    co_return std::unexpected(JobError::validation("user_id", fmt::format("no user row for {}", ids::to_string(user))));
  }
  auto email = (*row)->get<std::string>(0);
  if (!email) co_return db("look up user: {}", email.error());
  co_return std::move(*email);
}

// The package's limits as the helper takes them (the stored signed values' bits, unchanged).
asio::awaitable<hv::Result<PackageLimits, JobError>> read_package(pg::Pool pool, Uuid package) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up package: {}", conn.error());
  auto row = co_await conn->query_opt(package_sql, package);
  if (!row) co_return db("look up package: {}", row.error());
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("package_id", fmt::format("no package row for {}", ids::to_string(package))));
  }
  const auto& r = **row;
  auto disk = r.get<std::int64_t>(0);
  auto inodes = r.get<std::int64_t>(1);
  auto cpu = r.get<std::int32_t>(2);
  auto memory = r.get<std::int64_t>(3);
  auto php = r.get<std::optional<std::string>>(4);
  if (!disk) co_return db("look up package: {}", disk.error());
  if (!inodes) co_return db("look up package: {}", inodes.error());
  if (!cpu) co_return db("look up package: {}", cpu.error());
  if (!memory) co_return db("look up package: {}", memory.error());
  if (!php) co_return db("look up package: {}", php.error());
  PackageLimits out;
  // The casts keep the bits: a stored -1 becomes 18446744073709551615 in the 64-bit fields.
  out.quota = {static_cast<std::uint64_t>(*disk), static_cast<std::uint64_t>(*inodes)};
  out.limits = {static_cast<std::uint32_t>(*cpu), static_cast<std::uint64_t>(*memory), pids_max, io_weight};
  out.php_version = php->value_or(std::string(validate::default_php_version));
  co_return out;
}

// A name refused by the sites module, on the payload's field.
JobError site_error(const sites::Error& e, std::string_view failed) {
  // The text is used as a format string at run time and so needs one {} for the detail. Only
  // database faults use it; every other kind of error is laid on the domain given.
  if (e.kind == sites::Error::Kind::db) return JobError::db(fmt::format(fmt::runtime(failed), e.text));
  return JobError::validation("initial_domain", e.text);
}

// The first site's name under the host-name rule, checked before anything is made: a name
// another site carries fails the job here instead of after the account has been built.
asio::awaitable<hv::Result<std::string, JobError>> check_initial_domain(pg::Pool pool, std::string panel_host,
                                                                        std::string domain) {
  // The name returned is the one the host-name rule hands back, not the payload's text; run uses
  // it for the site and its job from here on.
  auto name = validate::hostname(domain);
  if (!name) co_return std::unexpected(JobError::validation("initial_domain", name.error().message));
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("check initial_domain: {}", conn.error());
  // Nothing is reserved by this check. The name can still be taken before the site is inserted,
  // and insert_first_site then reports the refusal through the same site_error.
  auto free = co_await sites::check_name_free(*conn, std::move(panel_host), *name);
  if (!free) co_return std::unexpected(site_error(free.error(), "check initial_domain: {}"));
  co_return std::move(*name);
}

// The account as its row has it, whether new or left over. Callers must use the id in here, as a
// reused row does not carry the id they passed in.
struct NewAccount {
  AccountId id;
  std::int32_t uid = 0;
  std::string name;
  std::string home;
};

// The row, under the lock that serialises uid allocation: the one an earlier attempt for the
// user left (its uid and name may be in use on the host), else a new one with the next uid over
// all hosts and the first free numbered form of the name. Rows are kept while their Unix user
// may exist, so the next uid is never one a host may still have.
asio::awaitable<hv::Result<NewAccount, JobError>> insert_account(pg::Pool pool, AccountId account, Payload p,
                                                                 std::string name) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("begin uid tx: {}", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db("begin uid tx: {}", tx.error());
  // Taken before the first read: without it two runs could see the same highest uid, or find the
  // same name free, and both insert it.
  auto locked = co_await tx->query_one(uid_lock_sql);
  if (!locked) co_return db("acquire uid lock: {}", locked.error());
  auto left = co_await tx->query_opt(left_row_sql, p.user_id);
  if (!left) co_return db("insert hosting_accounts: {}", left.error());
  if (*left) {
    auto id = (*left)->get<Uuid>(0);
    auto left_name = (*left)->get<std::optional<std::string>>(1);
    auto left_uid = (*left)->get<std::optional<std::int32_t>>(2);
    auto left_home = (*left)->get<std::optional<std::string>>(3);
    if (!id) co_return db("insert hosting_accounts: {}", id.error());
    if (!left_name) co_return db("insert hosting_accounts: {}", left_name.error());
    if (!left_uid) co_return db("insert hosting_accounts: {}", left_uid.error());
    if (!left_home) co_return db("insert hosting_accounts: {}", left_home.error());
    // Only a row with name, uid and home all set can be resumed; one lacking any of them is passed
    // over and a new row is made.
    if (*left_name && *left_uid && *left_home) {
      // Nothing was written on this path; the commit ends the transaction and with it the lock.
      auto committed = co_await tx->commit();
      if (!committed) co_return db("commit uid tx: {}", committed.error());
      co_return NewAccount{AccountId(*id), **left_uid, std::move(**left_name), std::move(**left_home)};
    }
  }
  auto next = co_await tx->query_one(next_uid_sql);
  if (!next) co_return db("allocate uid: {}", next.error());
  auto uid = next->get<std::int32_t>(0);
  if (!uid) co_return db("allocate uid: {}", uid.error());

  NewAccount out;
  out.id = account;
  out.uid = *uid;
  // Counts from 1, the plain name: for hv-anna it tries hv-anna, hv-anna-2, hv-anna-3 and so on.
  // The limit lets candidate 10000 be tried and stops at 10001.
  for (std::uint32_t n = 1;; ++n) {
    if (n > max_name_candidates) {
      co_return std::unexpected(JobError::internal(fmt::format("pick os username: every form of {} is taken", name)));
    }
    auto candidate = numbered_username(name, n);
    auto taken = co_await tx->query_opt(name_taken_sql, candidate);
    if (!taken) co_return db("pick os username: {}", taken.error());
    if (!*taken) {
      out.name = std::move(candidate);
      break;
    }
  }
  out.home = fmt::format("/home/{}", out.name);

  // Still under the lock, so the uid and name just found free cannot be taken in between by
  // another run of this function.
  auto inserted = co_await tx->execute(insert_account_sql, account.value, p.user_id, p.package_id, out.name, out.uid,
                                       out.home, p.host_id);
  if (!inserted) co_return db("insert hosting_accounts: {}", inserted.error());
  // The commit makes the row visible and releases the lock together, so the next run already
  // counts this uid in its maximum.
  auto committed = co_await tx->commit();
  if (!committed) co_return db("commit uid tx: {}", committed.error());
  co_return out;
}

// The site row, its domain and its provisioning job, committed together.
asio::awaitable<hv::Result<void, JobError>> insert_first_site(pg::Pool pool, sites::NewSite site,
                                                              std::string panel_host,
                                                              provision_site::Payload follow_up) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("insert sites row: {}", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db("insert sites row: {}", tx.error());
  // Kept aside because site is moved into the insert, while the follow-up job is keyed by the same
  // id.
  const Uuid id = site.id;
  auto inserted = co_await sites::insert(*tx, std::move(site), std::move(panel_host));
  if (!inserted) co_return std::unexpected(site_error(inserted.error(), "insert sites row: {}"));
  const FollowUpTexts texts{"enqueue provision_site: {}", "enqueue provision_site: {}", "notify jobs_inserted: {}"};
  // Queued on the same transaction as the row: an early return commits neither, so no site is left
  // without its job and no job without its site.
  auto queued = co_await queue_follow_up(*tx, JobKind::provision_site, PayloadKey::site_id, id,
                                         hv::json::to_value(follow_up), texts);
  if (!queued) co_return std::unexpected(std::move(queued).error());
  auto committed = co_await tx->commit();
  if (!committed) co_return db("insert sites row: {}", committed.error());
  co_return hv::Result<void, JobError>{};
}

// Active, with its jail job queued: both or neither.
asio::awaitable<hv::Result<void, JobError>> activate(pg::Pool pool, AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("activate account: {}", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db("activate account: {}", tx.error());
  auto changed = co_await tx->execute(activate_sql, account.value);
  if (!changed) co_return db("activate account: {}", changed.error());
  // No row changed means that the account is being deleted or its row is already gone. Failing
  // here keeps the jail job from being queued for it.
  if (*changed == 0) {
    co_return std::unexpected(JobError::db(fmt::format("activate account: account {} is being deleted", account)));
  }
  boost::json::object jail;
  jail["account_id"] = ids::to_string(account.value);
  const FollowUpTexts texts{"enqueue jail_provision_run: {}", "enqueue jail_provision_run: {}",
                            "notify jobs_inserted: {}"};
  // Uses the transaction of the update, so the job is committed only along with the active status.
  auto queued = co_await queue_follow_up(*tx, JobKind::jail_provision_run, PayloadKey::account_id, account.value,
                                         boost::json::value(std::move(jail)), texts);
  if (!queued) co_return std::unexpected(std::move(queued).error());
  auto committed = co_await tx->commit();
  if (!committed) co_return db("activate account: {}", committed.error());
  co_return hv::Result<void, JobError>{};
}

// Announces the account; the account stands whether or not the announcement could be queued.
asio::awaitable<void> announce(AppState state, Payload p, AccountId account) {
  boost::json::object payload;
  payload["user_id"] = ids::to_string(p.user_id);
  payload["package_id"] = ids::to_string(p.package_id);
  payload["account_id"] = ids::to_string(account.value);
  // The member is present in every notice, null when no host was chosen.
  payload["host_id"] = p.host_id ? boost::json::value(ids::to_string(*p.host_id)) : boost::json::value(nullptr);
  // The qualified name is needed: a plain announce would find this function itself. The result is
  // not looked at, so a failed announcement does not fail the job.
  co_await kinds::announce(std::move(state), "account.created", boost::json::value(std::move(payload)), log_target,
                           {"account_id", ids::to_string(account.value).c_str()}, std::nullopt,
                           "fan out webhooks: {}");
}

}  // namespace

// Replaces each character other than an ASCII letter or digit by one underscore, counting a
// multi-byte UTF-8 character as one: "jörg.m" becomes "j_rg_m". Case is kept. Malformed text is
// accepted as well and still gives pure ASCII.
std::string sanitise_username(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t continuation = 0;  // bytes still belonging to the character under way
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Skips a continuation byte only while its lead byte still expects one; a stray one falls
    // through and becomes an underscore of its own.
    if (continuation > 0 && (b & 0xC0) == 0x80) {
      --continuation;
      continue;
    }
    // A character cut short ends here, so that its missing bytes are not taken from the text that
    // follows.
    continuation = 0;
    if (b < 0x80) {
      const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      out += alnum ? c : '_';
      continue;
    }
    out += '_';
    // The lead byte's high bits give the number of bytes to skip: the two bytes C3 B6 of "ö" set
    // 1, so B6 adds nothing. A byte of no known lead form leaves the count at 0.
    if ((b & 0xE0) == 0xC0)
      continuation = 1;
    else if ((b & 0xF0) == 0xE0)
      continuation = 2;
    else if ((b & 0xF8) == 0xF0)
      continuation = 3;
  }
  return out;
}

std::string os_username(std::string_view email) {
  const auto at = email.find('@');
  auto local = sanitise_username(at == std::string_view::npos ? email : email.substr(0, at));
  if (local.size() > local_part_chars) local.resize(local_part_chars);  // ASCII now: bytes are characters
  return std::string(name_prefix) + local;
}

// Number 0 or 1 stands for the name itself. From 2 on the number is appended, and the end of a
// long name is cut to make room, so the suffix always stays whole and the candidates differ.
std::string numbered_username(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  const std::string suffix = fmt::format("-{}", n);
  // The inner min keeps the unsigned subtraction from wrapping below zero if a suffix were longer
  // than the limit.
  const std::size_t keep = std::min(name.size(), max_username_bytes - std::min(suffix.size(), max_username_bytes));
  return std::string(name.substr(0, keep)) + suffix;
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  // These reads and the domain check come before the first write, so wrong input fails the job
  // with nothing to undo.
  const auto email = HV_CO_TRY(co_await read_email(pool, payload.user_id));
  const auto package = HV_CO_TRY(co_await read_package(pool, payload.package_id));
  const std::string panel_host = state.panel_host ? *state.panel_host : std::string();
  std::optional<std::string> domain;
  if (payload.initial_domain) {
    domain = HV_CO_TRY(co_await check_initial_domain(pool, panel_host, *payload.initial_domain));
  }

  // The random id is used only when no earlier row can be resumed; made.id is the one that counts.
  const auto made = HV_CO_TRY(co_await insert_account(pool, AccountId(random_id()), payload, os_username(email)));
  const AccountId account = made.id;
  steps.push_back(AccountRowCreated{account, std::nullopt});
  // Remembers which entry to amend: the name of the Unix user is added to it before the helper is
  // asked and removed again if the helper refuses.
  const std::size_t row_entry = steps.size() - 1;
  HV_CO_TRY(co_await journal(steps));

  auto helper = HV_CO_TRY(co_await helper_for_account(state, account.value));
  const std::uint32_t uid = HV_CO_TRY(account_uid(made.uid));

  // The user may exist from the moment it is asked for: the row's entry says so first. A host
  // that answered with a refusal made nothing, and the entry is taken back.
  std::get<AccountRowCreated>(steps[row_entry]).os_user = made.name;
  // From here on the undo of the row's entry first has the user deleted on the host, even if this
  // run stops before any answer arrives.
  HV_CO_TRY(co_await journal(steps));
  hc::Request user = hc::req::ProvisionUser{made.name, uid, hc::Path(made.home)};
  auto reply = co_await helper->call(std::move(user));
  // Answered by the helper (an error object or a reply of another kind): it did not do what was
  // asked.
  const bool answered = reply ? reply->kind() != ResponseKind::UserProvisioned : reply.error().refused();
  // The reply is moved away here, which is why answered had to be worked out before.
  auto provisioned = judge(std::move(reply), ResponseKind::UserProvisioned, "unexpected response to ProvisionUser: {}");
  if (!provisioned) {
    // Without an answer the user may exist, so os_user stays set and the undo will ask for its
    // deletion. After a refusal the cleared entry lets the undo delete the row straight away.
    if (answered) {
      std::get<AccountRowCreated>(steps[row_entry]).os_user.reset();
      HV_CO_TRY(co_await journal(steps));
    }
    co_return std::unexpected(std::move(provisioned).error());
  }
  // Records name and uid as they were sent, so that the undo needs no look at the account row for
  // them.
  steps.push_back(UserProvisioned{made.name, uid, made.home, account});
  HV_CO_TRY(co_await journal(steps));

  // Quota and limits are addressed by uid, so they come after the user has been made.
  hc::Request quota = hc::req::SetUserQuota{uid, package.quota};
  HV_CO_TRY(co_await call(helper, std::move(quota), ResponseKind::QuotaSet, "unexpected response to SetUserQuota: {}"));
  steps.push_back(QuotaSet{uid, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request limits = hc::req::ApplySystemdResourceLimits{uid, package.limits};
  HV_CO_TRY(co_await call(helper, std::move(limits), ResponseKind::ResourceLimitsApplied,
                          "unexpected response to ApplySystemdResourceLimits: {}"));
  steps.push_back(ResourceLimitsApplied{uid, account});
  HV_CO_TRY(co_await journal(steps));

  // Without an initial domain the account is finished with no site at all.
  if (domain) {
    const SiteId site(random_id());
    sites::NewSite row;
    row.id = site.value;
    row.account_id = account.value;
    row.slug = *domain;
    row.app_type = "php";
    row.php_version = package.php_version;
    // The first site's directory is named after its id.
    row.document_root = sites::document_root(made.home, ids::to_string(site.value));
    row.initial_domain = *domain;
    // Carries the same site id, PHP version and domain as the row, so that the job provisions just
    // what was stored.
    const provision_site::Payload follow_up{site, payload.user_id, package.php_version, *domain};
    HV_CO_TRY(co_await insert_first_site(pool, std::move(row), panel_host, follow_up));
    steps.push_back(InitialSiteProvisioned{site});
    HV_CO_TRY(co_await journal(steps));
  }

  // Last of the stages that can fail: until this commits the row stays 'provisioning', and the
  // announcement is sent only for an account that is active.
  HV_CO_TRY(co_await activate(pool, account));
  co_await announce(state, payload, account);
  co_return JobResult{};
}

// Undoes a single journal entry. The site is removed by a job of its own, limits, quota and user
// by requests to the host, and the account row by a delete.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  if (const auto* s = std::get_if<InitialSiteProvisioned>(&step)) {
    // The account row cannot go while its site refers to it: the site's deletion is awaited
    // (parked, without a worker; this undo runs again when the deletion has ended).
    std::vector<ChildJob> children;
    // When the undo runs again after waiting, the awaited job is handed back here, so the deletion
    // is not queued a second time.
    if (auto awaited = take_awaited(state)) {
      children = std::move(*awaited);
    } else {
      boost::json::object payload;
      payload["site_id"] = ids::to_string(s->site_id.value);
      const FollowUpTexts texts{"enqueue delete_site: {}", "enqueue delete_site: {}", "notify jobs_inserted: {}"};
      auto job = co_await queue_follow_up(pool, JobKind::delete_site, PayloadKey::site_id, s->site_id.value,
                                          boost::json::value(std::move(payload)), texts);
      if (!job) {
        const auto site_text = ids::to_string(s->site_id.value);
        const auto error = job.error().to_string();
        hv::log::warn(log_target, "rollback: enqueue delete_site failed",
                      {{"site_id", site_text.c_str()}, {"error", error.c_str()}});
        co_return JobResult{};
      }
      children.push_back(ChildJob{JobKind::delete_site, *job});
    }
    // An error from here is passed on as it is, so this entry does not count as undone before the
    // wait has ended well.
    auto waited = co_await await_children(std::move(state), std::move(children));
    if (!waited) co_return std::unexpected(std::move(waited).error());
    co_return JobResult{};
  }
  if (const auto* s = std::get_if<ResourceLimitsApplied>(&step)) {
    // There is no request that removes limits; the same request is sent with a default-constructed
    // set instead.
    hc::Request zero = hc::req::ApplySystemdResourceLimits{s->uid, hc::ResourceLimits{}};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(zero),
                                    ResponseKind::ResourceLimitsApplied, log_target,
                                    "rollback ResourceLimitsApplied: unexpected helper response (continuing)");
  }
  if (const auto* s = std::get_if<QuotaSet>(&step)) {
    hc::Request zero = hc::req::SetUserQuota{s->uid, hc::QuotaSpec{}};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(zero), ResponseKind::QuotaSet,
                                    log_target, "rollback QuotaSet: unexpected helper response (continuing)");
  }
  // Asks by name, while the account id serves to find the host.
  if (const auto* s = std::get_if<UserProvisioned>(&step)) {
    hc::Request remove = hc::req::DeleteUser{s->name, true};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(remove), ResponseKind::UserDeleted,
                                    log_target, "rollback UserProvisioned: unexpected helper response (continuing)");
  }
  // std::get throws for any other alternative, so a newly added step needs its own branch before
  // this line.
  const auto& s = std::get<AccountRowCreated>(step);
  // An empty os_user means that no user was asked for or the host refused to make one; the row can
  // then go without a call to the host.
  if (s.os_user) {
    // The row goes only once its host confirms the user gone; until then it keeps the uid and
    // the name from being handed out again.
    auto helper = HV_CO_TRY(co_await helper_if_account(state, s.account_id.value));
    // No row left to route by: nothing holds the uid any more either.
    if (!helper) co_return JobResult{};
    // A successful run leaves os_user set, so this request can follow the one made for
    // UserProvisioned. Here any reply but UserDeleted stops the undo and keeps the row.
    hc::Request remove = hc::req::DeleteUser{*s.os_user, true};
    HV_CO_TRY(co_await call(helper, std::move(remove), ResponseKind::UserDeleted,
                            "rollback account row: unexpected response to DeleteUser: {}"));
  }
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("rollback account row: {}", conn.error());
  // The number of deleted rows is not checked, so repeating this undo after the row has gone still
  // succeeds.
  auto deleted = co_await conn->execute(delete_account_sql, s.account_id.value);
  if (!deleted) co_return db("rollback account row: {}", deleted.error());
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::provision_account
