#pragma once
// The stand-in's optional web backend: the stack's one nginx (scripts/services' "web") serves the
// vhosts the helper installed, as a host's nginx serves them once the helper reloads it.
//
// A vhost is served as the daemon rendered it, with what only differs on this machine changed:
//   - its port-80 and port-443 servers listen on 127.0.0.1 at the stack's two ports (the IPv6
//     listeners are left out);
//   - the host paths it names are the sandbox's: the document root, a protected location's
//     password file and a certificate below <sandbox>/root, a PHP-FPM pool's socket below
//     socket_dir (socket_path);
//   - its logs are the helper's own files (site_log, bandwidth_log), out of every tenant's reach:
//     nginx's master opens them as root, so a log in a home would let its tenant aim nginx at any
//     file with a link.
// Nothing is added: a vhost follows links only as the daemon rendered it (its serving block
// carries the owner check on links itself).
#include "common/result.hpp"
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/sandbox.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dev_helper::web {

// A site's log `name` (access.log, error.log; the one of the day before is <name>.1): what nginx
// writes for the vhost of `site_id` and read_access_log reads.
std::filesystem::path site_log(const Sandbox& sb, std::string_view site_id, std::string_view name);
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
// written (nginx -t of an installed vhost). The log directories it names are made. The error
// names a path that cannot be moved into the sandbox.
hv::Result<std::string, std::string> served_vhost(std::string_view vhost, const Sandbox& sb, std::string_view site_id,
                                                  std::optional<Ports> ports);

// Writes every installed vhost (<sandbox>/nginx/<site>.conf) as served into the backend's sites
// file, checks it with `nginx -t`, signals the nginx of the backend's pid file to reload and
// waits until it serves that file. "" once it does, otherwise why not (the file nginx refused
// is kept beside the sites file as <sites_file>.refused, and the sites file left as it was).
std::string serve(const WebBackend& web, const Sandbox& sb, std::string_view nginx);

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
