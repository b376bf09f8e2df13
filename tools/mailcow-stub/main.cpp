// halvenord-mailcow-stub: the development stand-in of a host's mail service, serving its HTTP
// API (the paths the daemon's mail client uses) from memory on a loopback port.
//
//   halvenord-mailcow-stub --listen 127.0.0.1:PORT --key-file FILE
//
// Requests must carry the key of FILE (surrounding white space ignored) in X-API-Key. The
// program speaks plain HTTP; scripts/services puts a TLS front of its own test CA before it.
#include "support/mailcow_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace asio = boost::asio;

constexpr const char* usage = "usage: halvenord-mailcow-stub --listen 127.0.0.1:PORT --key-file FILE\n";

std::string trimmed(std::string s) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--key-file") && i + 1 < argc) {
      (arg == "--listen" ? listen : key_file) = argv[++i];
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  const auto colon = listen.rfind(':');
  if (listen.empty() || key_file.empty() || colon == std::string::npos) {
    std::cerr << usage;
    return 2;
  }
  std::ifstream in(key_file, std::ios::binary);
  if (!in) {
    std::cerr << "halvenord-mailcow-stub: cannot read " << key_file << "\n";
    return 1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(listen.substr(0, colon), ec);
  if (ec || !address.is_loopback()) {
    std::cerr << "halvenord-mailcow-stub: --listen must name a loopback address\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));

  asio::io_context ioc;
  auto service = std::make_shared<hv::test::MailcowService>(trimmed(ss.str()));
  auto server = http::Server::bind(ioc.get_executor(), {address, port}, hv::test::mail_handler(service));
  if (!server) {
    std::cerr << "halvenord-mailcow-stub: " << server.error().to_string() << "\n";
    return 1;
  }
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { server->stop(); });
  asio::co_spawn(ioc, server->run(), [&](std::exception_ptr, auto) { signals.cancel(); });
  std::cout << "halvenord-mailcow-stub: listening on " << listen << std::endl;
  ioc.run();
  return 0;
}
