/*
 * Drives the openssl command line through a shell. PEM text handed in is first written to files in
 * the object's own directory, the command works on those files, and its result is read back from a
 * file or from its output. A failed command throws, except in verification, where the failure text
 * is the result. Arguments are pasted into the command line, so names and subjects must not
 * contain single quotes.
 */
#include "support/openssl_cli.hpp"

#include "support/services.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hv::test {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process and atomic, so objects made on different threads get different
// directories; the first is "openssl-1".
std::atomic<unsigned> next_dir{0};

// Throws when the file cannot be opened, so a missing output is not taken for an empty one.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An EC key needs its curve named as a parameter; ed25519 has none to choose.
std::string key_options(const std::string& key_type) {
  if (key_type == "ed25519") return "-newkey ed25519";
  if (key_type == "p256") return "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  throw std::runtime_error("unknown key type " + key_type);
}

}  // namespace

OpensslCli::OpensslCli() {
  dir_ = fs::path(temp_dir()) / ("openssl-" + std::to_string(++next_dir));
  fs::create_directories(dir_);
}

fs::path OpensslCli::write(const std::string& name, const std::string& text) {
  const fs::path p = dir_ / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string OpensslCli::read(const std::string& name) const { return read_text(dir_ / name); }

std::string OpensslCli::run(const std::string& args) {
  auto [status, out] = shell("openssl " + args);
  if (status != 0) throw std::runtime_error("openssl " + args + ": " + out);
  return out;
}

// The name serves twice: "root" gives the files root.key and root.pem and the subject /CN=root.
// -nodes leaves the key unencrypted, so openssl asks for no passphrase.
OpensslCli::Ca OpensslCli::make_ca(const std::string& name, const std::string& key_type) {
  const std::string d = dir_.string() + "/" + name;
  run("req -x509 -nodes " + key_options(key_type) + " -subj '/CN=" + name + "' -days 30 -keyout " + d +
      ".key -out " + d + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  return {read_text(d + ".pem"), read_text(d + ".key")};
}

OpensslCli::Csr OpensslCli::make_csr(const std::string& name, const std::string& key_type, const std::string& subject,
                                     const std::string& extensions) {
  const std::string d = dir_.string() + "/" + name;
  std::string config;
  if (!extensions.empty()) {
    // The dn section can stay empty because -subj supplies the subject; req_extensions points at
    // the section holding the caller's lines.
    write(name + ".cnf", "[req]\ndistinguished_name = dn\nreq_extensions = ext\n[dn]\n[ext]\n" + extensions + "\n");
    config = " -config " + d + ".cnf";
  }
  run("req -new -nodes " + key_options(key_type) + config + " -subj '" + subject + "' -keyout " + d + ".key -out " +
      d + ".csr");
  return {read_text(d + ".csr"), fs::path(d + ".key")};
}

std::string OpensslCli::sign(const Ca& ca, const std::string& csr_pem, const std::string& extensions) {
  // The counter is shared with verify() and x509(), so file names do not repeat within an object.
  // If this is its first use, the files are signed-1.* and the certificate's serial number is
  // 1001.
  const std::string n = "signed-" + std::to_string(++serial_);
  const auto ca_cert = write(n + "-ca.pem", ca.cert_pem);
  const auto ca_key = write(n + "-ca.key", ca.key_pem);
  const auto csr = write(n + ".csr", csr_pem);
  const auto ext = write(n + ".ext", extensions + "\n");
  const std::string out = (dir_ / (n + ".pem")).string();
  // The extensions come from -extfile: by default x509 -req does not copy those the request asks
  // for.
  run("x509 -req -in " + csr.string() + " -CA " + ca_cert.string() + " -CAkey " + ca_key.string() + " -set_serial " +
      std::to_string(1000 + serial_) + " -days 1 -extfile " + ext.string() + " -out " + out);
  return read_text(out);
}

std::string OpensslCli::csr_for_key(const std::string& name, const fs::path& key, const std::string& subject) {
  const std::string d = dir_.string() + "/" + name;
  run("req -new -key " + key.string() + " -subj '" + subject + "' -out " + d + ".csr");
  return read_text(d + ".csr");
}

std::string OpensslCli::verify(const std::string& ca_pem, const std::string& cert_pem) {
  const int n = ++serial_;
  const fs::path ca = write("verify-ca-" + std::to_string(n) + ".pem", ca_pem);
  const fs::path cert = write("verify-cert-" + std::to_string(n) + ".pem", cert_pem);
  // Calls shell() rather than run(), since a certificate that does not verify is an answer here
  // and not an exception.
  auto [status, out] = shell("openssl verify -x509_strict -CAfile " + ca.string() + " " + cert.string());
  return status == 0 ? std::string() : out;
}

std::string OpensslCli::x509(const std::string& cert_pem, const std::string& what) {
  const fs::path cert = write("x509-" + std::to_string(++serial_) + ".pem", cert_pem);
  return run("x509 -noout -" + what + " -in " + cert.string());
}

std::string OpensslCli::fingerprint(const std::string& cert_pem) {
  // "sha256 Fingerprint=AB:CD:..."
  std::string line = x509(cert_pem, "fingerprint -sha256");
  // The label before "=" contains hex letters itself, so it has to be cut off before filtering.
  // "AB:CD" becomes "abcd"; the full 32 bytes give 64 digits.
  const auto eq = line.find('=');
  std::string out;
  for (char c : line.substr(eq + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace hv::test
