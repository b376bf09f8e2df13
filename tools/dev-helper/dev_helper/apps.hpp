#pragma once
// The stand-in's optional application backend: app_control runs a site's application for real,
// as its unit's drop-in says (write_app_unit): the program and arguments of ExecStart, in
// WorkingDirectory (which must lie in the home of the account named by User, and is entered
// without following a link), as that account (never root), with a cleared environment holding
// PATH, HOME, PORT (Environment=PORT=...) and the site's variables (write_app_env). Its output
// goes to the site's application log (read_app_logs). It is the first process of a PID
// namespace of its own (dev_helper/runner.hpp): stopping it ends everything it started.
// read_app_status reports the process: running, or exited (status 0) or failed (its exit status,
// 128 + the signal that killed it).
//
// An application listens on a loopback port (PORT). A loopback port of the host is anyone's to
// take, so (as root) the applications of an account run in a network namespace of the account's,
// whose loopback no other user's process is in: nobody else can listen on its ports first, in
// between, or at a restart. The web server reaches an application through a Unix socket of the
// site's (app_socket), bound by the helper in a directory of root's that only the web server's
// group enters, and carried to 127.0.0.1:PORT inside the namespace by systemd-socket-proxyd, which
// runs as the account beside the application and is ended with it. The vhost's
// `proxy_pass http://127.0.0.1:PORT` names that socket where the helper installs it. The status is
// running only while a process of the account listens on the port in the application's network.
// Without root, there is no namespace: the application and its carrier use the host's loopback,
// and a start whose port another user's process listens on fails ("port N is taken by another
// user's process").
//
// What it prints goes through a pipe into its log, which the helper caps: past the cap the log
// moves to <log>.1 (replacing the one before) and a new one begins.
#include "common/result.hpp"
#include "dev_helper/sandbox.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <filesystem>
#include <thread>

#include <string>
#include <string_view>
#include <vector>

namespace dev_helper::apps {

// What a drop-in says, as the daemon renders it.
struct Unit {
  std::string user;
  std::string working_directory;
  std::vector<std::string> argv;
  std::string port;
};
hv::Result<Unit, std::string> parse_drop_in(std::string_view text);

// The words of an ExecStart line: bare words, or words in double quotes with \" and \\ escaped.
hv::Result<std::vector<std::string>, std::string> exec_words(std::string_view line);

// The NAME=value entries of an environment file of KEY="value" lines (\" and \\ escaped).
std::vector<std::string> env_entries(std::string_view text);

// The users whose processes listen on TCP `port` (IPv4 or IPv6, any address) in the network of
// the process `in` (0: the caller's).
std::vector<std::uint32_t> listeners(std::uint16_t port, pid_t in = 0);
// Whether a process of `uid` listens on `port` in the network of the process `in`.
bool listening(std::uint16_t port, std::uint32_t uid, pid_t in = 0);
// Whether a process of another user than `uid` listens on `port`.
bool taken_by_another(std::uint16_t port, std::uint32_t uid);

// A network namespace of its own with its loopback up (as root), held by the descriptor.
hv::Result<Fd, std::string> new_network();

// Where the web server reaches the application of `site_id`: <socket dir>/apps/<site>/app.sock.
std::filesystem::path app_socket(const Sandbox& sb, std::string_view site_id);

// A Unix socket listening at `path`, made anew (whatever was there goes): its directory root's,
// entered by `group` alone (mode 0750; 0755 without a group), the socket root's and the group's
// to connect to (0660).
hv::Result<Fd, std::string> listen_at(const std::filesystem::path& path, std::optional<std::uint32_t> group);

// Copies what is read from `from` into the log at `log` until every writer has closed it, or
// until the thread is asked to stop (the application ended): what is there then is taken, and
// the pump ends even while another process still holds the pipe. The log moves to <log>.1
// whenever it would grow past `cap` bytes.
std::jthread pump_log(Fd from, std::filesystem::path log, std::uint64_t cap);

}  // namespace dev_helper::apps
