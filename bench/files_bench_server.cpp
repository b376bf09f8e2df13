// The user application (or, with "admin", the admin application) with PostgreSQL behind it
// and the local helper at a Unix socket, for bench/files-list.sh and bench/admin-raw-read.sh:
// every account is routed to that helper (the development stand-in, started by the script), so
// the file routes run whole. Serves the application on 127.0.0.1 and prints the port.
//   files_bench_server PORT THREADS CONNINFO HELPER_SOCKET [admin]     (PORT 0: a free port)
#include "common/allocator.hpp"
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/log.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/routes/mod.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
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

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;

// Every account, and the local host, on the one helper.
class LocalRouter final : public hc::HostRouter {
 public:
  explicit LocalRouter(std::shared_ptr<hc::HelperClient> local) : local_(std::move(local)) {}
  asio::awaitable<ClientResult> client_for_host(std::optional<boost::uuids::uuid>) override { co_return local_; }
  asio::awaitable<ClientResult> host_for_account(boost::uuids::uuid) override { co_return local_; }
  void pin_certificate(boost::uuids::uuid, std::string) override {}
  asio::awaitable<std::vector<hc::PingOutcome>> ping_all() override { co_return std::vector<hc::PingOutcome>{}; }

 private:
  std::shared_ptr<hc::HelperClient> local_;
};

}  // namespace

int main(int argc, char** argv) {
  hv::set_allocator_thresholds();  // the daemon's
  if (argc < 5) {
    std::fprintf(stderr, "usage: files_bench_server PORT THREADS CONNINFO HELPER_SOCKET [admin]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  const bool admin = argc > 5 && std::string(argv[5]) == "admin";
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
  std::shared_ptr<hc::HelperClient> helper = hc::UnixHelperClient::create(argv[4]);
  state.helper = helper;
  state.host_router = std::make_shared<LocalRouter>(helper);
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
