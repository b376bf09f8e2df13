#pragma once
// Shared services of the application state that belong to the platform rather than to one
// request: the per-host cache of mail-service clients and the system-status cache.
// (The DNS provider is pdns::PdnsClient, the TXT verifier daemon/dns_verify, the ACME client
// acme::LetsEncryptClient.)
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace mailcow {
class MailcowClient;
}
namespace helper_client {
class HelperClient;
enum class ServiceState;
}  // namespace helper_client

namespace halvenord {

// The per-host cache of mail-service clients (jobs/kinds/mail_common fills it), empty at start.
// A client is built once per host and shared. Each is cached with the version of the host's
// mail settings (hosts.mailcow_settings_version) it was built from, read with the settings: a
// caller that reads a later version from the row finds no client and builds it again, so every
// daemon on a database uses a host's new settings (a rotated token) from its next mail call.
// Handles stay valid for their holders after their entry is replaced or evicted. No lock is
// held while a client is built, and tasks that miss at once build it once.
class MailcowClients {
 public:
  using Client = std::shared_ptr<const mailcow::MailcowClient>;

  // The host's client whatever its version (tests, diagnostics).
  Client find(const boost::uuids::uuid& host_id) const;
  // The host's client, when built from the settings of `version` or later.
  Client find(const boost::uuids::uuid& host_id, std::int64_t version) const;
  // Caches `client`, built from the settings of `version`, unless the entry comes from later
  // settings; true when stored.
  bool insert(const boost::uuids::uuid& host_id, Client client, std::int64_t version);
  void evict(const boost::uuids::uuid& host_id);
  std::size_t size() const;

  // One build of a host's client at a time: a task that misses while another builds that
  // host's client waits for the build to end, then looks again (no lock held meanwhile).
  // `builder` is true for the task that is to build; it calls `end_build` on every path. A
  // build has until `deadline` (now + build_deadline when it began); a waiter waits no longer.
  struct Flight;
  struct BuildTurn {
    std::shared_ptr<Flight> flight;
    bool builder = false;
    std::chrono::steady_clock::time_point deadline;
  };
  BuildTurn begin_build(const boost::uuids::uuid& host_id, boost::asio::any_io_executor executor);
  void end_build(const boost::uuids::uuid& host_id, const std::shared_ptr<Flight>& flight);
  // True when the build ended, false when its deadline passed first.
  static boost::asio::awaitable<bool> wait_build(std::shared_ptr<Flight> flight);

  // How long one build may take (reading the token through the helper, the CA file, making
  // the client).
  std::chrono::milliseconds build_deadline{std::chrono::seconds(30)};

  // What the cache cost so far: clients built and tokens read (one of each per host, unless
  // evicted or two tasks missed at once).
  void count_build() { builds_.fetch_add(1, std::memory_order_relaxed); }
  void count_token_read() { token_reads_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }
  std::uint64_t token_reads() const { return token_reads_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Client client;
    std::int64_t version = 0;
  };
  mutable std::shared_mutex mutex_;
  std::map<boost::uuids::uuid, Entry> clients_;
  std::map<boost::uuids::uuid, std::shared_ptr<Flight>> flights_;
  std::atomic<std::uint64_t> builds_{0};
  std::atomic<std::uint64_t> token_reads_{0};
};

// The part of the system-status document that is costly to take: the root file system's free
// space, memory and swap use, the load averages, and the four services as the local helper
// sees them.
struct StatusSnapshot {
  double disk_pct_free = 0;
  double mem_pct_used = 0;
  double swap_pct_used = 0;
  double load_1 = 0;
  double load_5 = 0;
  double load_15 = 0;
  helper_client::ServiceState nginx{};
  helper_client::ServiceState php_fpm{};
  helper_client::ServiceState mariadb{};
  helper_client::ServiceState powerdns{};
};

// Where the status is read from. Tests point the paths at files of their own and move the
// monotonic clock.
struct StatusSources {
  std::filesystem::path proc = "/proc";  // meminfo and loadavg are read here
  std::filesystem::path root = "/";      // the file system whose free space is reported
  // How long the helper may take to report the services; past it the request fails and
  // nothing is cached.
  std::chrono::milliseconds helper_deadline{10'000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The last snapshot and when it was taken, shared by every status request. A snapshot younger
// than max_age is served as it is; an older one (or none) is taken afresh with no lock held,
// so two requests that find it stale at once both take one and the later store wins. A
// failed refresh caches nothing and leaves the earlier snapshot in place.
class StatusCache {
 public:
  static constexpr std::chrono::seconds max_age{5};

  explicit StatusCache(StatusSources sources = {});

  // The fresh or cached snapshot. Internal "helper service_status: {}" when the helper fails
  // or does not answer in time, "unexpected response: {}" when it answers with another kind.
  boost::asio::awaitable<hv::Result<StatusSnapshot, ApiError>> snapshot(
      std::shared_ptr<helper_client::HelperClient> helper);

  const StatusSources& sources() const { return sources_; }

 private:
  StatusSources sources_;
  std::shared_mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, StatusSnapshot>> cached_;
};

namespace system_status {

// Percentages of memory and swap in use from the text of /proc/meminfo (MemTotal, MemAvailable,
// SwapTotal, SwapFree): 0 for a total of 0, and 0 where the kernel would report more available
// than the total. Missing or malformed lines count as 0.
std::pair<double, double> parse_meminfo(std::string_view text);
// The 1-, 5- and 15-minute loads from the text of /proc/loadavg; a missing or malformed word
// is 0.
std::array<double, 3> parse_loadavg(std::string_view text);

// The same over <proc>/meminfo and <proc>/loadavg; an unreadable file reads as empty.
std::pair<double, double> read_meminfo(const std::filesystem::path& proc);
std::array<double, 3> read_loadavg(const std::filesystem::path& proc);
// The percentage of `root`'s blocks available to unprivileged users; 0 when statvfs fails or
// reports no blocks.
double disk_pct_free(const std::filesystem::path& root);

}  // namespace system_status

}  // namespace halvenord
