// Calls of tenants that wait on the host: a call waits for its turn no longer than its caller
// does, a call whose caller left leaves no thread or descriptor behind, and one tenant's calls
// parked on its own work never keep another tenant's calls from the helper.
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/turns.hpp"
#include "helper_client/client.hpp"
#include "helper_client/unix_client.hpp"
#include "stand.hpp"
#include "support/dir_wait.hpp"
#include "support/eventually.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
using dev_helper::DevHelper;
using dev_helper::Turns;
using hv::test::eventually;
using namespace std::chrono_literals;

namespace {

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A whole turn given up leaves the line: the calls that would share the turn after it go, and
// the turn is free for the next whole one.
TEST(TurnWaits, AWaitGivenUpLeavesTheLine) {
  Turns turns;
  const auto key = Turns::application("site");
  auto shared = turns.take(key, Turns::Mode::Shared);

  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto whole = std::async(std::launch::async, [&] {
    Turns::Bounded bounded({std::chrono::steady_clock::time_point::max(), gone});
    return turns.take(key, Turns::Mode::Whole).given_up();
  });
  ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
  // Behind a waiting whole turn, a shared one waits too (with no bound of its own).
  auto sharer = std::async(std::launch::async, [&] { return turns.take(key, Turns::Mode::Shared); });
  ASSERT_TRUE(eventually([&] { return turns.waiting() == 2; }));

  gone->store(true);
  turns.wake();
  EXPECT_TRUE(whole.get());
  // The sharer goes while the first share is still held.
  ASSERT_EQ(sharer.wait_for(60s), std::future_status::ready);
  auto second = sharer.get();
  EXPECT_FALSE(second.given_up());
  EXPECT_EQ(turns.waiting(), 0u);

  // A deadline already passed: the wait ends at once, and leaves nothing behind.
  {
    Turns::Bounded bounded({std::chrono::steady_clock::now(), nullptr});
    EXPECT_TRUE(turns.take(key, Turns::Mode::Whole).given_up());
  }
  shared.release();
  second.release();
  auto after = turns.take(key, Turns::Mode::Whole);
  EXPECT_FALSE(after.given_up());
}

// Two accounts of one helper served on a socket, its context run by two threads as the program's is.
class ParkedCalls : public ::testing::Test {
 protected:
  const std::uint32_t a_uid = 200000 + static_cast<std::uint32_t>(::getpid()) * 4, b_uid = a_uid + 1;
  const hc::Path a_home{"/home/pa"}, b_home{"/home/pb"};

  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::path(hv::test::temp_dir()) / ("parked-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "gitconfig") << "[init]\n\tdefaultBranch = main\n[safe]\n\tdirectory = *\n";
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", options());
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{"pa", a_uid, a_home}).response);
    ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{"pb", b_uid, b_home}).response);
    ASSERT_TRUE(helper_->answer(hc::req::FsMkdir{a_uid, a_home, "site", 0750}).response);
    ASSERT_TRUE(helper_->answer(hc::req::FsMkdir{b_uid, b_home, "own", 0750}).response);
    socket_ = (dir_ / "helper.sock").string();
    ASSERT_TRUE(helper_->listen_unix(socket_).has_value());
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    std::ofstream(a_dir() / "go") << "";
    if (hook_.valid()) hook_.wait();
    if (helper_) helper_->stop();
    guard_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    for (const pid_t pid : stand::processes_of(a_uid)) ::kill(pid, SIGKILL);
  }
  fs::path a_dir() const { return helper_->sandbox() / "root/home/pa"; }
  virtual dev_helper::DevHelperOptions options() {
    dev_helper::DevHelperOptions o;
    o.git = dev_helper::GitBackend{(dir_ / "gitconfig").string()};
    return o;
  }

  // A post-deploy hook of account a that holds its document root's turn until ../go appears.
  void hold_the_document_root() {
    hc::Request hook = hc::req::GitSubprocess{
        a_uid, a_home, a_home.string() + "/site", "/bin/bash",
        {"-c", "touch started; until [ -e ../go ]; do sleep 0.02; done"}, 300};
    hook_ = std::async(std::launch::async, [this, hook] { return helper_->answer(hook); });
    ASSERT_EQ(hv::test::wait_in_dir(a_dir() / "site", [&] { return fs::exists(a_dir() / "site/started"); }, 60s),
              hv::test::Waited::held);
  }
  std::future<hc::CallResult> call(const std::shared_ptr<hc::HelperClient>& client, hc::Request r) {
    return asio::co_spawn(ioc_, client->call(std::move(r)), asio::use_future);
  }

  fs::path dir_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ioc_.get_executor()};
  std::thread threads_[2];
  std::shared_ptr<DevHelper> helper_;
  std::string socket_;
  std::future<DevHelper::Answer> hook_;
};

// While a hook holds its document root, its tenant loops calls into that root: they wait for
// the turn, but never on every connection of the daemon's client, and the other tenant's file
// calls are answered meanwhile. Once the hook ends, the tenant's calls go through.
TEST_F(ParkedCalls, ATenantsParkedCallsLeaveTheOtherTenantAConnection) {
  hold_the_document_root();
  auto client = hc::UnixHelperClient::create(socket_);
  auto for_a = hc::for_whom(client, hc::CallFor{"account-a", {}, {}});
  auto for_b = hc::for_whom(client, hc::CallFor{"account-b", {}, {}});
  std::vector<std::future<hc::CallResult>> parked;
  for (int i = 0; i < 12; ++i)
    parked.push_back(call(for_a, hc::req::FsMkdir{a_uid, a_home, "site/d" + std::to_string(i), 0750}));
  // Three wait for the turn on the helper, the others for a connection.
  ASSERT_TRUE(eventually([&] { return helper_->calls_waiting_for_a_turn() == 3 && client->waiting_calls() == 9; }))
      << helper_->calls_waiting_for_a_turn() << " waiting for a turn, " << client->waiting_calls() << " for a connection";

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto listed = call(for_b, hc::req::FsReadDir{b_uid, b_home, "own"});
    ASSERT_EQ(listed.wait_for(60s), std::future_status::ready);
    const auto l = listed.get();
    ASSERT_TRUE(l.has_value()) << l.error().text();
    auto written = call(for_b, hc::req::FsWriteFile{b_uid, b_home, "own/f" + std::to_string(i), hc::to_bytes("b"), 0644});
    ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
    const auto w = written.get();
    ASSERT_TRUE(w.has_value()) << w.error().text();
  }
  // All of that while the hook still held the root and a's calls still waited.
  EXPECT_EQ(hook_.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(helper_->calls_waiting_for_a_turn(), 3u);
  EXPECT_EQ(entries_in(a_dir() / "site"), 1u);  // "started"

  std::ofstream(a_dir() / "go") << "";
  ASSERT_TRUE(hook_.get().response);
  for (auto& p : parked) {
    ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
    const auto r = p.get();
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
  EXPECT_EQ(entries_in(a_dir() / "site"), 13u);
}

std::size_t count_of(const char* dir) { return entries_in(dir); }

// Twenty calls into the held root whose callers give up (their connections close): each one's
// wait ends with its connection, and neither its thread nor its descriptor stays; none of them
// acts once the turn comes free.
TEST_F(ParkedCalls, CallsGivenUpLeaveNoThreadOrDescriptorBehind) {
  hold_the_document_root();
  const auto threads_before = count_of("/proc/self/task");
  const auto fds_before = count_of("/proc/self/fd");
  std::vector<int> socks;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    socks.push_back(fd);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto line = hc::encode_request(hc::RpcRequest{1, hc::req::FsMkdir{a_uid, a_home, "site/g" + std::to_string(i), 0750}});
    ASSERT_TRUE(line.has_value());
    *line += '\n';
    ASSERT_EQ(::write(fd, line->data(), line->size()), static_cast<ssize_t>(line->size()));
  }
  ASSERT_TRUE(eventually([&] { return helper_->calls_waiting_for_a_turn() == 20; }));
  for (const int fd : socks) ::close(fd);

  EXPECT_TRUE(eventually([&] { return helper_->calls_waiting_for_a_turn() == 0; }))
      << helper_->calls_waiting_for_a_turn() << " calls still wait";
  EXPECT_TRUE(eventually([&] { return count_of("/proc/self/task") <= threads_before; }))
      << count_of("/proc/self/task") << " threads, " << threads_before << " before";
  EXPECT_TRUE(eventually([&] { return count_of("/proc/self/fd") <= fds_before; }))
      << count_of("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_EQ(hook_.wait_for(0s), std::future_status::timeout);

  std::ofstream(a_dir() / "go") << "";
  ASSERT_TRUE(hook_.get().response);
  // A call that gave up never acts, even once the turn is free.
  auto after = helper_->answer(hc::req::FsReadDir{a_uid, a_home, "site"});
  ASSERT_TRUE(after.response) << after.message;
  EXPECT_EQ(entries_in(a_dir() / "site"), 1u);
}

// An application whose output another process of its account holds (here: the pipe opened
// again through /proc, as a process handed it over would hold it): its stop ends once its own
// processes have ended, and its log has what it wrote.
class HeldOutput : public ParkedCalls {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = ParkedCalls::options();
    o.run_apps = true;
    return o;
  }
};

TEST_F(HeldOutput, AnApplicationStopsWhateverHoldsItsOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  ASSERT_TRUE(helper_->answer(hc::req::WriteAppUnit{
      "held", hc::to_bytes("[Service]\nUser=pa\nWorkingDirectory=/home/pa\n"
                           "ExecStart=/bin/bash -c \"echo started; exec sleep 100000\"\n")}).response);
  ASSERT_TRUE(helper_->answer(hc::req::AppControl{"held", hc::AppAction::Start}).response);
  pid_t app = 0;
  ASSERT_TRUE(eventually([&] {
    for (const pid_t pid : stand::processes_of(a_uid)) {
      if (stand::slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") app = pid;
    }
    return app != 0;
  }));
  const int keeper = ::open(("/proc/" + std::to_string(app) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0) << std::strerror(errno);

  auto stop = std::async(std::launch::async, [this] { return helper_->answer(hc::req::AppControl{"held", hc::AppAction::Stop}); });
  const bool stopped = stop.wait_for(60s) == std::future_status::ready;
  ::close(keeper);  // lets a stop that waited for it end
  ASSERT_TRUE(stopped) << "the stop waited for the process holding the output";
  const auto a = stop.get();
  ASSERT_TRUE(a.response) << a.message;
  EXPECT_FALSE(a.response->get_if<hc::resp::AppControlled>()->active);
  EXPECT_TRUE(eventually([&] { return stand::processes_of(a_uid).empty(); }));
  const auto status = helper_->answer(hc::req::ReadAppStatus{"held"});
  ASSERT_TRUE(status.response) << status.message;
  EXPECT_FALSE(status.response->get_if<hc::resp::AppStatusReport>()->active);
  EXPECT_EQ(stand::slurp(helper_->sandbox() / "logs/apps/held.log"), "started\n");
}

}  // namespace
