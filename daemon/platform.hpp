#pragma once
// Shared services of the application state whose own subsystems fill them in later:
// the ACME client, the per-host cache of mail-service clients and the system-status cache.
// Start-up builds each of them in its fixed place; what they hold now is what start-up gives
// them. (The DNS provider is pdns::PdnsClient, the TXT verifier daemon/dns_verify.)
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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
