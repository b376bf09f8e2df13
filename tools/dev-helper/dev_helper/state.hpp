#pragma once
// The stand-in's shared state (private to the library).
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/php_fpm.hpp"
#include "dev_helper/runner.hpp"
#include "dev_helper/sandbox.hpp"
#include "dev_helper/turns.hpp"

#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>

namespace dev_helper {

// An application running for real: its process, the thread that copies its output into its log
// (capped and rotated), and how it ended.
struct AppProcess {
  std::unique_ptr<runner::Started> process;
  std::jthread log_pump;
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  // What carries the web server's connections from the site's socket to the port (apps.hpp).
  std::unique_ptr<runner::Started> carrier;
};

// The threads that carry the calls out: each call runs on a thread of its own, made for it and
// ended with it, so that a call waiting for its turn or for a tenant's program holds nothing
// another call needs, and a host that was busy for a while keeps no idle threads after. There
// are never more than the calls at once, which the connections bound.
class Workers {
 public:
  Workers() = default;
  ~Workers() { stop(); }
  void post(std::function<void()> work);
  // Lets the calls running end (no new one starts).
  void stop();
  // The calls running now (tests).
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

struct DevHelper::State {
  State(fs::path dir, DevHelperOptions opts)
      : sandbox(std::move(dir)), options(std::move(opts)), runner(sandbox.dir() / "processes") {
    if (options.php_fpm) php_fpm = std::make_unique<php_fpm::Masters>(*options.php_fpm, runner);
  }

  Sandbox sandbox;
  DevHelperOptions options;
  // Every program the helper runs (dev_helper/runner.hpp); made first, it ends what an earlier
  // helper on this sandbox left running.
  runner::Runner runner;
  // The turns of the resources the verbs change (dev_helper/turns.hpp).
  Turns turns;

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

  // What the verbs remember beyond the files they write, and the helper's own record files
  // (users, quotas, firewall, ...): held only while they are read or written, never across a
  // tenant's files or programs.
  mutable std::mutex records_mu;
  std::map<std::uint32_t, fs::path> homes;  // uid -> host home path
  std::map<std::uint32_t, hc::QuotaSpec> quotas;
  std::map<std::string, bool> apps;  // site id -> active
  // The applications running for real (DevHelperOptions::run_apps): site id -> the process
  // (each changed under its application's turn; the map under records_mu).
  std::map<std::string, std::shared_ptr<AppProcess>> app_processes;
  std::map<std::string, hc::resp::AppStatusReport> app_reports;  // site id -> scripted state
  // uid -> the network namespace its applications run in (as root), made at its first start and
  // kept while the helper runs.
  std::map<std::uint32_t, Fd> app_networks;
  std::set<std::string> databases;
  std::map<std::string, std::string> db_users;  // "user@host" -> password hash
  std::set<std::string> open_ports;
  std::map<std::string, std::string> blocks;  // target -> reason
  hc::ServiceStatusReport service_status{hc::ServiceState::Up, hc::ServiceState::Up, hc::ServiceState::Up,
                                         hc::ServiceState::Up};
  std::size_t reboots = 0;
  // The PHP-FPM masters running the installed pools (DevHelperOptions::php_fpm).
  std::unique_ptr<php_fpm::Masters> php_fpm;

  // The calls answered off the connections' threads.
  Workers workers;

  // Ends every application still running (the helper is going away).
  ~State();

  // Takes the fault for a request, if one is scripted.
  std::optional<Fault> take_fault(hc::Verb verb);
};

// `streamed`: an access log read answers with its text and a file read with the open file
// (Answer::streamed), which a connection writes as the reply without holding it decoded first.
DevHelper::Answer answer_request(DevHelper::State& st, const hc::Request& request, bool streamed = false);

}  // namespace dev_helper
