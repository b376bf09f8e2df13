#pragma once
// The application state: the shared services and values that start-up builds once and
// hands, by copy, to the worker pool, every scheduled task and both HTTP applications.
// Every member is a shared handle or a small value, so a copy costs only reference-count
// increments, and nothing is written into it after start-up.
#include "common/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pg {
class Pool;
}
namespace redis {
class RedisPool;
}
namespace helper_client {
class HelperClient;
class HostRouter;
}
namespace hv {
class RateLimiter;
}
namespace pdns {
class DnsProvider;
}
namespace acme {
class AcmeClient;
struct TransportOptions;
}  // namespace acme
namespace internal_ca {
struct InternalCa;
}
namespace auth {
class SessionStore;
class ApiTokenStore;
}  // namespace auth

namespace halvenord {
namespace acme_orders {
struct RenewalLimits;
}  // namespace acme_orders
namespace routes::admin::firewall {
struct PanelReach;
}  // namespace routes::admin::firewall

namespace jobs {
struct JobWait;
class RunKeys;
}  // namespace jobs
namespace scheduler {
struct ScheduledRun;
}  // namespace scheduler
namespace auth {
class WebauthnService;
}  // namespace auth
class DnsVerifier;
class TicketStore;
class ConfirmStore;
class JobEventHub;
class MailcowClients;
class StatusCache;

using Key32 = std::array<std::uint8_t, 32>;

// The ports the panel host's firewall never closes: SSH, HTTP, HTTPS, the panel's usual admin
// and user ports, and the ports of the two listeners (configuration `admin_listen` and
// `user_listen`), which start-up sets when it builds the state.
struct ProtectedPorts {
  std::uint16_t admin_listener = 0;  // 0: none set
  std::uint16_t user_listener = 0;
  bool holds(std::uint16_t port) const;
};

struct AppState {
  std::shared_ptr<hv::Clock> clock;
  std::shared_ptr<helper_client::HelperClient> helper;
  std::shared_ptr<::auth::SessionStore> sessions;
  std::shared_ptr<::auth::ApiTokenStore> api_tokens;
  std::shared_ptr<auth::WebauthnService> webauthn;
  std::shared_ptr<pg::Pool> lockout_pool;
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<pg::Pool> recovery_pool;
  std::shared_ptr<pg::Pool> extra_pool_1;
  std::shared_ptr<acme::AcmeClient> acme;
  std::shared_ptr<pg::Pool> extra_pool_2;
  std::shared_ptr<const Key32> master_key;
  std::shared_ptr<redis::RedisPool> redis;
  std::shared_ptr<pdns::DnsProvider> dns;
  std::shared_ptr<TicketStore> tickets;
  std::shared_ptr<ConfirmStore> confirms;
  std::shared_ptr<DnsVerifier> dns_verifier;
  std::shared_ptr<JobEventHub> events;
  std::shared_ptr<helper_client::HostRouter> host_router;
  std::shared_ptr<const internal_ca::InternalCa> internal_ca;
  std::shared_ptr<const Key32> pma_signon_key;
  std::shared_ptr<const std::string> wordpress_pinned_version;
  std::shared_ptr<const std::string> wordpress_sha256;
  std::shared_ptr<const Key32> deploy_webhook_key;
  std::shared_ptr<MailcowClients> mailcow_clients;
  std::shared_ptr<const std::string> zerossl_directory_url;
  // The contact of the ACME account registered for acme_directory_url, and the transport of
  // the ACME client (also used for accounts registered at other directories).
  std::shared_ptr<const std::string> acme_account_email;
  std::shared_ptr<const acme::TransportOptions> acme_transport;
  std::shared_ptr<hv::RateLimiter> deploy_webhook_limiter;
  // How often a user may have a certificate renewed (acme/renewal_limits.hpp); null: the defaults.
  std::shared_ptr<const acme_orders::RenewalLimits> renewal_limits;
  std::shared_ptr<StatusCache> status_cache;
  ProtectedPorts protected_ports;
  // What the firewall never blocks: the listeners' addresses and the trusted proxies' networks
  // (routes::admin::firewall::panel_reach). Null: the loopback proxies and no listener address.
  std::shared_ptr<const routes::admin::firewall::PanelReach> panel_reach;
  // Where the binaries of registered runtimes must lie; null: the platform's directory
  // (runtime::resolve::runtimes_root). Tests point it at a directory of their own.
  std::shared_ptr<const std::string> runtimes_root;
  // The panel's own host name (configuration `panel_host`); no site may take it. Null: none.
  std::shared_ptr<const std::string> panel_host;
  // How long a job waits for the jobs it queued and cannot finish without (an account's site
  // deletions); null: ten minutes. Tests shorten it.
  std::shared_ptr<const std::chrono::milliseconds> child_job_wait;
  // The first pause before a restic command that met its repository locked is tried again
  // (jobs/restic_lock.hpp); null: fifteen seconds. Tests shorten it.
  std::shared_ptr<const std::chrono::milliseconds> restic_lock_retry;
  // Only in the copy the job runner hands to one job attempt: what the attempt waits for
  // (jobs/kind_handler.hpp). Null everywhere else.
  std::shared_ptr<jobs::JobWait> job_wait;
  // Only in that copy too: the keys the attempt may take as it runs (jobs/kind_handler.hpp).
  std::shared_ptr<jobs::RunKeys> run_keys;
  // Only in the copy the scheduler hands to one run of a periodic task: the task and the due
  // instant it runs for (scheduler::run_correlation). Null everywhere else.
  std::shared_ptr<const scheduler::ScheduledRun> scheduled_run;
};

}  // namespace halvenord
