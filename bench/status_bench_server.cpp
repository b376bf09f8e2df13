// The user application's public status route behind the whole middleware stack, for
// bench/status-vs-nginx.sh. Serves routes::user_app on 127.0.0.1 and prints the port.
//   web_status_bench_server PORT THREADS      (PORT 0: a free port)
// No database or Redis is opened: the status route and the layers in front of it touch
// neither (the suspension gate passes requests without a session cookie).
#include "common/allocator.hpp"
#include "common/io_threads.hpp"
#include "daemon/routes/mod.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  hv::set_allocator_thresholds();  // the daemon's
  namespace asio = boost::asio;
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

  hv::IoThreads io(static_cast<std::size_t>(threads));
  halvenord::AppState state;
  state.clock = hv::system_clock();
  auto server = http::Server::bind(io.executors(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   halvenord::routes::user_app(state));
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  asio::co_spawn(io.executor(), server->run(), asio::detached);
  io.run();
  return 0;
}
