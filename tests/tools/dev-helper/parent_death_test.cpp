// A tenant's program dies with the helper that started it, however the helper dies, even when the
// program's first process has become a set-group-id program (a hook that execs ssh-agent): such
// an exec does not give it the program's group, and so does not clear its parent-death signal.
#include "helper_client/unix_client.hpp"
#include "stand.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The group a process runs with (effective), from /proc.
std::optional<std::uint32_t> effective_gid(pid_t pid) {
  std::istringstream status(stand::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Gid:")) continue;
    std::istringstream ids(line.substr(4));
    std::uint32_t real = 0, effective = 0;
    if (ids >> real >> effective) return effective;
  }
  return std::nullopt;
}

TEST(StandParentDeath, AHookThatExecsASetGidProgramEndsWithTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the account needs root";
  const std::uint32_t uid = 340000 + static_cast<std::uint32_t>(::getpid()) * 2, set_gid = uid + 1;
  const fs::path dir = fs::path(hv::test::temp_dir()) / "parent-death";
  fs::create_directories(dir);
  // A program of root's, set-group-id to a group that is not the account's.
  const fs::path program = dir / "sgid-sleep";
  fs::copy_file("/bin/sleep", program);
  ASSERT_EQ(::chown(program.c_str(), 0, set_gid), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  // The account reaches it through the test's directories.
  for (fs::path at = dir; at != at.root_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) ::chmod(at.c_str(), (st.st_mode & 07777) | 0011);
  }

  const std::string exe = hv::test::build_dir() + "/tools/dev-helper/halvenord-dev-helper";
  const std::string socket = (dir / "helper.sock").string();
  // With Git's backend, the hooks run for real.
  std::ofstream(dir / "gitconfig") << "[safe]\n\tdirectory = *\n";
  std::vector<std::string> args{exe, "--socket", socket, "--sandbox", (dir / "sandbox").string(),
                                "--git-config", (dir / "gitconfig").string()};
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int log = ::open((dir / "helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // Whatever the test's end, the helper does not outlive it.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } running{helper};
  const auto ask = [&](hc::Request r) -> std::optional<hc::Response> {
    asio::io_context ioc;
    auto got = hv::test::run_co(ioc, hc::UnixHelperClient::create(socket)->call(std::move(r)), 300s);
    if (!got) return std::nullopt;
    return *got;
  };
  while (!ask(hc::req::Ping{})) {
    ASSERT_EQ(::waitpid(helper, nullptr, WNOHANG), 0) << "the helper ended: " << stand::slurp(dir / "helper.log");
    std::this_thread::yield();
  }
  ASSERT_TRUE(ask(hc::req::ProvisionUser{"sgidhook", uid, "/home/sgidhook"}));
  ASSERT_TRUE(ask(hc::req::FsMkdir{uid, "/home/sgidhook", "site", 0750}));
  auto hook = std::async(std::launch::async, [&] {
    return ask(hc::req::GitSubprocess{uid, "/home/sgidhook", "/home/sgidhook/site", "/bin/bash",
                                      {"-c", "exec " + program.string() + " 100000"}, 3600});
  });
  // The hook's process, once it is the set-group-id program.
  pid_t left = 0;
  while (left == 0) {
    for (const pid_t p : stand::processes_of(uid)) {
      std::error_code gone;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", gone) == program) left = p;
    }
    if (left != 0) break;
    if (hook.wait_for(0s) == std::future_status::ready) {
      const auto a = hook.get();
      FAIL() << "the hook ended: " << (a ? a->fmt() : "no answer");
    }
    std::this_thread::yield();
  }
  EXPECT_NE(effective_gid(left), std::optional<std::uint32_t>(set_gid)) << "the exec gave the program its group";
  const int ends = static_cast<int>(::syscall(SYS_pidfd_open, left, 0));
  ASSERT_GE(ends, 0);

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  running.pid = -1;
  EXPECT_FALSE(hook.get().has_value());
  // The kernel ends it with the helper: its pidfd is readable once it has ended. (The bound only
  // ends a test that would otherwise wait for ever.)
  pollfd gone{ends, POLLIN, 0};
  const bool ended = ::poll(&gone, 1, 60'000) == 1;
  ::close(ends);
  EXPECT_TRUE(ended) << "the set-group-id program outlived the helper";
  if (!ended) ::kill(left, SIGKILL);
}

}  // namespace
