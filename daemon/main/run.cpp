#include "daemon/main/run.hpp"
#include "daemon/main/resident.hpp"

#include "acme/lets_encrypt.hpp"
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "auth/webauthn/challenge_store.hpp"
#include "common/log.hpp"
#include "common/rate_limiter.hpp"
#include "common/shutdown.hpp"
#include "common/text.hpp"
#include "daemon/acme/renewal_limits.hpp"
#include "daemon/app_state.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/webauthn.hpp"
#include "daemon/client_addr.hpp"
#include "daemon/config.hpp"
#include "daemon/confirm_token.hpp"
#include "daemon/dns_verify.hpp"
#include "daemon/jobs/scheduled_tasks.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kinds/test_only_abort.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "daemon/main_inputs.hpp"
#include "daemon/platform.hpp"
#include "daemon/routes/admin/firewall.hpp"
#include "daemon/routes/mod.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/scheduler.hpp"
#include "daemon/ws/ticket.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "http/listen_claim.hpp"
#include "http/server.hpp"
#include "pdns/rest.hpp"
#include "pg/pool.hpp"
#include "redis/client.hpp"
#include "redis/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

namespace halvenord::main {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view platform_target = "halvenord::platform";
constexpr std::string_view default_config_path = "/etc/halvenore/halvenore.toml";

// The resolver of the resolver-backed DNS verifier: the configured name servers (by default
// the public resolvers, each on port 53), over UDP and TCP, 5 s per query, 32 answers cached.
ResolverConfig dns_resolver(const Config& c) {
  ResolverConfig config;
  config.servers = c.dns_verify_name_servers;
  config.query_timeout = std::chrono::seconds(5);
  config.cache_size = 32;
  return config;
}

std::string config_path() {
  const char* env = std::getenv("HALVENORD_CONFIG");
  if (!env) return std::string(default_config_path);
  // A value that is not valid text (UTF-8) counts as unset.
  const std::string_view v(env);
  if (!hv::text::is_valid_utf8(v)) return std::string(default_config_path);
  return std::string(v);
}

std::unexpected<DaemonError> config_error(std::string text) { return std::unexpected(DaemonError::config(std::move(text))); }
std::unexpected<DaemonError> internal_error(std::string text) {
  return std::unexpected(DaemonError::internal(std::move(text)));
}

// After shutdown: lets the running jobs finish within the drain bound, hands back the rest,
// then raises `drained`.
asio::awaitable<void> job_drain(std::shared_ptr<hv::ShutdownSignal> shutdown,
                                std::shared_ptr<jobs::RunningJobs> running, pg::Pool pool,
                                std::shared_ptr<hv::ShutdownSignal> drained) {
  co_await shutdown->wait(asio::as_tuple(asio::use_awaitable));
  co_await jobs::worker_pool::drain(std::move(running), std::move(pool), jobs::worker_pool::drain_bound);
  drained->raise();
}

// Waits for the first SIGTERM, then stops both servers (their listening sockets close at once
// and their addresses are given back, so that a replacement can start while this process
// drains) and raises the shutdown signal. Later SIGTERMs change nothing.
asio::awaitable<void> sigterm_watcher(std::shared_ptr<hv::ShutdownSignal> shutdown,
                                      std::shared_ptr<asio::signal_set> signals,
                                      std::vector<std::shared_ptr<http::Server>> servers) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  for (auto& s : servers) s->stop();
  shutdown->raise();
  // Keep the handler installed: a second SIGTERM must not kill the process meanwhile.
  for (;;) {
    auto [ec2, signo2] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

}  // namespace

// The connections of the pool that requests never take: four workers with their heartbeats,
// the job listener, the watchdog, the webhook dispatcher and the scheduler
// share them (the runner lease's session, which also runs the takeover sweep, is the companion
// pool's).
constexpr std::size_t jobs_reserved_connections = 6;

asio::awaitable<RunResult> run(std::vector<asio::any_io_executor> io) {
  const asio::any_io_executor ex = io.at(0);
  // 1. Logging.
  hv::log::init();

  // 2. Configuration.
  const std::string path = config_path();
  auto text = read_file_text(path);
  if (!text) co_return config_error("reading " + path + ": " + text.error());
  Config config = HV_CO_TRY(config::load(*text));

  // 3. PostgreSQL.
  pg::PoolSettings pg_settings;
  if (config.test_only_postgres_acquire_timeout) pg_settings.acquire_timeout = *config.test_only_postgres_acquire_timeout;
  auto opened = co_await pg::Pool::open(ex, config.postgres_url, pg_settings);
  if (!opened) co_return std::unexpected(DaemonError::db("connect to postgres: " + pg::to_string(opened.error())));
  auto pool = std::make_shared<pg::Pool>(std::move(*opened));
  // What the request handlers and the stores only they use (sessions, API tokens, passkeys)
  // take: a share of the connections, so that the rest stay for the workers, their
  // heartbeats, the job listener and the scheduled tasks, however many requests wait on
  // whatever they wait for.
  const std::size_t request_connections = pg_settings.max_connections > jobs_reserved_connections + 1
                                              ? pg_settings.max_connections - jobs_reserved_connections
                                              : (pg_settings.max_connections + 1) / 2;
  auto request_pool = std::make_shared<pg::Pool>(pool->share(request_connections));

  // 4. Clock.
  std::shared_ptr<hv::Clock> clock = hv::system_clock();

  // 5. Local helper client (connects on first use).
  std::shared_ptr<helper_client::HelperClient> helper =
      helper_client::UnixHelperClient::create(config.helper_socket.string());

  // 6. Session and API-token stores.
  auto sessions = std::make_shared<::auth::SessionStore>(*request_pool, clock);
  auto api_tokens = std::make_shared<::auth::ApiTokenStore>(*request_pool, clock);

  // 7. The other pool handles, then the ACME client.
  auto acme_transport = std::make_shared<acme::TransportOptions>();
  if (config.acme_ca_path) {
    auto ca = read_file_text(*config.acme_ca_path);
    if (!ca) co_return config_error("reading " + *config.acme_ca_path + ": " + ca.error());
    acme_transport->extra_ca_pem = std::move(*ca);
  }
  std::shared_ptr<acme::AcmeClient> acme =
      std::make_shared<acme::LetsEncryptClient>(config.acme_directory_url, *acme_transport);

  // 8. PowerDNS.
  std::string pdns_key;
  if (auto key = read_powerdns_api_key(config.powerdns_api_key_path); key) {
    pdns_key = std::move(*key);
  } else {
    hv::log::warn(platform_target, "PowerDNS API key unreadable; ACME DNS-01 disabled until configured",
                  {{"error", key.error().c_str()}, {"path", config.powerdns_api_key_path.c_str()}});
  }
  auto pdns = pdns::PdnsClient::create(config.powerdns_api_url, std::move(pdns_key));
  if (!pdns) co_return internal_error("pdns client: " + pdns.error().to_string());

  // 9. Redis: parse, build, take a connection and PING it.
  auto redis_fail = [&](const redis::RedisClientError& e) {
    return config_error("redis connect (" + config::redact_url(config.redis_url) + "): " + redis::to_string(e));
  };
  auto redis_pool = redis::RedisPool::open(ex, config.redis_url);
  if (!redis_pool) co_return redis_fail(redis_pool.error());
  if (auto pong = co_await redis::client::ping(*redis_pool); !pong) co_return redis_fail(pong.error());

  // 10. Passkeys: the origin must parse.
  const std::string origin = "https://" + config.panel_host;
  if (auto url = boost::urls::parse_absolute_uri(origin); !url || url->host().empty() || config.panel_host.empty())
    co_return config_error("panel_host is not a valid origin host: " +
                           (url ? std::string("empty host") : url.error().message()));
  auto challenges = std::make_shared<::auth::webauthn::RedisChallengeStore>(*redis_pool);
  auto webauthn = auth::WebauthnService::create(*request_pool, clock, config.panel_host, origin, "Halvenore", challenges);
  if (!webauthn) co_return config_error("webauthn store: " + webauthn.error().to_string());

  // 11. Ticket and confirmation stores.
  std::shared_ptr<TicketStore> tickets = std::make_shared<RedisTicketStore>(*redis_pool, clock);
  std::shared_ptr<ConfirmStore> confirms = std::make_shared<RedisConfirmStore>(*redis_pool, clock);

  // 12. DNS verifier.
  std::shared_ptr<DnsVerifier> dns_verifier;
  if (config.dns_verify_backend == config::DnsVerifyBackend::Stub) {
    if (!config.dns_verify_stub_token) co_return config_error("dns_verify_backend = stub requires dns_verify_stub_token");
    dns_verifier = std::make_shared<StubDnsVerifier>(*config.dns_verify_stub_token);
  } else {
    auto resolver = ResolverDnsVerifier::create(ex, dns_resolver(config));
    if (!resolver) co_return internal_error("dns resolver: " + resolver.error());
    dns_verifier = *resolver;
  }

  // 13. Job event hub.
  auto events = std::make_shared<JobEventHub>();

  // 14. Master key.
  auto master_key = HV_CO_TRY(load_master_key(config.master_key_path));
  // 15. Internal CA.
  auto ca = HV_CO_TRY(load_internal_ca(config.internal_ca_cert_path, config.internal_ca_key_path));
  // 16. Panel certificate and key.
  auto panel_cert = HV_CO_TRY(read_panel_cert(config.panel_cert_path));
  auto panel_key = HV_CO_TRY(read_panel_key(config.panel_key_path));
  // 17. Host router.
  auto router = helper_client::HostRouter::create(*pool, helper, ca.ca_cert_pem, panel_cert, panel_key);
  if (!router) co_return internal_error("host router: " + router.error());
  // 18, 19. Sign-on and deploy-webhook keys.
  auto pma_key = HV_CO_TRY(read_pma_signon_key(config.pma_signon_key_path));
  auto deploy_key = HV_CO_TRY(read_deploy_webhook_key(config.deploy_webhook_key_path));
  // 20. Mail-client cache.
  auto mailcow_clients = std::make_shared<MailcowClients>();
  // 21. WordPress checksum.
  auto wp_sha = HV_CO_TRY(check_wordpress_sha256(config.wordpress_sha256));
  // 23. Deploy-webhook limiter: 10 an hour per key.
  auto deploy_limiter = std::make_shared<hv::RateLimiter>(hv::RateQuota{std::chrono::seconds(360), 10});

  // 25. The application state.
  AppState state;
  state.clock = clock;
  state.helper = helper;
  state.sessions = sessions;
  state.api_tokens = api_tokens;
  state.webauthn = *webauthn;
  state.lockout_pool = pool;
  state.db = pool;
  state.recovery_pool = pool;
  state.extra_pool_1 = pool;
  state.acme = acme;
  state.extra_pool_2 = pool;
  Key32 master{};
  std::copy(master_key.begin(), master_key.end(), master.begin());
  state.master_key = std::make_shared<const Key32>(master);
  state.redis = *redis_pool;
  state.dns = *pdns;
  state.tickets = tickets;
  state.confirms = confirms;
  state.dns_verifier = dns_verifier;
  state.events = events;
  state.host_router = *router;
  state.internal_ca = std::make_shared<const internal_ca::InternalCa>(std::move(ca));
  state.pma_signon_key = std::make_shared<const Key32>(pma_key);
  state.wordpress_pinned_version = std::make_shared<const std::string>(config.wordpress_pinned_version);
  state.wordpress_sha256 = std::make_shared<const std::string>(wp_sha);
  state.deploy_webhook_key = std::make_shared<const Key32>(deploy_key);
  state.mailcow_clients = mailcow_clients;
  state.panel_host = std::make_shared<const std::string>(config.panel_host);
  state.panel_reach = routes::admin::firewall::panel_reach(config.admin_listen, config.user_listen, config.trusted_proxies);
  state.zerossl_directory_url = std::make_shared<const std::string>(config.zerossl_directory_url);
  state.acme_account_email = std::make_shared<const std::string>(config.acme_account_email);
  state.renewal_limits = std::make_shared<const acme_orders::RenewalLimits>(acme_orders::RenewalLimits{
      std::chrono::seconds(static_cast<std::int64_t>(config.cert_renew_again_after_secs)),
      config.cert_orders_per_account_per_day});
  state.acme_transport = acme_transport;
  state.deploy_webhook_limiter = deploy_limiter;
  state.status_cache = std::make_shared<StatusCache>();
  state.protected_ports = ProtectedPorts{config.admin_listen.port, config.user_listen.port};

  // Each listen address is this process's alone: a second daemon (a stale one still draining,
  // another version, one on another database) would otherwise share the per-thread sockets'
  // port without a word and take a share of the connections. Claimed before anything claims
  // jobs or runs scheduled tasks; given back when the servers stop.
  auto endpoint = [](const config::SocketAddr& a) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(a.ip), a.port);
  };
  auto claim_address = [&](const config::SocketAddr& a) -> hv::Result<std::shared_ptr<http::ListenClaim>, DaemonError> {
    auto claim = http::ListenClaim::take("halvenord", endpoint(a));
    if (claim) return std::make_shared<http::ListenClaim>(std::move(*claim));
    if (claim.error().code == boost::system::errc::address_in_use)
      return std::unexpected(DaemonError::internal("listen " + a.to_string() + ": address already in use by another process"));
    return std::unexpected(DaemonError::internal("listen " + a.to_string() + ": " + claim.error().to_string()));
  };
  auto admin_claim = HV_CO_TRY(claim_address(config.admin_listen));
  auto user_claim = HV_CO_TRY(claim_address(config.user_listen));

  // 26. Shutdown signal.
  auto shutdown = hv::ShutdownSignal::create();
  // 27. Worker pool (its task handles are kept, never awaited).
  jobs::WorkerPoolConfig workers;
  if (config.test_only_aborting_job_kind) {
    if (auto kind = jobs::job_kind_from_str(*config.test_only_aborting_job_kind)) {
      workers.handlers = jobs::kinds::test_only_abort::lookup(*kind);
    }
  }
  if (config.backup_jobs_at_once) workers.backup_limit = *config.backup_jobs_at_once;
  workers.periodic_every = config.periodic_job_every;
  auto running_jobs = std::make_shared<jobs::RunningJobs>();
  workers.running = running_jobs;
  // The runner's liveness for the other daemons on the database: a job of this process that
  // is left running when the process ends is taken over at once. Never stopped: it ends with
  // the process, after the drain.
  workers.lease = jobs::RunnerLease::create();
  workers.worker_executors = io;
  auto worker_tasks = jobs::worker_pool::start(ex, state, std::move(workers), shutdown);
  // From SIGTERM on no job is claimed; the running ones get a bounded time to finish, and
  // those still running then go back to pending for the next start.
  auto jobs_drained = hv::ShutdownSignal::create();
  asio::co_spawn(asio::make_strand(ex), job_drain(shutdown, running_jobs, *state.db, jobs_drained),
                 [jobs_drained](std::exception_ptr e) {
                   if (e) hv::log::error("halvenord::jobs", "job drain ended without finishing");
                   jobs_drained->raise();
                 });
  // The outgoing-webhook dispatcher runs beside the workers and ends with them.
  asio::co_spawn(asio::make_strand(ex), jobs::worker_pool::webhook_loop(state, shutdown), [](std::exception_ptr e) {
    if (e) hv::log::error("halvenord::jobs", "webhook dispatcher ended");
  });
  // 28. Scheduler.
  auto sched = scheduler::start(ex, state, shutdown, jobs::scheduled_tasks());
  if (!sched) co_return internal_error("scheduler: " + sched.error().text);

  // 29. SIGTERM (installed now; the watcher stops the servers once they exist).
  auto signals = std::make_shared<asio::signal_set>(ex);
  if (boost::system::error_code ec; signals->add(SIGTERM, ec), ec) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", ec.message().c_str());
    std::abort();
  }

  // 30. The applications, on the requests' share of the pool.
  AppState request_state = state;
  request_state.lockout_pool = request_pool;
  request_state.db = request_pool;
  request_state.recovery_pool = request_pool;
  request_state.extra_pool_1 = request_pool;
  request_state.extra_pool_2 = request_pool;
  auth::set_authenticate_hook(&auth::authenticate);
  middleware::FrontOptions front;
  front.trusted_proxies = config.trusted_proxies;
  http::Handler admin_app = routes::admin_app(request_state, front);
  http::Handler user_app = routes::user_app(request_state, front);

  // 31. Listening record, before either bind.
  const std::string admin_addr = config.admin_listen.to_string();
  const std::string user_addr = config.user_listen.to_string();
  hv::log::info(platform_target, "halvenord listening",
                {{"admin_addr", admin_addr.c_str()}, {"user_addr", user_addr.c_str()}});

  // 32. Bind admin_listen, then user_listen.
  // Each listener keeps its connections under a cap that leaves descriptors for the pools;
  // connections of a trusted proxy carry many clients and are exempt from the per-address
  // cap. Both share the process-wide budget of request-body bytes.
  http::ServerOptions server_options;
  server_options.max_connections = http::connection_cap(2);
  server_options.exempt_from_address_cap = [trusted = config.trusted_proxies](const asio::ip::address& a) {
    return client_addr::is_trusted(a, trusted);
  };
  server_options.claim = admin_claim;
  auto admin_server = http::Server::bind(io, endpoint(config.admin_listen), admin_app, server_options);
  if (!admin_server) co_return internal_error("admin listener: " + admin_server.error().to_string());
  server_options.claim = user_claim;
  auto user_server = http::Server::bind(io, endpoint(config.user_listen), user_app, server_options);
  if (!user_server) co_return internal_error("user listener: " + user_server.error().to_string());

  // Start-up is done: what it alone used goes back to the system.
  give_back_start_up_memory();

  // The servers outlive run(): the task of the one not awaited still holds them.
  auto admin = std::make_shared<http::Server>(std::move(*admin_server));
  auto user = std::make_shared<http::Server>(std::move(*user_server));
  asio::co_spawn(asio::make_strand(ex), sigterm_watcher(shutdown, signals, {admin, user}), asio::detached);

  // 33, 34. Serve both, each in a task of its own. A server that fails decides at once; one
  // that ends normally was stopped by SIGTERM, and the process then waits for the other to
  // drain too (each within its drain time-out), so that neither listener's requests and
  // WebSockets are cut short.
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code, RunResult)>;
  auto ended = std::make_shared<Ended>(ex, 2);
  // `serve_text` and `task_text` are "admin serve: {}" / "admin task: {}" or the user ones.
  auto serve = [](std::shared_ptr<http::Server> server, std::shared_ptr<Ended> done,
                  std::string_view serve_text) -> asio::awaitable<void> {
    auto r = co_await server->run();
    RunResult out;
    if (!r) out = std::unexpected(DaemonError::internal(fmt::format(fmt::runtime(serve_text), r.error().to_string())));
    done->try_send(boost::system::error_code{}, std::move(out));
  };
  auto report_fault = [ended](std::string_view task_text) {
    return [ended, task_text](std::exception_ptr e) {
      if (e) {
        ended->try_send(boost::system::error_code{},
                        RunResult(std::unexpect, DaemonError::internal(fmt::format(fmt::runtime(task_text),
                                                                                    "task ended without a result"))));
      }
    };
  };
  asio::co_spawn(asio::make_strand(ex), serve(admin, ended, "admin serve: {}"), report_fault("admin task: {}"));
  asio::co_spawn(asio::make_strand(ex), serve(user, ended, "user serve: {}"), report_fault("user task: {}"));
  auto [ec, result] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec && result) std::tie(ec, result) = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  signals->cancel();
  if (shutdown->raised()) co_await jobs_drained->wait(asio::as_tuple(asio::use_awaitable));
  (void)worker_tasks;
  if (ec) co_return internal_error("admin task: " + ec.message());
  co_return result;
}

}  // namespace halvenord::main
