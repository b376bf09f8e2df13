/*
 * Gives a site's application what it needs around its process: its unit and environment read from
 * text, a network of its own, a listening socket and a capped log. The parsers work on text
 * already in memory, and the port checks read the kernel's TCP tables afresh at each call, so
 * neither keeps state. Failures come back as error text, except in the log pump, which runs on its
 * own thread and carries on without a log it cannot open. The descriptors made here are owned by
 * the Fd returned, so the network and the socket last as long as the caller, or a process given
 * them, holds them.
 */
#include "dev_helper/apps.hpp"
#include "dev_helper/web.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace dev_helper::apps {

// A quote opens a quoted word only at the word's start, and the closing quote ends that word: "a
// b"c gives the two words a b and c. Inside quotes a backslash makes the next character literal;
// outside them, backslashes and quotes are kept as they are. A pair of quotes with nothing between
// gives an empty word.
hv::Result<std::vector<std::string>, std::string> exec_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves the quote unclosed, so this ends in the error
          // below.
          if (i == line.size()) break;
          word += line[i++];
        } else {
          word += c;
        }
      }
      if (!closed) return std::unexpected("ExecStart: an unclosed quote");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Lines without an equals sign, such as section headings, are passed over, and so are unknown
// keys. When a key comes twice the last one counts; values are not trimmed.
hv::Result<Unit, std::string> parse_drop_in(std::string_view text) {
  Unit unit;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "User") {
      unit.user = value;
    } else if (key == "WorkingDirectory") {
      unit.working_directory = value;
    } else if (key == "ExecStart") {
      auto words = exec_words(value);
      if (!words) return std::unexpected(words.error());
      unit.argv = std::move(*words);
    } else if (key == "Environment" && value.starts_with("PORT=")) {
      unit.port = value.substr(5);
    }
  }
  // Callers take argv.front() without a check, so a unit without a program must not get past here.
  if (unit.user.empty() || unit.working_directory.empty() || unit.argv.empty())
    return std::unexpected("the unit names no User, WorkingDirectory or ExecStart");
  return unit;
}

// Turns each assignment into one KEY=value string. A quoted value may run over several lines, and
// a backslash in it yields the next character as it is: A="x\"y" becomes A=x"y. An unquoted value
// is the rest of its line, backslashes included.
std::vector<std::string> env_entries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto eq = text.find('=', at);
    const auto nl = text.find('\n', at);
    // The next equals sign may belong to a later line; without this check the key would swallow
    // the line break.
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      if (nl == std::string_view::npos) break;
      at = nl + 1;
      continue;
    }
    std::string entry(text.substr(at, eq - at));
    entry += '=';
    std::size_t i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        entry += text[i++];
      }
      // With an unclosed quote this steps one past the end, where find reports nothing and the
      // loop ends.
      ++i;  // the closing quote
    } else {
      while (i < text.size() && text[i] != '\n') entry += text[i++];
    }
    out.push_back(std::move(entry));
    const auto next = text.find('\n', i);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

// Gives one user id for each listening socket on the port, so an id can come twice. The local
// address is not compared. A table that cannot be read adds nothing, just as if nobody listened.
std::vector<std::uint32_t> listeners(std::uint16_t port, pid_t in_network_of) {
  std::vector<std::uint32_t> out;
  const std::string net = in_network_of > 0 ? "/proc/" + std::to_string(in_network_of) + "/net/" : "/proc/net/";
  for (const std::string& table : {net + "tcp", net + "tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits;
      std::uint32_t uid = 0;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state != "0A") continue;  // LISTEN
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: 1F90 is 8080.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      out.push_back(uid);
    }
  }
  return out;
}

bool listening(std::uint16_t port, std::uint32_t uid, pid_t in_network_of) {
  const auto users = listeners(port, in_network_of);
  return std::find(users.begin(), users.end(), uid) != users.end();
}

// Listeners of the user's own do not count, and a port nobody listens on is not taken. With users
// 1000 and 1001 both listening, this is true for 1000, and so is listening().
bool taken_by_another(std::uint16_t port, std::uint32_t uid) {
  const auto users = listeners(port);
  return std::any_of(users.begin(), users.end(), [&](std::uint32_t u) { return u != uid; });
}

hv::Result<Fd, std::string> new_network() {
  // Made on a thread of its own, which alone enters it (a namespace is a thread's), and which
  // ends once the namespace is held by a descriptor; the helper's other threads stay where they
  // are.
  hv::Result<Fd, std::string> made = std::unexpected(std::string("not made"));
  // Joined at once, so the result captured by reference is complete before it is returned.
  std::thread([&made] {
    if (::unshare(CLONE_NEWNET) != 0) {
      made = std::unexpected(std::string("network namespace: ") + std::strerror(errno));
      return;
    }
    // A socket belongs to the network it was made in, so it has to come after unshare for the
    // ioctls to reach the new loopback.
    Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (probe.get() < 0 || ::ioctl(probe.get(), SIOCGIFFLAGS, &lo) != 0) {
      made = std::unexpected(std::string("loopback: ") + std::strerror(errno));
      return;
    }
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(probe.get(), SIOCSIFFLAGS, &lo) != 0) {
      made = std::unexpected(std::string("loopback up: ") + std::strerror(errno));
      return;
    }
    // The path names this thread's namespace; /proc/self would give the main thread's.
    Fd ns(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0) {
      made = std::unexpected(std::string("network namespace: ") + std::strerror(errno));
      return;
    }
    made = std::move(ns);
  }).join();
  return made;
}

// Each site has a directory of its own, which lets listen_at set the access site by site.
std::filesystem::path app_socket(const Sandbox& sb, std::string_view site_id) {
  return web::socket_dir(sb) / "apps" / std::string(site_id) / "app.sock";
}

hv::Result<Fd, std::string> listen_at(const std::filesystem::path& path, std::optional<std::uint32_t> group) {
  // Reads errno, so it must be called straight after the call that failed.
  const auto failed = [&](const std::filesystem::path& p) {
    return std::unexpected(p.string() + ": " + std::strerror(errno));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the zeroed address must keep a terminating zero after the
  // copy.
  if (path.native().size() >= sizeof addr.sun_path) return std::unexpected(path.string() + ": too long for a socket");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const auto dir = path.parent_path();
  // The directory of every site's is root's and open to look through; each site's is not.
  if (auto made = make_dirs(dir.parent_path(), 0755); !made) return std::unexpected(made.error());
  if (::chmod(dir.parent_path().c_str(), 0755) != 0) return failed(dir.parent_path());
  if (auto made = make_dirs(dir, 0700); !made) return std::unexpected(made.error());
  // Nobody but root makes or takes a name in it; the web server's group enters it.
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, group.value_or(0)) != 0) return failed(dir);
  // Set after the owner, so that the group bits open the directory to the intended group. Without
  // a group anyone may pass through, and the socket's own mode decides.
  if (::chmod(dir.c_str(), group ? 0750 : 0755) != 0) return failed(dir);
  // A socket left from an earlier start would make bind fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(path);
  if (::geteuid() == 0 && ::chown(path.c_str(), 0, group.value_or(0)) != 0) return failed(path);
  if (::chmod(path.c_str(), 0660) != 0) return failed(path);
  // Connections are refused until this call, so none gets in before the owner and mode are set.
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed(path);
  return fd;
}

namespace {

// Appends to what is there and refuses a symbolic link as the last part of the path.
Fd open_log(const std::filesystem::path& log) {
  return Fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
}

}  // namespace

// The thread owns the pipe's read end and runs until the pipe ends, a read fails or a stop is
// asked for.
std::jthread pump_log(Fd from, std::filesystem::path log, std::uint64_t cap) {
  // A cap of zero would leave no room even in an empty log, and the loop that places the bytes
  // would never finish.
  cap = std::max<std::uint64_t>(cap, 1);
  return std::jthread([from = std::move(from), log = std::move(log), cap](std::stop_token stop) {
    // The pipe is read without waiting on it, so that a stop (the application ended) ends the
    // pump whoever else still holds the pipe's write end: what is there then is read, and no more.
    ::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) | O_NONBLOCK);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Wakes the poll below, which has no timeout. Declared after the eventfd, so it is gone before
    // the descriptor it writes to.
    std::stop_callback on_stop(stop, [&wake] {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    });
    // After the stop, the reads left before the pump ends even while a writer keeps writing.
    int after_stop = 16;
    Fd out = open_log(log);
    struct stat st {};
    // Counting starts from the existing log, so the cap holds across restarts of the application.
    std::uint64_t size = out.get() >= 0 && ::fstat(out.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const auto write_all = [&](const char* data, std::size_t n) {
      std::size_t done = 0;
      while (out.get() >= 0 && done < n) {
        const auto w = ::write(out.get(), data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      // Counted in full even when nothing could be written, so the cap is still reached and the
      // log is then opened again.
      size += n;
    };
    char buf[65536];
    for (;;) {
      // The count goes down only once a stop is asked for: at most 16 more reads of 64 KiB, 1 MiB
      // in all.
      if (stop.stop_requested() && after_stop-- <= 0) return;
      const auto got = ::read(from.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stop.stop_requested()) return;
        pollfd waits[2] = {{from.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        ::poll(waits, 2, -1);
        continue;
      }
      if (got <= 0) return;
      // Whole lines go into the log while they fit; the log moves aside when the next does not
      // (a line longer than the cap alone is cut at it).
      std::string_view rest(buf, static_cast<std::size_t>(got));
      while (!rest.empty()) {
        const std::uint64_t room = cap > size ? cap - size : 0;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), room));
        // With a cap of 100, 90 bytes in the log and 17 to place whose first newline is the sixth
        // byte and only one, room is 10 and take becomes 6; the other 11 start the next log.
        // Without a newline in those 10 bytes, all 17 would go there. A piece that fits is taken
        // whole, even if it ends mid-line.
        if (take < rest.size()) {
          const auto nl = rest.substr(0, take).rfind('\n');
          take = nl == std::string_view::npos ? (size == 0 ? take : 0) : nl + 1;
        }
        if (take > 0) {
          write_all(rest.data(), take);
          rest.remove_prefix(take);
        }
        if (!rest.empty()) {
          std::error_code ignored;
          // Replaces the earlier .1, so one old part is kept.
          std::filesystem::rename(log, log.string() + ".1", ignored);
          // The old descriptor follows the renamed file, so the log has to be opened anew under
          // its name.
          out = open_log(log);
          size = 0;
        }
      }
    }
  });
}

}  // namespace dev_helper::apps
