#pragma once
// The development stack's web server in tests: nginx with the http context scripts/services gives
// it (the halvenore_json and halvenore_bw log formats, server-name hashes for names of 253 bytes,
// a default server on each of its two loopback ports that answers 404 or refuses TLS, workers
// that are www-data as root), serving the sites files of development helpers from its own
// directory, and, when asked, on a third port the directory of challenge answers (where a pebble
// of the test's own validates HTTP-01 answers).
//
//   hv::test::WebServer web(dir);
//   auto options = dev_helper::DevHelperOptions{.web = web.backend("local.conf")};
//   ... write and reload vhosts through the helper; fetch(web.http_port(), "site.example", "/")
#include "dev_helper/dev_helper.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hv::test {

class WebServer {
 public:
  // Starts it below `dir` (created), serving acme_dir() on acme_port() when `serve_acme`; on
  // other ports when it does not come up on the first ones. Throws when it never does.
  explicit WebServer(std::filesystem::path dir, bool serve_acme = false);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t http_port() const { return http_; }
  std::uint16_t https_port() const { return https_; }
  // Where it serves acme_dir() (0 unless asked to).
  std::uint16_t acme_port() const { return acme_; }
  // The directory of challenge answers served on the ACME port.
  std::filesystem::path acme_dir() const { return dir_ / "acme-challenge"; }
  std::string error_log() const;
  // What a helper is given to serve its sites in the file `name` of the server's sites directory
  // (the workers' group as root).
  dev_helper::WebBackend backend(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t http_ = 0;
  std::uint16_t https_ = 0;
  std::uint16_t acme_ = 0;
  int pid_ = -1;
};

// One plain HTTP/1.1 GET to 127.0.0.1:port with the Host and other headers given, read to the end.
struct Fetched {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
Fetched fetch(std::uint16_t port, const std::string& host, const std::string& path,
              const std::vector<std::string>& headers = {});

}  // namespace hv::test
