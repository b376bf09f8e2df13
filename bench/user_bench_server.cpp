// The user application with a database behind it, for bench/me-vs-pgbench.sh: the session-
// authenticated routes run their real authentication against PostgreSQL. Serves
// routes::user_app (or, given "admin", routes::admin_app, for bench/audit-verify.sh) on
// 127.0.0.1 and prints the port.
//   web_user_bench_server PORT THREADS CONNINFO [admin]     (PORT 0: a free port)
// No Redis is opened. With HV_BENCH_HELPER_SOCKET set, the local helper is the one listening
// on that Unix socket, reached through the daemon's host router (HV_BENCH_TLS_CA, _CERT and _KEY
// name the PEM files it is built with), for the routes that ask a helper; otherwise none.
#include "common/allocator.hpp"
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/io_threads.hpp"
#include "common/log.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/routes/mod.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "http/server.hpp"
#include "pg/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  hv::set_allocator_thresholds();  // the daemon's
  namespace asio = boost::asio;
  if (argc < 4) {
    std::fprintf(stderr, "usage: web_user_bench_server PORT THREADS CONNINFO [admin]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  const bool admin = argc > 4 && std::string(argv[4]) == "admin";
  hv::log::init(hv::log::Filter{hv::log::Level::warn, {}});

  // One io_context per thread, as the daemon runs them.
  hv::IoThreads io(static_cast<std::size_t>(threads));
  std::thread runner([&] { io.run(); });
  auto pool = asio::co_spawn(io.executor(), pg::Pool::open(io.executor(), argv[3]), asio::use_future).get();
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    std::_Exit(1);
  }
  halvenord::AppState state;
  state.clock = hv::system_clock();
  state.db = std::make_shared<pg::Pool>(*pool);
  state.sessions = std::make_shared<::auth::SessionStore>(*pool, state.clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*pool, state.clock);
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
  if (const char* socket = std::getenv("HV_BENCH_HELPER_SOCKET")) {
    const auto slurp = [](const char* name) {
      const char* path = std::getenv(name);
      std::ostringstream out;
      if (path) out << std::ifstream(path).rdbuf();
      return out.str();
    };
    state.helper = helper_client::UnixHelperClient::create(socket);
    auto router = helper_client::HostRouter::create(*pool, state.helper, slurp("HV_BENCH_TLS_CA"),
                                                    slurp("HV_BENCH_TLS_CERT"), slurp("HV_BENCH_TLS_KEY"));
    if (!router) {
      std::fprintf(stderr, "host router: %s\n", router.error().c_str());
      std::_Exit(1);
    }
    state.host_router = *router;
  }
  auto server = http::Server::bind(io.executors(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   admin ? halvenord::routes::admin_app(state) : halvenord::routes::user_app(state));
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().to_string().c_str());
    std::_Exit(1);
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  asio::co_spawn(io.executor(), server->run(), asio::detached);
  runner.join();
  return 0;
}
