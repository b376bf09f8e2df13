#pragma once
// The helper of an enrolled remote host: TLS over TCP, the panel's client certificate, the
// helper's certificate verified against the internal CA only, for the host's name (or IP), and
// pinned: it must be the very certificate the host received at its latest enrolment.
#include "helper_client/client.hpp"
#include "helper_client/conn_pool.hpp"
#include "helper_client/detail/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace helper_client {

// The one TLS client configuration shared by every remote host's pool.
struct TlsClientConfig {
  explicit TlsClientConfig(boost::asio::ssl::context c) : ctx(std::move(c)) {}
  boost::asio::ssl::context ctx;
};

// Trust anchors: exactly the certificates of ca_pem. Client authentication: the chain of
// client_cert_pem with the first private key (PKCS#1, SEC1 or PKCS#8) of client_key_pem.
hv::Result<std::shared_ptr<TlsClientConfig>, std::string> build_client_config(
    std::string_view ca_pem, std::string_view client_cert_pem, std::string_view client_key_pem);

// The name a helper's certificate must carry: a DNS name, or else an IP address.
struct ServerName {
  std::string text;
  bool is_ip = false;
};
// "invalid server name {}: invalid dns name" when the text is neither.
hv::Result<ServerName, std::string> parse_server_name(const std::string& hostname);

// The certificate a host's helper must present: the SHA-256 fingerprint of its DER encoding
// (64 lower-case hexadecimal digits), that of the certificate the internal CA signed at the
// host's latest enrolment. None (a host never enrolled): no helper is accepted. A new enrolment
// replaces it; each replacement starts a new generation, and a connection opened under an
// earlier one is closed instead of reused.
class CertPin {
 public:
  struct Snapshot {
    std::optional<std::string> fingerprint;
    std::uint64_t generation = 0;
  };
  // `host` names the host in log lines (its id).
  CertPin(std::string host, std::optional<std::string> fingerprint)
      : host_(std::move(host)), fingerprint_(std::move(fingerprint)) {}

  const std::string& host() const { return host_; }
  Snapshot get() const {
    std::lock_guard lock(mu_);
    return {fingerprint_, generation_};
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // A new fingerprint; true when it differs from the one pinned so far.
  bool replace(std::optional<std::string> fingerprint) {
    std::lock_guard lock(mu_);
    if (fingerprint == fingerprint_) return false;
    fingerprint_ = std::move(fingerprint);
    ++generation_;
    return true;
  }

 private:
  const std::string host_;
  mutable std::mutex mu_;
  std::optional<std::string> fingerprint_;
  std::uint64_t generation_ = 0;
};

// The SHA-256 fingerprint of a PEM certificate's DER encoding, 64 lower-case hex digits; an
// error text when the text holds no certificate.
hv::Result<std::string, std::string> cert_fingerprint(std::string_view cert_pem);

// One pooled connection: a TLS stream over TCP, the strand every operation on it runs on (its
// I/O, its deadline timers, and the cancellations they emit), and the pin generation under which
// the helper's certificate was accepted.
class TlsConnection {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  TlsConnection(detail::Strand s, Stream st, std::uint64_t pin_gen)
      : strand(std::move(s)), stream(std::move(st)), pin_generation(pin_gen) {}
  ~TlsConnection();
  detail::Strand strand;
  Stream stream;
  const std::uint64_t pin_generation;
};

// The pool's hooks for one host.
class HelperConnectionManager {
 public:
  static hv::Result<HelperConnectionManager, std::string> create(std::string address,
                                                                std::string hostname,
                                                                std::shared_ptr<TlsClientConfig> tls,
                                                                std::shared_ptr<CertPin> pin);

  // TCP connect to the address, then the TLS handshake, then the pin; 5 s (or less, by
  // `deadline`). Errors: "connect: tcp: {}", "tls: {}", "connect: timeout"; a helper whose
  // certificate is not the pinned one (or a host without one) is a final error (the pool does
  // not try again) and is logged with the host.
  boost::asio::awaitable<hv::Result<std::unique_ptr<TlsConnection>, ConnectError>> connect(
      std::chrono::steady_clock::time_point deadline) const;
  // The check-out test: a connection of the current pin generation, and a ping with id 0 that
  // must be answered by a pong with id 0.
  boost::asio::awaitable<hv::Result<void, std::string>> is_valid(
      TlsConnection& conn, std::chrono::steady_clock::time_point deadline) const;

  const std::string& address() const { return address_; }
  const ServerName& server_name() const { return server_name_; }
  const std::shared_ptr<CertPin>& pin() const { return pin_; }

 private:
  HelperConnectionManager(std::string address, ServerName name, std::shared_ptr<TlsClientConfig> tls,
                          std::shared_ptr<CertPin> pin)
      : address_(std::move(address)), server_name_(std::move(name)), tls_(std::move(tls)), pin_(std::move(pin)) {}
  std::string address_;
  ServerName server_name_;
  std::shared_ptr<TlsClientConfig> tls_;
  std::shared_ptr<CertPin> pin_;
};

struct RemoteClientOptions {
  // Bounds one whole check-out of a short call: waiting, connecting and the test ping. A long
  // call's check-out has its call's deadline (deadline below) instead.
  std::chrono::steady_clock::duration checkout_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration reaper_period = std::chrono::seconds(30);
  std::size_t max_connections = 4;
  // How many of them long-running calls (long_running) may hold at once; never all of them, so
  // that short calls always find room beside backups and large reads.
  std::size_t long_call_connections = 3;
  // The time an exchange may take once a connection is checked out; call_deadline by default.
  std::function<std::chrono::steady_clock::duration(const Request&)> deadline;
};

// The HelperClient of one remote host. Request ids come from one counter per client,
// starting at 1 and never reset. Long calls hold at most `long_call_connections` of the pool;
// the host probe's pings go over a connection of their own, so that a host whose every
// connection is busy still answers them.
class RemoteHelperClient final : public HelperClient {
 public:
  static std::shared_ptr<RemoteHelperClient> create(HelperConnectionManager manager,
                                                    RemoteClientOptions options = {});

  boost::asio::awaitable<CallResult> call(Request request) override;
  boost::asio::awaitable<CallResult> call_into(Request request, std::shared_ptr<ReplySink> sink) override;
  boost::asio::awaitable<CallResult> probe() override;
  boost::asio::awaitable<CallResult> call_for(Request request, std::shared_ptr<ReplySink> sink, CallFor who) override;

  // The host enrolled again: its helper must now present the certificate of `fingerprint`.
  // Idle connections are closed at once, busy ones when their call ends.
  void repin(std::optional<std::string> fingerprint);

  const HelperConnectionManager& manager() const { return *manager_; }
  std::size_t open_connections() const { return pool_->open_count(); }
  std::size_t idle_connections() const { return pool_->idle_count(); }
  // Calls waiting for a place (tests and diagnostics).
  std::size_t waiting_calls() const { return pool_->waiting_count(); }

 private:
  RemoteHelperClient(HelperConnectionManager manager, RemoteClientOptions options);
  boost::asio::awaitable<CallResult> exchange(std::shared_ptr<ConnPool<TlsConnection>> pool, Request request,
                                              std::shared_ptr<ReplySink> sink, CallFor who);

  std::shared_ptr<const HelperConnectionManager> manager_;
  RemoteClientOptions options_;
  std::shared_ptr<ConnPool<TlsConnection>> pool_;
  std::shared_ptr<ConnPool<TlsConnection>> probe_pool_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace helper_client
