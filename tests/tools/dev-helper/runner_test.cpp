// The runner's launcher against a tenant that holds a start up: only that tenant's start waits.
#include "dev_helper/runner.hpp"
#include "stand.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dev_helper::runner::Bounds;
using dev_helper::runner::Identity;
using dev_helper::runner::Program;
using dev_helper::runner::Runner;

namespace {

// A program of the account `uid`.
Program as_account(std::string path, std::vector<std::string> argv, std::uint32_t uid) {
  Program p;
  p.path = std::move(path);
  p.argv = std::move(argv);
  p.as = Identity{uid, uid};
  return p;
}

// Whether /proc/locks shows a lease on the inode `ino` that is being broken.
bool lease_breaking(ino_t ino) {
  std::istringstream locks(stand::slurp("/proc/locks"));
  std::string line;
  const std::string at = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(at) != std::string::npos)
      return true;
  }
  return false;
}

// A tenant's write lease on the program it starts holds that start in its exec until the lease
// is let go (or the kernel's break time passes); another tenant's start meanwhile goes through.
TEST(RunnerLaunch, ALeaseOnOneTenantsProgramDelaysNoOtherStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the accounts needs root";
  if (stand::slurp("/proc/sys/fs/leases-enable") != "1\n") GTEST_SKIP() << "leases are off on this host";
  const std::uint32_t a = 320000 + static_cast<std::uint32_t>(::getpid()) * 2, b = a + 1;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("runner-lease-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  const fs::path program = dir / "program";
  std::ofstream(program) << "#!/bin/sh\nexit 7\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(program.c_str(), a, a), 0);

  // The lease breaker's signal is the holder's to ignore.
  const auto before = std::signal(SIGIO, SIG_IGN);
  const int held = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);

  Runner runner;
  auto first = std::async(std::launch::async, [&] {
    return runner.run(as_account(program.string(), {}, a), Bounds{.deadline = 120s});
  });
  while (!lease_breaking(st.st_ino)) {
    ASSERT_EQ(first.wait_for(0s), std::future_status::timeout) << "the start did not wait for the lease";
    std::this_thread::yield();
  }
  // The first start waits in its exec; another tenant's start does not wait for it.
  auto second = runner.run(as_account("/bin/sh", {"sh", "-c", "exit 3"}, b), Bounds{.deadline = 120s});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->exit_code, 3);
  EXPECT_TRUE(lease_breaking(st.st_ino)) << "the other start ran only once the lease was gone";

  ASSERT_EQ(::fcntl(held, F_SETLEASE, F_UNLCK), 0);
  ::close(held);
  auto done = first.get();
  std::signal(SIGIO, before);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->exit_code, 7);
}

}  // namespace
