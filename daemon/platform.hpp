#pragma once
// Shared services of the application state whose own subsystems fill them in later:
// the ACME client, the DNS provider (PowerDNS), the DNS TXT verifier, the per-host cache
// of mail-service clients and the system-status cache. Start-up builds each of them in
// its fixed place; what they hold now is what start-up gives them.
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace halvenord {

class AcmeClient {
 public:
  virtual ~AcmeClient() = default;
  virtual const std::string& directory_url() const = 0;
};

// The ACME client of the configured directory (Let's Encrypt in production).
class LetsEncryptClient final : public AcmeClient {
 public:
  explicit LetsEncryptClient(std::string directory_url) : directory_url_(std::move(directory_url)) {}
  const std::string& directory_url() const override { return directory_url_; }

 private:
  std::string directory_url_;
};

class DnsProvider {
 public:
  virtual ~DnsProvider() = default;
};

// The PowerDNS HTTP API client: base URL and API key (empty when the key file was unreadable).
class PdnsClient final : public DnsProvider {
 public:
  // Fails when the base URL is not an http or https URL.
  static hv::Result<std::shared_ptr<PdnsClient>, std::string> create(std::string api_url, std::string api_key);
  const std::string& api_url() const { return api_url_; }
  bool has_key() const { return !api_key_.empty(); }

 private:
  PdnsClient(std::string api_url, std::string api_key) : api_url_(std::move(api_url)), api_key_(std::move(api_key)) {}
  std::string api_url_;
  std::string api_key_;
};

// Looks up the TXT records that prove a domain's ownership.
class DnsVerifier {
 public:
  virtual ~DnsVerifier() = default;
  virtual boost::asio::awaitable<hv::Result<std::vector<std::string>, std::string>> lookup_txt(std::string name) = 0;
};

// Answers every lookup with one fixed token (development and tests).
class StubDnsVerifier final : public DnsVerifier {
 public:
  explicit StubDnsVerifier(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<hv::Result<std::vector<std::string>, std::string>> lookup_txt(std::string name) override;

 private:
  std::string token_;
};

// Resolver-backed lookups over the public resolvers start-up names.
class ResolverDnsVerifier final : public DnsVerifier {
 public:
  explicit ResolverDnsVerifier(std::vector<std::string> nameservers) : nameservers_(std::move(nameservers)) {}
  boost::asio::awaitable<hv::Result<std::vector<std::string>, std::string>> lookup_txt(std::string name) override;
  const std::vector<std::string>& nameservers() const { return nameservers_; }

 private:
  std::vector<std::string> nameservers_;
};

// Per-host cache of mail-service clients, empty at start.
class MailClients {
 public:
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<void>> clients_;
};

// The administrator's last system-status report, empty at start.
class StatusCache {
 public:
  std::shared_mutex& lock() { return mutex_; }

 private:
  std::shared_mutex mutex_;
};

}  // namespace halvenord
