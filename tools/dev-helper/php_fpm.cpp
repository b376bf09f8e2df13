/*
 * Turns installed PHP-FPM pool files into ones that run inside a sandbox, has php-fpm check them,
 * and keeps at most one master per PHP version. served_pool rewrites the text of one pool;
 * write_served does this for a set and adds the master configuration. A check works on a copy in
 * its own directory, and a reload writes the live directory only after that check has passed, then
 * signals or starts the master and waits for its sockets. The map of masters is shared by reload,
 * stop and the destructor with no lock taken here, so those calls must not overlap.
 */
#include "dev_helper/php_fpm.hpp"

#include "common/log.hpp"
#include "dev_helper/site_fault.hpp"
#include "dev_helper/web.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace dev_helper::php_fpm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "halvenord::dev_helper";

// A string of nothing but whitespace gives "".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool is_root() { return ::geteuid() == 0; }

}  // namespace

// Returns the pool's text with accounts, socket and directories replaced by those of the sandbox,
// or why the pool cannot be run. Comments, section headers and lines without `=` pass unchanged;
// the others are written again as `key = value` with uniform spacing, which write_served relies on
// to find the socket.
hv::Result<std::string, std::string> served_pool(std::string_view pool, const Sandbox& sb, const UidOf& uid_of,
                                                 std::optional<std::uint32_t> web_group) {
  const auto host = [&](const std::string& key, const std::string& path) -> hv::Result<std::string, std::string> {
    auto mapped = sb.host(path);
    if (!mapped) return std::unexpected(key + ": " + mapped.error());
    return mapped->string();
  };
  std::optional<std::uint32_t> uid;
  std::string out;
  std::size_t pos = 0;
  while (pos < pool.size()) {
    auto eol = pool.find('\n', pos);
    eol = eol == std::string_view::npos ? pool.size() : eol + 1;
    const std::string_view line = pool.substr(pos, eol - pos);
    pos = eol;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with(";") || line.starts_with("[")) {
      out += line;
      continue;
    }
    // The split is at the first `=`, so a value may hold more of them: `env[A] = x=y` gives the
    // key `env[A]` and the value `x=y`.
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    std::string served = value;
    // Settled before the root test below, so a pool with an unknown account, with uid 0 or with no
    // user at all is refused even where the line itself is then dropped.
    if (key == "user") {
      uid = uid_of(value);
      if (!uid) return std::unexpected("user " + value + " is not an account of this helper");
      if (*uid == 0) return std::unexpected("a pool never runs as root");
    }
    if (key == "user" || key == "group" || key == "listen.owner" || key == "listen.group") {
      // Not as root, php-fpm cannot switch: the pool is the helper's own user's.
      if (!is_root()) continue;
      // The socket's group is the one the caller passes, and without one the line is left out. The
      // other three keys all get the uid of the pool's user as a number: with uid 2001, `group =
      // www` becomes `group = 2001`.
      if (key == "listen.group") {
        if (!web_group) continue;
        served = std::to_string(*web_group);
      } else {
        // The uid comes from an earlier line, so `user` has to stand above `group` and
        // `listen.owner`; the order is not repaired here.
        if (!uid) return std::unexpected(key + " comes before the pool's user");
        served = std::to_string(*uid);
      }
    } else if (key == "listen") {
      served = web::socket_path(sb, value).string();
    } else if (key == "chdir" || key == "php_admin_value[upload_tmp_dir]" || key == "php_admin_value[session.save_path]") {
      auto mapped = host(key, value);
      if (!mapped) return std::unexpected(mapped.error());
      served = *mapped;
    } else if (key == "php_admin_value[open_basedir]") {
      // Each directory of the list below the sandbox's root; PHP's own /tmp stays where it is.
      served.clear();
      std::size_t at = 0;
      // Empty entries are skipped, and stepping past the last colon ends the loop: `/a::/tmp` (8
      // characters) is read at 0, 3 and 4 as `/a`, nothing and `/tmp`, after which `at` is 9.
      while (at <= value.size()) {
        auto colon = value.find(':', at);
        if (colon == std::string::npos) colon = value.size();
        const std::string dir = value.substr(at, colon - at);
        at = colon + 1;
        if (dir.empty()) continue;
        auto mapped = dir == "/tmp" ? hv::Result<std::string, std::string>(dir) : host(key, dir);
        if (!mapped) return std::unexpected(mapped.error());
        served += (served.empty() ? "" : ":") + *mapped;
      }
    }
    out += key + " = " + served + "\n";
  }
  if (!uid) return std::unexpected("the pool names no user");
  return out;
}

// Each stop erases the entry it is given, so the loop ends with the map empty.
Masters::~Masters() {
  while (!masters_.empty()) stop(masters_.begin()->first);
}

// Erasing the entry destroys the handle held for the master, and no other step is taken here. A
// version without a master is left alone.
void Masters::stop(const std::string& version) {
  // The master is the first process of its PID namespace (as root) and leads its process group:
  // its workers end with it.
  masters_.erase(version);
}

namespace {

// Writes `pools` as served into <dir>/pools (what was there goes) with the master configuration
// <dir>/php-fpm.conf, which logs to `log`: the sockets the pools listen on, or why not.
hv::Result<std::vector<fs::path>, std::string> write_served(const Sandbox& sb, const fs::path& dir,
                                                            const std::vector<fs::path>& pools, const UidOf& uid_of,
                                                            std::optional<std::uint32_t> web_group,
                                                            const fs::path& log) {
  std::error_code ec;
  fs::remove_all(dir / "pools", ec);
  // The pools name every site's user and paths: root's alone, as the vhosts are.
  if (auto made = web::private_dir(dir / "pools"); !made) return std::unexpected(made.error());
  std::vector<fs::path> sockets;
  for (const auto& file : pools) {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    auto served = served_pool(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), sb,
                              uid_of, web_group);
    if (!served) return std::unexpected("pool " + file.string() + " is not run: " + served.error());
    if (auto w = write_text(dir / "pools" / file.filename(), *served, 0600); !w) return std::unexpected(w.error());
    // This matches the spacing served_pool writes. The leading newline needs a line above, such as
    // the `[name]` header, and keeps other keys ending in the same text out; `listen.owner = `
    // does not match either. The path starts 10 characters on: the newline and the nine of `listen
    // = `.
    const auto listen = served->find("\nlisten = ");
    if (listen != std::string::npos) {
      const auto from = listen + 10;
      sockets.emplace_back(served->substr(from, served->find('\n', from) - from));
    }
  }
  // With `daemonize = no` the master stays the very process that was started, so the handle kept
  // for it goes on meaning the master.
  const std::string text = "[global]\npid = " + (dir / "php-fpm.pid").string() + "\nerror_log = " + log.string() +
                           "\ndaemonize = no\ninclude = " + (dir / "pools").string() + "/*.conf\n";
  if (auto w = write_text(dir / "php-fpm.conf", text, 0644); !w) return std::unexpected(w.error());
  if (auto made = make_dirs(log.parent_path(), 0755); !made) return std::unexpected(made.error());
  return sockets;
}

}  // namespace

std::vector<fs::path> installed_pools(const Sandbox& sb, const std::string& version) {
  std::vector<fs::path> installed;
  if (!plain_name(version)) return installed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sb.dir() / "php-fpm" / version, ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".conf") && !name.ends_with(".override.conf")) installed.push_back(e.path());
  }
  std::sort(installed.begin(), installed.end());
  return installed;
}

// Returns "" when php-fpm accepts the pools, and also when there is nothing to check: no pools, or
// no executable for this version. Everything is written below `php-fpm-check`, so the files a
// running master was started with are not touched.
std::string Masters::check(const Sandbox& sb, const std::string& version, const std::vector<fs::path>& pools,
                           const UidOf& uid_of, std::optional<std::uint32_t> web_group) const {
  if (!plain_name(version)) return "invalid php version: " + version;
  const std::string binary = prefix_ + version;
  if (pools.empty() || ::access(binary.c_str(), X_OK) != 0) return "";
  const fs::path dir = sb.dir() / "php-fpm-check" / version;
  auto written = write_served(sb, dir, pools, uid_of, web_group, dir / "php-fpm.log");
  if (!written) return written.error();
  const auto deadline = std::chrono::seconds(60);
  auto checked = runner_.run({.path = binary, .argv = {binary, "-t", "-y", (dir / "php-fpm.conf").string()},
                              .env = {"PATH=/usr/bin:/bin"}},
                             {.deadline = deadline});
  if (!checked) return checked.error();
  if (checked->timed_out) return "php-fpm" + version + " -t: " + runner::timed_out_text(deadline);
  if (checked->exit_code == 0) return "";
  return "php-fpm" + version + " -t refused the pools: " +
         of_installed(checked->err + checked->out, dir / "pools", sb.dir() / "php-fpm" / version);
}

// Returns "" once the pools are served, and also when the version is not installed or has no
// pools, in which case its master is stopped. If the check refuses the pools, the running master
// and its files stay as they were.
std::string Masters::reload(const Sandbox& sb, const std::string& version, const std::vector<fs::path>& installed,
                            const UidOf& uid_of, std::optional<std::uint32_t> web_group) {
  if (!plain_name(version)) return "invalid php version: " + version;
  const std::string binary = prefix_ + version;
  if (::access(binary.c_str(), X_OK) != 0) {
    hv::log::warn(log_target, "PHP-FPM of this version is not installed: its pools are not run",
                  {{"php_version", version.c_str()}, {"binary", binary.c_str()}});
    stop(version);
    return "";
  }
  if (installed.empty()) {
    stop(version);
    return "";
  }
  // The running master reads its files again only once they passed the check.
  if (auto verdict = check(sb, version, installed, uid_of, web_group); !verdict.empty()) return verdict;
  const fs::path served_dir = sb.dir() / "php-fpm-served" / version;
  const fs::path log = sb.dir() / "logs" / ("php-fpm" + version + ".log");
  // The sockets' directory has to exist before the master tries to bind in it.
  if (auto made = make_dirs(web::socket_dir(sb), 0755); !made) return made.error();
  auto sockets = write_served(sb, served_dir, installed, uid_of, web_group, log);
  if (!sockets) return sockets.error();
  const fs::path conf = served_dir / "php-fpm.conf";

  auto it = masters_.find(version);
  // A master that ended by itself still has its entry; dropping it leads to a fresh start below
  // instead of a signal to a process that is gone.
  if (it != masters_.end() && !it->second->running()) {
    masters_.erase(it);
    it = masters_.end();
  }
  if (it != masters_.end()) {
    // A graceful reload: the master reads its configuration again.
    if (!it->second->signal(SIGUSR2)) return "signal php-fpm" + version + ": " + std::strerror(errno);
  } else {
    // A socket an earlier master left would look like this one's.
    for (const auto& socket : *sockets) ::unlink(socket.c_str());
    // Appending keeps what earlier masters logged and lets this output share the file with the
    // master's error_log, which names the same path. With O_NOFOLLOW the open fails if the log is
    // a symbolic link.
    Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (out.get() < 0) return log.string() + ": " + std::strerror(errno);
    auto master = runner_.start({.path = binary,
                                 .argv = {binary, "--nodaemonize", "--fpm-config", conf.string()},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .stdout_fd = out.get(),
                                 .stderr_fd = out.get()});
    if (!master) return master.error();
    it = masters_.emplace(version, std::move(*master)).first;
  }
  // Served once every pool listens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60 seconds are one limit for all sockets together, not for each.
  for (const auto& socket : *sockets) {
    struct stat st {};
    while (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      // A master that has ended will open nothing more, so this is reported at once instead of
      // after the full minute.
      if (!it->second->running()) {
        masters_.erase(it);
        return "php-fpm" + version + " ended (see " + log.string() + ")";
      }
      // Running out of time leaves the entry in the map, so if that master is still running, the
      // next reload signals it rather than starting a second one.
      if (std::chrono::steady_clock::now() > until)
        return "php-fpm" + version + " did not open " + socket.string() + " within 60 s (see " + log.string() + ")";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return "";
}

}  // namespace dev_helper::php_fpm
