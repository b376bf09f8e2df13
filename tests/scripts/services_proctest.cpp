// scripts/services on a machine where other programs hold the ports its servers try first.
#include "support/ports.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 127.0.0.1:port held for the test's duration, for TCP (listening, never accepting) and UDP.
class HeldPort {
 public:
  // Binds the loopback port once for TCP and once for UDP. A bind that fails is reported through
  // ADD_FAILURE, which fails the running test but lets the constructor finish; the descriptor is
  // stored in either case and the destructor closes it.
  explicit HeldPort(std::uint16_t port) : port_(port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot hold " << port;
      if (type == SOCK_STREAM) ::listen(fd, 8);
      fds_.push_back(fd);
    }
  }
  ~HeldPort() {
    for (int fd : fds_) ::close(fd);
  }
  // A copy would close the same descriptors a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::vector<int> fds_;
};

// Stops the servers started below `dir` and removes their data, however the test ends.
struct Purged {
  std::string dir;
  // Purges with the same HV_SERVICES_DIR that the start used. The directory stands in single
  // quotes in the command, so it must not contain one.
  ~Purged() { hv::test::shell("HV_SERVICES_DIR='" + dir + "' bash " HV_SOURCE_DIR "/scripts/services purge"); }
};

// The numbers of every match of `pattern`'s first group in `text`.
std::vector<int> numbers(const std::string& text, const std::regex& pattern) {
  std::vector<int> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST(ServicesScript, EveryServerWhoseFirstPortsAreTakenStartsOnOthers) {
  std::vector<std::unique_ptr<HeldPort>> held;
  std::set<int> held_ports;
  std::string first_ports;
  // Each port is bound before the next is asked for, and all stay held until the test ends. The
  // list handed to the script is separated by spaces.
  for (int i = 0; i < 30; ++i) {
    held.push_back(std::make_unique<HeldPort>(hv::test::free_port()));
    held_ports.insert(held.back()->port());
    first_ports += std::to_string(held.back()->port()) + " ";
  }
  // Declared before the start, so a failed assertion below still purges, and after the held ports,
  // so the servers are purged before those ports are released.
  const Purged purged{hv::test::temp_dir() + "/services"};
  const std::string env = "HV_SERVICES_DIR='" + purged.dir + "' HV_MAILCOW_STUB_BIN='" HV_MAILCOW_STUB "' ";
  const auto [status, log] =
      hv::test::shell(env + "HV_SERVICES_FIRST_PORTS='" + first_ports + "' bash " HV_SOURCE_DIR "/scripts/services start");
  ASSERT_EQ(status, 0) << log;

  // Each server's first try took ports the test holds, and its start went on.
  for (const std::string name : {"PostgreSQL", "Redis", "PowerDNS", "the web server", "pebble plain", "pebble eab",
                                 "the mail service stand-in"}) {
    SCOPED_TRACE(name);
    const std::regex tried("services: " + name + " did not start on port\\(s\\) ([0-9 ]+);");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, tried)) << log;
    // The inner pattern wants a space after each number, hence the one added: a captured "5001
    // 5002" becomes "5001 5002 " and gives both ports.
    const auto ports = numbers(m[1].str() + " ", std::regex("([0-9]+) "));
    // Without this, an empty list would pass the loop below with nothing checked.
    ASSERT_FALSE(ports.empty());
    for (int p : ports) EXPECT_TRUE(held_ports.contains(p)) << p << " is not one of the held ports\n" << log;
  }

  // None of them serves on a held port...
  const auto [env_status, exports] = hv::test::shell(env + "bash " HV_SOURCE_DIR "/scripts/services env");
  ASSERT_EQ(env_status, 0) << exports;
  std::vector<int> served = numbers(exports, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
  const auto named = numbers(exports, std::regex("_PORT=([0-9]+)"));
  served.insert(served.end(), named.begin(), named.end());
  // Guards against patterns that no longer match the output, when the loop below would have little
  // or nothing to check.
  EXPECT_GE(served.size(), 10u) << exports;
  for (int p : served) EXPECT_FALSE(held_ports.contains(p)) << p << "\n" << exports;

  // ...and each answers where the exports say.
  const struct {
    const char* name;
    std::string command;
    std::string answer;  // a piece of what it prints
  } checks[] = {
      {"PostgreSQL", "psql -X -tA -h 127.0.0.1 -p \"$HV_PG_PORT\" -U postgres -d postgres -c 'SELECT 40 + 2'", "42"},
      {"Redis", "port=${HV_REDIS_URL##*:} && redis-cli -h 127.0.0.1 -p \"${port%/}\" ping", "PONG"},
      {"PowerDNS", "curl -sf -H \"X-API-Key: $HV_PDNS_API_KEY\" \"$HV_PDNS_API_URL/api/v1/servers/localhost\"",
       "\"id\": \"localhost\""},
      {"the web server", "curl -s -o /dev/null -w '%{http_code}' -H 'Host: nobody.invalid' \"http://127.0.0.1:$HV_WEB_HTTP_PORT/\"",
       "404"},
      {"the web server, where pebble validates HTTP-01 answers",
       "echo the-answer > \"$HV_WEB_ACME_DIR/token\" && chmod 644 \"$HV_WEB_ACME_DIR/token\" && "
       "curl -sf \"http://127.0.0.1:$HV_PEBBLE_HTTP_PORT/.well-known/acme-challenge/token\"",
       "the-answer"},
      {"pebble", "curl -sf --cacert \"$HV_PEBBLE_CA_FILE\" \"$HV_PEBBLE_DIRECTORY_URL\"", "newAccount"},
      {"pebble's management", "curl -sf --cacert \"$HV_PEBBLE_CA_FILE\" \"$HV_PEBBLE_MANAGEMENT_URL/roots/0\"",
       "BEGIN CERTIFICATE"},
      {"pebble with external-account binding", "curl -sf --cacert \"$HV_PEBBLE_CA_FILE\" \"$HV_PEBBLE_EAB_DIRECTORY_URL\"",
       "externalAccountRequired"},
      {"the mail service stand-in",
       "curl -sf --cacert \"$HV_MAILCOW_CA_FILE\" -H \"X-API-Key: $HV_MAILCOW_API_KEY\" "
       "\"$HV_MAILCOW_API_URL/api/v1/get/filters/all\"",
       "{}"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    // set -a exports what the sourced file assigns, so programs started by the command see it as
    // well. The command does not run if the file cannot be read.
    const auto [rc, out] = hv::test::shell("set -a && . '" + purged.dir + "/services.env' && " + c.command);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
  }
}

}  // namespace
