// A helper under supervision (scripts/lib/supervise.sh, as scripts/dev runs its helpers): killed,
// it is started again, and a client that was using it reaches the new one without being made
// again, its first call after the new helper listens included.
#include "helper_client/unix_client.hpp"
#include "support/dir_wait.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace hc = helper_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pid the record lists for `key` (0: none).
pid_t recorded(const fs::path& record, const std::string& key) {
  std::ifstream in(record);
  long pid = 0;
  std::string k;
  while (in >> pid >> k) {
    if (k == key) return static_cast<pid_t>(pid);
  }
  return 0;
}

bool answers_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(hv::test::temp_dir()) / ("supervised-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string exe = hv::test::build_dir() + "/tools/dev-helper/halvenord-dev-helper";
    const std::string script = std::string(HV_SOURCE_DIR) + "/scripts/lib/supervise.sh";
    const std::string body =
        "source \"$1\" || exit 1; hv_supervise \"$2\" \"$3\" local \"$4\" --socket \"$5\" --sandbox \"$6\"; sup=$!;"
        " trap 'kill -TERM $sup; wait $sup; exit 0' TERM; wait $sup";
    const std::vector<std::string> args{"bash", "-c", body, "bash", script, (dir_ / "log").string(), record().string(),
                                        exe, socket(), (dir_ / "sandbox").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("bash", argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  fs::path record() const { return dir_ / "helpers"; }
  // Waits until `holds`, looking again at each change in the directory of the supervisor's
  // record and the helper's socket (the record rewritten, the socket moved to its path once it
  // listens); false when the supervisor ends first or the bound passes.
  bool when_changed(const std::function<bool()>& holds) const {
    return hv::test::wait_in_dir(dir_, holds, 60s, pid_) == hv::test::Waited::held;
  }
  std::string socket() const { return (dir_ / "helper.sock").string(); }

  fs::path dir_;
  pid_t pid_ = -1;
  boost::asio::io_context ioc_;
};

TEST_F(Supervised, AKilledHelperComesBackAndItsClientReachesIt) {
  ASSERT_TRUE(when_changed([&] { return recorded(record(), "local") > 0 && answers_connect(socket()); }))
      << "the supervised helper never listened";
  const pid_t first = recorded(record(), "local");
  auto client = hc::UnixHelperClient::create(socket());
  const std::uint32_t uid = 400000 + static_cast<std::uint32_t>(::getpid()) % 100000;
  const hc::Path home{"/home/sv"};
  const auto call = [&](hc::Request r) { return hv::test::run_co(ioc_, client->call(std::move(r)), 60s); };
  ASSERT_TRUE(call(hc::req::ProvisionUser{"sv", uid, home}).has_value());
  ASSERT_TRUE(call(hc::req::FsMkdir{uid, home, "site", 0750}).has_value());
  const auto listed = call(hc::req::FsReadDir{uid, home, "."});
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_GT(client->idle_connections(), 0u);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(when_changed([&] {
    const pid_t now = recorded(record(), "local");
    return now > 0 && now != first && answers_connect(socket());
  })) << "the helper was not started again";
  // The client's connections to the killed helper are not used again: the first call after the
  // new helper listens is answered.
  const auto again = call(hc::req::FsReadDir{uid, home, "."});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->fmt(), listed->fmt());
}

}  // namespace
