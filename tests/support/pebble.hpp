#pragma once
// The ACME test server pebble in tests: the two instances scripts/services starts (through the
// environment it prints), instances of a test's own with other settings, and the HTTP-01
// responder that serves the answers a test (or the development helper) was asked to publish.
//
//   hv::test::Http01Responder responder(ioc.get_executor(), challenge_dir);
//   hv::test::PebbleServer ca({.http_port = responder.port(), .env = {{"PEBBLE_AUTHZREUSE", "0"}}});
//   ... order from ca.directory_url(); pebble fetches http://NAME:PORT/.well-known/acme-challenge/T
//
// Names pebble validates are resolved by the throwaway PowerDNS (hv::test::powerdns()).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hv::test {

// scripts/services' instances.
struct Pebble {
  std::string directory_url;       // plain
  std::string eab_directory_url;   // demands external-account binding
  std::string eab_kid;
  std::string eab_hmac_key;        // base64url, as pebble's configuration holds it
  std::string management_url;      // of the plain one
  std::string eab_management_url;
  std::uint16_t http_port = 0;
  std::string ca_file;             // the CA of their TLS certificate
  std::string ca_pem;
  std::string tls_cert_file;       // their certificate and key, for instances of a test's own
  std::string tls_key_file;
};
const Pebble& pebble();

// A pebble of the test's own, stopped by its destructor. PEBBLE_VA_NOSLEEP is set; `env`
// adds to the environment (PEBBLE_AUTHZREUSE, PEBBLE_WFE_NONCEREJECT, ...). Throws when it does
// not answer.
class PebbleServer {
 public:
  struct Options {
    std::uint16_t http_port = 0;  // where it validates HTTP-01 answers
    std::map<std::string, std::string> env;
  };
  explicit PebbleServer(Options options);
  ~PebbleServer();
  PebbleServer(const PebbleServer&) = delete;
  PebbleServer& operator=(const PebbleServer&) = delete;

  const std::string& directory_url() const { return directory_url_; }
  const std::string& management_url() const { return management_url_; }

 private:
  int pid_ = -1;
  std::string directory_url_;
  std::string management_url_;
};

// The root certificate (PEM) that signs what the pebble behind `management_url` issues.
std::string pebble_root(const std::string& management_url);

// A zone of its own on the throwaway PowerDNS ("z<hex>.test") in which the apex and every
// label of `labels` resolve to 127.0.0.1; returns the zone's name without the trailing dot.
// Throws when PowerDNS refuses it.
std::string loopback_zone(const std::vector<std::string>& labels);

// Answers GET /.well-known/acme-challenge/{token} with the file {dir}/{token} (404 when there
// is none) on 127.0.0.1, on a free port (or the one given), while the executor runs.
class Http01Responder {
 public:
  Http01Responder(boost::asio::any_io_executor ex, std::filesystem::path dir, std::uint16_t port = 0);
  ~Http01Responder();
  std::uint16_t port() const { return port_; }
  // Answers given with a file (validation requests that found their answer).
  std::size_t served() const { return state_->served; }

 private:
  struct State {
    boost::asio::ip::tcp::acceptor acceptor;
    std::filesystem::path dir;
    std::atomic<std::size_t> served{0};
    explicit State(boost::asio::any_io_executor ex) : acceptor(ex) {}
  };
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace hv::test
