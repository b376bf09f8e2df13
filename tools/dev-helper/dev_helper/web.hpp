#pragma once
// The stand-in's optional web backend: the stack's one nginx (scripts/services' "web") serves the
// vhosts the helper installed, as a host's nginx serves them once the helper reloads it.
//
// A vhost is served as the daemon rendered it, with what only differs on this machine changed:
//   - its port-80 and port-443 servers listen on 127.0.0.1 at the stack's two ports (the IPv6
//     listeners are left out);
//   - the host paths it names are the sandbox's: the document root (and the directory its link
//     check starts from) and a certificate below <sandbox>/root, a PHP-FPM pool's socket below
//     socket_dir (socket_path);
//   - every file nginx itself opens for it is the helper's own, in a directory of root's per site,
//     out of every tenant's reach: its logs (site_log, bandwidth_log), which nginx's master opens
//     as root, and its password files (password_file), which a worker opens at each request that
//     brings credentials. A FIFO, a lease or a link that a tenant puts in their place in a home
//     would otherwise stop the workers that serve every site of the host, or aim nginx at any file.
// Nothing is added: a vhost follows links only as the daemon rendered it (its serving block
// carries the owner check on links itself).
//
// The web server's own files (vhosts, the served sites file, the copies nginx -t checks, logs)
// are root's and readable by root only: they name every site's paths and its visitors. A password
// file is root's and readable by the workers' group alone.
#include "common/result.hpp"
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/sandbox.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper::web {

// A site's log `name` (access.log, error.log; the one of the day before is <name>.1): what nginx
// writes for the vhost of `site_id` and read_access_log reads.
std::filesystem::path site_log(const Sandbox& sb, std::string_view site_id, std::string_view name);
// The directory of root's that holds the copies of a site's password files nginx reads.
std::filesystem::path password_dir(const Sandbox& sb, std::string_view site_id);
// The copy nginx reads of the password file a vhost of `site_id` names as `named` (a path in the
// account's home, where the daemon writes it): password_dir under the same file name.
hv::Result<std::filesystem::path, std::string> password_file(const Sandbox& sb, std::string_view site_id,
                                                             const std::filesystem::path& named);
// Copies every password file the vhost of `site_id` names from where the daemon wrote it (in the
// account's home, read with the rights of its owner, without following a link, without waiting: a
// FIFO, a device or a file held by a lease is refused) into password_dir, which then holds exactly
// those copies, each of at most max_password_file_bytes. `group` (the workers' group, as root) may
// read them. "" when done, otherwise why not.
inline constexpr std::size_t max_password_file_bytes = 64 * 1024;
std::string install_password_files(const Sandbox& sb, std::string_view site_id, std::string_view vhost,
                                   std::optional<std::uint32_t> group);
// Removes what the helper keeps of a site for its vhost: its password files and its logs.
void remove_site_files(const Sandbox& sb, std::string_view site_id);
// A directory of the web server's own (made when missing) that only root enters.
hv::Result<void, std::string> private_dir(const std::filesystem::path& dir);

// The shared bandwidth log, which read_bandwidth_log reads.
std::filesystem::path bandwidth_log(const Sandbox& sb);
// Where the pool sockets of the sandbox lie. A Unix socket's path has at most 107 bytes, which a
// sandbox deep in a temporary tree would exceed: as root, a directory of its own below
// /run/halvenord-dev (named by a hash of the sandbox's path, out of every tenant's reach); not
// as root, <sandbox>/run.
std::filesystem::path socket_dir(const Sandbox& sb);
// Where the pool socket a vhost or a pool names as `host_path` (/run/php/<name>.sock) lies:
// socket_dir under the same name.
std::filesystem::path socket_path(const Sandbox& sb, const std::filesystem::path& host_path);

struct Ports {
  std::uint16_t http = 0;
  std::uint16_t https = 0;
};

// The vhost of `site_id` as the stack's nginx serves it; with no ports its listeners are left as
// written (nginx -t of an installed vhost). The log directories it names are made (root's, entered
// by the workers' `group`, which reopen the logs at a rotation). The error
// names a path that cannot be moved into the sandbox.
hv::Result<std::string, std::string> served_vhost(std::string_view vhost, const Sandbox& sb, std::string_view site_id,
                                                  std::optional<Ports> ports, std::optional<std::uint32_t> group);

// Writes the installed vhosts `vhosts` (<sandbox>/nginx/<site>.conf, those to serve) as served
// into the backend's sites file, checks it with `nginx -t`, signals the nginx of the backend's pid
// file to reload and waits, at most reload_bound, until it serves that file; workers of the earlier
// file that do not end (stuck) are named in a warning. `why` is "" once it does, otherwise why not
// (the sites file left as it was), with `busy` when nginx did not take it in time.
inline constexpr std::chrono::seconds reload_bound{20};
struct Served {
  std::string why;
  bool busy = false;
  std::string stuck = {};  // the pids of the earlier configuration's workers that do not end, if any
};
Served serve(const WebBackend& web, const Sandbox& sb, std::string_view nginx,
                  const std::vector<std::filesystem::path>& vhosts);

// Rotates the logs the backend writes for this sandbox, as a host's log rotation does with nginx:
// each site log and the bandwidth log X becomes X.1 (an earlier X.1 replaced), then the nginx of
// the backend's pid file is told to reopen its logs (SIGUSR1). Done once nginx writes each renamed
// log anew: the file is there again and no process of that nginx holds the renamed one open, so
// that every request answered after it lands in the new file. Another sandbox's logs, which
// nginx reopens at the same signal, stay where they are. Done or not, rotation_stamp is
// rewritten with the outcome. "" once done, otherwise why not.
std::string rotate_logs(const WebBackend& web, const Sandbox& sb);
// What a development script waits on after asking a running helper to rotate: one line,
// "<nanoseconds since the epoch> done" or "<nanoseconds since the epoch> failed: <why>", new
// after each rotation.
std::filesystem::path rotation_stamp(const Sandbox& sb);

// When the day after `now` starts on this machine's clock: the next local midnight, or where a
// change of clock skips midnight, the first instant of that day.
std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point now);

}  // namespace dev_helper::web
