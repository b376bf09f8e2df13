#include "dev_helper/web.hpp"
#include "dev_helper/apps.hpp"

#include "common/log.hpp"
#include "dev_helper/home.hpp"
#include "dev_helper/nginx_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace dev_helper::web {

namespace fs = std::filesystem;

namespace {

// The shared bandwidth log every vhost names (the roll-up reads it through the helper).
constexpr std::string_view host_bandwidth_log = "/var/log/nginx/halvenore-bw.log";

// Where the helper's served file tells which file nginx serves: a server of its own on a Unix
// socket in the sandbox answers the file's generation.
fs::path control_socket(const Sandbox& sb) { return sb.dir() / "nginx.sock"; }

std::string random_hex() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << rd() << rd() << rd();
  return out.str();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A connection to the control socket; none when nothing listens there (why in `err`).
Fd connect_to(const fs::path& socket, int& err) {
  err = ENAMETOOLONG;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (fd.get() < 0 || path.size() >= sizeof addr.sun_path) return Fd();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    return Fd();
  }
  err = 0;
  return fd;
}

// Whether something listens on the socket (a file nobody listens on refuses the connection).
bool answers(const fs::path& socket) {
  int err = 0;
  connect_to(socket, err);
  return err != ECONNREFUSED;
}

// The body of GET /generation on the control socket; "" when nothing answers.
std::string served_generation(const fs::path& socket) {
  int err = 0;
  Fd fd = connect_to(socket, err);
  if (fd.get() < 0) return "";
  constexpr std::string_view request = "GET /generation HTTP/1.0\r\nHost: generation\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The title of a process (its command line, which nginx's processes rewrite), "" once it has ended.
std::string worker_title(pid_t pid) {
  std::string title = read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
  while (!title.empty() && title.back() == '\0') title.pop_back();
  std::ranges::replace(title, '\0', ' ');
  return title;
}

// The worker processes of the nginx master `master`.
std::vector<pid_t> workers_of(pid_t master) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // The parent is the fourth field of stat, after the command in parentheses.
    const std::string stat = read_all(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != master) continue;
    const pid_t child = std::stoi(name);
    if (worker_title(child).starts_with("nginx: worker process")) out.push_back(child);
  }
  return out;
}

// The live master of the backend's nginx, 0 when none.
pid_t master_of(const WebBackend& web) {
  std::ifstream pid_in(web.pid_file);
  pid_t pid = 0;
  if (!(pid_in >> pid) || pid <= 0 || ::kill(pid, 0) != 0) return 0;
  return pid;
}

std::string not_running(const WebBackend& web) {
  return "the stack's nginx is not running (no live process in " + web.pid_file + ")";
}

// A file as the kernel knows it, whatever its name now.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// Which of `files` the processes `pids` hold open; none when the open files of one of them
// cannot be read (a process that has ended holds nothing).
std::optional<std::set<FileId>> held_by(const std::vector<pid_t>& pids, const std::set<FileId>& files) {
  std::set<FileId> held;
  for (const pid_t pid : pids) {
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    fs::directory_iterator it(fds, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      struct stat info {};
      if (::stat(it->path().c_str(), &info) != 0) continue;  // closed since it was listed
      if (const FileId id{info.st_dev, info.st_ino}; files.contains(id)) held.insert(id);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  }
  return held;
}

// The logs nginx writes for the sandbox: the bandwidth log and every site's *.log.
std::vector<fs::path> logs_of(const Sandbox& sb) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(bandwidth_log(sb), ec)) out.push_back(bandwidth_log(sb));
  for (const auto& site : fs::directory_iterator(sb.dir() / "logs" / "sites", ec)) {
    std::error_code inner;
    for (const auto& e : fs::directory_iterator(site.path(), inner)) {
      if (e.path().extension() == ".log" && e.is_regular_file(inner)) out.push_back(e.path());
    }
  }
  return out;
}

// Writes `text` to `p` through a file beside it renamed into place, readable by root alone.
std::string replace_file(const fs::path& p, std::string_view text) {
  const fs::path next = p.string() + ".next";
  if (auto w = write_text(next, text, 0600); !w) return w.error();
  std::error_code ec;
  fs::rename(next, p, ec);
  return ec ? p.string() + ": " + ec.message() : "";
}

// The bytes of the password file the daemon wrote at `named` (an absolute host path in a home),
// read with the rights of the owner of each directory on the way and of the file's, beneath the
// home without following a link, and without waiting on whatever the tenant put there.
hv::Result<std::string, std::string> read_password_source(const Sandbox& sb, const fs::path& named) {
  const auto refused = [&](const std::string& why) { return std::unexpected("password file " + named.string() + ": " + why); };
  auto dir = home::host_dir(sb.dir() / "root", named.parent_path());
  if (!dir) return refused(dir.error().message);
  home::AsAccount as(home::owner_of(dir->get()));
  auto fd = home::file_beneath(dir->get(), named.filename().string(), O_RDONLY);
  if (!fd) return refused(fd.error().message);
  std::string bytes;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(std::strerror(errno));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > max_password_file_bytes)
      return refused("larger than " + std::to_string(max_password_file_bytes) + " bytes");
  }
  return bytes;
}

// Gives `p` (the helper's own) to root and `group` with `mode`; root's alone without a group.
std::string own_as(const fs::path& p, std::optional<std::uint32_t> group, unsigned mode) {
  if (::geteuid() == 0 && ::chown(p.c_str(), 0, group.value_or(0)) != 0) return p.string() + ": " + std::strerror(errno);
  if (::chmod(p.c_str(), group ? mode : (mode & 0700)) != 0) return p.string() + ": " + std::strerror(errno);
  return "";
}

}  // namespace

hv::Result<void, std::string> private_dir(const fs::path& dir) {
  if (auto made = make_dirs(dir, 0700); !made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return {};
}

fs::path password_dir(const Sandbox& sb, std::string_view site_id) { return sb.dir() / "htpasswd" / site_id; }

hv::Result<fs::path, std::string> password_file(const Sandbox& sb, std::string_view site_id, const fs::path& named) {
  if (!plain_name(site_id)) return std::unexpected("invalid site id: " + std::string(site_id));
  const std::string name = named.filename().string();
  if (!named.is_absolute() || !plain_name(name)) return std::unexpected("not a password file's path: " + named.string());
  return password_dir(sb, site_id) / name;
}

std::string install_password_files(const Sandbox& sb, std::string_view site_id, std::string_view vhost,
                                   std::optional<std::uint32_t> group) {
  if (!plain_name(site_id)) return "invalid site id: " + std::string(site_id);
  // Each file is read whole before any is installed: a vhost that cannot be served leaves the
  // copies in use as they are.
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& line : lines_of(vhost)) {
    const auto d = directive_of(line);
    if (!d || d->name != "auth_basic_user_file") continue;
    auto copy = password_file(sb, site_id, d->arg);
    if (!copy) return copy.error();
    auto bytes = read_password_source(sb, d->arg);
    if (!bytes) return bytes.error();
    copies.emplace_back(copy->filename().string(), std::move(*bytes));
  }
  const fs::path dir = password_dir(sb, site_id);
  std::error_code ec;
  if (copies.empty()) {
    fs::remove_all(dir, ec);
    return ec ? dir.string() + ": " + ec.message() : "";
  }
  // Root's directories that the workers' group enters and reads, and nobody else.
  for (const fs::path& d : {dir.parent_path(), dir}) {
    if (auto made = make_dirs(d, 0700); !made) return made.error();
    if (auto why = own_as(d, group, 0750); !why.empty()) return why;
  }
  for (const auto& [name, bytes] : copies) {
    // Renamed into place: a worker reads the earlier copy or this one, never half of one.
    const fs::path next = dir / (name + ".next");
    if (auto w = write_text(next, bytes, 0600); !w) return w.error();
    if (auto why = own_as(next, group, 0640); !why.empty()) return why;
    fs::rename(next, dir / name, ec);
    if (ec) return (dir / name).string() + ": " + ec.message();
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::ranges::none_of(copies, [&](const auto& c) { return c.first == name; })) fs::remove_all(e.path(), ec);
  }
  return "";
}

void remove_site_files(const Sandbox& sb, std::string_view site_id) {
  if (!plain_name(site_id)) return;
  std::error_code ec;
  fs::remove_all(password_dir(sb, site_id), ec);
  fs::remove_all(site_log(sb, site_id, "x").parent_path(), ec);
}

fs::path site_log(const Sandbox& sb, std::string_view site_id, std::string_view name) {
  return sb.dir() / "logs" / "sites" / site_id / name;
}

fs::path bandwidth_log(const Sandbox& sb) { return sb.dir() / "logs" / "bandwidth.log"; }

fs::path socket_dir(const Sandbox& sb) {
  if (::geteuid() != 0) return sb.dir() / "run";
  std::ostringstream name;
  name << std::hex << std::hash<std::string>{}(sb.dir().string());
  return fs::path("/run/halvenord-dev") / name.str();
}

fs::path socket_path(const Sandbox& sb, const fs::path& host_path) { return socket_dir(sb) / host_path.filename(); }

hv::Result<std::string, std::string> served_vhost(std::string_view vhost, const Sandbox& sb, std::string_view site_id,
                                                  std::optional<Ports> ports, std::optional<std::uint32_t> group) {
  if (!plain_name(site_id)) return std::unexpected("invalid site id: " + std::string(site_id));
  std::string out;
  for (std::string line : lines_of(vhost)) {
    const auto d = directive_of(line);
    if (!d) {
      out += line;
      continue;
    }
    std::optional<std::string> arg;
    if (d->name == "listen" && ports) {
      if (d->arg.starts_with("[")) continue;  // the IPv6 listeners: the stack listens on 127.0.0.1 only
      const std::string port = d->arg.substr(d->arg.rfind(':') + 1);
      if (port == "80") arg = "127.0.0.1:" + std::to_string(ports->http);
      else if (port == "443") arg = "127.0.0.1:" + std::to_string(ports->https);
    } else if (d->name == "root") {
      auto mapped = sb.host(d->arg);
      if (!mapped) return std::unexpected(d->name + ": " + mapped.error());
      arg = mapped->string();
    } else if (d->name == "disable_symlinks") {
      // The directory the link check starts from is a host path too.
      const auto from = line.find("from=", d->arg_at);
      if (from != std::string::npos && line.compare(from + 5, 1, "/") == 0) {
        const auto start = from + 5;
        const auto end = line.find_first_of("; \t\n", start);
        const std::string path = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto mapped = sb.host(path);
        if (!mapped) return std::unexpected(d->name + ": " + mapped.error());
        line.replace(start, path.size(), mapped->string());
      }
    } else if (d->name == "auth_basic_user_file") {
      auto copy = password_file(sb, site_id, d->arg);
      if (!copy) return std::unexpected(d->name + ": " + copy.error());
      arg = copy->string();
    } else if (d->name == "ssl_certificate" || d->name == "ssl_certificate_key") {
      // A helper installs certificates at their host paths below the sandbox's root; a file
      // that exists on this machine outside the sandbox (a test's own) is taken where it is.
      std::error_code missing;
      const std::string within = fs::weakly_canonical(d->arg, missing).lexically_relative(sb.dir()).string();
      const bool in_sandbox = !missing && !within.empty() && !within.starts_with("..");
      if (!fs::exists(d->arg, missing) || in_sandbox) {
        auto mapped = sb.host(d->arg);
        if (!mapped) return std::unexpected(d->name + ": " + mapped.error());
        arg = mapped->string();
      }
    } else if (d->name == "proxy_pass" && d->arg.starts_with("http://127.0.0.1:")) {
      // A site's application: reached through the site's socket, never a loopback port of the
      // host that anyone may take (dev_helper/apps.hpp).
      const auto uri = d->arg.find('/', std::string_view("http://127.0.0.1:").size());
      arg = "http://unix:" + apps::app_socket(sb, site_id).string() + ":" +
            (uri == std::string::npos ? std::string() : d->arg.substr(uri));
    } else if (d->name == "fastcgi_pass" && d->arg.starts_with("unix:")) {
      arg = "unix:" + socket_path(sb, d->arg.substr(5)).string();
    } else if ((d->name == "access_log" || d->name == "error_log") && d->arg != "off" && !d->arg.starts_with("syslog:")) {
      const fs::path log = d->arg == host_bandwidth_log ? bandwidth_log(sb)
                                                        : site_log(sb, site_id, fs::path(d->arg).filename().string());
      // Root's, entered by the workers' group: the workers open the logs again when told to.
      for (const fs::path& logs : {sb.dir() / "logs", sb.dir() / "logs" / "sites", log.parent_path()}) {
        if (auto made = make_dirs(logs, 0700); !made) return std::unexpected(made.error());
        if (auto why = own_as(logs, group, 0750); !why.empty()) return std::unexpected(why);
      }
      arg = log.string();
    }
    if (arg) line.replace(d->arg_at, d->arg.size(), *arg);
    out += line;
  }
  return out;
}

Served serve(const WebBackend& web, const Sandbox& sb, std::string_view nginx, const std::vector<fs::path>& installed) {
  const std::string generation = random_hex();
  std::string text = "# The sites of the development helper of " + sb.dir().string() +
                     " as the stack's nginx serves them (written at each reload_nginx).\n"
                     "server {\n    listen unix:" + control_socket(sb).string() +
                     ";\n    location = /generation { return 200 \"" + generation + "\"; }\n}\n";
  const Ports ports{web.http_port, web.https_port};
  for (const auto& file : installed) {
    auto bytes = read_file(file);
    if (!bytes) return {bytes.error()};
    const std::string site = file.stem().string();
    auto served = served_vhost(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), sb, site, ports,
                               web.group);
    if (!served) return {"site " + site + ": " + served.error()};
    text += "\n# site " + site + "\n" + *served;
  }
  if (auto made = make_dirs(socket_dir(sb), 0755); !made) return {made.error()};

  // nginx must never be asked to load a file it refuses.
  const fs::path check = sb.dir() / "web-check";
  if (auto made = private_dir(check); !made) return {made.error()};
  if (auto w = write_text(check / "sites.conf", text, 0600); !w) return {w.error()};
  if (auto verdict = nginx_test(nginx, check, {check / "sites.conf"}); !verdict.empty())
    return {"nginx -t refused the sites: " + verdict};

  const pid_t pid = master_of(web);
  if (pid <= 0) return {not_running(web)};
  // A socket file left by an nginx that ended is in the way of the next one's listener.
  if (!answers(control_socket(sb))) ::unlink(control_socket(sb).c_str());
  const fs::path sites(web.sites_file);
  const std::string before = read_all(sites);
  if (auto failed = replace_file(sites, text); !failed.empty()) return {failed};
  const auto old_workers = workers_of(pid);
  if (::kill(pid, SIGHUP) != 0) return {"signal nginx (" + std::to_string(pid) + "): " + std::strerror(errno)};
  // The master reads the file again and starts new workers; the file is served once they answer.
  // The wait is bounded well within a caller's own deadline: an nginx that has not taken the file
  // by then is busy, and the change is for later (the sites file goes back as it was).
  const auto until = std::chrono::steady_clock::now() + reload_bound;
  while (served_generation(control_socket(sb)) != generation) {
    if (::kill(pid, 0) != 0) {
      (void)replace_file(sites, before);
      return {"the stack's nginx ended while it reloaded (its error log says why)"};
    }
    if (std::chrono::steady_clock::now() > until) {
      (void)replace_file(sites, before);
      return {"the stack's nginx did not take the new sites within " + std::to_string(reload_bound.count()) +
                  " s: it is busy",
              true};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No worker of the earlier file takes connections any more once each has ended or is shutting
  // down, which it says in its title just before it closes its listeners, in one go. A worker that
  // does not, within a few seconds, is stuck (in a call that never returns): it is named, and the
  // change stands, since a stuck worker takes no connection.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string stuck;
    for (const pid_t w : old_workers) {
      if (worker_title(w) == "nginx: worker process") stuck += (stuck.empty() ? "" : " ") + std::to_string(w);
    }
    if (stuck.empty()) break;
    if (std::chrono::steady_clock::now() > grace) {
      hv::log::warn("halvenord::dev_helper", "workers of nginx's earlier configuration do not end: they are stuck",
                    {{"master", static_cast<std::int64_t>(pid)}, {"workers", stuck.c_str()}});
      return {{}, false, std::move(stuck)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

fs::path rotation_stamp(const Sandbox& sb) { return sb.dir() / "logs" / "rotated"; }

namespace {

std::string rotate(const WebBackend& web, const Sandbox& sb) {
  const pid_t pid = master_of(web);
  if (pid <= 0) return not_running(web);
  const auto processes = [&] {
    auto out = workers_of(pid);
    out.push_back(pid);
    return out;
  };
  const auto unseen = [&] { return "cannot see the files the stack's nginx (" + std::to_string(pid) + ") holds open"; };
  if (!held_by(processes(), {})) return unseen();
  // Each log moves aside under its new name, nginx still writing it through the file it holds.
  std::vector<std::pair<fs::path, FileId>> moved;
  std::set<FileId> ids;
  for (const auto& log : logs_of(sb)) {
    struct stat info {};
    if (::stat(log.c_str(), &info) != 0) continue;  // gone since it was listed
    std::error_code ec;
    fs::rename(log, log.string() + ".1", ec);
    if (ec) return "rotate " + log.string() + ": " + ec.message();
    moved.emplace_back(log, FileId{info.st_dev, info.st_ino});
    ids.insert(moved.back().second);
  }
  // What nginx does not hold (the logs of a site it no longer serves) is closed already; what it
  // holds is done once it is made again and the renamed file let go.
  auto held = held_by(processes(), ids);
  if (!held) {
    ::kill(pid, SIGUSR1);  // the logs are moved: nginx opens them anew all the same
    return unseen();
  }
  if (held->empty()) return "";
  std::vector<fs::path> reopened;
  for (const auto& [log, id] : moved) {
    if (held->contains(id)) reopened.push_back(log);
  }
  if (::kill(pid, SIGUSR1) != 0) return "signal nginx (" + std::to_string(pid) + "): " + std::strerror(errno);
  // The master opens each log anew, then has its workers do the same; each closes the file it
  // held once it has the new one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto done = [&] {
    std::error_code ec;
    if (!std::ranges::all_of(reopened, [&](const fs::path& p) { return fs::exists(p, ec); })) return false;
    const auto still = held_by(processes(), *held);
    return still && still->empty();
  };
  while (!done()) {
    if (std::chrono::steady_clock::now() > until || ::kill(pid, 0) != 0)
      return "the stack's nginx did not reopen its logs within 60 s (its error log says why)";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace

std::string rotate_logs(const WebBackend& web, const Sandbox& sb) {
  const std::string why = rotate(web, sb);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string stamp = std::to_string(now.count()) + (why.empty() ? " done" : " failed: " + why) + "\n";
  if (auto made = make_dirs(rotation_stamp(sb).parent_path(), 0755); !made) return why.empty() ? made.error() : why;
  if (auto failed = replace_file(rotation_stamp(sb), stamp); !failed.empty()) return why.empty() ? failed : why;
  return why;
}

std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  ::localtime_r(&t, &today);
  // 00:00 of the days ahead, as mktime places them: where the clock skips 00:00 (it moves from
  // 23:59:59 to 01:00), mktime reads it with the offset before the change, which is the instant
  // the day starts.
  for (int ahead = 1;; ++ahead) {
    std::tm day{};
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon;
    day.tm_mday = today.tm_mday + ahead;
    day.tm_isdst = -1;
    const std::time_t at = std::mktime(&day);
    if (at != -1 && at > t) return std::chrono::system_clock::from_time_t(at);
  }
}

}  // namespace dev_helper::web
