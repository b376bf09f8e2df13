// deploy_site through the worker pool: Git for real (the development helper's Git backend) against
// bare repositories made here, reached as https://git.example.test/ through Git's insteadOf, so
// nothing leaves the machine; the post-deploy hook run by /bin/bash; the build, restart and status
// of Node and Python sites against the helper's recorded verbs and scripted replies, on a fake
// clock; the announcements of success and failure.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"

#include "daemon/jobs/kinds/deploy_site.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/sites/git_remote.hpp"
#include "daemon/validate/git.hpp"
#include "support/logged.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>

namespace jobstest {
namespace {

namespace deploy = kinds::deploy_site;
namespace git_remote = halvenord::git_remote;
using namespace std::chrono_literals;

constexpr std::string_view remote_url = "https://git.example.test/origin.git";

class DeployJobs : public AccountRows {
 protected:
  fs::path git_dir;
  std::shared_ptr<hv::FakeClock> fake = std::make_shared<hv::FakeClock>(hv::TimePoint(std::chrono::seconds(1772366400)));

  void SetUp() override {
    // A helper that is down stays down until the test brings it back, however long the machine
    // takes to get there: no deploy here runs out of its deferrals meanwhile.
    max_deferrals = 100'000;
    git_dir = fs::path(hv::test::temp_dir()) / ("deploy-git-" + text(new_id()).substr(0, 8));
    fs::create_directories(git_dir / "home");
    // The helpers' Git and the test's own: https://git.example.test/<name> is the bare
    // repository <git_dir>/<name>.
    std::ofstream(git_dir / "gitconfig") << "[url \"" << git_dir.string() << "/\"]\n\tinsteadOf = https://git.example.test/\n"
                                         << "[init]\n\tdefaultBranch = main\n"
                                         << "[user]\n\tname = Test\n\temail = test@example.test\n"
                                         // The accounts' users fetch from the test's own repositories.
                                         << "[safe]\n\tdirectory = *\n";
    AccountRows::SetUp();
    if (HasFatalFailure()) return;
    auto key = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(7 * i + 3);
    state.master_key = key;
    const auto runtimes = dir_ / "runtimes";
    fs::create_directories(runtimes / "node-22/bin");
    fs::create_directories(runtimes / "python-3.12/bin");
    std::ofstream(runtimes / "node-22/bin/node") << "";
    std::ofstream(runtimes / "python-3.12/bin/python3") << "";
    sql(fmt::format("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
                    "(gen_random_uuid(), 'node', '22', '{0}/node-22/bin/node', true), "
                    "(gen_random_uuid(), 'python', '3.12', '{0}/python-3.12/bin/python3', true)",
                    runtimes.string()));
    state.runtimes_root = std::make_shared<const std::string>(runtimes.string() + "/");
    state.clock = fake;
    follow("site.deploy.succeeded");
    follow("site.deploy.failed");
    make_repository("origin.git", "first");
    if (own_workers) start_workers();
  }
  // Whether SetUp starts the fixture's own worker pool (a test of several daemons starts its own).
  bool own_workers = true;

  dev_helper::DevHelperOptions with_git() const {
    dev_helper::DevHelperOptions o;
    o.git = dev_helper::GitBackend{(git_dir / "gitconfig").string()};
    return o;
  }
  dev_helper::DevHelperOptions local_options() const override { return with_git(); }
  dev_helper::DevHelperOptions remote_options() const override { return with_git(); }

  // Runs a shell line of the test's own with the test's Git configuration; its standard output.
  std::string sh(const std::string& line) {
    const auto out = git_dir / "out";
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + (git_dir / "home").string() +
                            " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=" + (git_dir / "gitconfig").string() + " sh -c '" +
                            line + "' > " + out.string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << line << ": " << slurp(out);
    std::string text = slurp(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // A bare repository <name> whose main holds index.html with `content`; its head commit.
  std::string make_repository(const std::string& name, const std::string& content) {
    const auto work = git_dir / ("work-" + name);
    sh("git init -q --bare " + (git_dir / name).string() + " && git init -q " + work.string());
    return commit(name, content);
  }
  // A new commit on main of the bare repository `name`; its sha.
  std::string commit(const std::string& name, const std::string& content) {
    const auto work = git_dir / ("work-" + name);
    std::ofstream(work / "index.html") << content << "\n";
    sh("cd " + work.string() + " && git add index.html && git commit -q -m " + content + " && git push -q " +
       (git_dir / name).string() + " HEAD:refs/heads/main");
    return sh("git -C " + work.string() + " rev-parse HEAD");
  }

  // A site of `account` with an empty document root and the remote `url`; the account's user
  // and the document root are made as a host makes them (the user owns both).
  Uuid add_git_site(const Account& account, const std::string& slug, const std::string& url = std::string(remote_url),
                    const std::string& app_type = "php") {
    const Uuid site = add_site(account, slug, app_type);
    sql(fmt::format("UPDATE sites SET git_remote_url = '{}' WHERE id = '{}'", url, text(site)));
    auto& helper = helper_of(account);
    const auto user = helper.answer(hc::req::ProvisionUser{account.name, account.uid, account.home});
    EXPECT_TRUE(user.response) << user.message;
    const auto root = helper.answer(hc::req::FsMkdir{account.uid, account.home, "sites/" + slug + "/public", 0750});
    EXPECT_TRUE(root.response) << root.message;
    return site;
  }
  fs::path docroot(const Account& account, const std::string& slug) {
    return home_of(account) / "sites" / slug / "public";
  }
  JobRow run_deploy(const Uuid& site, const std::string& branch = "main",
                    std::optional<std::string> hook = std::nullopt) {
    return run_job(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(site), branch, std::move(hook)});
  }
  std::string column(const Uuid& site, const std::string& name) {
    return value(fmt::format("SELECT {}::text FROM sites WHERE id = '{}'", name, text(site)));
  }
  std::size_t git_calls(const DevHelper& h) { return requests<hc::req::GitSubprocess>(h).size(); }
};

TEST_F(DeployJobs, AFreshSiteFollowsItsBranchAndItsRemote) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "blog");
  const std::string head = sh("git -C " + (git_dir / "origin.git").string() + " rev-parse main");

  JobRow row = run_deploy(site);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(column(site, "last_deployed_sha"), head);
  EXPECT_FALSE(column(site, "last_deployed_at").empty());
  EXPECT_EQ(slurp(docroot(a, "blog") / "index.html"), "first\n");
  EXPECT_EQ(journal(row), (std::vector<std::string>{"git_fetched", "git_reset", "post_hook_ran", "db_updated",
                                                    "webhook_fanned_out"}));
  // A PHP site is neither built nor restarted, and its status stays.
  EXPECT_TRUE(requests<hc::req::RunAppBuild>(*local_).empty());
  EXPECT_EQ(column(site, "app_status"), "none");
  auto announced = webhooks("site.deploy.succeeded");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(hv::json::to_string(announced[0]), R"({"branch":"main","deployed_at":"2026-03-01T12:00:00Z","sha":")" +
                                                   head + R"(","site_id":")" + text(site) + R"("})");

  // The next commit comes with the next deploy.
  const std::string second = commit("origin.git", "second");
  row = run_deploy(site);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(column(site, "last_deployed_sha"), second);
  EXPECT_EQ(slurp(docroot(a, "blog") / "index.html"), "second\n");

  // A changed remote is the one the next deploy fetches from.
  const std::string elsewhere = make_repository("moved.git", "moved");
  sql(fmt::format("UPDATE sites SET git_remote_url = 'https://git.example.test/moved.git' WHERE id = '{}'", text(site)));
  row = run_deploy(site);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(column(site, "last_deployed_sha"), elsewhere);
  EXPECT_EQ(slurp(docroot(a, "blog") / "index.html"), "moved\n");
  EXPECT_TRUE(webhooks("site.deploy.failed").empty());
}

// A deploy cut short (killed during its fetch or its reset) leaves the site's repository broken:
// a lock of Git's own left behind, packs cut off half-way. The next deploy finds it so, takes the
// repository away, fetches the branch afresh and resets the work tree whole; the one after it
// goes as usual.
TEST_F(DeployJobs, ADeployRepairsARepositoryAnInterruptedRunLeftBroken) {
  const struct {
    const char* name;
    std::function<void(const fs::path& git)> breaks;
  } cases[] = {
      {"index-lock-left", [](const fs::path& git) { std::ofstream(git / "index.lock") << ""; }},
      {"packs-cut-short",
       [](const fs::path& git) {
         for (const auto& e : fs::directory_iterator(git / "objects" / "pack")) {
           if (e.path().extension() == ".pack") fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = add_account();
    const Uuid site = add_git_site(a, "shop");
    ASSERT_EQ(run_deploy(site).status, "succeeded");
    c.breaks(docroot(a, "shop") / ".git");
    fs::remove(docroot(a, "shop") / "index.html");  // the work tree half-written
    const std::string next = commit("origin.git", std::string("after-") + c.name);

    JobRow row = run_deploy(site);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(column(site, "last_deployed_sha"), next);
    EXPECT_EQ(slurp(docroot(a, "shop") / "index.html"), std::string("after-") + c.name + "\n");
    EXPECT_FALSE(fs::exists(docroot(a, "shop") / ".git" / "index.lock"));

    const std::string later = commit("origin.git", std::string("later-") + c.name);
    row = run_deploy(site);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(column(site, "last_deployed_sha"), later);
  }
}

// A Git command that fails while the repository is sound (a remote or a branch that is not
// there) fails the deploy and leaves the repository as it is, whatever Git's error output says:
// here it names a remote whose name holds words a broken repository's output holds too.
TEST_F(DeployJobs, AFailureOfTheRemoteLeavesASoundRepositoryAlone) {
  const struct {
    const char* name;
    std::string url;
    std::string branch;
  } cases[] = {
      {"a remote that is not there", "https://git.example.test/corrupt-object-unable-to-read.git", "main"},
      {"a branch that is not there", std::string(remote_url), "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = add_account();
    const Uuid site = add_git_site(a, "kept");
    ASSERT_EQ(run_deploy(site).status, "succeeded");
    sql(fmt::format("UPDATE sites SET git_remote_url = '{}' WHERE id = '{}'", c.url, text(site)));
    auto& host = helper_of(a);
    host.clear_received();

    const JobRow row = run_deploy(site, c.branch);
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(row.error.value_or("").starts_with("helper: git fetch exit 128: ")) << row.error.value_or("");
    EXPECT_TRUE(requests<hc::req::FsDelete>(host).empty()) << "a sound repository was taken away";
    EXPECT_TRUE(fs::exists(docroot(a, "kept") / ".git" / "HEAD"));
    EXPECT_EQ(slurp(docroot(a, "kept") / "index.html"), "first\n");
  }
}

// The host breaks off a deploy's Git command (a helper restarted, a connection lost): Git's
// commands end the same when sent again, so the deploy is deferred and tried again, and
// succeeds, its journal noting why it waited. A post-deploy hook whose reply is lost is not sent
// again: the owner's hook may not bear running twice, and the deploy fails saying the host may
// have run it.
TEST_F(DeployJobs, AGitCommandCutOffIsTriedAgainButAHookIsNot) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Uuid site = add_git_site(a, remote ? "far" : "near");
    auto& host = helper_of(a);
    const auto failures = webhooks("site.deploy.failed").size();
    host.script(hc::Verb::GitSubprocess, Fault::close().repeat(2));
    JobRow row = run_deploy(site);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(row.result->at("waiting").at("deferrals").to_number<std::int64_t>(), 2);
    EXPECT_EQ(slurp(docroot(a, remote ? "far" : "near") / "index.html"), "first\n");
    EXPECT_EQ(webhooks("site.deploy.failed").size(), failures) << "a deferred deploy was announced as failed";

    host.clear_received();
    // The hook runs (it leaves a mark) and its reply is lost: after the probe, set-url, fetch,
    // reset and rev-parse of a site that has its repository.
    host.script(hc::Verb::GitSubprocess, Fault::delayed(0ms).repeat(5));
    host.script(hc::Verb::GitSubprocess, Fault::lost());
    row = run_deploy(site, "main", "echo ran >> hook-runs");
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(row.error.value_or("").ends_with("(no reply: the host may have acted on it)")) << row.error.value_or("");
    EXPECT_EQ(slurp(docroot(a, remote ? "far" : "near") / "hook-runs"), "ran\n");
    host.clear_faults();
  }
}

// A deploy that starts while its host's helper is down is put off, not failed, and goes on
// once the helper answers again.
TEST_F(DeployJobs, ADeployStartedWhileTheHelperIsDownSucceedsOnceItIsBack) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "down");
  const auto failures = webhooks("site.deploy.failed").size();
  local_->stop();
  const Uuid id = queue(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(site), "main", std::nullopt});
  ASSERT_TRUE(wait_until_value(
      fmt::format("SELECT ((result->'waiting'->>'deferrals')::int >= 1)::text FROM jobs WHERE id = '{}'", text(id)), "true"));
  ASSERT_TRUE(local_->listen_unix((dir_ / "helper.sock").string()).has_value());
  const JobRow row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(slurp(docroot(a, "down") / "index.html"), "first\n");
  EXPECT_EQ(webhooks("site.deploy.failed").size(), failures) << "a deferred deploy was announced as failed";
}

// The hook's request fails before a byte of it went out (the helper closed the connection the
// call had while the job's row recorded the hook under way): the hook never ran, so the deploy
// is put off and runs it at its next attempt, once.
TEST_F(DeployJobs, AHookCallThatSentNothingIsTriedAgain) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "unsent");
  // The mark that records a step under way waits for the test's lock.
  sql("CREATE FUNCTION test_hold_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.result ? 'in_flight' AND NOT (COALESCE(OLD.result, '{}'::jsonb) ? 'in_flight') THEN "
      "PERFORM pg_advisory_xact_lock(4242); END IF; RETURN NEW; END $$");
  sql("CREATE TRIGGER test_hold_mark BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION test_hold_mark()");
  pg::Pool holder = make_pool({});
  std::optional<pg::Conn> lock;
  run([&]() -> asio::awaitable<void> {
    lock.emplace(JOBS_REQUIRE(co_await holder.acquire()));
    JOBS_REQUIRE(co_await lock->query("SELECT pg_advisory_lock(4242)"));
  }());
  const Uuid id = queue(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(site), "main", "echo ran >> hook-runs"});
  ASSERT_TRUE(wait_until_value("SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND "
                               "NOT granted",
                               "1"));
  local_->drop_connections();
  // One thread: the helper's closes, queued first, are done before the mark goes through.
  run([&]() -> asio::awaitable<void> {
    JOBS_REQUIRE(co_await lock->query("SELECT pg_advisory_unlock(4242)"));
    lock.reset();
  }(), 60s, 1);
  const JobRow row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_GE(row.result->at("waiting").at("deferrals").to_number<std::int64_t>(), 1);
  EXPECT_EQ(slurp(docroot(a, "unsent") / "hook-runs"), "ran\n");
}

TEST_F(DeployJobs, HostileBranchesAndRemotesNeverReachGit) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "shop");
  struct Case {
    std::string branch;
    std::string remote;
    std::string error;
  };
  const std::string bad_branch = "validation: branch: invalid characters";
  const std::string bad_remote = "validation: git_remote_url: must be https://host[:port]/path or git@host:path";
  const std::vector<Case> cases{
      {"--upload-pack=x", std::string(remote_url), bad_branch},
      {"-x", std::string(remote_url), bad_branch},
      {"a..b", std::string(remote_url), bad_branch},
      {"a//b", std::string(remote_url), bad_branch},
      {"x.lock", std::string(remote_url), bad_branch},
      {"feature/", std::string(remote_url), bad_branch},
      {std::string(129, 'b'), std::string(remote_url), bad_branch},
      {"a b", std::string(remote_url), bad_branch},
      {"", std::string(remote_url), bad_branch},
      {".x", std::string(remote_url), bad_branch},
      {"a/.x", std::string(remote_url), bad_branch},
      {"x.", std::string(remote_url), bad_branch},
      {"/main", std::string(remote_url), bad_branch},
      {"a.lock/b", std::string(remote_url), bad_branch},
      {"main", "https://git.example.test:99999/repo.git", bad_remote},
      {"main", "https://git.example.test:0/repo.git", bad_remote},
      {"main", "https://-oProxyCommand=x/repo.git", bad_remote},
      {"main", "https://git.example.test/a b.git", bad_remote},
      {"main", "git@-oProxyCommand=x:repo.git", bad_remote},
      {"main", "ext::sh -c x", "validation: git_remote_url: must be https:// or git@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch + " " + c.remote);
    sql(fmt::format("UPDATE sites SET git_remote_url = '{}' WHERE id = '{}'", c.remote, text(site)));
    const JobRow row = run_deploy(site, c.branch);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
  }
  EXPECT_EQ(git_calls(*local_), 0u);
  EXPECT_EQ(webhooks("site.deploy.failed").size(), cases.size());
}

TEST_F(DeployJobs, CredentialsOfARemoteNeverShowInTheErrorOrTheAnnouncement) {
  const Account a = add_account();
  // A remote that cannot be reached (loopback, closed port): Git's own message.
  const Uuid site = add_git_site(a, "api", "https://deployer:s3cret@127.0.0.1:1/repo.git");
  JobRow row = run_deploy(site);
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("helper: git fetch exit 128: ")) << row.error.value_or("");
  EXPECT_FALSE(contains(row.error.value_or(""), "s3cret")) << *row.error;

  // A helper whose Git prints the URL as it was given: the user information is hidden.
  const std::string said =
      "fatal: unable to access 'https://deployer:s3cret@git.example.test/repo.git/': The requested URL returned error: 403\n";
  local_->script(hc::Verb::GitSubprocess, Fault::replying(hc::resp::SubprocessResult{0, ".git\n", ""}));
  local_->script(hc::Verb::GitSubprocess, Fault::replying(hc::resp::SubprocessResult{0, "", ""}));
  local_->script(hc::Verb::GitSubprocess, Fault::replying(hc::resp::SubprocessResult{128, "", said}));
  row = run_deploy(site);
  ASSERT_EQ(row.status, "failed");
  const std::string shown =
      "helper: git fetch exit 128: fatal: unable to access 'https://***@git.example.test/repo.git/': The requested URL "
      "returned error: 403\n";
  EXPECT_EQ(row.error.value_or(""), shown);
  const auto failed = webhooks("site.deploy.failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& w : failed) EXPECT_FALSE(contains(hv::json::to_string(w), "s3cret")) << hv::json::to_string(w);
  bool found = false;
  for (const auto& w : failed) {
    const auto& o = w.as_object();
    if (o.at("error").as_string() != shown) continue;
    found = true;
    EXPECT_EQ(o.at("stderr_excerpt").as_string(), shown);
    EXPECT_EQ(o.at("branch").as_string(), "main");
    EXPECT_EQ(o.at("site_id").as_string(), text(site));
    EXPECT_FALSE(o.contains("host_id"));
  }
  EXPECT_TRUE(found);

  // A password the remote rule accepts, with a quote and a bracket in it, printed by Git in
  // quotes: hidden all the same.
  const std::string password = "pa(ss'wo)rd";
  sql(fmt::format("UPDATE sites SET git_remote_url = 'https://deployer:{}@git.example.test/repo.git' WHERE id = '{}'",
                  "pa(ss''wo)rd", text(site)));
  local_->script(hc::Verb::GitSubprocess, Fault::replying(hc::resp::SubprocessResult{0, ".git\n", ""}));
  local_->script(hc::Verb::GitSubprocess, Fault::replying(hc::resp::SubprocessResult{0, "", ""}));
  local_->script(hc::Verb::GitSubprocess,
                 Fault::replying(hc::resp::SubprocessResult{
                     128, "", "fatal: unable to access 'https://deployer:" + password + "@git.example.test/repo.git/'\n"}));
  row = run_deploy(site);
  ASSERT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "helper: git fetch exit 128: fatal: unable to access "
                                    "'https://***@git.example.test/repo.git/'\n");
  for (const auto& w : webhooks("site.deploy.failed"))
    EXPECT_FALSE(contains(hv::json::to_string(w), "ss'wo")) << hv::json::to_string(w);
}

// The site is deployed and stamped before its notice is queued: a notice the database refuses
// leaves the run succeeded.
// Git's "dumb" HTTP protocol over a bare repository, behind Basic authentication: what a host
// that wants credentials looks like to a fetch. The first authenticated request is answered only
// once `before_answering` returns (the fetch's programs are all alive meanwhile).
class DumbGitServer {
 public:
  DumbGitServer(fs::path root, const std::string& user_info, std::function<void()> before_answering)
      : root_(std::move(root)), expected_("Basic " + base64(user_info)), before_(std::move(before_answering)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~DumbGitServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int authenticated() const { return authenticated_.load(); }

 private:
  static std::string base64(const std::string& in) {
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                         (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                         (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
      out += t[(n >> 18) & 63];
      out += t[(n >> 12) & 63];
      out += i + 1 < in.size() ? t[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? t[n & 63] : '=';
    }
    return out;
  }
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      const auto path_at = request.find(' ') + 1;
      std::string path = request.substr(path_at, request.find(' ', path_at) - path_at);
      path = path.substr(0, path.find('?'));
      if (request.find("\r\nAuthorization: " + expected_ + "\r\n") == std::string::npos) {
        reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        if (authenticated_.fetch_add(1) == 0) before_();
        std::ifstream in(root_ / path.substr(1), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), {});
        reply = (in ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") + std::string("Content-Type: text/plain\r\n") +
                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  fs::path root_;
  std::string expected_;
  std::function<void()> before_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> authenticated_{0};
  std::jthread thread_;
};

// Every process's command line, read again and again as any local user may: whether one ever
// held `secret`, and how many whole readings were made.
class CommandLineWatcher {
 public:
  explicit CommandLineWatcher(std::string secret) : secret_(std::move(secret)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          // A process may end while it is read: what was read is what it held.
          const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          std::string line;
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
          ::close(fd);
          if (line.find(secret_) != std::string::npos) seen_ = true;
        }
        readings_.fetch_add(1);
      }
    });
  }
  bool seen() const { return seen_.load(); }
  // Waits until a whole reading began after this call.
  void one_more_reading() const {
    const int from = readings_.load();
    while (readings_.load() < from + 2) std::this_thread::yield();
  }

 private:
  std::string secret_;
  std::atomic<bool> seen_{false};
  std::atomic<int> readings_{0};
  std::jthread thread_;
};

// A remote with credentials: the deploy fetches with them, and no process's command line ever
// holds them meanwhile (another tenant reading every /proc/*/cmdline sees nothing), whether they
// were stored sealed apart from the URL or, written before that, in it. The request the fetch
// authenticates is answered only after a whole reading of the command lines.
TEST_F(DeployJobs, ARemotesCredentialsNeverReachACommandLine) {
  const std::string token = "tok3n-" + text(new_id()).substr(0, 12);
  const std::string work = (git_dir / "work-origin.git").string();
  sh("git init -q --bare " + (git_dir / "served.git").string() + " && cd " + work + " && git push -q " +
     (git_dir / "served.git").string() + " HEAD:refs/heads/main && git -C " + (git_dir / "served.git").string() +
     " update-server-info");
  std::unique_ptr<CommandLineWatcher> watcher;
  DumbGitServer server(git_dir, "deployer:" + token, [&] { watcher->one_more_reading(); });
  watcher = std::make_unique<CommandLineWatcher>(token);
  std::ofstream(git_dir / "gitconfig", std::ios::app)
      << "[url \"http://127.0.0.1:" << server.port() << "/\"]\n\tinsteadOf = https://git.example.test/auth/\n";
  const Account a = add_account();
  const struct {
    std::string label;
    std::string url;
    bool sealed;
  } cases[] = {
      {"sealed apart from the URL", "https://git.example.test/auth/served.git", true},
      {"written in the URL", "https://deployer:" + token + "@git.example.test/auth/served.git", false},
  };
  int slug = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Uuid site = add_git_site(a, "cred" + std::to_string(++slug), c.url);
    if (c.sealed) {
      auto sealed = halvenord::secretbox::seal(*state.master_key, "deployer:" + token);
      ASSERT_TRUE(sealed.has_value());
      std::string hex;
      for (auto b : *sealed) hex += fmt::format("{:02x}", b);
      sql(fmt::format("UPDATE sites SET git_remote_credentials = decode('{}', 'hex') WHERE id = '{}'", hex, text(site)));
    }
    const int before = server.authenticated();
    const auto row = run_deploy(site);
    EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_GT(server.authenticated(), before) << "the fetch did not authenticate";
    EXPECT_EQ(slurp(docroot(a, "cred" + std::to_string(slug)) / "index.html"), "first\n");
    // Nothing of them is left in the home, nor in the repository's configuration.
    EXPECT_FALSE(fs::exists(home_of(a) / git_remote::credentials_path(text(site))));
    EXPECT_EQ(slurp(docroot(a, "cred" + std::to_string(slug)) / ".git/config").find(token), std::string::npos);
  }
  EXPECT_FALSE(watcher->seen()) << "a command line held the credentials";
}

TEST_F(DeployJobs, ANoticeThatCannotBeQueuedLeavesTheDeploySucceeded) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "noted");
  sql("CREATE FUNCTION scripted_failure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'scripted failure'; END $$; "
      "CREATE TRIGGER scripted_failure BEFORE INSERT ON outgoing_webhooks FOR EACH ROW "
      "WHEN (NEW.event_type = 'site.deploy.succeeded') EXECUTE FUNCTION scripted_failure()");
  JobRow row;
  const std::string out = hv::test::logged([&] { row = run_deploy(site); });
  sql("DROP TRIGGER scripted_failure ON outgoing_webhooks; DROP FUNCTION scripted_failure()");
  EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  const auto logged_error = hv::test::logged_field(out, "site.deploy.succeeded: webhook insert failed", "error");
  ASSERT_TRUE(logged_error) << out;
  EXPECT_TRUE(logged_error->starts_with("db: fan out site.deploy.succeeded: ")) << *logged_error;
  EXPECT_EQ(column(site, "last_deployed_sha"), sh("git -C " + (git_dir / "origin.git").string() + " rev-parse main"));
  EXPECT_EQ(journal(row), (std::vector<std::string>{"git_fetched", "git_reset", "post_hook_ran", "db_updated",
                                                    "webhook_fanned_out"}));
  EXPECT_TRUE(webhooks("site.deploy.succeeded").empty());
  EXPECT_TRUE(webhooks("site.deploy.failed").empty());
}

TEST_F(DeployJobs, AHookRunsAfterTheCheckoutAndItsFailureFailsTheDeploy) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "hooked");
  // The hook sees the checkout.
  JobRow row = run_deploy(site, "main", "cp index.html copied.html");
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(slurp(docroot(a, "hooked") / "copied.html"), "first\n");

  row = run_deploy(site, "main", "echo migration broke >&2; exit 1");
  ASSERT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "helper: post_hook exit 1: migration broke\n");
  EXPECT_EQ(journal(row), (std::vector<std::string>{"git_fetched", "git_reset"}));
  const auto failed = webhooks("site.deploy.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].as_object().at("error").as_string(), "helper: post_hook exit 1: migration broke\n");
  const auto hooks = requests<hc::req::GitSubprocess>(*local_);
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ(hooks.back().program, "/bin/bash");
  EXPECT_EQ(hooks.back().args, (std::vector<std::string>{"-c", "echo migration broke >&2; exit 1"}));
  EXPECT_EQ(hooks.back().timeout_secs, 600u);
}

TEST_F(DeployJobs, ASiteOnTheEnrolledHostRunsGitThere) {
  const Account a = add_account({.remote = true});
  const Uuid site = add_git_site(a, "far");
  const JobRow row = run_deploy(site);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(slurp(docroot(a, "far") / "index.html"), "first\n");
  EXPECT_GT(git_calls(remote_->helper()), 0u);
  EXPECT_EQ(git_calls(*local_), 0u);
  for (const auto& g : requests<hc::req::GitSubprocess>(remote_->helper())) {
    EXPECT_EQ(g.account_uid, a.uid);
    EXPECT_EQ(g.cwd.string(), a.home + "/sites/far/public");
  }
  const auto announced = webhooks("site.deploy.succeeded");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].as_object().at("host_id").as_string(), remote_->host_id_text());
}

TEST_F(DeployJobs, ApplicationsAreBuiltRestartedAndObserved) {
  struct Case {
    std::string app_type;
    std::optional<hc::resp::AppStatusReport> report;  // none: the helper's own answer
    std::string status;
  };
  const std::vector<Case> cases{
      {"node", hc::resp::AppStatusReport{true, "running", 0}, "running"},
      {"python", hc::resp::AppStatusReport{false, "failed", 1}, "crashed"},
      {"node", hc::resp::AppStatusReport{false, "activating", 0}, "starting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_type + " " + c.status);
    const Account a = add_account();
    const std::string slug = "app" + std::to_string(++n);
    const Uuid site = add_git_site(a, slug, std::string(remote_url), c.app_type);
    sql(fmt::format("UPDATE sites SET runtime_version = '{}', app_startup = '{}', app_server = {}, app_port = {} "
                    "WHERE id = '{}'",
                    c.app_type == "node" ? "22" : "3.12", c.app_type == "node" ? "npm:start" : "app:app",
                    c.app_type == "node" ? "NULL" : "'gunicorn'", 30000 + n, text(site)));
    local_->clear_received();
    local_->clear_faults();
    local_->script(hc::Verb::ReadAppStatus, Fault::replying(*c.report).repeat(-1));
    const Uuid job = queue(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(site), "main", std::nullopt});
    if (c.status != "running") {
      // The application stays down through a few reads; then twenty seconds pass on the clock.
      ASSERT_TRUE(run_until(
          [this, job]() -> asio::awaitable<bool> {
            if (requests<hc::req::ReadAppStatus>(*local_).size() >= 2) co_return true;
            const auto s = co_await status_of(job);
            co_return s == "succeeded" || s == "failed";
          },
          60s));
      fake->advance(21s);
    }
    const JobRow row = wait_for(job);
    fake->set(hv::TimePoint(std::chrono::seconds(1772366400)));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(column(site, "app_status"), c.status);
    EXPECT_EQ(journal(row), (std::vector<std::string>{"git_fetched", "git_reset", "post_hook_ran", "app_built",
                                                      "app_restarted", "db_updated", "webhook_fanned_out"}));
    const auto builds = requests<hc::req::RunAppBuild>(*local_);
    const std::string root = *state.runtimes_root;
    const std::string app_dir = a.home + "/sites/" + slug + "/public";
    if (c.app_type == "node") {
      ASSERT_EQ(builds.size(), 1u);
      EXPECT_EQ(builds[0].argv, (std::vector<std::string>{root + "node-22/bin/npm", "ci"}));
    } else {
      ASSERT_EQ(builds.size(), 2u);
      EXPECT_EQ(builds[0].argv, (std::vector<std::string>{root + "python-3.12/bin/python3", "-m", "venv", "venv"}));
      EXPECT_EQ(builds[1].argv,
                (std::vector<std::string>{app_dir + "/venv/bin/pip", "install", "-r", "requirements.txt"}));
    }
    for (const auto& b : builds) {
      EXPECT_EQ(b.app_dir.string(), app_dir);
      EXPECT_EQ(b.account_uid, a.uid);
      EXPECT_EQ(b.timeout_secs, 600u);
    }
    const auto controls = requests<hc::req::AppControl>(*local_);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].site_id, text(site));
    EXPECT_EQ(controls[0].action, hc::AppAction::Restart);
    // The environment file (lost with /run) is written again just before the restart.
    std::vector<hc::Verb> order;
    for (const auto& r : local_->received())
      if (r.verb == hc::Verb::WriteAppEnv || r.verb == hc::Verb::AppControl) order.push_back(r.verb);
    EXPECT_EQ(order, (std::vector<hc::Verb>{hc::Verb::WriteAppEnv, hc::Verb::AppControl}));
    if (c.status == "running") EXPECT_EQ(requests<hc::req::ReadAppStatus>(*local_).size(), 1u);
  }
  local_->clear_faults();
}

TEST_F(DeployJobs, AnApplicationWithoutItsSettingsOrAWorkingBuildFails) {
  struct Case {
    std::string set;
    std::string error;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases{
      {"runtime_version = NULL", "validation: runtime_version: required for node/python deploy",
       {"git_fetched", "git_reset", "post_hook_ran"}},
      {"app_startup = NULL", "validation: app_startup: required for node/python deploy",
       {"git_fetched", "git_reset", "post_hook_ran"}},
      {"app_port = NULL", "validation: app_port: app site has no allocated port — provision incomplete",
       {"git_fetched", "git_reset", "post_hook_ran"}},
      {"runtime_version = '9.9'", "internal: resolve descriptor: no enabled runtime_versions row for (python, 9.9)",
       {"git_fetched", "git_reset", "post_hook_ran"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const Account a = add_account();
    const Uuid site = add_git_site(a, "py" + std::to_string(++n), std::string(remote_url), "python");
    sql(fmt::format("UPDATE sites SET runtime_version = '3.12', app_startup = 'app:app', app_server = 'gunicorn', "
                    "app_port = {} WHERE id = '{}'",
                    31000 + n, text(site)));
    sql(fmt::format("UPDATE sites SET {} WHERE id = '{}'", c.set, text(site)));
    const JobRow row = run_deploy(site);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(journal(row), c.journal);
  }
  // The first build command fails: the second is never sent.
  const Account a = add_account();
  const Uuid site = add_git_site(a, "pyfail", std::string(remote_url), "python");
  sql(fmt::format("UPDATE sites SET runtime_version = '3.12', app_startup = 'app:app', app_server = 'gunicorn', "
                  "app_port = 31999 WHERE id = '{}'",
                  text(site)));
  local_->clear_received();
  local_->script(hc::Verb::RunAppBuild, Fault::replying(hc::resp::AppBuildResult{2, "", "No module named venv"}));
  const JobRow row = run_deploy(site);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "helper: app build `" + *state.runtimes_root +
                                        "python-3.12/bin/python3 -m venv venv` exit 2: No module named venv");
  EXPECT_EQ(requests<hc::req::RunAppBuild>(*local_).size(), 1u);
}

TEST_F(DeployJobs, ANegativeUidFailsBeforeAnyHelperCall) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "neg");
  // The schema refuses such a uid; the job must not count on it.
  sql("ALTER TABLE hosting_accounts DROP CONSTRAINT hosting_accounts_os_uid_check");
  sql(fmt::format("UPDATE hosting_accounts SET os_uid = -1 WHERE id = '{}'", text(a.id)));
  local_->clear_received();
  const JobRow row = run_deploy(site);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "internal: os_uid -1 is negative — schema invariant violated");
  EXPECT_TRUE(verbs(*local_).empty());
}

TEST(DeployRedaction, UserInformationOfEveryUrlIsHidden) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"no url here", "no url here"},
      {"'https://u:p@h/x' and https://a@b/c", "'https://***@h/x' and https://***@b/c"},
      {"https://h/x@y", "https://h/x@y"},  // an '@' of the path is no user information
      {"fatal: https://user:pa@ss@host/repo.git\n", "fatal: https://***@host/repo.git\n"},
      {"https://host/repo.git", "https://host/repo.git"},
      // Quotes, brackets and back quotes are characters of the user information like any other.
      {"'https://u:p('w\"<>[]`d@host:8443/r.git'", "'https://***@host:8443/r.git'"},
      {"(https://u:p)@host/r)", "(https://***@host/r)"},
      {"https://u:p@host", "https://***@host"},
      {"at https://u:p\nfatal", "at https://u:p\nfatal"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy::redact_urls(c.in), c.out) << c.in;
}

// The branch rule refuses every name `git check-ref-format --branch` refuses.
TEST(DeployBranchRule, GitsRefusalsAreRefused) {
  const struct {
    std::string branch;
    bool accepted;
  } cases[] = {
      {"main", true},       {"feature/x", true}, {"v1.2", true},   {"a.b/c_d-e", true}, {".x", false},
      {"a/.x", false},      {"x.", false},       {"a/x.", false},  {"/main", false},    {"a.lock/b", false},
      {"x.lock", false},    {"a..b", false},     {"a//b", false},  {"feature/", false}, {"-x", false},
      {"HEAD", false},      {"a b", false},      {"a~1", false},   {"a^", false},       {"a:b", false},
      {"a?", false},        {"a*", false},       {"a[b", false},   {"a\\b", false},    {"a@{1}", false},
      {"@", false},         {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(halvenord::validate::git_branch("branch", c.branch).has_value(), c.accepted);
    // What Git itself says of the names the rule takes.
    if (c.accepted) {
      const std::string cmd = "git check-ref-format --branch '" + c.branch + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }
}

// Deploys run by two daemons on one database (two worker pools, each with its runner lease, on
// one helper), each with a post-deploy hook that notes its run in the site and then lasts until
// the test lets it end. Whatever befalls a daemon while the hook runs, the hook runs once.
class DeploysAcrossFaults : public DeployJobs {
 protected:
  DeploysAcrossFaults() { own_workers = false; }

  struct Daemon {
    std::shared_ptr<jobs::RunnerLease> lease;
    std::shared_ptr<jobs::RunningJobs> running = std::make_shared<jobs::RunningJobs>();
    std::shared_ptr<hv::ShutdownSignal> shutdown = hv::ShutdownSignal::create();
    std::shared_ptr<hv::ShutdownSignal> listener_stop = hv::ShutdownSignal::create();
    std::vector<jobs::TaskHandle> tasks;
  };
  std::list<Daemon> daemons;

  // A daemon's workers; its lease checks often and gives a runner without its lock `grace`.
  Daemon& start_daemon(std::chrono::milliseconds grace = 10min) {
    Daemon& d = daemons.emplace_back();
    jobs::RunnerLeaseSettings lease;
    lease.check_period = 100ms;
    lease.retry = 100ms;
    lease.takeover_grace = grace;
    d.lease = jobs::RunnerLease::create(lease);
    auto config = quick_config();
    config.handlers = &jobs::handler_for;
    config.stale_after = 10min;  // only the lease decides who runs a job
    config.lease = d.lease;
    config.running = d.running;
    config.listener_stop = d.listener_stop;
    d.tasks = jobs::worker_pool::launch(ioc.get_executor(), state, std::move(config), d.shutdown);
    return d;
  }
  void TearDown() override {
    for (auto& d : daemons) {
      gates.reset();
      d.lease->stop();
      stop_worker_tasks(ioc, *pool, d.tasks, *d.shutdown, *d.listener_stop);
    }
    DeployJobs::TearDown();
  }

  static constexpr std::string_view hook = "echo ran >> hook-runs; until [ -e hook-may-end ]; do sleep 0.1; done";
  // How often the hook of the site `slug` has run (begun).
  std::size_t hook_runs(const Account& a, const std::string& slug) {
    const std::string runs = slurp(docroot(a, slug) / "hook-runs");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  Uuid queue_deploy(const Uuid& site) {
    return queue(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(site), "main", std::string(hook)});
  }
  bool hook_started(const Account& a, const std::string& slug) {
    return run_until([&]() -> asio::awaitable<bool> { co_return hook_runs(a, slug) >= 1; }, 60s);
  }
  void end_hook(const Account& a, const std::string& slug) { std::ofstream(docroot(a, slug) / "hook-may-end"); }
  // Waits until the daemon's lease holds its lock and its runner is not noted missing (a
  // statement cut off by a lost session is asked again).
  bool daemon_holds_its_lock(const Daemon& d) {
    return run_until(
        [&]() -> asio::awaitable<bool> {
          const auto key = d.lease->key();
          if (!key) co_return false;
          auto conn = co_await pool->acquire();
          if (!conn) co_return false;
          auto held = co_await conn->query_opt(fmt::format(
              "SELECT 1 FROM job_runners WHERE runner = {0} AND missing_since IS NULL AND EXISTS (SELECT 1 FROM "
              "pg_locks WHERE locktype = 'advisory' AND objsubid = 2 AND objid = {0} AND granted)",
              *key));
          co_return held && held->has_value();
        },
        60s);
  }
};

// Every session of both daemons goes at once (as when PostgreSQL restarts): the deploy keeps its
// keys and its runner, goes on once its hook ends, and succeeds, its hook run once; the other
// daemon never takes it over.
TEST_F(DeploysAcrossFaults, TheDatabaseGoingAwayMidHookEndsNoDeploy) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "blip");
  Daemon& first = start_daemon();
  ASSERT_TRUE(daemon_holds_its_lock(first));
  const Uuid id = queue_deploy(site);
  ASSERT_TRUE(hook_started(a, "blip"));
  Daemon& second = start_daemon();
  ASSERT_TRUE(daemon_holds_its_lock(second));
  run([&]() -> asio::awaitable<void> {
    EXPECT_GE(co_await exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()"),
              2);
  }(), 60s, 4);
  // Both runners have their locks again, and the second daemon's sweep, which runs as it takes
  // its lock, has seen the first without its lock.
  ASSERT_TRUE(daemon_holds_its_lock(first));
  ASSERT_TRUE(daemon_holds_its_lock(second));
  EXPECT_EQ(run(status_of(id)), "running");
  end_hook(a, "blip");
  const JobRow row = wait_for(id);
  EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(row.attempt, 1);
  EXPECT_EQ(hook_runs(a, "blip"), 1u);
  EXPECT_EQ(slurp(docroot(a, "blip") / "index.html"), "first\n");
}

// SIGTERM while a hook runs: the drain's bound passes, but the deploy is handed back only once
// its hook has ended and that is journalled; the next daemon takes it up from its journal and
// finishes it without running the hook again.
TEST_F(DeploysAcrossFaults, AHookUnderWayAtShutdownEndsBeforeItsDeployIsHandedBack) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "term");
  Daemon& stopping = start_daemon();
  const Uuid id = queue_deploy(site);
  ASSERT_TRUE(hook_started(a, "term"));
  stopping.shutdown->raise();
  std::optional<std::vector<Uuid>> handed_back;
  asio::co_spawn(
      ioc,
      [&, running = stopping.running]() -> asio::awaitable<void> {
        handed_back = co_await jobs::worker_pool::drain(running, *pool, 0ms);
      },
      asio::detached);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return stopping.running->closed(); }, 60s));
  EXPECT_FALSE(handed_back.has_value());
  EXPECT_EQ(run(status_of(id)), "running");
  end_hook(a, "term");
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return handed_back.has_value(); }, 60s));
  start_daemon();
  const JobRow row = wait_for(id);
  EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(hook_runs(a, "term"), 1u);
  EXPECT_EQ(column(site, "last_deployed_sha").size(), 40u);
}

// A daemon whose runner is gone (its lease ended, as its process would) while its deploy's hook
// runs: the other daemon takes the deploy over, finds the hook started with no outcome known, and
// ends the deploy saying so, without running the hook a second time. The hook, still running
// for the gone daemon, ends on its own.
TEST_F(DeploysAcrossFaults, ADeployTakenOverMidHookEndsSayingTheHooksOutcomeIsUnknown) {
  const Account a = add_account();
  const Uuid site = add_git_site(a, "kill");
  const auto failures = webhooks("site.deploy.failed").size();
  Daemon& gone = start_daemon();
  const Uuid id = queue_deploy(site);
  ASSERT_TRUE(hook_started(a, "kill"));
  gone.lease->stop();
  start_daemon();
  const JobRow row = wait_for(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "helper: post_hook: its outcome is unknown: an earlier attempt of this job started it and was "
                       "cut off before the host answered; it is not run again");
  EXPECT_EQ(row.attempt, 2);
  EXPECT_EQ(webhooks("site.deploy.failed").size(), failures + 1);
  end_hook(a, "kill");
  EXPECT_EQ(hook_runs(a, "kill"), 1u);
}

// An enrolled host whose short calls give up a connection after two seconds.
class DeployJobsOnABusyHost : public DeployJobs {
 protected:
  hc::RemoteClientOptions remote_client_options() const override {
    auto o = DeployJobs::remote_client_options();
    o.checkout_timeout = 2s;
    return o;
  }
};

// One tenant's three deploys run hooks that last until the test lets them end (past a short
// call's check-out), holding every long place of the host. Another tenant's deploy, queued
// meanwhile, waits for a place (giving its worker up) instead of failing with "pool get:
// TimedOut", and goes through once the hooks end; so do the three.
TEST_F(DeployJobsOnABusyHost, AnotherTenantsDeployWaitsForAPlaceBehindLongHooks) {
  const Account busy = add_account({.remote = true});
  const Account other = add_account({.remote = true});
  std::vector<Uuid> sites;
  for (const std::string slug : {"one", "two", "three"}) sites.push_back(add_git_site(busy, slug));
  const Uuid theirs = add_git_site(other, "theirs");
  auto& host = helper_of(busy);
  const auto hooks_running = [&] {
    std::size_t n = 0;
    for (const auto& r : requests<hc::req::GitSubprocess>(host)) n += r.program == "/bin/bash" ? 1 : 0;
    return n;
  };
  std::vector<Uuid> ids;
  for (const auto& site : sites) {
    ids.push_back(queue(JobKind::deploy_site,
                        deploy::Payload{halvenord::SiteId(site), "main", "until [ -e hooks-may-end ]; do sleep 0.1; done"}));
  }
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return hooks_running() == 3; }, 60s))
      << "the three hooks did not start";
  const Uuid waiting = queue(JobKind::deploy_site, deploy::Payload{halvenord::SiteId(theirs), "main", std::nullopt});
  auto client = run(state.host_router->client_for_host(remote_->host_id()));
  ASSERT_TRUE(client.has_value());
  const auto* remote = dynamic_cast<const hc::RemoteHelperClient*>(client->get());
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return remote->waiting_calls() == 1; }, 60s))
      << "the other tenant's deploy did not wait for a place";
  for (const std::string slug : {"one", "two", "three"}) std::ofstream(docroot(busy, slug) / "hooks-may-end");
  const auto row = wait_for(waiting);
  EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(slurp(docroot(other, "theirs") / "index.html"), "first\n");
  for (const auto& id : ids) {
    const auto done = wait_for(id);
    EXPECT_EQ(done.status, "succeeded") << done.error.value_or("");
  }
}

}  // namespace
}  // namespace jobstest
