#pragma once
// What the tests that follow a request to the host need behind the routes: the development
// helper in process as the panel's own host, the host router in front of it, and the worker pool
// with every kind's real handler.
//
//   jobstest::LocalHost host;
//   ASSERT_EQ(host.start(ioc, conninfo, dir, state, {.nginx_check = "nginx"}), "");
//   host.start_workers(ioc, state);      // ... host.stop(ioc) in TearDown
#include "jobs_fixture.hpp"

#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "support/remote_host.hpp"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

namespace jobstest {

struct LocalHost {
  std::shared_ptr<dev_helper::DevHelper> helper;
  std::optional<hv::test::RemoteHost> remote;
  std::shared_ptr<hv::ShutdownSignal> shutdown = hv::ShutdownSignal::create();
  std::shared_ptr<hv::ShutdownSignal> listener_stop = hv::ShutdownSignal::create();
  std::vector<jobs::TaskHandle> tasks;

  // The helper with its sandbox in `dir`, listening on a socket there, set into `state` as
  // the local helper behind a host router (the enrolled host's helper with `remote_options`);
  // "" or what failed.
  std::string start(asio::io_context& ioc, const std::string& conninfo, const std::filesystem::path& dir,
                    AppState& state, dev_helper::DevHelperOptions options = {},
                    dev_helper::DevHelperOptions remote_options = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    auto local = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox", std::move(options));
    if (!local) return local.error();
    helper = *local;
    if (auto listening = helper->listen_unix((dir / "helper.sock").string()); !listening) return listening.error();
    auto client = helper_client::UnixHelperClient::create((dir / "helper.sock").string());
    // The router needs a client configuration for enrolled hosts; these tests use the local one.
    remote.emplace(ioc.get_executor(), conninfo, std::move(remote_options));
    auto router = helper_client::HostRouter::create(*state.db, client, remote->ca_pem(), remote->client_cert_pem(),
                                                    remote->client_key_pem(),
                                                    hv::test::RemoteHost::client_options());
    if (!router) return router.error();
    state.helper = client;
    state.host_router = *router;
    return {};
  }

  // The workers with every kind's real handler and short pauses.
  void start_workers(asio::io_context& ioc, const AppState& state) {
    jobs::WorkerPoolConfig c;
    c.workers = 4;
    c.heartbeat_period = 200ms;
    c.idle_wait = 2s;
    c.claim_retry_pause = 100ms;
    c.busy_retry_delay = 200ms;
    c.first_deferral = 200ms;
    c.longest_deferral = 1s;
    c.handlers = &jobs::handler_for;
    c.listener_stop = listener_stop;
    auto started = jobs::worker_pool::launch(ioc.get_executor(), state, std::move(c), shutdown);
    tasks.insert(tasks.end(), started.begin(), started.end());
  }

  // Stops the workers first (while the database is there), then the helpers.
  void stop_workers(asio::io_context& ioc, pg::Pool pool) {
    if (!tasks.empty()) stop_worker_tasks(ioc, pool, tasks, *shutdown, *listener_stop);
  }
  void stop(asio::io_context& ioc) {
    if (helper) helper->stop();
    remote.reset();
    ioc.poll();
  }
};

}  // namespace jobstest
