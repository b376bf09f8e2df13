#pragma once
// Shared services of the application state whose own subsystems fill them in later:
// the per-host cache of mail-service clients and the system-status cache.
// Start-up builds each of them in its fixed place; what they hold now is what start-up gives
// them. (The DNS provider is pdns::PdnsClient, the TXT verifier daemon/dns_verify, the ACME client
// acme::LetsEncryptClient.)
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace halvenord {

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
