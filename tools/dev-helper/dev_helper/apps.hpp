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
// An application listens on a loopback port (PORT), which any local user could take first; a
// start whose port a process of another user listens on fails ("port N is taken by another
// user's process"), and the status is running only while the account's own process listens
// there (the kernel's table of listening TCP sockets names each socket's user).
//
// What it prints goes through a pipe into its log, which the helper caps: past the cap the log
// moves to <log>.1 (replacing the one before) and a new one begins.
#include "common/result.hpp"
#include "dev_helper/sandbox.hpp"

#include <cstdint>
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

// The users whose processes listen on TCP `port` (IPv4 or IPv6, any address).
std::vector<std::uint32_t> listeners(std::uint16_t port);
// Whether a process of `uid` listens on `port`.
bool listening(std::uint16_t port, std::uint32_t uid);
// Whether a process of another user than `uid` listens on `port`.
bool taken_by_another(std::uint16_t port, std::uint32_t uid);

// Copies what is read from `from` into the log at `log` until every writer has closed it, or
// until the thread is asked to stop (the application ended): what is there then is taken, and
// the pump ends even while another process still holds the pipe. The log moves to <log>.1
// whenever it would grow past `cap` bytes.
std::jthread pump_log(Fd from, std::filesystem::path log, std::uint64_t cap);

}  // namespace dev_helper::apps
