#pragma once
// Keys, certificate authorities and signing requests made with the openssl command line, and
// its readings of a certificate, so that what our code signs is checked by another program.
#include <filesystem>
#include <string>

namespace hv::test {

class OpensslCli {
 public:
  // Files go to a new directory below the test's temporary directory.
  OpensslCli();

  const std::filesystem::path& dir() const { return dir_; }

  // A self-signed CA of the key type ("ed25519" or "p256"); its certificate and key PEM.
  struct Ca {
    std::string cert_pem;
    std::string key_pem;
  };
  Ca make_ca(const std::string& name, const std::string& key_type);

  // A new key of the type and a signing request over it. `extensions`: lines of a
  // requested-extensions section ("subjectAltName=DNS:evil.test"), none when empty.
  struct Csr {
    std::string pem;
    std::filesystem::path key;  // the private key's file
  };
  Csr make_csr(const std::string& name, const std::string& key_type, const std::string& subject,
               const std::string& extensions = {});
  // Another request over the key of `from`.
  std::string csr_for_key(const std::string& name, const std::filesystem::path& key, const std::string& subject);

  // A certificate that `ca` signs over the request, valid for a day, with these extension lines
  // ("extendedKeyUsage=clientAuth").
  std::string sign(const Ca& ca, const std::string& csr_pem, const std::string& extensions);

  // `openssl verify -CAfile ca cert`: "" when it verifies, else what openssl said.
  std::string verify(const std::string& ca_pem, const std::string& cert_pem);
  // `openssl x509 -noout -<what>` ("text", "fingerprint -sha256", "serial", "ext subjectAltName"...).
  std::string x509(const std::string& cert_pem, const std::string& what);
  // The SHA-256 fingerprint as 64 lower-case hex digits without colons.
  std::string fingerprint(const std::string& cert_pem);

  // `openssl args` run in a shell, its output; throws when it fails.
  std::string cmd(const std::string& args) { return run(args); }
  // The text of a file of this directory.
  std::string read(const std::string& name) const;

  // Writes `text` to a file of this directory and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& text);

 private:
  std::string run(const std::string& args);
  std::filesystem::path dir_;
  int serial_ = 0;
};

}  // namespace hv::test
