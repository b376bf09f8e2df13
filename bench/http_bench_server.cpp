// A server for load tests: one trivial JSON route served by libs/http.
//   http_bench_server PORT THREADS   (PORT 0 picks a free port; the bound port is printed)
// Stops on SIGINT or SIGTERM.
#include "common/allocator.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

int main(int argc, char** argv) {
  hv::set_allocator_thresholds();  // the daemon's
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

  http::Router router;
  router.get("/json", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, R"({"message":"Hello, World!"})");
  });

  asio::io_context ioc(threads);
  auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto server = http::Server::bind(ioc.get_executor(), endpoint, router.handler());
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);

  asio::co_spawn(ioc, server->run(), [](std::exception_ptr, hv::Result<void, http::IoError> r) {
    if (!r) std::fprintf(stderr, "serve: %s\n", r.error().to_string().c_str());
  });
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { server->stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
