/*
 * Builds a TLS-serving helper and registers it as a reachable host in a test database. The
 * constructor first makes a small certificate authority and two certificates with the openssl
 * command, then reads them back as PEM text, starts the helper, and inserts the hosts row last,
 * once the port is known. Each step that fails throws, so a finished object has a listening helper
 * and a row. The CA's key stays on disk, which lets further server certificates be signed later.
 */
#include "support/remote_host.hpp"

#include "support/openssl_cli.hpp"
#include "support/services.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hv::test {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process, so several hosts in one test program get different directories and
// hostnames: remote-1.hosts.test, then remote-2.hosts.test.
std::atomic<unsigned> next_host{0};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The arguments form one command line without quoting, so paths and names in them must hold no
// spaces or shell characters.
void openssl(const std::string& args) {
  auto [status, out] = shell("openssl " + args);
  if (status != 0) throw std::runtime_error("openssl " + args + ": " + out);
}

// A P-256 key and a certificate signed by the CA in `dir`, with the given extensions.
void issue(const fs::path& dir, const std::string& name, const std::string& extensions, unsigned serial) {
  const auto d = dir.string();
  // Written before signing, because the second command takes the certificate's extensions from
  // this file; the request carries only the subject and key.
  write_text(dir / (name + ".ext"), extensions);
  // The key is left unencrypted so that it can be read back and used without a passphrase.
  openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d + "/" +
          name + ".key -out " + d + "/" + name + ".csr");
  openssl("x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -set_serial " +
          std::to_string(serial) + " -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
}

}  // namespace

RemoteHost::RemoteHost(boost::asio::any_io_executor executor, const std::string& conninfo,
                       dev_helper::DevHelperOptions options) {
  const unsigned n = ++next_host;
  const fs::path dir = fs::path(temp_dir()) / ("remote-host-" + std::to_string(n));
  fs::create_directories(dir / "pki");
  host_id_ = boost::uuids::random_generator()();
  hostname_ = "remote-" + std::to_string(n) + ".hosts.test";

  const fs::path pki = dir / "pki";
  // Must precede both issue() calls, which sign with the ca.pem and ca.key written here.
  openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=halvenord-test-hosts-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      pki.string() + "/ca.key -out " + pki.string() + "/ca.pem");
  issue(pki, "helper",
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:" +
            hostname_ + ",IP:127.0.0.1\n",
        2);
  issue(pki, "panel",
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n", 3);
  // The last serial used (2 and 3 were issued above); the next certificate takes 4.
  certificates_ = 3;
  pki_dir_ = pki.string();
  fingerprint_ = OpensslCli().fingerprint(read_text(pki / "helper.pem"));
  ca_pem_ = read_text(pki / "ca.pem");
  client_cert_pem_ = read_text(pki / "panel.pem");
  client_key_pem_ = read_text(pki / "panel.key");

  auto helper = dev_helper::DevHelper::create(std::move(executor), dir / "sandbox", std::move(options));
  if (!helper) throw std::runtime_error("remote helper: " + helper.error());
  helper_ = *helper;
  dev_helper::TlsServerConfig tls{read_text(pki / "helper.pem"), read_text(pki / "helper.key"), ca_pem_};
  // Port 0 lets the system choose, so the address can be composed only from the bound endpoint.
  auto bound = helper_->listen_tls({boost::asio::ip::make_address("127.0.0.1"), 0}, tls);
  if (!bound) throw std::runtime_error("remote helper: " + bound.error());
  address_ = "127.0.0.1:" + std::to_string(bound->port());

  const auto err = exec_sql(conninfo, "INSERT INTO hosts (id, hostname, address, status, cert_fingerprint, enrolled_at) "
                                      "VALUES ('" + host_id_text() + "', '" + hostname_ + "', '" + address_ +
                                          "', 'reachable', '" + fingerprint_ + "', now())");
  // An empty string from exec_sql means success.
  if (!err.empty()) throw std::runtime_error("register the remote host: " + err);
}

RemoteHost::~RemoteHost() {
  if (helper_) helper_->stop();
}

// Each call adds a listener with a fresh key and serial: the first writes helper-4.pem, the next
// helper-5.pem. The fingerprint returned therefore differs from fingerprint().
RemoteHost::Listener RemoteHost::serve_second_certificate() {
  const fs::path pki(pki_dir_);
  const unsigned serial = ++certificates_;
  const std::string name = "helper-" + std::to_string(serial);
  issue(pki, name,
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:" +
            hostname_ + ",IP:127.0.0.1\n",
        serial);
  dev_helper::TlsServerConfig tls{read_text(pki / (name + ".pem")), read_text(pki / (name + ".key")), ca_pem_};
  auto bound = helper_->listen_tls({boost::asio::ip::make_address("127.0.0.1"), 0}, tls);
  if (!bound) throw std::runtime_error("remote helper: " + bound.error());
  return Listener{"127.0.0.1:" + std::to_string(bound->port()), OpensslCli().fingerprint(tls.cert_chain_pem)};
}

std::string RemoteHost::host_id_text() const { return boost::uuids::to_string(host_id_); }

}  // namespace hv::test
