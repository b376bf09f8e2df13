/*
 * Runs a private nginx for a test and speaks just enough HTTP/1.1 to query it. The constructor
 * lays out the directory, writes a configuration on freshly picked ports, spawns nginx and accepts
 * it only once fetch() gets the default server's 404; the destructor ends that process. backend()
 * hands a helper the sites file, ports and pid file of the same instance, and what is written
 * there takes effect through the configuration's include line when nginx reads it.
 */
#include "support/web_server.hpp"

#include "common/text.hpp"
#include "support/dir_wait.hpp"
#include "support/ports.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty, which is how the startup wait sees that the pid
// file is not written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A refused connection or an answer without a complete header block returns with status 0 rather
// than an exception. The request asks for `Connection: close` because the read loop ends when the
// server closes the stream, not by counting Content-Length.
Fetched fetch(std::uint16_t port, const std::string& host, const std::string& path, const std::vector<std::string>& headers) {
  Fetched a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv: 30 s without data ends the read loop with whatever has arrived, so a silent
  // server cannot hang the test.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, std::size_t(n));
  ::close(fd);
  const auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream lines(response.substr(0, end));
  std::string line;
  // In `HTTP/1.1 404 Not Found` the code starts at offset 9, and atoi stops at the space after it.
  if (std::getline(lines, line) && line.size() > 12) a.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string val = line.substr(colon + 1);
    while (!val.empty() && val.front() == ' ') val.erase(0, 1);
    while (!val.empty() && (val.back() == '\r' || val.back() == ' ')) val.pop_back();
    // A repeated header keeps its last value only.
    a.headers[hv::text::ascii_lower(line.substr(0, colon))] = val;
  }
  a.body = response.substr(end + 4);
  // A chunked body as its bytes.
  if (a.headers["transfer-encoding"] == "chunked") {
    std::string body;
    std::size_t at = 0;
    for (;;) {
      const auto eol = a.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // For `5\r\nhello\r\n0\r\n\r\n`, the first pass has eol 1 and size 5, takes five bytes from
      // offset 3 and moves `at` to 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. The size is
      // hexadecimal, and stoul stops at a `;`, so chunk extensions are ignored.
      const auto size = std::stoul(a.body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      body += a.body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    a.body = std::move(body);
  }
  return a;
}

WebServer::WebServer(fs::path dir, bool serve_acme) : dir_(std::move(dir)) {
  fs::create_directories(dir_ / "sites");
  fs::create_directories(acme_dir());
  fs::create_directories(dir_ / "tmp");
  // Set explicitly so that the umask does not matter: as root the workers are www-data and must be
  // able to enter these directories.
  for (const auto& d : {dir_, dir_ / "sites", acme_dir(), dir_ / "tmp"})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  std::error_code ec;
  // nginx resolves relative includes against the directory of its configuration file, so vhosts
  // that include these names need them here. A link that cannot be made, for instance because it
  // exists already, is passed over.
  fs::create_directory_symlink("/etc/nginx/snippets", dir_ / "snippets", ec);
  fs::create_symlink("/etc/nginx/fastcgi.conf", dir_ / "fastcgi.conf", ec);
  const std::string d = dir_.string();
  // A port found free may be taken before nginx binds it (the machine is shared): one it cannot
  // bind ends it, and it is started again on other ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    http_ = free_port();
    https_ = free_port();
    acme_ = serve_acme ? free_port() : 0;
    std::string acme;
    if (serve_acme) {
      acme = fmt::format("  server {{\n    listen 127.0.0.1:{} default_server;\n"
                         "    location /.well-known/acme-challenge/ {{ alias {}/; default_type text/plain; }}\n"
                         "    location / {{ return 404; }}\n  }}\n",
                         acme_, acme_dir().string());
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx is spawned. `daemon off` keeps the spawned pid that of the master, which the later
    // kill and waitpid rely on.
    std::ofstream(dir_ / "nginx.conf") << fmt::format(
        "{}daemon off;\nworker_processes 1;\npid {}/nginx.pid;\nerror_log {}/error.log warn;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
        "  log_format halvenore_json escape=json "
        "'{{\"status\":$status,\"request\":\"$request\",\"remote_addr\":\"$remote_addr\"}}';\n"
        "  log_format halvenore_bw '$host $bytes_sent';\n"
        "  server_names_hash_bucket_size 512;\n  server_names_hash_max_size 65536;\n  access_log off;\n"
        "  client_body_temp_path {}/tmp/body;\n  proxy_temp_path {}/tmp/proxy;\n  fastcgi_temp_path {}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {}/tmp/uwsgi;\n  scgi_temp_path {}/tmp/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{} default_server;\n    return 404;\n  }}\n"
        "  server {{\n    listen 127.0.0.1:{} ssl default_server;\n    ssl_reject_handshake on;\n  }}\n"
        "{}  include {}/sites/*.conf;\n}}\n",
        ::geteuid() == 0 ? "user www-data www-data;\n" : "", d, d, d, d, d, d, d, http_, https_, acme, d);
    std::vector<std::string> argv = {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> args;
    // The pointers refer into the strings of `argv`, which must stay alive and unchanged until the
    // spawn; the list has to end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const fs::path pid_file = dir_ / "nginx.pid";
    // A pid file left by an earlier attempt would satisfy the wait below before this nginx has
    // bound its ports.
    fs::remove(pid_file, ec);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error("cannot run nginx");
    // nginx writes its pid file once its sockets listen (one it could not bind ends it first);
    // its default server then answers as soon as a worker takes the connection.
    const auto started = wait_in_dir(dir_, [&] { return !slurp(pid_file).empty(); }, std::chrono::minutes(2), pid);
    // No site is expected to claim this host name, so a 404 shows that the default server of this
    // configuration answers on the port.
    if (started == Waited::held && fetch(http_, "nobody.invalid", "/").status == 404) {
      pid_ = pid;
      return;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Only an nginx that ended by itself is retried on other ports; one that timed out or gave a
    // different answer goes straight to the throw with its log.
    if (started != Waited::ended) break;
  }
  throw std::runtime_error("nginx did not start: " + error_log());
}

WebServer::~WebServer() {
  // `pid_` is set only after a successful start; failed attempts were already killed and reaped in
  // the constructor. Waiting here means the master has exited before the caller goes on to reuse
  // the directory.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string WebServer::error_log() const { return slurp(dir_ / "error.log"); }

dev_helper::WebBackend WebServer::backend(const std::string& name) const {
  dev_helper::WebBackend b;
  b.sites_file = (dir_ / "sites" / name).string();
  b.http_port = http_;
  b.https_port = https_;
  b.pid_file = (dir_ / "nginx.pid").string();
  // Only a root master switches its workers to www-data; otherwise `group` keeps its default.
  if (::geteuid() == 0) {
    if (const group* g = ::getgrnam("www-data")) b.group = g->gr_gid;
  }
  return b;
}

}  // namespace hv::test
