#pragma once
// The configuration file: one TOML document, read once at start-up.
//
// The loader checks syntax, types and presence. Keys are visited in the order in
// which they stand in the file (the first value of the wrong kind fails the load),
// unknown keys are skipped whatever their value, and then the required keys are
// checked in the order of the fields below (the first missing one is named).
// Checks on the values themselves (key lengths, the checksum's form, the stub
// token, the origin) belong to start-up.
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::config {

// An IP address and a port: "192.0.2.1:8080" or "[2001:db8::1]:8080".
struct SocketAddr {
  std::string ip;  // canonical text of the address, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "ip:port", or "[ip]:port" for IPv6.
  std::string to_string() const;
  static std::optional<SocketAddr> parse(std::string_view text);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// An IP network: an address and a prefix length, "192.0.2.0/24" or "2001:db8::/32"; a bare
// address is the network of that one address. Host bits below the prefix are ignored.
struct IpNetwork {
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 network in the first four bytes
  bool v6 = false;
  std::uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  static std::optional<IpNetwork> parse(std::string_view text);
  // Whether the address (4 bytes for IPv4, 16 for IPv6) lies in the network. An
  // IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken as its IPv4 address.
  bool contains(std::span<const std::uint8_t> address) const noexcept;
  // "a.b.c.d/n" or "x:y::z/n", host bits cleared.
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The default of `dns_verify_name_servers`: 1.1.1.1, 1.0.0.1 and their IPv6 twins, on port 53.
std::vector<std::string> default_dns_verify_name_servers();

// The default of `trusted_proxies`: loopback only (127.0.0.0/8 and ::1/128).
std::vector<IpNetwork> default_trusted_proxies();

enum class UpdateChannel : std::uint8_t { Stable, Beta };
// Resolver: live DNS resolution of TXT records ("resolver"); Stub: every lookup
// answers with dns_verify_stub_token ("stub").
enum class DnsVerifyBackend : std::uint8_t { Resolver, Stub };

std::string_view to_string(UpdateChannel c) noexcept;
std::string_view to_string(DnsVerifyBackend b) noexcept;

struct HostEntry {
  ids::Uuid id{};
  std::string hostname;
  std::string address;  // kept as written

  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

inline constexpr std::string_view default_internal_ca_algorithm = "ed25519";
inline constexpr std::string_view default_zerossl_directory_url = "https://acme.zerossl.com/v2/DV90";

// For tests only: a key that shortens the PostgreSQL acquisition time-out (in
// milliseconds). Any value that is not a positive integer is skipped like an
// unknown key; production files leave it out and the 30-second limit applies.
inline constexpr std::string_view test_only_postgres_acquire_timeout_key =
    "test_only_postgres_acquire_timeout_ms";
// For tests only: the name of a job kind whose runs abort the daemon's process (a kind that
// keeps killing its worker). Any value that is not a text is skipped like an unknown key;
// production files leave it out and every kind runs its own handler.
inline constexpr std::string_view test_only_aborting_job_kind_key = "test_only_aborting_job_kind";

struct Config {
  std::string panel_host;
  SocketAddr admin_listen;
  SocketAddr user_listen;
  std::filesystem::path helper_socket;
  std::string postgres_url;
  std::string mariadb_admin_url;
  std::string powerdns_api_url;
  std::filesystem::path powerdns_api_key_path;
  std::filesystem::path master_key_path;
  std::filesystem::path internal_ca_cert_path;
  std::filesystem::path internal_ca_key_path;
  std::filesystem::path panel_cert_path;
  std::filesystem::path panel_key_path;
  std::vector<HostEntry> hosts;
  std::string internal_ca_algorithm{default_internal_ca_algorithm};
  std::string redis_url;
  std::filesystem::path data_dir;
  std::filesystem::path log_dir;
  UpdateChannel update_channel = UpdateChannel::Stable;
  std::string acme_account_email;
  std::string acme_directory_url;
  // A file of CA certificates the ACME client trusts besides the system's (a test CA).
  std::optional<std::string> acme_ca_path;
  DnsVerifyBackend dns_verify_backend = DnsVerifyBackend::Resolver;
  std::optional<std::string> dns_verify_stub_token;
  // The name servers the resolver verifier asks ("address:port", IPv6 addresses in brackets);
  // by default the public resolvers of default_dns_verify_name_servers().
  std::vector<std::string> dns_verify_name_servers = default_dns_verify_name_servers();
  std::string wordpress_pinned_version;
  std::string wordpress_sha256;
  std::filesystem::path pma_signon_key_path;
  std::optional<std::string> mailcow_default_api_url;
  std::filesystem::path deploy_webhook_key_path;
  std::filesystem::path jail_skeleton_path;
  std::filesystem::path jail_node_skeleton_path;
  std::filesystem::path jail_log_dir;
  std::string zerossl_directory_url{default_zerossl_directory_url};
  // The TCP peers whose forwarding headers ("x-forwarded-for", "x-real-ip", "forwarded")
  // are believed when the client address of a request is taken: a list of addresses or
  // CIDR blocks. Requests from any other peer are taken from the peer itself.
  std::vector<IpNetwork> trusted_proxies = default_trusted_proxies();
  // How many backup jobs may run at once across the daemons on the database, and on one host;
  // none: half the job workers, at least one. The others wait without taking a worker.
  std::optional<std::uint64_t> backup_jobs_at_once;
  // A job worker that has taken this many requested jobs in a row takes a due periodic job (the
  // scheduler's) first; 0: requested jobs always first.
  std::uint64_t periodic_job_every = 4;
  // A certificate renewed or issued less than this long ago is not renewed again on request.
  std::uint64_t cert_renew_again_after_secs = 3600;
  // The certificate orders a hosting account may ask for in a day (the ACME account is the
  // panel's, shared by every tenant).
  std::uint64_t cert_orders_per_account_per_day = 20;

  // Tests only (see test_only_postgres_acquire_timeout_key and test_only_aborting_job_kind_key).
  std::optional<std::chrono::milliseconds> test_only_postgres_acquire_timeout;
  std::optional<std::string> test_only_aborting_job_kind;
};

// The configuration keys in field order, and whether each is required.
struct KeyInfo {
  std::string_view key;
  bool required;
};
std::span<const KeyInfo> keys() noexcept;

// Loads the text of the configuration file. Failures are DaemonError::Config
// carrying the reader's report: position, key and message.
hv::Result<Config, DaemonError> load(std::string_view text);

// The URL as error texts and logs may show it: its user information (user name and
// password) replaced by "***" and its query and fragment dropped, since either may carry a
// credential: "redis://:pw@host:6379/0?password=x" -> "redis://***@host:6379/0".
std::string redact_url(std::string_view url);

}  // namespace halvenord::config

namespace halvenord {
using config::Config;
using config::HostEntry;
}  // namespace halvenord
