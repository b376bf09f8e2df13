// The development helper as scripts/dev runs it, killed and started again: nothing a tenant
// started outlives it, an application comes back once, and large calls leave its memory where
// it was.
#include "dev_helper/apps.hpp"
#include "helper_client/unix_client.hpp"
#include "stand.hpp"
#include "support/ports.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

// The built program on a socket of its own, started and killed at will.
class Program {
 public:
  // `env`: NAME=value set for the program besides the test's own environment.
  explicit Program(std::vector<std::string> backends, std::vector<std::string> env = {})
      : backends_(std::move(backends)), env_(std::move(env)) {
    dir_ = fs::path(hv::test::temp_dir()) / ("program-" + std::to_string(++counter));
    fs::create_directories(dir_);
  }
  ~Program() {
    if (pid_ > 0) kill();
  }
  // Starts it and waits until it answers.
  void start() {
    const std::string exe = hv::test::build_dir() + "/tools/dev-helper/halvenord-dev-helper";
    std::vector<std::string> args{exe, "--socket", socket(), "--sandbox", sandbox().string()};
    args.insert(args.end(), backends_.begin(), backends_.end());
    ::unlink(socket().c_str());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_) ::putenv(e.data());
      const int log = ::open((dir_ / "helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    while (!ask(hc::req::Ping{})) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the helper ended: " << stand::slurp(dir_ / "helper.log");
      std::this_thread::yield();
    }
  }
  // SIGKILL, and reaped.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Asks on a client of its own: the answer, or none when the call failed.
  std::optional<hc::Response> ask(hc::Request r) const {
    asio::io_context ioc;
    auto client = hc::UnixHelperClient::create(socket());
    auto got = hv::test::run_co(ioc, client->call(std::move(r)), std::chrono::seconds(300));
    if (!got) return std::nullopt;
    return *got;
  }
  hc::Response ok(hc::Request r) const {
    const std::string shown = hc::render(r);
    asio::io_context ioc;
    auto client = hc::UnixHelperClient::create(socket());
    auto got = hv::test::run_co(ioc, client->call(std::move(r)), std::chrono::seconds(300));
    EXPECT_TRUE(got.has_value()) << shown << ": " << (got ? "" : got.error().text());
    return got.value_or(hc::Response{});
  }
  std::string socket() const { return (dir_ / "helper.sock").string(); }
  fs::path sandbox() const { return dir_ / "sandbox"; }
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> backends_;
  std::vector<std::string> env_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// A uid no user of the machine has, and no other test run at the same time.
std::uint32_t run_uid(std::uint32_t k) { return 200000 + static_cast<std::uint32_t>(::getpid()) * 4 + k; }

// Waits until the account has no process, at most `limit`: whether it got there.
bool none_left(std::uint32_t uid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stand::processes_of(uid).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The helper killed with SIGKILL while a hook, and then a Git fetch, runs: started again, it
// leaves no process of the account (5 s after, at most), and the next fetch of the site's
// repository goes through with `git fsck` clean.
TEST(StandProgramKilled, NothingOfAHookOrAFetchOutlivesTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the account needs root";
  const std::uint32_t uid = run_uid(0);
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("killed-" + std::to_string(++counter));
  fs::create_directories(dir);
  std::ofstream(dir / "gitconfig") << "[init]\n\tdefaultBranch = main\n[safe]\n\tdirectory = *\n"
                                   << "[user]\n\tname = t\n\temail = t@t\n";
  // The remote: a bare repository any user reads.
  const fs::path remote = dir / "remote.git";
  const std::string setup = "cd " + dir.string() + " && GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string() +
                            " git init -q --bare remote.git && GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string() +
                            " git init -q work && cd work && echo one > f && GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string() +
                            " git add f && GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string() +
                            " git commit -qm one && GIT_CONFIG_GLOBAL=" + (dir / "gitconfig").string() +
                            " git push -q ../remote.git HEAD:refs/heads/main && chmod -R a+rX " + dir.string();
  ASSERT_EQ(std::system(setup.c_str()), 0);
  // The account reaches the remote through the test's directories.
  for (fs::path at = dir; at != at.root_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) ::chmod(at.c_str(), (st.st_mode & 07777) | 0011);
  }
  Program helper({"--git-config", (dir / "gitconfig").string()});
  helper.start();
  helper.ok(hc::req::ProvisionUser{"killed", uid, "/home/killed"});
  helper.ok(hc::req::FsMkdir{uid, "/home/killed", "site", 0750});
  const auto git = [&](std::vector<std::string> args) {
    return hc::req::GitSubprocess{uid, "/home/killed", "/home/killed/site", "git", std::move(args), 600};
  };
  helper.ok(git({"init", "-q"}));
  const struct {
    std::string label;
    hc::Request request;
  } cases[] = {
      {"a hook", hc::req::GitSubprocess{uid, "/home/killed", "/home/killed/site", "/bin/bash",
                                        {"-c", "setsid sleep 100000 & (sleep 100000 &) ; sleep 100000"}, 3600}},
      // The remote side of this fetch never answers.
      {"a fetch", git({"fetch", "--upload-pack=sleep 100000 #", remote.string(), "+refs/heads/main:refs/remotes/origin/main"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = std::async(std::launch::async, [&] { return helper.ask(c.request); });
    while (stand::processes_of(uid).size() < 2) std::this_thread::yield();
    helper.kill();
    EXPECT_FALSE(call.get().has_value());
    helper.start();
    EXPECT_TRUE(none_left(uid, 5s)) << "left running: " << stand::processes_of(uid).size();
  }
  // The next fetch, and the repository is sound.
  auto fetched = helper.ok(git({"fetch", "-q", remote.string(), "+refs/heads/main:refs/remotes/origin/main"}));
  ASSERT_NE(fetched.get_if<hc::resp::SubprocessResult>(), nullptr);
  EXPECT_EQ(fetched.get_if<hc::resp::SubprocessResult>()->exit_code, 0) << fetched.get_if<hc::resp::SubprocessResult>()->stderr;
  auto fsck = helper.ok(git({"fsck", "--no-progress"}));
  EXPECT_EQ(fsck.get_if<hc::resp::SubprocessResult>()->exit_code, 0) << fsck.get_if<hc::resp::SubprocessResult>()->stderr;
}

// An application running when the helper is killed dies with it and is started again by the
// helper that follows (as an enabled unit comes back with its host): afterwards it runs once,
// one process listening on its port.
TEST(StandProgramKilled, AnApplicationRunsOnceAfterTheHelperIsStartedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the account needs root";
  const std::uint32_t uid = run_uid(1);
  Program helper({"--run-apps"});
  helper.start();
  helper.ok(hc::req::ProvisionUser{"appkilled", uid, "/home/appkilled"});
  helper.ok(hc::req::FsMkdir{uid, "/home/appkilled", "app", 0750});
  const std::uint16_t port = hv::test::free_port();
  helper.ok(hc::req::WriteAppUnit{"s1", hc::to_bytes("[Service]\nUser=appkilled\nWorkingDirectory=/home/appkilled/app\n"
                                                     "ExecStart=/usr/bin/node -e \"require('net').createServer()"
                                                     ".listen(process.env.PORT, '127.0.0.1')\"\nEnvironment=PORT=" +
                                                     std::to_string(port) + "\n")});
  helper.ok(hc::req::AppControl{"s1", hc::AppAction::Start});
  const auto running = [&] {
    const auto status = helper.ok(hc::req::ReadAppStatus{"s1"});
    return status.get_if<hc::resp::AppStatusReport>() && status.get_if<hc::resp::AppStatusReport>()->active;
  };
  // Bounds for a test that would otherwise hang; the waits end on what the helper reports.
  const auto eventually = [](const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  ASSERT_TRUE(eventually(running));
  helper.kill();
  helper.start();
  ASSERT_TRUE(eventually(running)) << "the application is not running again";
  // One application process (beside the carrier of its site's socket), listening in its network.
  std::vector<pid_t> apps;
  for (const pid_t p : stand::processes_of(uid)) {
    std::error_code gone;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", gone) == fs::canonical("/usr/bin/node")) apps.push_back(p);
  }
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(dev_helper::apps::listeners(port, apps.front()), std::vector<std::uint32_t>{uid});
  helper.ok(hc::req::AppControl{"s1", hc::AppAction::Stop});
  EXPECT_TRUE(none_left(uid, 5s));
}

// 120 uploads of 10 MiB, 24 at once, and a five-line tail of an application's log of 1 GB leave
// the helper's resident memory within 64 MiB of where it was.
TEST(StandProgramMemory, LargeUploadsAndALongLogLeaveTheMemoryWhereItWas) {
  // Under the address sanitizer, freed memory waits in its quarantine (256 MiB) before it is
  // given back: a small one here, so that what is measured is the helper's own keeping.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Program helper({}, {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=8:allocator_release_to_os_interval_ms=50"});
  helper.start();
  const std::uint32_t uid = run_uid(2);
  helper.ok(hc::req::ProvisionUser{"uploader", uid, "/home/uploader"});
  const hc::Bytes upload(10 << 20, 'u');
  // Once, so that what any call sets up (its threads, its first buffers) is there before.
  helper.ok(hc::req::FsWriteFile{uid, "/home/uploader", "warm", upload, 0644});
  const fs::path log = helper.sandbox() / "logs/apps/s1.log";
  fs::create_directories(log.parent_path());
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    const std::string tail = "\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{1} << 30), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const std::string pid = std::to_string(helper.pid());
  const std::size_t before = stand::resident_bytes(pid);
  std::vector<std::jthread> uploaders;
  std::atomic<int> done{0};
  for (int u = 0; u < 24; ++u) {
    uploaders.emplace_back([&, u] {
      for (int i = 0; i < 5; ++i) {
        if (helper.ask(hc::req::FsWriteFile{uid, "/home/uploader", "f" + std::to_string(u), upload, 0644})) ++done;
      }
    });
  }
  uploaders.clear();
  EXPECT_EQ(done.load(), 120);
  const auto lines = helper.ok(hc::req::ReadAppLogs{"s1", 5});
  ASSERT_NE(lines.get_if<hc::resp::AppLogLines>(), nullptr);
  EXPECT_EQ(lines.get_if<hc::resp::AppLogLines>()->lines,
            (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6"}));
  const std::size_t after = stand::resident_bytes(pid);
  std::cout << "resident memory of the helper: " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after\n";
  EXPECT_LT(after, before + (std::size_t{64} << 20));
}

}  // namespace
