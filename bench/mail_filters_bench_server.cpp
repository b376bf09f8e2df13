// The user application with a database behind it and the mail-service stand-in in a process of
// its own, for bench/mail-filters.sh: the client of the host's mail service is put in the
// per-host cache at start (no helper reads the token), so GET /me/mail/filters does its real
// work: authentication, the mailbox lookup, the whole live list and the caller's rows of it.
//   mail_filters_bench_server PORT THREADS CONNINFO HOST_ID MAIL_URL MAIL_KEY   (PORT 0: a free port)
#include "common/allocator.hpp"
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/platform.hpp"
#include "daemon/routes/mod.hpp"
#include "http/server.hpp"
#include "mailcow/client.hpp"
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
  hv::set_allocator_thresholds();  // the daemon's
  namespace asio = boost::asio;
  if (argc < 7) {
    std::fprintf(stderr, "usage: mail_filters_bench_server PORT THREADS CONNINFO HOST_ID MAIL_URL MAIL_KEY\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  hv::log::init(hv::log::Filter{hv::log::Level::warn, {}});
  const auto host_id = hv::json::parse_uuid(argv[4]);
  if (!host_id) {
    std::fprintf(stderr, "HOST_ID is not a UUID\n");
    return 2;
  }
  auto client = mailcow::MailcowClient::create(argv[5], argv[6]);
  if (!client) {
    std::fprintf(stderr, "mail client: %s\n", client.error().to_string().c_str());
    return 1;
  }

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
  state.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
  state.mailcow_clients->insert(*host_id, *client, 0);
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
  auto server = http::Server::bind(ioc.get_executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   halvenord::routes::user_app(state));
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
