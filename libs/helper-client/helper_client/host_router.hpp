#pragma once
// Which helper serves a host or an account: the local client for the daemon's own host
// (a NULL host id), a pooled remote client for an enrolled host. Remote clients are built on
// first use and kept for the life of the router.
//
// Tables read: hosts (id, hostname, address, status, cert_fingerprint) and hosting_accounts
// (id, host_id). A host's helper is accepted only with the certificate whose fingerprint its
// row records (the host's latest enrolment); a host never enrolled is reached by nobody.
#include "helper_client/client.hpp"
#include "helper_client/remote_client.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper_client {

struct HostRouterError {
  enum class Kind {
    HostNotFound,     // "host not found: {}"
    AccountNotFound,  // "account not found: {}"
    Internal,         // "internal: {}"
  };
  Kind kind = Kind::Internal;
  boost::uuids::uuid id{};  // HostNotFound, AccountNotFound
  std::string text;         // Internal

  std::string to_string() const;
};

// One host's probe outcome: success, or the error text.
using PingOutcome = std::pair<boost::uuids::uuid, hv::Result<void, std::string>>;

class HostRouter {
 public:
  using ClientResult = hv::Result<std::shared_ptr<HelperClient>, HostRouterError>;

  virtual ~HostRouter() = default;

  // No host id: the local client (the same object every time).
  virtual boost::asio::awaitable<ClientResult> client_for_host(std::optional<boost::uuids::uuid> host_id) = 0;
  virtual boost::asio::awaitable<ClientResult> host_for_account(boost::uuids::uuid account_id) = 0;
  // The host enrolled with the certificate of `fingerprint` (as recorded in its row): its
  // client accepts that certificate only, from now on, and closes the connections it opened to
  // a helper with the earlier one.
  virtual void pin_certificate(boost::uuids::uuid host_id, std::string fingerprint) = 0;
  // Pings every host in status pending, reachable or unreachable, all at once, 5 s each, each
  // over its client's probe connection (HelperClient::probe): a host busy with calls answers.
  // Never fails as a whole: a failing host query gives an empty list.
  virtual boost::asio::awaitable<std::vector<PingOutcome>> ping_all() = 0;

  // Builds the shared TLS client configuration ("client config: {}" on failure); opens
  // nothing. `remote` tunes the remote pools (tests); the defaults are the production ones.
  static hv::Result<std::shared_ptr<HostRouter>, std::string> create(pg::Pool pool,
                                                                    std::shared_ptr<HelperClient> local,
                                                                    std::string_view ca_pem,
                                                                    std::string_view client_cert_pem,
                                                                    std::string_view client_key_pem,
                                                                    RemoteClientOptions remote = {});
};

// Pings one host through the router: "router: {}", the call's error text, "unexpected: {}"
// or "ping: timeout" after `timeout` (the router's lookup not included).
boost::asio::awaitable<PingOutcome> ping_one(std::shared_ptr<HostRouter> router, boost::uuids::uuid host_id,
                                             std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));

}  // namespace helper_client
