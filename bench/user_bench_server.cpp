// The user application with a database behind it, for bench/me-vs-pgbench.sh: the session-
// authenticated routes run their real authentication against PostgreSQL. Serves
// routes::user_app (or, given "admin", routes::admin_app, for bench/audit-verify.sh) on
// 127.0.0.1 and prints the port.
//   web_user_bench_server PORT THREADS CONNINFO [admin]     (PORT 0: a free port)
// No Redis or helper is opened: the routes measured touch neither.
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/log.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/routes/mod.hpp"
#include "http/server.hpp"
#include "pg/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc < 4) {
    std::fprintf(stderr, "usage: web_user_bench_server PORT THREADS CONNINFO [admin]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  const bool admin = argc > 4 && std::string(argv[4]) == "admin";
  hv::log::init(hv::log::Filter{hv::log::Level::warn, {}});

  asio::io_context ioc(threads);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool_threads;
  for (int i = 0; i < threads; ++i) pool_threads.emplace_back([&] { ioc.run(); });
  auto pool = asio::co_spawn(ioc, pg::Pool::open(ioc.get_executor(), argv[3]), asio::use_future).get();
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
  auto server = http::Server::bind(ioc.get_executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   admin ? halvenord::routes::admin_app(state) : halvenord::routes::user_app(state));
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().to_string().c_str());
    std::_Exit(1);
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  asio::co_spawn(ioc, server->run(), asio::detached);
  for (auto& t : pool_threads) t.join();
  return 0;
}
