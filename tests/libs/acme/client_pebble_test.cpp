// The ACME client against pebble (the instances scripts/services starts, and instances of a
// test's own where a setting differs). Names resolve to 127.0.0.1 through the throwaway
// PowerDNS; HTTP-01 answers are files that the test's publisher writes and the test's responder
// serves on the port pebble validates on.
#include "acme/jose.hpp"
#include "acme/lets_encrypt.hpp"

#include "support/pebble.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acme::AcmeError;

// Writes answers as files of `dir` and records every call; the n-th write (1-based) may fail.
class FilePublisher final : public acme::ChallengePublisher {
 public:
  explicit FilePublisher(fs::path dir) : dir_(std::move(dir)) {}
  std::vector<std::string> writes, deletes;
  int fail_write = 0;
  bool fail_deletes = false;

  asio::awaitable<acme::AcmeResult<void>> write_challenge(std::string token, std::string key_authz) override {
    writes.push_back(token);
    if (static_cast<int>(writes.size()) == fail_write) co_return std::unexpected(AcmeError::acme("helper: disk full"));
    std::ofstream(dir_ / token) << key_authz;
    co_return acme::AcmeResult<void>{};
  }
  asio::awaitable<acme::AcmeResult<void>> delete_challenge(std::string token) override {
    deletes.push_back(token);
    if (fail_deletes) co_return std::unexpected(AcmeError::acme("helper: gone"));
    fs::remove(dir_ / token);
    co_return acme::AcmeResult<void>{};
  }

 private:
  fs::path dir_;
};

std::string write_temp(const std::string& name, const std::string& text) {
  const auto path = fs::path(hv::test::temp_dir()) / name;
  std::ofstream(path) << text;
  return path.string();
}

class Pebble : public ::testing::Test {
 protected:
  asio::io_context ioc;
  fs::path challenges = fs::path(hv::test::temp_dir()) / ("challenges-" + std::to_string(::getpid()));
  std::unique_ptr<hv::test::Http01Responder> responder;

  void SetUp() override {
    fs::create_directories(challenges);
    responder = std::make_unique<hv::test::Http01Responder>(ioc.get_executor(), challenges);
  }
  void TearDown() override {
    responder.reset();
    ioc.restart();
    ioc.poll();
  }

  static acme::TransportOptions transport() {
    acme::TransportOptions t;
    t.extra_ca_pem = hv::test::pebble().ca_pem;
    return t;
  }
  static std::shared_ptr<acme::LetsEncryptClient> client(const std::string& directory) {
    return std::make_shared<acme::LetsEncryptClient>(directory, transport());
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), 120s);
  }
  std::shared_ptr<FilePublisher> publisher() { return std::make_shared<FilePublisher>(challenges); }
};

acme::Credentials credentials_of(const acme::AcmeAccount& a) {
  auto c = acme::decode_credentials(a.account_key_pem);
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(acme::Credentials{});
}

TEST_F(Pebble, EveryRegistrationIsANewAccountWithANewKey) {
  const auto& p = hv::test::pebble();
  auto ca = client(p.directory_url);
  auto first = run(ca->register_account("ops@example.com"));
  auto second = run(ca->register_account("ops@example.com"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  for (const auto* a : {&*first, &*second}) {
    EXPECT_EQ(a->directory_url, p.directory_url);
    EXPECT_EQ(a->account_email, "ops@example.com");
    const auto c = credentials_of(*a);
    EXPECT_TRUE(c.id.starts_with("https://127.0.0.1:")) << c.id;
    EXPECT_EQ(c.directory, p.directory_url);
    EXPECT_FALSE(c.urls);
    // The stored JSON leaves the absent endpoint set out and the key restores.
    EXPECT_EQ(a->account_key_pem.find("\"urls\""), std::string::npos);
    EXPECT_TRUE(acme::jose::EcKey::from_pkcs8_b64url(c.key_pkcs8).has_value());
  }
  EXPECT_NE(credentials_of(*first).id, credentials_of(*second).id);
  EXPECT_NE(credentials_of(*first).key_pkcs8, credentials_of(*second).key_pkcs8);
}

TEST_F(Pebble, ExternalAccountBindingIsCheckedByTheServer) {
  const auto& p = hv::test::pebble();
  const auto key = acme::jose::b64url_decode(p.eab_hmac_key);
  ASSERT_TRUE(key);
  auto bound = run(acme::create_with_external_account(transport(), p.eab_directory_url, "ops@example.com", p.eab_kid, *key));
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_TRUE(bound->id.starts_with("https://127.0.0.1:")) << bound->id;
  EXPECT_EQ(bound->directory, p.eab_directory_url);

  struct Case {
    std::string name;
    std::string kid;
    std::vector<std::uint8_t> key;
  };
  auto wrong_key = *key;
  wrong_key[0] ^= 0xFF;
  const std::vector<Case> refused = {{"unknown kid", p.eab_kid + "-x", *key}, {"wrong key", p.eab_kid, wrong_key}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = run(acme::create_with_external_account(transport(), p.eab_directory_url, "ops@example.com", c.kid, c.key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AcmeError::Kind::Acme);
    EXPECT_TRUE(r.error().to_string().starts_with("acme: create_with_external_account: ")) << r.error().to_string();
  }
  // Without a binding that directory registers nobody.
  auto plain = run(client(p.eab_directory_url)->register_account("ops@example.com"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text.find("externalAccountRequired"), std::string::npos) << plain.error().to_string();
}

TEST_F(Pebble, RegistrationFailuresAreReportedWithTheStep) {
  // A port nothing listens on.
  auto gone = run(client("https://127.0.0.1:9/dir")->register_account("ops@example.com"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().to_string().starts_with("acme: register_account: directory https://127.0.0.1:9/dir: "))
      << gone.error().to_string();
}

// Orders under pebble's settings for reused authorizations: with none reused every name is
// proven; with all reused a second order for the same names publishes nothing.
TEST_F(Pebble, OrdersIssueACertificateThatChainsToPebblesRoot) {
  struct Case {
    std::string reuse;
    bool second_publishes;
  };
  for (const Case& c : {Case{"0", true}, Case{"100", false}}) {
    SCOPED_TRACE("PEBBLE_AUTHZREUSE=" + c.reuse);
    hv::test::PebbleServer server({.http_port = responder->port(), .env = {{"PEBBLE_AUTHZREUSE", c.reuse}}});
    const std::string zone = hv::test::loopback_zone({"www"});
    const std::vector<std::string> names{zone, "www." + zone};
    auto ca = client(server.directory_url());
    auto account = run(ca->register_account("ops@example.com"));
    ASSERT_TRUE(account) << account.error().to_string();

    auto first_publisher = publisher();
    auto issued = run(ca->request_certificate(*account, names, false, first_publisher));
    ASSERT_TRUE(issued) << issued.error().to_string();
    EXPECT_EQ(first_publisher->writes.size(), 2u);
    EXPECT_EQ(first_publisher->deletes, first_publisher->writes);
    EXPECT_GE(responder->served(), 2u);
    EXPECT_TRUE(fs::is_empty(challenges));

    // The chain verifies against the root, names both names, and the expiry is the leaf's.
    const auto chain = write_temp("chain.pem", issued->cert_chain_pem);
    const auto root = write_temp("root.pem", hv::test::pebble_root(server.management_url()));
    auto [status, out] = hv::test::shell(fmt::format(
        "openssl x509 -in {0} -out {0}.leaf && openssl verify -CAfile {1} -untrusted {0} {0}.leaf", chain, root));
    EXPECT_EQ(status, 0) << out;
    auto [s2, sans] = hv::test::shell(fmt::format("openssl x509 -in {} -noout -ext subjectAltName", chain));
    EXPECT_NE(sans.find("DNS:" + zone), std::string::npos) << sans;
    EXPECT_NE(sans.find("DNS:www." + zone), std::string::npos) << sans;
    auto [s3, end] = hv::test::shell(fmt::format("date -u -d \"$(openssl x509 -in {} -noout -enddate | cut -d= -f2)\" +%s", chain));
    EXPECT_EQ(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(issued->not_after.time_since_epoch()).count()) + "\n", end);
    // The key is the certificate's.
    const auto key = write_temp("key.pem", issued->key_pem);
    auto [s4, match] = hv::test::shell(fmt::format(
        "[ \"$(openssl pkey -in {} -pubout)\" = \"$(openssl x509 -in {}.leaf -noout -pubkey)\" ] && echo same", key, chain));
    EXPECT_EQ(match, "same\n");
    EXPECT_NE(issued->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto second_publisher = publisher();
    auto again = run(ca->request_certificate(*account, names, false, second_publisher));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(!second_publisher->writes.empty(), c.second_publishes);
    EXPECT_EQ(second_publisher->deletes, second_publisher->writes);
  }
}

TEST_F(Pebble, OrdersGoThroughAtPebblesNonceRejection) {
  // The shared instance rejects pebble's default share of good nonces; this one a third of
  // them, so that every order meets several refusals and answers them.
  hv::test::PebbleServer server({.http_port = responder->port(), .env = {{"PEBBLE_WFE_NONCEREJECT", "30"}}});
  for (const auto& directory : {hv::test::pebble().directory_url, server.directory_url()}) {
    auto ca = client(directory);
    for (int i = 0; i < 5; ++i) {
      auto account = run(ca->register_account("ops@example.com"));
      ASSERT_TRUE(account) << account.error().to_string();
    }
  }
  auto ca = client(server.directory_url());
  auto account = run(ca->register_account("ops@example.com"));
  ASSERT_TRUE(account) << account.error().to_string();
  const std::string zone = hv::test::loopback_zone({"a", "b"});
  auto issued = run(ca->request_certificate(*account, {"a." + zone, "b." + zone, zone}, false, publisher()));
  ASSERT_TRUE(issued) << issued.error().to_string();
}

TEST_F(Pebble, AnOrderIsRefusedWithTheStepThatFailed) {
  hv::test::PebbleServer server({.http_port = responder->port(), .env = {{"PEBBLE_AUTHZREUSE", "0"}}});
  auto ca = client(server.directory_url());
  auto account = run(ca->register_account("ops@example.com"));
  ASSERT_TRUE(account) << account.error().to_string();
  const std::string zone = hv::test::loopback_zone({"www"});

  // DNS-01 is not offered: nothing is asked of anyone.
  {
    auto p = publisher();
    acme::AcmeAccount nowhere{"https://127.0.0.1:9/dir", "", R"({"id":"x","key_pkcs8":"","directory":"https://127.0.0.1:9/dir"})"};
    auto r = run(ca->request_certificate(nowhere, {"*." + zone}, true, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcmeError::not_implemented("DNS-01 challenge (v0.4 reseller wildcards)"));
    EXPECT_EQ(r.error().to_string(), "not implemented: DNS-01 challenge (v0.4 reseller wildcards)");
    EXPECT_TRUE(p->writes.empty());
  }
  // Credentials followed by anything but blanks are refused before any request.
  {
    auto stored = *account;
    stored.account_key_pem += " x";
    auto r = run(ca->request_certificate(stored, {zone}, false, publisher()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("acme: deserialise credentials: trailing characters"))
        << r.error().to_string();
  }
  // A wildcard's authorization offers no http-01 challenge; the name listed before it stays
  // published.
  {
    auto p = publisher();
    auto r = run(ca->request_certificate(*account, {"www." + zone, "*." + zone}, false, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "acme: no http-01 challenge offered");
  }
  // The publisher's refusal comes back as it is; the answer written before it stays.
  {
    auto p = publisher();
    p->fail_write = 2;
    auto r = run(ca->request_certificate(*account, {zone, "www." + zone}, false, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcmeError::acme("helper: disk full"));
    EXPECT_EQ(p->writes.size(), 2u);
    EXPECT_TRUE(p->deletes.empty());
    EXPECT_TRUE(fs::exists(challenges / p->writes[0]));
  }
  // Answers that cannot be withdrawn do not cost the certificate.
  {
    auto p = publisher();
    p->fail_deletes = true;
    auto r = run(ca->request_certificate(*account, {"www." + zone}, false, p));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(p->deletes, p->writes);
  }
  // A name that does not resolve fails validation: the order carries the error.
  {
    auto r = run(ca->request_certificate(*account, {"nowhere." + zone}, false, publisher()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("acme: poll_ready: order error: ")) << r.error().to_string();
  }
}

}  // namespace
