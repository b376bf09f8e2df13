// The cost of a call's process: 1,000 listings of a small directory of one account, done by
// the helper's own thread with the account's filesystem ids (as every call was done before calls
// had processes of their own) and then through DevHelper::answer (a call's process each).
// Run as root, so that each call's process is the account's:
//   account_call_bench [CALLS]
#include "dev_helper/account_call.hpp"
#include "dev_helper/call.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hc = helper_client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (dev_helper::account_call::asked(argc, argv)) return dev_helper::account_call::serve();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/account-call-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  boost::asio::io_context ioc;
  auto helper = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox");
  if (!helper) {
    std::fprintf(stderr, "%s\n", helper.error().c_str());
    return 1;
  }
  const std::uint32_t uid = 390000 + static_cast<std::uint32_t>(::getpid() % 1000);
  const hc::Path home = "/home/bench";
  if (!(*helper)->answer(hc::req::ProvisionUser{"bench", uid, home}).response) return 1;
  for (int i = 0; i < 20; ++i)
    (void)(*helper)->answer(hc::req::FsWriteFile{uid, home, "f" + std::to_string(i), hc::to_bytes("x"), 0644});
  const hc::Request list = hc::req::FsReadDir{uid, home, ""};

  // The helper's own thread, as the account's filesystem ids.
  auto home_fd = dev_helper::open_dir((*helper)->sandbox() / "root/home/bench");
  if (!home_fd) return 1;
  const dev_helper::account_call::Terms terms;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    dev_helper::home::AsAccount as(dev_helper::Owner::account(uid));
    if (!dev_helper::verbs::files_in_home(home_fd->get(), list, terms).response) return 1;
  }
  const double in_thread = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;

  // A call's process each.
  start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!(*helper)->answer(list).response) return 1;
  }
  const double in_process = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  std::printf("%d listings: %.1f us each on the helper's thread, %.1f us each in a call's process (%s)\n", calls,
              in_thread, in_process, ::geteuid() == 0 ? "as the account" : "not root: as the helper's user");
  helper->reset();
  fs::remove_all(dir);
  return 0;
}
