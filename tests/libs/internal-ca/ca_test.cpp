// Host certificates of the internal CA, read back and verified with the openssl command line.
#include "internal_ca/ca.hpp"
#include "support/openssl_cli.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using hv::test::OpensslCli;
using internal_ca::CaError;
using internal_ca::InternalCa;
using internal_ca::sign_host_csr;

// Both fields are PEM text, so the compiler would not notice a swap: the certificate comes first,
// then its key.
InternalCa ca_of(const OpensslCli::Ca& ca) { return InternalCa{ca.cert_pem, ca.key_pem}; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(InternalCa, SignsForTheRegisteredNameWhateverTheKeyTypes) {
  struct Case {
    std::string ca_type;
    std::string csr_type;
  };
  // The four pairings of two key types. The CA's key decides how the certificate is signed and the
  // request's key is what gets certified, so neither type may depend on the other.
  const std::vector<Case> cases{{"ed25519", "p256"}, {"ed25519", "ed25519"}, {"p256", "p256"}, {"p256", "ed25519"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_type + " CA, " + c.csr_type + " request");
    OpensslCli cli;
    const auto ca = cli.make_ca("panel-ca", c.ca_type);
    const auto csr = cli.make_csr("node", c.csr_type, "/CN=node1.hosts.test");
    auto signed_cert = sign_host_csr(ca_of(ca), csr.pem, "node1.hosts.test");
    ASSERT_TRUE(signed_cert) << signed_cert.error().to_string();

    // An empty string means that openssl accepted the chain; otherwise the result differs from it.
    EXPECT_EQ(cli.verify(ca.cert_pem, signed_cert->cert_pem), "");
    EXPECT_EQ(signed_cert->fingerprint, cli.fingerprint(signed_cert->cert_pem));
    // Without the length check, two empty fingerprints would also compare equal.
    EXPECT_EQ(signed_cert->fingerprint.size(), 64u);
    const std::string text = cli.x509(signed_cert->cert_pem, "text");
    EXPECT_TRUE(contains(text, "Subject: CN = node1.hosts.test")) << text;
    EXPECT_TRUE(contains(text, "Issuer: CN = panel-ca")) << text;
    // Compares the whole output, so one further name, or a critical mark on the extension, would
    // fail the test.
    EXPECT_EQ(cli.x509(signed_cert->cert_pem, "ext subjectAltName"),
              "X509v3 Subject Alternative Name: \n    DNS:node1.hosts.test\n");
    // The match runs over the line break and openssl's indentation, which ties the value to its
    // own extension; "CA:FALSE" found elsewhere would not do.
    EXPECT_TRUE(contains(text, "X509v3 Basic Constraints: critical\n                CA:FALSE")) << text;
    // The closing line break matters: a second usage would follow on the same line after a comma
    // and break the match.
    EXPECT_TRUE(contains(text, "X509v3 Key Usage: critical\n                Digital Signature\n")) << text;
    EXPECT_TRUE(contains(text, "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n")) << text;
    // The certificate carries the request's key.
    auto [status, key_out] = hv::test::shell("openssl pkey -pubout -in " + csr.key.string());
    ASSERT_EQ(status, 0) << key_out;
    // `key_out` is the public half derived from the request's private key, in the same PEM form
    // that openssl prints for the certificate.
    EXPECT_EQ(cli.x509(signed_cert->cert_pem, "pubkey"), key_out);
  }
}

TEST(InternalCa, RequestedNamesAndExtensionsAreIgnored) {
  OpensslCli cli;
  const auto ca = cli.make_ca("panel-ca", "ed25519");
  // The request asks for a foreign name, a wildcard, CA rights and signing usages. Signing should
  // take only its public key, with the name coming from the argument.
  const auto csr = cli.make_csr("greedy", "p256", "/CN=bank.example",
                                "subjectAltName=DNS:bank.example,DNS:*.example.com\n"
                                "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign");
  auto signed_cert = sign_host_csr(ca_of(ca), csr.pem, "node2.hosts.test");
  ASSERT_TRUE(signed_cert) << signed_cert.error().to_string();
  const std::string text = cli.x509(signed_cert->cert_pem, "text");
  EXPECT_TRUE(contains(text, "Subject: CN = node2.hosts.test")) << text;
  EXPECT_FALSE(contains(text, "bank.example")) << text;
  EXPECT_FALSE(contains(text, "CA:TRUE")) << text;
  // This is how openssl prints the requested keyCertSign.
  EXPECT_FALSE(contains(text, "Certificate Sign")) << text;
  // It cannot sign anything itself.
  const auto leaf = cli.make_csr("leaf", "p256", "/CN=leaf.test");
  auto [status, out] = hv::test::shell("openssl x509 -req -in " + (cli.dir() / "leaf.csr").string() + " -CA " +
                                       cli.write("host.pem", signed_cert->cert_pem).string() + " -CAkey " +
                                       csr.key.string() + " -out " + (cli.dir() / "leaf.pem").string());
  // Issuing the leaf has to succeed, because `openssl x509 -req` signs with whatever certificate
  // and key it is given. The refusal is expected from verification.
  ASSERT_EQ(status, 0) << out;
  std::ifstream leaf_file(cli.dir() / "leaf.pem");
  const std::string leaf_pem((std::istreambuf_iterator<char>(leaf_file)), std::istreambuf_iterator<char>());
  // The host certificate is passed along with the CA's, so the leaf's issuer can be found and the
  // failure does not come from a gap in the chain.
  EXPECT_NE(cli.verify(ca.cert_pem + signed_cert->cert_pem, leaf_pem), "");
}

TEST(InternalCa, NamesOfOtherForms) {
  OpensslCli cli;
  const auto ca = cli.make_ca("panel-ca", "p256");
  const auto csr = cli.make_csr("node", "ed25519", "/CN=x");

  // A name that is an address must become an IP entry, since TLS clients do not match an address
  // against DNS entries.
  auto by_address = sign_host_csr(ca_of(ca), csr.pem, "10.0.0.5");
  ASSERT_TRUE(by_address) << by_address.error().to_string();
  EXPECT_EQ(cli.x509(by_address->cert_pem, "ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n    IP Address:10.0.0.5\n");
  EXPECT_EQ(cli.verify(ca.cert_pem, by_address->cert_pem), "");

  // A name longer than a common name may be: the subject stays empty and the (then critical)
  // alternative name alone names the host.
  const std::string long_name = std::string(70, 'a') + ".hosts.test";
  auto long_one = sign_host_csr(ca_of(ca), csr.pem, long_name);
  ASSERT_TRUE(long_one) << long_one.error().to_string();
  EXPECT_EQ(cli.x509(long_one->cert_pem, "ext subjectAltName"),
            "X509v3 Subject Alternative Name: critical\n    DNS:" + long_name + "\n");
  EXPECT_EQ(cli.verify(ca.cert_pem, long_one->cert_pem), "");
}

TEST(InternalCa, ValidFor365DaysWhateverTheCalendar) {
  OpensslCli cli;
  const auto ca = cli.make_ca("panel-ca", "ed25519");
  const auto csr = cli.make_csr("node", "p256", "/CN=x");
  using namespace std::chrono;
  struct Case {
    sys_days start;
    std::string not_after;
  };
  // Both spans touch the leap day of 2028. From January 1, 365 days end on December 31, as that
  // year has 366; from March 1, 2027 they end on February 29. Adding a calendar year would give
  // January 1, 2029 and March 1, 2028 instead.
  const std::vector<Case> cases{{sys_days{2028y / January / 1}, "notAfter=Dec 31 08:30:05 2028 GMT\n"},
                                {sys_days{2027y / March / 1}, "notAfter=Feb 29 08:30:05 2028 GMT\n"}};
  for (const auto& c : cases) {
    // The extra 250 ms check the rounding: certificate times hold whole seconds, so 08:30:05.250
    // must appear as 08:30:05.
    const auto start = time_point_cast<microseconds>(c.start + 8h + 30min + 5s + 250ms);
    auto signed_cert = sign_host_csr(ca_of(ca), csr.pem, "node.test", hv::TimePoint(start));
    ASSERT_TRUE(signed_cert) << signed_cert.error().to_string();
    EXPECT_EQ(cli.x509(signed_cert->cert_pem, "enddate"), c.not_after);
    // The returned time has to agree with the one in the certificate, so the fraction is dropped
    // here as well before the days are added.
    EXPECT_EQ(signed_cert->not_after, floor<seconds>(start) + days(365));
  }
}

TEST(InternalCa, SerialsAreRandomAndLong) {
  OpensslCli cli;
  const auto ca = cli.make_ca("panel-ca", "ed25519");
  const auto csr = cli.make_csr("node", "p256", "/CN=x");
  auto a = sign_host_csr(ca_of(ca), csr.pem, "node.test");
  // A second request made with the same key and the same host name, so a serial derived from
  // either would come out equal and fail below.
  auto b = sign_host_csr(ca_of(ca), cli.csr_for_key("again", csr.key, "/CN=x"), "node.test");
  ASSERT_TRUE(a && b);
  const auto serial_a = cli.x509(a->cert_pem, "serial");  // "serial=HEX\n"
  const auto serial_b = cli.x509(b->cert_pem, "serial");
  EXPECT_NE(serial_a, serial_b) << "one key, two certificates, two serials";
  // The output also holds "serial=" and a line break, 8 characters, so at least 24 in all leave 16
  // hex digits, or 8 bytes, for the serial.
  EXPECT_GE(serial_a.size(), std::string("serial=\n").size() + 16) << serial_a;
}

TEST(InternalCa, Refusals) {
  OpensslCli cli;
  const auto ca = cli.make_ca("panel-ca", "ed25519");
  const auto other = cli.make_ca("other-ca", "ed25519");
  const auto csr = cli.make_csr("node", "p256", "/CN=x");

  // A request whose signature no longer matches: its last byte (inside the signature) flipped.
  const auto der_path = cli.dir() / "node.der";
  // Converted to DER because there the last byte belongs to the signature; the end of a PEM file
  // is its footer line.
  auto [st, out] = hv::test::shell("openssl req -in " + (cli.dir() / "node.csr").string() + " -outform DER -out " +
                                   der_path.string());
  ASSERT_EQ(st, 0) << out;
  std::string der;
  {
    std::ifstream in(der_path, std::ios::binary);
    der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One bit changes but no length or tag, so the request still parses and only the signature check
  // can refuse it.
  der.back() = static_cast<char>(der.back() ^ 0x01);
  const auto bad_der = cli.write("bad.der", der);
  // Back to PEM, the form in which the other requests are passed. Without `-verify`, openssl
  // converts the request and does not object to the broken signature.
  auto [st2, out2] = hv::test::shell("openssl req -inform DER -in " + bad_der.string() + " -out " +
                                     (cli.dir() / "bad.csr").string());
  ASSERT_EQ(st2, 0) << out2;
  std::ifstream bad_in(cli.dir() / "bad.csr");
  const std::string bad_sig((std::istreambuf_iterator<char>(bad_in)), std::istreambuf_iterator<char>());

  struct Case {
    std::string name;
    InternalCa ca;
    std::string csr;
    CaError::Kind kind;
    // Only the start of the message is compared, so some cases fix just the step that failed and
    // leave the detail after it open.
    std::string prefix;
  };
  // Each case spoils one input and leaves the others usable, so the error can be traced to it. The
  // last one pairs two valid halves from different CAs.
  const std::vector<Case> cases{
      {"not PEM", ca_of(ca), "hello", CaError::Kind::InvalidCsr, "invalid csr: parse csr: "},
      {"a certificate, not a request", ca_of(ca), ca.cert_pem, CaError::Kind::InvalidCsr, "invalid csr: parse csr: "},
      {"bad request signature", ca_of(ca), bad_sig, CaError::Kind::InvalidCsr,
       "invalid csr: parse csr: the request's signature does not verify"},
      {"CA key unreadable", InternalCa{ca.cert_pem, "nope"}, csr.pem, CaError::Kind::Certificate,
       "openssl: ca keypair: "},
      {"CA certificate unreadable", InternalCa{"nope", ca.key_pem}, csr.pem, CaError::Kind::Certificate,
       "openssl: ca issuer: "},
      {"CA certificate of another key", InternalCa{other.cert_pem, ca.key_pem}, csr.pem, CaError::Kind::Certificate,
       "openssl: ca issuer: the certificate does not belong to the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sign_host_csr(c.ca, c.csr, "node.test");
    // An ASSERT, because error() is read next and a result that succeeded has none.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

}  // namespace
