#pragma once
// The stand-in's shared state (private to the library).
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/php_fpm.hpp"
#include "dev_helper/sandbox.hpp"

#include "common/offload.hpp"

#include <boost/asio/ssl/context.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace dev_helper {

struct DevHelper::State {
  State(fs::path dir, DevHelperOptions opts) : sandbox(std::move(dir)), options(std::move(opts)) {
    if (options.git || options.restic || options.mariadb_socket) commands = std::make_unique<hv::OffloadPool>(4);
    if (options.php_fpm) php_fpm = std::make_unique<php_fpm::Masters>(*options.php_fpm);
  }

  // Whether `request` runs a program (the Git, restic and MariaDB backends), off the connections' threads and
  // outside verb_mu: a server that hangs holds up its own calls only.
  bool runs_commands(const hc::Request& request) const {
    switch (request.verb()) {
      case hc::Verb::GitSubprocess: return options.git.has_value();
      case hc::Verb::ResticRun: return options.restic.has_value();
      case hc::Verb::MariadbDumpDb:
      case hc::Verb::MariadbImportDump:
      case hc::Verb::MariadbCreateDb:
      case hc::Verb::MariadbDeleteDb:
      case hc::Verb::MariadbCreateUser:
      case hc::Verb::MariadbSetPassword:
      case hc::Verb::MariadbDropUser:
      case hc::Verb::MariadbDeleteUser:
      case hc::Verb::MariadbGrant:
      case hc::Verb::MariadbRevoke: return options.mariadb_socket.has_value();
      default: return false;
    }
  }
  std::unique_ptr<hv::OffloadPool> commands;

  // The resources a command changes (a document root: its repository and its work tree; a
  // database), each changed by one call at a time: a call waits, holding its key's lock, for
  // the one before it to end, even when the caller of that one gave it up (its deadline passed,
  // its daemon died or handed its job back). A new attempt of a job, or another daemon's, so
  // never runs a second Git command in a repository where the first still runs.
  std::shared_ptr<std::mutex> resource(const std::string& key) {
    std::lock_guard lock(resources_mu);
    auto& m = resources[key];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  }
  std::mutex resources_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> resources;

  Sandbox sandbox;
  DevHelperOptions options;

  // Faults, what was received, open connections, listeners.
  mutable std::mutex mu;
  std::deque<std::pair<std::optional<hc::Verb>, Fault>> faults;
  std::vector<Received> received;
  std::uint64_t connections = 0;
  std::map<std::uint64_t, std::function<void()>> closers;  // connection -> close it
  std::vector<std::function<void()>> listener_closers;
  // Replies kept back by Fault::held: each release ends the wait of the replies whose requests
  // came before it.
  std::uint64_t held_releases = 0;
  std::uint64_t held_next = 0;
  std::map<std::uint64_t, std::function<void()>> held_wakers;  // kept reply -> let it go

  // The turn of the host's web configuration: vhosts, certificates and PHP-FPM pools, their
  // checks, and the reloads and log rotations of the servers that load them.
  std::mutex web_mu;

  // What the verbs remember beyond the files they write (under verb_mu).
  std::mutex verb_mu;
  std::map<std::uint32_t, fs::path> homes;  // uid -> host home path
  std::map<std::uint32_t, hc::QuotaSpec> quotas;
  std::map<std::string, bool> apps;  // site id -> active
  // The applications running for real (DevHelperOptions::run_apps): site id -> the process, and
  // how the ones that ended ended (a wait status).
  std::map<std::string, int> app_pids;
  std::map<std::string, int> app_ended;
  std::map<std::string, hc::resp::AppStatusReport> app_reports;  // site id -> scripted state
  std::set<std::string> databases;
  std::map<std::string, std::string> db_users;  // "user@host" -> password hash
  std::set<std::string> open_ports;
  std::map<std::string, std::string> blocks;  // target -> reason
  hc::ServiceStatusReport service_status{hc::ServiceState::Up, hc::ServiceState::Up, hc::ServiceState::Up,
                                         hc::ServiceState::Up};
  std::size_t reboots = 0;
  // The PHP-FPM masters running the installed pools (DevHelperOptions::php_fpm).
  std::unique_ptr<php_fpm::Masters> php_fpm;

  // Ends every application still running (the helper is going away).
  ~State();

  // Takes the fault for a request, if one is scripted.
  std::optional<Fault> take_fault(hc::Verb verb);
};

// `streamed`: an access log read answers with its text and a file read with the open file
// (Answer::streamed), which a connection writes as the reply without holding it decoded first.
DevHelper::Answer answer_request(DevHelper::State& st, const hc::Request& request, bool streamed = false);

}  // namespace dev_helper
