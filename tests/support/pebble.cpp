#include "support/pebble.hpp"

#include "support/ports.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace hv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A variable that is set but empty counts as unset.
std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test (it starts pebble)");
  }
  return v;
}

// A file that cannot be opened gives an empty string, so the start-up error can be built even
// without a log.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// -f turns HTTP error statuses into a failing exit code, so true means a successful reply over
// verified TLS within 5 seconds.
bool answers(const std::string& url, const std::string& ca_file) {
  return shell("curl -sf -m 5 -o /dev/null --cacert '" + ca_file + "' '" + url + "'").first == 0;
}

// Does not block: a running child makes waitpid return 0, hence false. A true answer has also
// reaped the child.
bool exited(int pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

const Pebble& pebble() {
  // Filled on the first call and kept for the process. If a variable is missing the exception
  // leaves it uninitialized, and the next call tries again.
  static const Pebble p = [] {
    Pebble out;
    out.directory_url = env_or_throw("HV_PEBBLE_DIRECTORY_URL");
    out.eab_directory_url = env_or_throw("HV_PEBBLE_EAB_DIRECTORY_URL");
    out.eab_kid = env_or_throw("HV_PEBBLE_EAB_KID");
    out.eab_hmac_key = env_or_throw("HV_PEBBLE_EAB_HMAC_KEY");
    out.management_url = env_or_throw("HV_PEBBLE_MANAGEMENT_URL");
    out.eab_management_url = env_or_throw("HV_PEBBLE_EAB_MANAGEMENT_URL");
    out.http_port = static_cast<std::uint16_t>(std::stoul(env_or_throw("HV_PEBBLE_HTTP_PORT")));
    out.ca_file = env_or_throw("HV_PEBBLE_CA_FILE");
    out.ca_pem = slurp(out.ca_file);
    out.tls_cert_file = env_or_throw("HV_PEBBLE_TLS_CERT");
    out.tls_key_file = env_or_throw("HV_PEBBLE_TLS_KEY");
    return out;
  }();
  return p;
}

PebbleServer::PebbleServer(Options options) {
  const auto& shared = pebble();
  const auto dns = powerdns();
  const fs::path dir = fs::path(temp_dir()) / "pebble";
  fs::create_directories(dir);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Turns off the random delay pebble otherwise puts before each validation.
  env_text.emplace_back("PEBBLE_VA_NOSLEEP=1");
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  // Pointers are taken only after the last string is added, since a growing vector moves its
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A port found free may be taken before pebble binds it (the machine is shared): one it cannot
  // bind ends it, and it is started again on other ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto port = free_port();
    const auto mgmt = free_port();
    const auto tls = free_port();
    const fs::path config = dir / "pebble.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pebble reads it. Each attempt overwrites the previous configuration.
    std::ofstream(config) << "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" << port
                          << "\", \"managementListenAddress\": \"127.0.0.1:" << mgmt << "\", \"certificate\": \""
                          << shared.tls_cert_file << "\", \"privateKey\": \"" << shared.tls_key_file
                          << "\", \"httpPort\": " << options.http_port << ", \"tlsPort\": " << tls
                          << ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}";
    std::vector<std::string> argv_text{"pebble", "-config", config.string(), "-dnsserver",
                                       dns.dns_addr + ":" + std::to_string(dns.dns_port)};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "pebble.log").string();
    // Appending keeps the output of earlier attempts, so the final error shows them all.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open above: stderr becomes a copy of the stdout that already leads to the
    // log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "pebble", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Not retried, as other ports would not help a program that cannot be run.
    if (spawned != 0) throw std::runtime_error("cannot start pebble");
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dir";
    // Ready once the directory answers; given up when the process ends.
    for (int i = 0; i < 600 && !exited(pid); ++i) {
      if (answers(url, shared.ca_file)) {
        pid_ = pid;
        directory_url_ = url;
        management_url_ = "https://127.0.0.1:" + std::to_string(mgmt);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  throw std::runtime_error("pebble did not start: " + slurp((dir / "pebble.log").string()));
}

PebbleServer::~PebbleServer() {
  // Guards the signal: kill() with zero or a negative pid addresses groups of processes.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string loopback_zone(const std::vector<std::string>& labels) {
  std::random_device random;
  // Three 32-bit values give 24 hex digits, so tests sharing the DNS server do not collide on a
  // zone name.
  const std::string zone = fmt::format("z{:08x}{:08x}{:08x}.test", random(), random(), random());
  std::string rrsets;
  auto add = [&](const std::string& name) {
    if (!rrsets.empty()) rrsets += ",";
    // PowerDNS wants absolute names, hence the final dot that the returned zone name lacks.
    rrsets += R"({"name":")" + name + R"(.","type":"A","ttl":60,"changetype":"REPLACE",)" +
              R"("records":[{"content":"127.0.0.1","disabled":false}]})";
  };
  // The zone itself gets an address too: the label "www" leads to two records, for the zone and
  // for www below it.
  add(zone);
  for (const auto& l : labels) add(l + "." + zone);
  const auto dns = powerdns();
  const std::string body = R"({"name":")" + zone + R"(.","kind":"Native","nameservers":[],"rrsets":[)" + rrsets + "]}";
  // Single quotes carry the JSON's double quotes through the shell, so labels must contain neither
  // kind.
  auto [status, out] = shell("curl -sf -m 10 -X POST -H 'X-API-Key: " + dns.api_key +
                             "' -H 'content-type: application/json' --data '" + body + "' '" + dns.api_url +
                             "/api/v1/servers/localhost/zones'");
  if (status != 0) throw std::runtime_error("create zone " + zone + ": " + out);
  return zone;
}

// Pebble makes a new root at each start, so the URL must belong to the instance that issued the
// certificate being checked.
std::string pebble_root(const std::string& management_url) {
  auto [status, out] = shell("curl -sf -m 10 --cacert '" + pebble().ca_file + "' '" + management_url + "/roots/0'");
  if (status != 0) throw std::runtime_error("pebble root: " + out);
  return out;
}

Http01Responder::Http01Responder(asio::any_io_executor ex, fs::path dir, std::uint16_t port)
    : state_(std::make_shared<State>(ex)) {
  state_->dir = std::move(dir);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(at.protocol());
  // Lets the port be bound again while old connections on it are still in TIME_WAIT; it has to be
  // set before bind.
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  // With port 0 the kernel picks one, so the real number is read back.
  port_ = state_->acceptor.local_endpoint().port();
  // The state is a parameter and not a capture: the coroutine keeps its own reference, while the
  // lambda is gone once the constructor returns.
  auto serve = [](std::shared_ptr<State> st) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor ends the loop here.
      if (ec) co_return;
      asio::streambuf head;
      // Connections are served one after another, so a client that sends no full header holds up
      // the next.
      auto [rec, n] = co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      std::istream lines(&head);
      std::string method, target;
      lines >> method >> target;
      constexpr std::string_view prefix = "/.well-known/acme-challenge/";
      std::string body;
      int status = 404;
      if (target.starts_with(prefix)) {
        const std::string token = target.substr(prefix.size());
        const fs::path file = st->dir / token;
        // A token must name a regular file directly in the directory; an empty one names the
        // directory itself and gets 404.
        if (token.find('/') == std::string::npos && fs::is_regular_file(file)) {
          body = slurp(file.string());
          status = 200;
          ++st->served;
        }
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                                 "\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(body.size()) +
                                 "\r\nconnection: close\r\n\r\n" + body;
      // The write's result is ignored, so a client that has left does not end the loop.
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
  };
  asio::co_spawn(ex, serve(state_), asio::detached);
}

Http01Responder::~Http01Responder() {
  // The pending accept completes with an error once the executor runs it, and the coroutine then
  // drops its reference to the state.
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

}  // namespace hv::test
