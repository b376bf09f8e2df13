// A host busy with four long calls: the development helper serves TLS on loopback and holds
// every read_access_log for a minute; four such reads are made through the host's remote
// client, then a short call (reload_nginx) and the host probe's ping, each timed. Prints one
// line per call and "four long calls: short call X ms, probe Y ms" (or the error).
//   busy_host_bench CA_PEM HELPER_CERT HELPER_KEY PANEL_CERT PANEL_KEY     (PEM files)
#include "dev_helper/dev_helper.hpp"
#include "helper_client/remote_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace hc = helper_client;
using Clock = std::chrono::steady_clock;

namespace {

// An unreadable path gives an empty string and no error here; main only checks the results of the
// calls that use the text.
std::string slurp(const char* path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// The time is cut to whole milliseconds, so 1.9 ms prints as 1 ms. A failed call keeps its time as
// well, next to the error.
std::string timed(const char* what, const hc::CallResult& r, Clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (!r) return std::string(what) + " failed after " + std::to_string(ms) + " ms: " + r.error();
  return std::string(what) + " " + std::to_string(ms) + " ms";
}

asio::awaitable<std::string> busy(std::shared_ptr<hc::RemoteHelperClient> client,
                                  std::shared_ptr<dev_helper::DevHelper> helper) {
  auto ex = co_await asio::this_coro::executor;
  // The reads are detached, so all four start without waiting for an answer. The one-minute delay
  // scripted in main keeps them outstanding while the calls below are timed.
  for (int i = 0; i < 4; ++i) {
    hc::Request read = hc::req::ReadAccessLog{20001, "/home/u", "s", "access", 0, 1024, std::nullopt};
    asio::co_spawn(ex, client->call(std::move(read)), asio::detached);
  }
  asio::steady_timer tick(ex);
  // received() is read once into got, so that both iterators given to count_if belong to the same
  // container.
  const auto reads = [&] {
    const auto got = helper->received();
    return std::count_if(got.begin(), got.end(), [](const auto& r) { return r.verb == hc::Verb::ReadAccessLog; });
  };
  // Nothing is timed until the helper has seen at least three of the reads. The expiry is set anew
  // on each pass, and as_tuple returns the wait's error as a value instead of throwing it.
  while (reads() < 3) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::printf("long calls at the helper: %ld; connections open: %zu\n", static_cast<long>(reads()),
              client->open_connections());
  auto start = Clock::now();
  auto short_call = co_await client->call(hc::req::ReloadNginx{});
  const auto short_took = Clock::now() - start;
  start = Clock::now();
  auto probe = co_await client->probe();
  const auto probe_took = Clock::now() - start;
  co_return "four long calls: " + timed("short call", short_call, short_took) + ", " +
      timed("probe", probe, probe_took);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: busy_host_bench CA_PEM HELPER_CERT HELPER_KEY PANEL_CERT PANEL_KEY\n");
    return 2;
  }
  asio::io_context ioc;
  // Without the guard, run() would return at once in the threads started below, as no work is
  // queued yet.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const auto sandbox = std::filesystem::temp_directory_path() / ("busy-host-" + std::to_string(::getpid()));
  auto helper = dev_helper::DevHelper::create(ioc.get_executor(), sandbox);
  if (!helper) {
    std::fprintf(stderr, "helper: %s\n", helper.error().c_str());
    // A plain return would destroy the joinable threads, which ends in std::terminate; _Exit skips
    // destructors.
    std::_Exit(1);
  }
  const std::string helper_cert = slurp(argv[2]);
  // Port 0 lets the system pick a free port, which at->port() supplies for the manager's address
  // below.
  auto at = (*helper)->listen_tls({asio::ip::make_address("127.0.0.1"), 0}, {helper_cert, slurp(argv[3]), slurp(argv[1])});
  auto tls = hc::build_client_config(slurp(argv[1]), slurp(argv[4]), slurp(argv[5]));
  auto fingerprint = hc::cert_fingerprint(helper_cert);
  if (!at || !tls || !fingerprint) {
    std::fprintf(stderr, "set-up failed\n");
    std::_Exit(1);
  }
  (*helper)->script(hc::Verb::ReadAccessLog, dev_helper::Fault::delayed(std::chrono::minutes(1)).repeat(4));
  auto manager = hc::HelperConnectionManager::create("127.0.0.1:" + std::to_string(at->port()), "127.0.0.1", *tls,
                                                     std::make_shared<hc::CertPin>("busy-host", *fingerprint));
  if (!manager) {
    std::fprintf(stderr, "manager: %s\n", manager.error().c_str());
    std::_Exit(1);
  }
  auto client = hc::RemoteHelperClient::create(std::move(*manager));
  // get() blocks the main thread, which is not one of those running ioc, so the coroutine still
  // has all four.
  const auto line = asio::co_spawn(ioc, busy(client, *helper), asio::use_future).get();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(sandbox, ec);
  // The held reads and the work guard would keep the threads in run(). _Exit does not flush stdio,
  // hence the fflush above.
  std::_Exit(0);
}
