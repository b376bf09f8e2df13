#include "daemon/jobs/kinds/deploy_site.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/apps/app_calls.hpp"
#include "daemon/apps/app_env.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/sites/git_remote.hpp"
#include "daemon/times.hpp"
#include "daemon/validate/git.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::deploy_site::Kind>;

namespace halvenord::jobs::kinds::deploy_site {

namespace {

namespace resolve = runtime::resolve;

constexpr std::string_view log_target = "halvenord::jobs::kinds::deploy_site";

constexpr std::string_view site_sql =
    "SELECT s.account_id, s.document_root, s.app_type, s.runtime_version, s.app_startup, s.app_server, s.app_port, s.git_remote_url, s.git_remote_credentials FROM sites s WHERE s.id = $1";
constexpr std::string_view account_sql = "SELECT os_uid, home_dir, host_id FROM hosting_accounts WHERE id = $1";
constexpr std::string_view app_status_sql = "UPDATE sites SET app_status = $1 WHERE id = $2";
constexpr std::string_view stamp_sql = "UPDATE sites SET last_deployed_at = NOW(), last_deployed_sha = $1 WHERE id = $2";
constexpr std::string_view failed_host_sql =
    "SELECT ha.host_id FROM sites s JOIN hosting_accounts ha ON ha.id = s.account_id WHERE s.id = $1";

struct SiteRow {
  Uuid account_id{};
  std::string document_root;
  std::string app_type;
  std::optional<std::string> runtime_version;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
  std::optional<std::int32_t> app_port;
  std::optional<std::string> git_remote_url;
  std::optional<pg::Bytes> git_remote_credentials;  // sealed
};

struct AccountRow {
  std::int32_t os_uid = 0;
  std::string home_dir;
  std::optional<Uuid> host_id;
};

// What one deploy works with.
struct Target {
  SiteId site;
  std::string site_text;
  SiteRow row;
  std::uint32_t uid = 0;
  std::string home;
  std::optional<Uuid> host_id;
  std::shared_ptr<hc::HelperClient> helper;
  // The remote as Git is given it, and its user information (never on a command line).
  std::string remote;
  std::optional<std::string> user_info;
};

template <class T>
bool take(const pg::Row& row, int column, T& out, std::optional<pg::Error>& error) {
  auto v = row.get<T>(column);
  if (!v) {
    error = std::move(v).error();
    return false;
  }
  out = std::move(*v);
  return true;
}

asio::awaitable<hv::Result<SiteRow, JobError>> load_site(pg::Pool pool, SiteId site) {
  const auto failed = [&](const pg::Error& e) {
    return std::unexpected(JobError::db(fmt::format("lookup site {}: {}", ids::to_string(site.value), e.message())));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_one(site_sql, site.value);
  if (!row) co_return failed(row.error());
  SiteRow s;
  std::optional<pg::Error> error;
  if (!(take(*row, 0, s.account_id, error) && take(*row, 1, s.document_root, error) && take(*row, 2, s.app_type, error) &&
        take(*row, 3, s.runtime_version, error) && take(*row, 4, s.app_startup, error) &&
        take(*row, 5, s.app_server, error) && take(*row, 6, s.app_port, error) &&
        take(*row, 7, s.git_remote_url, error) && take(*row, 8, s.git_remote_credentials, error))) {
    co_return failed(*error);
  }
  co_return s;
}

asio::awaitable<hv::Result<AccountRow, JobError>> load_account(pg::Pool pool, Uuid account) {
  const auto failed = [&](const pg::Error& e) {
    return std::unexpected(
        JobError::db(fmt::format("lookup hosting_account {}: {}", ids::to_string(account), e.message())));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_one(account_sql, account);
  if (!row) co_return failed(row.error());
  AccountRow a;
  std::optional<pg::Error> error;
  if (!(take(*row, 0, a.os_uid, error) && take(*row, 1, a.home_dir, error) && take(*row, 2, a.host_id, error))) {
    co_return failed(*error);
  }
  co_return a;
}

// One statement on a connection of its own; Db `context` with the database's text.
template <class... Args>
asio::awaitable<JobResult> write(pg::Pool pool, std::string_view context, std::string_view sql, Args... args) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db(context, conn.error());
  auto done = co_await conn->execute(sql, args...);
  if (!done) co_return db(context, done.error());
  co_return JobResult{};
}

// A failed command: the job's error, and whether the command ran and exited non-zero (Git's
// own failure, after which the repository may be what is broken) rather than the helper call
// failing or answering otherwise.
struct CommandFailure {
  JobError error;
  bool exited = false;
  bool unsent = false;  // the request never went out (no connection, no place, withdrawn)
};
template <class T>
using CommandResult = hv::Result<T, CommandFailure>;

// A command through git_subprocess, in the document root, as the account's user. A reply of
// another kind is Helper `unexpected`; a non-zero exit Helper `exited` with the code and the
// error output (URL credentials hidden); a lost reply tries the command again when `repeat`
// says it may be (Git's own commands), else fails.
hc::Request command_request(const Target& t, std::string program, std::vector<std::string> args,
                            std::uint32_t timeout_secs) {
  return hc::req::GitSubprocess{t.uid,          hc::Path(t.home), hc::Path(t.row.document_root), std::move(program),
                                std::move(args), timeout_secs};
}

asio::awaitable<CommandResult<hc::resp::SubprocessResult>> command(const Target& t, hc::Request request,
                                                                  std::string unexpected, std::string exited,
                                                                  Repeat repeat) {
  auto raw = co_await t.helper->call(std::move(request));
  const bool unsent = !raw && raw.error().nothing_sent();
  auto reply = judge(std::move(raw), hc::ResponseKind::SubprocessResult, unexpected, repeat);
  if (!reply) co_return std::unexpected(CommandFailure{std::move(reply).error(), false, unsent});
  auto result = std::move(*reply->get_if<hc::resp::SubprocessResult>());
  if (result.exit_code != 0) {
    co_return std::unexpected(CommandFailure{
        JobError::helper(fmt::format(fmt::runtime(exited), result.exit_code, redact_urls(result.stderr))), true});
  }
  co_return result;
}

// The texts of a Git command's failures: a reply of another kind, a non-zero exit.
struct Texts {
  std::string_view unexpected;
  std::string_view exited;
};
constexpr Texts fetch_texts{"git fetch: unexpected response {}", "git fetch exit {}: {}"};
constexpr Texts reset_texts{"git reset: unexpected response {}", "git reset exit {}: {}"};
constexpr Texts head_texts{"git rev-parse: unexpected response {}", "git rev-parse exit {}: {}"};
constexpr Texts init_texts{"git init: unexpected response {}", "git init exit {}: {}"};
constexpr Texts remote_texts{"git remote: unexpected response {}", "git remote exit {}: {}"};
constexpr Texts hook_texts{"post_hook: unexpected response {}", "post_hook exit {}: {}"};

asio::awaitable<CommandResult<hc::resp::SubprocessResult>> git(const Target& t, std::vector<std::string> args,
                                                              std::uint32_t timeout_secs, Texts texts) {
  // Git's commands here end the same whether or not an earlier one went through (the helper
  // runs one command of a document root at a time).
  co_return co_await command(t, command_request(t, "git", std::move(args), timeout_secs), std::string(texts.unexpected),
                             std::string(texts.exited), Repeat::safe);
}

// The working tree's `origin` is the site's remote; a document root that is no repository of
// its own becomes one.
asio::awaitable<CommandResult<void>> point_origin(const Target& t, std::string url) {
  // ".git" names the document root's own repository; anything else is a repository around it,
  // or none.
  hc::Request probe = hc::req::GitSubprocess{t.uid,
                                             hc::Path(t.home),
                                             hc::Path(t.row.document_root),
                                             "git",
                                             {"rev-parse", "--git-dir"},
                                             head_timeout_secs};
  auto probed = co_await call(t.helper, std::move(probe), hc::ResponseKind::SubprocessResult,
                              std::string(head_texts.unexpected), Repeat::safe);
  if (!probed) co_return std::unexpected(CommandFailure{std::move(probed).error()});
  const auto& found = *probed->get_if<hc::resp::SubprocessResult>();
  const bool repository = found.exit_code == 0 && hv::text::trim(found.stdout) == ".git";
  if (repository) {
    auto set = co_await git(t, {"remote", "set-url", "origin", "--", url}, reset_timeout_secs, remote_texts);
    if (set) co_return CommandResult<void>{};
    // A repository without `origin` gets it.
  } else {
    HV_CO_TRY(co_await git(t, {"init"}, reset_timeout_secs, init_texts));
  }
  HV_CO_TRY(co_await git(t, {"remote", "add", "origin", "--", std::move(url)}, reset_timeout_secs, remote_texts));
  co_return CommandResult<void>{};
}

// Asks Git whether the document root's repository is sound, after a Git command of the deploy
// failed: broken when a lock of Git's own is left in it (a command cut short leaves one, and
// every later command that needs it fails), or when its objects, references or index do not
// read (`git fsck` fails). The probe's exit status is the answer: 0 sound, 3 broken; anything
// else (the probe itself failing or cut short) tells nothing, and the repository is left as it
// is.
constexpr std::string_view soundness_probe =
    "if [ -n \"$(find .git -name '*.lock' -print -quit)\" ]; then exit 3; fi; "
    "git --git-dir=.git fsck --connectivity-only --no-dangling --no-progress >/dev/null 2>&1 || exit 3";
constexpr int probe_found_broken = 3;
constexpr std::uint32_t probe_timeout_secs = 120;

asio::awaitable<bool> repository_broken(const Target& t) {
  hc::Request probe = hc::req::GitSubprocess{
      t.uid, hc::Path(t.home), hc::Path(t.row.document_root), "/bin/bash", {"-c", std::string(soundness_probe)},
      probe_timeout_secs};
  auto reply = co_await t.helper->call(std::move(probe));
  const auto* ran = reply ? reply->get_if<hc::resp::SubprocessResult>() : nullptr;
  co_return ran != nullptr && ran->exit_code == probe_found_broken;
}

// Takes the document root's repository away (its work tree stays): the next commands make a
// fresh one and fetch into it.
asio::awaitable<JobResult> discard_repository(const Target& t) {
  const auto root = wordpress_install::relative_to_home(t.row.document_root, t.home);
  if (!root) {
    co_return std::unexpected(JobError::internal(
        fmt::format("document root {} is not under the account's home", t.row.document_root)));
  }
  const std::string rel = root->empty() ? std::string(".git") : *root + "/.git";
  hc::Request remove = hc::req::FsDelete{t.uid, hc::Path(t.home), rel, true};
  HV_CO_TRY(co_await call(t.helper, std::move(remove), hc::ResponseKind::FsDeleted,
                          "remove broken repository: unexpected response {}", Repeat::safe));
  co_return JobResult{};
}

// The branch's head fetched into the document root's repository (made when missing, pointed at
// `url`). A remote with user information gets it from a file of the account's home that only the
// account reads, there for the fetch alone, through Git's credential helper: nothing of it is
// ever on a command line.
asio::awaitable<CommandResult<void>> fetch(const Target& t, std::string url, std::string branch) {
  HV_CO_TRY(co_await point_origin(t, url));
  // Forced: the branch's head is deployed also after a force-push or a change of remote.
  std::vector<std::string> args{"fetch", "origin", fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", branch)};
  if (!t.user_info) {
    HV_CO_TRY(co_await git(t, std::move(args), fetch_timeout_secs, fetch_texts));
    co_return CommandResult<void>{};
  }
  const std::string path = git_remote::credentials_path(t.site_text);
  hc::Request put = hc::req::FsWriteFile{t.uid, hc::Path(t.home), path,
                                         hc::to_bytes(git_remote::credential_answer(*t.user_info)), 0600};
  if (auto written = co_await call(t.helper, std::move(put), hc::ResponseKind::FsFileWritten,
                                   "write the remote's credentials: unexpected response {}", Repeat::safe);
      !written)
    co_return std::unexpected(CommandFailure{std::move(written).error()});
  auto options = git_remote::credential_options(path);
  args.insert(args.begin(), options.begin(), options.end());
  auto fetched = co_await git(t, std::move(args), fetch_timeout_secs, fetch_texts);
  // Gone again whatever the fetch did; a file left by a failed removal is the next deploy's to
  // write over.
  hc::Request remove = hc::req::FsDelete{t.uid, hc::Path(t.home), path, false};
  if (auto removed = co_await call(t.helper, std::move(remove), hc::ResponseKind::FsDeleted,
                                   "remove the remote's credentials: unexpected response {}", Repeat::safe);
      !removed) {
    hv::log::warn(log_target, "the remote's credentials were not removed",
                  {{"site_id", t.site_text.c_str()}, {"error", removed.error().to_string().c_str()}});
  }
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return CommandResult<void>{};
}

// The work tree reset to the fetched head; its sha.
asio::awaitable<CommandResult<std::string>> reset(const Target& t, std::string branch) {
  HV_CO_TRY(co_await git(t, {"reset", "--hard", fmt::format("refs/remotes/origin/{}", branch), "--"},
                         reset_timeout_secs, reset_texts));
  auto head = HV_CO_TRY(co_await git(t, {"rev-parse", "HEAD"}, head_timeout_secs, head_texts));
  co_return std::string(hv::text::trim(head.stdout));
}

asio::awaitable<JobResult> record(std::vector<Step>& steps, Journal<Step>& journal, Step step) {
  steps.push_back(std::move(step));
  co_return co_await journal(steps);
}

// A failed application call: call_failure when the helper call failed, else Helper with the
// call's text.
JobError app_failure(apps::AppCallError e, Repeat repeat = Repeat::unsafe) {
  if (e.call) return call_failure(*e.call, std::move(e.text), repeat);
  return JobError::helper(std::move(e.text));
}

asio::awaitable<JobResult> build_and_restart(AppState state, const Target& t, resolve::AppKind kind,
                                             std::vector<Step>& steps, Journal<Step>& journal) {
  if (!t.row.runtime_version)
    co_return std::unexpected(JobError::validation("runtime_version", "required for node/python deploy"));
  if (!t.row.app_startup)
    co_return std::unexpected(JobError::validation("app_startup", "required for node/python deploy"));
  if (!t.row.app_port) {
    co_return std::unexpected(
        JobError::validation("app_port", "app site has no allocated port — provision incomplete"));
  }
  resolve::SiteRuntimeInput input;
  input.kind = kind;
  input.runtime_version = *t.row.runtime_version;
  input.app_startup = *t.row.app_startup;
  input.app_dir = t.row.document_root;
  input.app_server = t.row.app_server;
  input.site_id = t.site;
  input.app_port = *t.row.app_port;
  const std::string root = state.runtimes_root ? *state.runtimes_root : std::string(resolve::runtimes_root);
  auto descriptor = co_await resolve::descriptor(*state.db, std::move(input), root);
  if (!descriptor) {
    co_return std::unexpected(JobError::internal(fmt::format("resolve descriptor: {}", descriptor.error().to_string())));
  }

  if (!has_step<AppBuilt>(steps)) {
    for (auto& argv : apps::build_commands(t.row.app_type, descriptor->bin_path, t.row.document_root)) {
      auto built = co_await apps::run_app_build(t.helper, t.uid, t.row.document_root, std::move(argv));
      if (!built) co_return std::unexpected(app_failure(std::move(built).error()));
    }
    HV_CO_TRY(co_await record(steps, journal, AppBuilt{}));
  }

  if (!has_step<AppRestarted>(steps)) {
    // The environment file lives in /run: written again before every restart.
    if (auto pushed = co_await apps::push_app_env(state, t.site.value, t.helper); !pushed) {
      co_return std::unexpected(pushed.error().kind == apps::PushError::Kind::Db
                                    ? JobError::db(fmt::format("push app env: {}", pushed.error().text))
                                    : JobError::internal(fmt::format("push app env: {}", pushed.error().text)));
    }
    auto restarted = co_await apps::app_control(t.helper, t.site_text, hc::AppAction::Restart);
    // A restart, and the status read after it, end the same when sent again.
    if (!restarted) co_return std::unexpected(app_failure(std::move(restarted).error(), Repeat::safe));
    std::shared_ptr<const hv::Clock> clock = state.clock ? state.clock : hv::system_clock();
    auto status = co_await apps::observe_after_restart(t.helper, t.site_text, clock);
    if (!status) co_return std::unexpected(app_failure(std::move(status).error(), Repeat::safe));
    HV_CO_TRY(co_await write(*state.db, "update app_status: {}", app_status_sql, *status, t.site.value));
    HV_CO_TRY(co_await record(steps, journal, AppRestarted{}));
  }
  co_return JobResult{};
}

asio::awaitable<JobResult> deploy(AppState state, Payload payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  Target t;
  t.site = payload.site_id;
  t.site_text = ids::to_string(payload.site_id.value);
  t.row = HV_CO_TRY(co_await load_site(*state.db, payload.site_id));
  const auto account = HV_CO_TRY(co_await load_account(*state.db, t.row.account_id));
  if (account.os_uid < 0) {
    co_return std::unexpected(
        JobError::internal(fmt::format("os_uid {} is negative — schema invariant violated", account.os_uid)));
  }
  t.uid = static_cast<std::uint32_t>(account.os_uid);
  t.home = account.home_dir;
  t.host_id = account.host_id;

  // Nothing Git could take for an option or a second name reaches it.
  if (auto bad = validate::git_branch("branch", payload.branch); !bad) {
    co_return std::unexpected(JobError::validation(bad.error().field, bad.error().message));
  }
  if (!t.row.git_remote_url) {
    co_return std::unexpected(JobError::validation("git_remote_url", "no git remote configured for this site"));
  }
  if (auto bad = validate::git_remote("git_remote_url", *t.row.git_remote_url); !bad) {
    co_return std::unexpected(JobError::validation(bad.error().field, bad.error().message));
  }

  // The remote without its user information (a URL stored with it is split the same way), and
  // the credentials kept apart, opened.
  auto parts = git_remote::split(*t.row.git_remote_url);
  t.remote = std::move(parts.url);
  t.user_info = std::move(parts.user_info);
  if (t.row.git_remote_credentials) {
    if (!state.master_key) co_return std::unexpected(JobError::internal("open the remote's credentials: no master key"));
    auto opened = secretbox::open(*state.master_key, *t.row.git_remote_credentials);
    if (!opened)
      co_return std::unexpected(JobError::internal("open the remote's credentials: " + opened.error().to_string()));
    t.user_info = std::string(opened->begin(), opened->end());
  }

  t.helper = HV_CO_TRY(co_await helper_for_account(state, t.row.account_id));
  const std::string& branch = payload.branch;

  // A repository that a run cut short left broken is taken away and fetched afresh, once: every
  // later deploy of the site would fail on it otherwise. Only a Git command that ran and failed
  // has the repository looked at.
  bool repaired = false;
  const auto broken = [&](const CommandFailure& failed) -> asio::awaitable<bool> {
    co_return !repaired && failed.exited && co_await repository_broken(t);
  };
  const auto repair = [&]() -> asio::awaitable<CommandResult<void>> {
    repaired = true;
    hv::log::warn(log_target, "the site's repository is broken; fetching it afresh", {{"site_id", t.site_text.c_str()}});
    if (auto discarded = co_await discard_repository(t); !discarded)
      co_return std::unexpected(CommandFailure{std::move(discarded).error()});
    co_return co_await fetch(t, t.remote, branch);
  };
  const auto failed = [](CommandFailure f) { return std::unexpected(std::move(f.error)); };
  if (!has_step<GitFetched>(steps)) {
    auto fetched = co_await fetch(t, t.remote, branch);
    if (!fetched && co_await broken(fetched.error())) fetched = co_await repair();
    if (!fetched) co_return failed(std::move(fetched).error());
    HV_CO_TRY(co_await record(steps, journal, GitFetched{}));
  }

  std::string sha;
  if (const auto* done = find_step<GitReset>(steps)) {
    sha = done->sha;
  } else {
    auto head = co_await reset(t, branch);
    if (!head && co_await broken(head.error())) {
      if (auto again = co_await repair(); !again) co_return failed(std::move(again).error());
      head = co_await reset(t, branch);
    }
    if (!head) co_return failed(std::move(head).error());
    sha = std::move(*head);
    HV_CO_TRY(co_await record(steps, journal, GitReset{sha}));
  }

  if (!has_step<PostHookRan>(steps)) {
    if (payload.post_hook) {
      // The owner's hook may not bear running twice: the row says it is under way until its end
      // is journalled, and no later attempt sends it again.
      hc::Request hook = command_request(t, "/bin/bash", {"-c", *payload.post_hook}, hook_timeout_secs);
      const auto deadline = hc::call_deadline(hook);
      auto ran = co_await journal.unrepeatable_call(
          "post_hook", deadline,
          [&] {
            return command(t, std::move(hook), std::string(hook_texts.unexpected), std::string(hook_texts.exited),
                           Repeat::unsafe);
          },
          [](const CommandResult<hc::resp::SubprocessResult>& r) { return !r && r.error().unsent; });
      if (!ran) co_return std::unexpected(std::move(ran).error());
      if (!*ran) co_return failed(std::move(*ran).error());
    }
    HV_CO_TRY(co_await record(steps, journal, PostHookRan{}));
  }

  if (const auto kind = resolve::parse_managed_app(t.row.app_type)) {
    HV_CO_TRY(co_await build_and_restart(state, t, *kind, steps, journal));
  }

  if (!has_step<DbUpdated>(steps)) {
    HV_CO_TRY(co_await write(*state.db, "update sites.last_deployed_*: {}", stamp_sql, sha, t.site.value));
    HV_CO_TRY(co_await record(steps, journal, DbUpdated{}));
  }

  if (!has_step<WebhookFannedOut>(steps)) {
    const auto now = state.clock ? state.clock->now() : hv::system_clock()->now();
    auto deployed_at = times::rfc3339(now);
    if (!deployed_at) {
      co_return std::unexpected(
          JobError::internal("encode SiteDeploySucceededPayload: the time cannot be written in RFC 3339"));
    }
    boost::json::object announced;
    announced["site_id"] = t.site_text;
    announced["sha"] = sha;
    announced["branch"] = branch;
    announced["deployed_at"] = *deployed_at;
    if (t.host_id) ids::insert_host_id(announced, t.host_id);
    // The site is deployed and stamped: a notice that cannot be queued does not make the run a
    // failure, and a run taken up again does not give it twice.
    co_await announce(state, "site.deploy.succeeded", boost::json::value(std::move(announced)), log_target,
                      {"site_id", t.site_text.c_str()}, std::nullopt, "fan out site.deploy.succeeded: {}");
    HV_CO_TRY(co_await record(steps, journal, WebhookFannedOut{}));
  }
  co_return JobResult{};
}

// Announces a failed deploy; its own failures are logged, never returned.
asio::awaitable<void> announce_failure(AppState state, Payload payload, const JobError& error) {
  if (!state.db) co_return;
  const std::string text = error.to_string();
  std::optional<Uuid> host;
  {
    auto conn = co_await state.db->acquire();
    if (conn) {
      auto row = co_await conn->query_opt(failed_host_sql, payload.site_id.value);
      if (row && *row) {
        auto id = (*row)->get<std::optional<Uuid>>(0);
        if (id) host = *id;
      }
    }
  }
  boost::json::object announced;
  announced["site_id"] = ids::to_string(payload.site_id.value);
  announced["branch"] = payload.branch;
  announced["error"] = text;
  announced["stderr_excerpt"] = hv::text::first_chars(text, stderr_excerpt_chars);
  if (host) ids::insert_host_id(announced, host);
  auto queued =
      co_await webhook_dispatch::enqueue(state.db, "site.deploy.failed", boost::json::value(std::move(announced)));
  if (!queued) {
    const auto why = queued.error().to_string();
    hv::log::warn(log_target, "site.deploy.failed: webhook insert failed", {{"error", why.c_str()}});
  }
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // The authority runs to the first '/' (or the first blank: no URL holds one); its user
    // information, whatever characters it holds, ends at the last '@' of it.
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && std::string_view(" \t\r\n").find(text[end]) == std::string_view::npos)
      ++end;
    const std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  auto done = co_await deploy(state, payload, steps, journal);
  // A deploy deferred to be tried again has not failed.
  if (!done && !defers(state, done.error())) co_await announce_failure(std::move(state), payload, done.error());
  co_return done;
}

std::string Kind::describe(const Step& step) { return describe_step(step); }

}  // namespace halvenord::jobs::kinds::deploy_site
