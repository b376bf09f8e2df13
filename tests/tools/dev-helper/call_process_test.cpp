// A call in a home is done by a process that is nothing but its account: its ids, no groups, no
// capability it holds or could gain, its own limits; and when that process crashes, only its call
// fails.
#include "dev_helper/dev_helper.hpp"
#include "stand.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace hc = helper_client;
namespace fs = std::filesystem;
using dev_helper::DevHelper;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(stand::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1) == std::string::npos
                                                 ? line.size()
                                                 : line.find_first_not_of(" \t", colon + 1));
  }
  return out;
}

// The soft and hard value of a limit in /proc/PID/limits ("Max stack size  8388608  8388608  bytes").
std::string limit_of(pid_t pid, const std::string& name) {
  std::istringstream in(stand::slurp("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return {};
}

class CallProcess : public ::testing::Test {
 protected:
  const std::uint32_t a_uid = 400000 + static_cast<std::uint32_t>(::getpid()) * 2, b_uid = a_uid + 1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a call's process is another user's only when the helper runs as root";
    dir_ = fs::path(hv::test::temp_dir()) / ("call-process-" + std::to_string(++counter));
    fs::create_directories(dir_);
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    for (const auto& [name, uid] : {std::pair{"pa", a_uid}, std::pair{"pb", b_uid}})
      ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{name, uid, home_text(uid)}).response);
  }
  void TearDown() override {
    for (const auto uid : {a_uid, b_uid}) {
      for (const pid_t pid : stand::processes_of(uid)) ::kill(pid, SIGKILL);
    }
  }
  std::string home_text(std::uint32_t uid) const { return uid == a_uid ? "/home/pa" : "/home/pb"; }
  DevHelper::Answer list(std::uint32_t uid) { return helper_->answer(hc::req::FsReadDir{uid, home_text(uid), ""}); }

  // The process of the account `uid` once it is stopped (State "T"), or -1 when none stops
  // before `call` has answered.
  template <class F>
  pid_t stopped_process_of(std::uint32_t uid, F& call) {
    while (call.wait_for(10ms) != std::future_status::ready) {
      for (const pid_t pid : stand::processes_of(uid)) {
        if (status_of(pid)["State"].starts_with("T")) return pid;
      }
    }
    return -1;
  }

  fs::path dir_;
  boost::asio::io_context ioc_;
  std::shared_ptr<DevHelper> helper_;
};

TEST_F(CallProcess, IsNothingButItsAccount) {
  helper_->try_next_call(a_uid, DevHelper::CallTrial::Stop);
  auto call = std::async(std::launch::async, [&] { return list(a_uid); });
  const pid_t pid = stopped_process_of(a_uid, call);
  ASSERT_GT(pid, 0) << "no process of the account did the call";

  auto st = status_of(pid);
  const std::string uid = std::to_string(a_uid);
  EXPECT_EQ(st["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(st["Gid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(st["Groups"], "");
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) EXPECT_EQ(st[caps], "0000000000000000") << caps;
  EXPECT_EQ(st["NoNewPrivs"], "1");
  EXPECT_EQ(st["SigBlk"], "0000000000000000");
  EXPECT_EQ(limit_of(pid, "Max stack size"), "8388608 8388608");
  EXPECT_EQ(limit_of(pid, "Max open files"), "1024 1024");
  EXPECT_EQ(limit_of(pid, "Max file size"), std::to_string(std::uint64_t{4} << 30) + " " + std::to_string(std::uint64_t{4} << 30));
  EXPECT_NE(limit_of(pid, "Max cpu time"), "unlimited unlimited");

  // While it is stopped, the other tenant's calls go on.
  EXPECT_TRUE(list(b_uid).response);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const auto answer = call.get();
  ASSERT_TRUE(answer.response) << answer.message;
  EXPECT_TRUE(answer.response->get_if<hc::resp::FsDirListed>());
}

TEST_F(CallProcess, ACrashFailsThatCallAlone) {
  helper_->try_next_call(a_uid, DevHelper::CallTrial::Crash);
  const auto crashed = list(a_uid);
  EXPECT_FALSE(crashed.response);
  EXPECT_EQ(crashed.message, "the call's process ended by signal SIGSEGV");
  // The helper lives on: the other tenant's call, and the same tenant's next one, are answered.
  EXPECT_TRUE(list(b_uid).response);
  const auto again = list(a_uid);
  EXPECT_TRUE(again.response) << again.message;
}

}  // namespace
