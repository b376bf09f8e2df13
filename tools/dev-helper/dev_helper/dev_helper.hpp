#pragma once
// The development stand-in of the privileged helper.
//
// It speaks the helper's wire protocol on a Unix socket and/or over TLS (demanding a client
// certificate from the configured CA), answers every verb with the kind that answers it and
// plausible fields, keeps what it is asked to write (vhosts, pools, certificates, keys, cron
// entries, files, ...) under its sandbox directory, performs the file-manager verbs inside the
// sandbox only, and executes nothing but its optional backends (the `nginx -t` check of the
// vhosts it is given, MariaDB, Git, restic). Host paths such as /home/u1001 are mapped to <sandbox>/root/home/u1001. Like a real
// host, it refuses to create a user whose name or uid is taken.
//
// Tests use it in-process and script faults per verb (an error object, a wrong kind, a delay,
// a close without reply, a raw line such as malformed JSON, a wrong id, a line without end, a
// reply kept back until the test lets it go),
// and script replies (a chosen reply kind with chosen fields for a chosen verb).
#include "common/result.hpp"
#include "dev_helper/wire.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dev_helper {

struct Fault {
  enum class Kind {
    Error,      // answer with an error object {code, message, data}
    WrongKind,  // answer with `kind` (default fields) instead of the verb's own kind
    Delay,      // wait `delay`, then answer normally
    Close,      // close the connection without answering
    Raw,        // send `raw` instead of the reply (with a line feed unless !newline),
                // then close the connection when close_after
    WrongId,    // answer normally but with `id`
    Endless,    // start a reply line and never end it: stream bytes until the peer goes away
    Lost,       // carry the request out, then close the connection without answering (a reply
                // lost on the way: the work is done, the caller cannot know it)
    Reply,      // answer with `reply` (any kind, fields as given) instead of doing the verb
    Held,       // carry the request out, then keep its reply until DevHelper::release_held()
  };
  Kind kind = Kind::Error;
  std::int32_t code = operation_failed;
  std::string message = "scripted failure";
  std::optional<boost::json::value> data;
  hc::ResponseKind wrong_kind = hc::ResponseKind::Pong;
  std::chrono::milliseconds delay{0};
  std::string raw;
  bool newline = true;
  bool close_after = false;
  std::uint64_t id = 0;
  std::optional<hc::Response> reply;
  // How many matching requests it applies to; negative: all of them.
  int times = 1;

  static Fault error(std::int32_t code, std::string message,
                     std::optional<boost::json::value> data = std::nullopt);
  static Fault wrong_kind_of(hc::ResponseKind k);
  static Fault delayed(std::chrono::milliseconds d);
  static Fault close();
  static Fault raw_line(std::string text, bool newline = true, bool close_after = false);
  static Fault wrong_id(std::uint64_t id);
  static Fault endless();
  static Fault lost();
  // A scripted reply: `verb` answers `r` (e.g. an app_status_report with chosen fields).
  static Fault replying(hc::Response r);
  // The request is carried out at once; its reply waits for DevHelper::release_held().
  static Fault held();
  Fault& repeat(int n) {
    times = n;
    return *this;
  }
};

// What the stand-in received (in memory only, never logged).
struct Received {
  std::uint64_t connection = 0;  // 1, 2, ... in order of acceptance
  std::uint64_t id = 0;
  hc::Verb verb = hc::Verb::Ping;
  hc::Request request = hc::req::Ping{};
};

struct TlsServerConfig {
  std::string cert_chain_pem;  // the helper's certificate (and chain)
  std::string key_pem;
  std::string client_ca_pem;   // client certificates must chain to this CA
};

// The Git backend of git_subprocess.
struct GitBackend {
  std::string global_config = "/dev/null";  // GIT_CONFIG_GLOBAL of every command
};

// The restic backend of restic_run: restic runs for real, with the repository's password from a
// file of the backend's own (the daemon never sends credentials). Host paths are mapped into
// the sandbox both ways: a backup of /home/u1 backs up <sandbox>/root/home/u1, the listed paths
// read /home/u1 again, and a restore into a staging directory leaves the home at
// <staging>/home/u1. The repository is the request's, mapped into the sandbox, unless
// `repository` names the one repository every request uses.
struct ResticBackend {
  std::string binary = "restic";
  std::string password_file;
  std::optional<std::string> repository = std::nullopt;
};

// The stack's web server (scripts/dev): one nginx that includes `sites_file`, in which this
// helper keeps its installed vhosts as that nginx serves them (dev_helper/web.hpp): their
// port-80 and port-443 servers on 127.0.0.1 at `ports`, the host paths they name moved into the
// sandbox. reload_nginx rewrites the file, has nginx check it, signals the master whose pid is in
// `pid_file` and answers once nginx serves the new file.
struct WebBackend {
  std::string sites_file;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::string pid_file;
  // As root: the group of nginx's workers. Homes are made with it as their group (mode 02750, so
  // what is made below them has it too) and PHP-FPM pools give it their sockets, so that the
  // workers read a site's files and reach its pool as a host's nginx does, not as root.
  std::optional<std::uint32_t> group = std::nullopt;
};

// How long the programs of the backends may run: each is ended with everything it started at its
// deadline, and its call answers "timed out after N s". A Git command or a hook has the time-out
// of its request.
struct Deadlines {
  std::chrono::seconds dump{std::chrono::hours(6)};    // mariadb-dump of a database
  std::chrono::seconds import{std::chrono::hours(6)};  // a dump imported by the mariadb client
  std::chrono::seconds restic{std::chrono::hours(6)};  // a restic command
  // A backup whose reading has not moved for this long, whatever holds it, is ended (one that
  // waits in opening a file of the home, on a FIFO or a lease, after a few seconds).
  std::chrono::seconds backup_stall{std::chrono::seconds(60)};
};

// What one call may do at most.
struct Limits {
  // The largest file a backup reads when the helper was not told the account's quota.
  std::uint64_t backup_file_bytes = std::uint64_t{8} << 30;
  // An archive: the entries it unpacks, the bytes it writes (unpacking) or reads (packing),
  // the depth and length of an entry's name, and the sources it packs.
  std::uint64_t archive_entries = 100'000;
  std::uint64_t archive_bytes = std::uint64_t{4} << 30;
  std::size_t archive_depth = 64;
  std::size_t archive_name_bytes = 1024;
  std::size_t archive_sources = 1000;
  // An application's log: past this size it moves to <log>.1 (an earlier one replaced).
  std::uint64_t app_log_bytes = std::uint64_t{16} << 20;
};

// The TLS listener's bounds: connections at once in all and from one peer address, and among
// them those that have not finished their handshake, from one peer address and in all (well
// below the others); how long a handshake may take. A connection past a bound puts out the
// oldest connection before its handshake (of its own peer first, silent ones first), or is
// closed as soon as it is accepted when there is none.
struct ConnectionBounds {
  std::size_t at_once = 512;
  std::size_t per_peer = 64;
  std::size_t pending_per_peer = 8;
  std::size_t pending_at_once = 128;
  std::chrono::milliseconds handshake{5000};
};

// The longest request line read (line feed included): a file of the file manager's largest
// size, in its encoding (up to four characters a byte), and its envelope. A longer line ends the
// connection with an error.
inline constexpr std::size_t max_request_line = std::size_t{4} * 52'428'800 + (std::size_t{64} << 10);

struct DevHelperOptions {
  Deadlines deadlines = {};
  Limits limits = {};
  ConnectionBounds connections = {};
  // Whether received() keeps the requests (tests); the program keeps none, so that what a call
  // carried (a file's bytes) is given back once it is answered.
  bool keep_received = true;
  // The nginx binary that checks vhosts: write_nginx_vhost installs a vhost only when `nginx -t`
  // accepts every vhost of the sandbox with it (the earlier file is put back otherwise and the
  // request answered with an error), so reload_nginx never meets a broken file. The check opens
  // the log files a vhost names below <sandbox>/root, binds its listen addresses (in a network
  // namespace of its own when run as root) and loads its certificates. write_cert likewise
  // replaces a site's pair only when nginx loads the new one. None: no check.
  std::optional<std::string> nginx_check;
  // The Unix socket of a MariaDB server whose root over that socket is its administrator: the
  // mariadb_* verbs (databases, users, passwords, grants) then run as SQL there through the
  // `mariadb` client (dev_helper/mariadb.hpp) instead of being recorded. None: recorded only.
  std::optional<std::string> mariadb_socket = std::nullopt;
  // git_subprocess run for real (dev_helper/git.hpp): "git" or "/bin/bash" in the sandbox's copy
  // of `cwd` (which must lie in the sandbox's copy of the account's home), killed at the
  // request's time-out. None: recorded, and answered as a success that ran nothing.
  std::optional<GitBackend> git = std::nullopt;
  // Applications run for real (dev_helper/apps.hpp): app_control starts and stops the program
  // of the site's unit as the account, and read_app_status reports it. Off: starts and stops
  // are recorded and the status follows the last of them.
  bool run_apps = false;
  // restic_run run for real (see ResticBackend). None: recorded, and answered as a success that
  // ran nothing ("[]" for a snapshot listing).
  std::optional<ResticBackend> restic = std::nullopt;
  // The stack's web server (see WebBackend). None: vhosts are checked and kept, nothing serves
  // them, and reload_nginx only answers.
  std::optional<WebBackend> web = std::nullopt;
  // PHP-FPM run for real (dev_helper/php_fpm.hpp): the binaries `<php_fpm><version>` (e.g.
  // /usr/sbin/php-fpm8.2) run the pools the helper installed, as their accounts, on sockets the
  // served vhosts name; reload_php_fpm starts or reloads the master of a version. A version
  // without its binary is not run. None: pools are kept, nothing runs them.
  std::optional<std::string> php_fpm = std::nullopt;
  // Where write_acme_challenge puts a challenge's answer, under its token's name (the stack's
  // nginx serves that directory on the ACME server's HTTP-01 port). None: <sandbox>/acme-challenge.
  std::optional<std::string> acme_challenge_dir = std::nullopt;
};

class DevHelper : public std::enable_shared_from_this<DevHelper> {
 public:
  // `sandbox` is created when missing.
  static hv::Result<std::shared_ptr<DevHelper>, std::string> create(boost::asio::any_io_executor ex,
                                                                    std::filesystem::path sandbox,
                                                                    DevHelperOptions options = {});
  ~DevHelper();

  // Listens on a Unix socket: a path (mode 0600; a stale socket file is replaced) or, with a
  // leading NUL byte, an abstract name. Only root and this process's user may connect.
  hv::Result<void, std::string> listen_unix(const std::string& path);
  // Listens for TLS; returns the bound endpoint (port 0 picks a free port).
  hv::Result<boost::asio::ip::tcp::endpoint, std::string> listen_tls(boost::asio::ip::tcp::endpoint at,
                                                                     const TlsServerConfig& tls);
  // Closes the listeners and every open connection.
  void stop();
  // Closes the open connections only (a restarted helper, seen from the client).
  void drop_connections();

  // Faults apply to matching requests in the order they were scripted; no verb: any verb.
  void script(std::optional<hc::Verb> verb, Fault fault);
  void clear_faults();
  // Sends the replies that Fault::held keeps (those kept now and those of requests already
  // received); stop() sends them too.
  void release_held();

  std::vector<Received> received() const;
  void clear_received();

  // What service_status reports from now on (every service up at first).
  void set_service_status(hc::ServiceStatusReport report);
  // What read_app_status reports for the application of `site_id` from now on, and what its
  // app_control answers: the unit stays in that state whatever is asked (a start that does not
  // come up, a stop that leaves it running). Unscripted applications follow their last action.
  void set_app_status(const std::string& site_id, hc::resp::AppStatusReport report);
  // The reboots asked for: each is answered system_rebooting and none is performed.
  std::size_t reboots_requested() const;
  std::size_t connections_accepted() const;
  // How many calls wait now for the turn of a resource another call holds.
  std::size_t calls_waiting_for_a_turn() const;

  const std::filesystem::path& sandbox() const;

  // Rotates the web backend's logs now (web::rotate_logs), between two verbs: "" once done,
  // otherwise why not. With a web backend it happens on its own at each local midnight while the
  // executor's io context runs, so that the night's roll-ups read the day before's requests.
  std::string rotate_logs();

  // Answers one decoded request (no faults): the paired kind, or an error object.
  struct Answer {
    std::optional<hc::Response> response;
    std::int32_t code = 0;
    std::string message;
    // In place of `response` (only on a connection's way): an access log read as its text, or
    // a file or a log to read as its reply is written.
    std::variant<std::monostate, LogText, Fd, LogFile> streamed;
  };
  Answer answer(const hc::Request& request);

  struct State;

 private:
  explicit DevHelper(boost::asio::any_io_executor ex, std::filesystem::path sandbox, DevHelperOptions options);
  // A helper started again serves what it had installed: the pools of each PHP version, the
  // vhosts and the applications last started, with the backends it has (failures are logged).
  void serve_installed();
  // Arms the rotation at each local midnight (stop() ends it).
  void rotate_at_midnight();
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace dev_helper
