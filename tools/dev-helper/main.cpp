// halvenord-dev-helper: the development stand-in of the privileged helper.
//
//   halvenord-dev-helper --socket PATH --sandbox DIR
//                        [--tls-listen HOST:PORT --tls-cert FILE --tls-key FILE --tls-client-ca FILE]
//                        [--nginx-check NGINX] [--mariadb-socket SOCKET] [--git-config FILE]
//                        [--restic-repository REPO --restic-password-file FILE] [--run-apps]
//                        [--web-sites FILE --web-ports HTTP,HTTPS --web-pid FILE [--web-group GROUP]]
//                        [--php-fpm PREFIX] [--acme-challenge-dir DIR]
//
// PATH may name an abstract socket as "@name" (or with a leading NUL byte). Everything the
// helper is asked to write lands under DIR. With --nginx-check, every vhost is checked with
// `NGINX -t` before it is installed (see DevHelperOptions). With --mariadb-socket, the MariaDB
// verbs run as SQL on that server through the `mariadb` client. With --git-config, git_subprocess
// runs Git (or the post-deploy hook's /bin/bash) for real in the sandbox, with FILE as Git's
// global configuration (dev_helper/git.hpp). With --restic-password-file, restic_run runs restic
// for real on REPO (every request's repository) with the password in FILE (see ResticBackend);
// With --run-apps, app_control runs a site's application for real, as its account (see
// DevHelperOptions::run_apps). With --web-sites, the stack's nginx whose master's pid is in the
// --web-pid file serves the installed vhosts from FILE on 127.0.0.1 at the two ports (see
// WebBackend; --web-group names its workers' group). With --php-fpm, the installed PHP-FPM pools
// run on PREFIX<version> (e.g. /usr/sbin/php-fpm). With --acme-challenge-dir, challenges are
// answered from DIR. With a web backend, the logs nginx writes for the sandbox rotate at each
// local midnight, and at once on SIGUSR1 (see DevHelper::rotate_logs and web::rotation_stamp).
// Nothing else is ever executed.
#include "common/log.hpp"
#include "dev_helper/dev_helper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <grp.h>
#include <malloc.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

constexpr const char* usage =
    "usage: halvenord-dev-helper --socket PATH --sandbox DIR\n"
    "       [--tls-listen HOST:PORT --tls-cert FILE --tls-key FILE --tls-client-ca FILE]\n"
    "       [--nginx-check NGINX] [--mariadb-socket SOCKET] [--git-config FILE]\n"
    "       [--restic-repository REPO --restic-password-file FILE] [--run-apps]\n"
    "       [--web-sites FILE --web-ports HTTP,HTTPS --web-pid FILE [--web-group GROUP]]\n"
    "       [--php-fpm PREFIX] [--acme-challenge-dir DIR]\n";

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int fail(const std::string& message) {
  std::cerr << "halvenord-dev-helper: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A large buffer (a request's line, a file's bytes) is mapped for itself and given back to the
  // system when it is freed, whatever size came before it; what is left free in the heaps is
  // given back after each large call (malloc_trim).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::string socket_path, sandbox, tls_listen, tls_cert, tls_key, tls_ca;
  dev_helper::DevHelperOptions options;
  options.keep_received = false;
  auto restic_backend = [&]() -> dev_helper::ResticBackend& {
    if (!options.restic) options.restic.emplace();
    return *options.restic;
  };
  auto web_backend = [&]() -> dev_helper::WebBackend& {
    if (!options.web) options.web.emplace();
    return *options.web;
  };
  std::string web_ports, web_group;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--socket") ok = value(socket_path);
    else if (arg == "--sandbox") ok = value(sandbox);
    else if (arg == "--tls-listen") ok = value(tls_listen);
    else if (arg == "--tls-cert") ok = value(tls_cert);
    else if (arg == "--tls-key") ok = value(tls_key);
    else if (arg == "--tls-client-ca") ok = value(tls_ca);
    else if (arg == "--nginx-check") ok = value(options.nginx_check.emplace());
    else if (arg == "--mariadb-socket") ok = value(options.mariadb_socket.emplace());
    else if (arg == "--git-config") ok = value(options.git.emplace().global_config);
    else if (arg == "--run-apps") options.run_apps = true;
    else if (arg == "--restic-password-file") ok = value(restic_backend().password_file);
    else if (arg == "--restic-repository") ok = value(restic_backend().repository.emplace());
    else if (arg == "--web-sites") ok = value(web_backend().sites_file);
    else if (arg == "--web-ports") ok = value(web_ports);
    else if (arg == "--web-pid") ok = value(web_backend().pid_file);
    else if (arg == "--web-group") ok = value(web_group);
    else if (arg == "--php-fpm") ok = value(options.php_fpm.emplace());
    else if (arg == "--acme-challenge-dir") ok = value(options.acme_challenge_dir.emplace());
    else if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << usage;
      return 2;
    }
  }
  if ((socket_path.empty() && tls_listen.empty()) || sandbox.empty()) {
    std::cerr << usage;
    return 2;
  }
  if (!socket_path.empty() && socket_path[0] == '@') socket_path[0] = '\0';
  if (options.web) {
    auto& web = *options.web;
    unsigned http = 0, https = 0;
    char comma = 0;
    std::istringstream ports(web_ports);
    if (web.sites_file.empty() || web.pid_file.empty() || !(ports >> http >> comma >> https) || comma != ',' ||
        http == 0 || http > 65535 || https == 0 || https > 65535)
      return fail("--web-sites wants --web-ports HTTP,HTTPS and --web-pid FILE");
    web.http_port = static_cast<std::uint16_t>(http);
    web.https_port = static_cast<std::uint16_t>(https);
    if (!web_group.empty()) {
      const group* g = ::getgrnam(web_group.c_str());
      if (g == nullptr) return fail("--web-group: no group " + web_group);
      web.group = g->gr_gid;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  // A request to rotate that comes before the helper listens for it is let go, not fatal.
  std::signal(SIGUSR1, SIG_IGN);
  hv::log::init();
  boost::asio::io_context ioc;
  auto helper = dev_helper::DevHelper::create(ioc.get_executor(), sandbox, options);
  if (!helper) return fail(helper.error());
  if (!socket_path.empty()) {
    if (auto r = (*helper)->listen_unix(socket_path); !r) return fail(r.error());
  }
  std::string tls_at;
  if (!tls_listen.empty()) {
    dev_helper::TlsServerConfig tls;
    if (!read_text(tls_cert, tls.cert_chain_pem)) return fail("read " + tls_cert);
    if (!read_text(tls_key, tls.key_pem)) return fail("read " + tls_key);
    if (!read_text(tls_ca, tls.client_ca_pem)) return fail("read " + tls_ca);
    const auto colon = tls_listen.rfind(':');
    if (colon == std::string::npos) return fail("--tls-listen wants HOST:PORT");
    std::string host = tls_listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) return fail("--tls-listen: " + host + ": " + ec.message());
    const auto port = static_cast<unsigned short>(std::stoul(tls_listen.substr(colon + 1)));
    auto bound = (*helper)->listen_tls({addr, port}, tls);
    if (!bound) return fail(bound.error());
    tls_at = bound->address().to_string() + ":" + std::to_string(bound->port());
  }
  const std::string shown = socket_path.empty() ? "" : socket_path[0] == '\0' ? "@" + socket_path.substr(1) : socket_path;
  hv::log::info("halvenord::dev_helper", "development helper listening",
                {{"socket", shown.c_str()}, {"tls", tls_at.c_str()}, {"sandbox", (*helper)->sandbox().c_str()}});

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*helper)->stop();
    ioc.stop();
  });
  // SIGUSR1 rotates the web backend's logs now, as the night would (scripts/dev-rollup), and
  // rewrites the stamp it waits on; without a web backend there is nothing to rotate.
  boost::asio::signal_set rotate(ioc);
  std::function<void()> await_rotate = [&] {
    rotate.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      (*helper)->rotate_logs();
      await_rotate();
    });
  };
  if (options.web) {
    rotate.add(SIGUSR1);
    await_rotate();
  }
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  return 0;
}
