#pragma once
// The daemon's ACME (RFC 8555) client: what the rest of the system sees of it.
//
//   AcmeClient              the directory it serves, account registration and certificate orders
//                           (one implementation, LetsEncryptClient in acme/lets_encrypt.hpp)
//   create_with_external_account   an account bound to an external account (HS256 binding)
//   AcmeAccount, Credentials       a stored account and the credentials JSON it carries
//   ChallengePublisher             how an order publishes its HTTP-01 answers
//
// Every call builds its own HTTPS client and keeps no state between calls. Requests are JWS
// signed with the account's ECDSA P-256 key (ES256); a request refused with badNonce is sent
// again with a fresh nonce, up to ten times.
#include "common/clock.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acme {

struct AcmeError {
  enum class Kind {
    Acme,            // "acme: {}"
    Db,              // "db: {}"
    Io,              // "io: {}"
    NotImplemented,  // "not implemented: {}"
  };
  Kind kind = Kind::Acme;
  std::string text;

  static AcmeError acme(std::string text) { return {Kind::Acme, std::move(text)}; }
  static AcmeError db(std::string text) { return {Kind::Db, std::move(text)}; }
  static AcmeError not_implemented(std::string text) { return {Kind::NotImplemented, std::move(text)}; }
  std::string to_string() const;
  friend bool operator==(const AcmeError&, const AcmeError&) = default;
};

template <class T>
using AcmeResult = hv::Result<T, AcmeError>;

// An account as stored in acme_accounts. `account_key_pem` holds the credentials JSON (below),
// not PEM: the name follows the column.
struct AcmeAccount {
  std::string directory_url;
  std::string account_email;  // the plain address, without "mailto:"
  std::string account_key_pem;
  friend bool operator==(const AcmeAccount&, const AcmeAccount&) = default;
};

// The endpoints of a directory.
struct Urls {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
  std::optional<std::string> newAuthz;
  std::optional<std::string> revokeCert;
  std::optional<std::string> keyChange;
  std::optional<std::string> renewalInfo;
  friend bool operator==(const Urls&, const Urls&) = default;
};

// The account credentials JSON: {"id", "key_pkcs8", "directory", "urls"?}. `key_pkcs8` is the
// account's P-256 key as PKCS#8 DER in unpadded base64url; the account's endpoints come from
// `urls` when present, else from fetching `directory`.
struct Credentials {
  std::string id;  // the account URL
  std::string key_pkcs8;
  std::optional<std::string> directory;
  std::optional<Urls> urls;  // left out when absent
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The JSON text of the credentials (members in the order above).
std::string encode_credentials(const Credentials& credentials);
// Reads one JSON document (only blanks may follow): `id` and `key_pkcs8` required, `directory`
// and `urls` optional. The error is the reader's message.
hv::Result<Credentials, std::string> decode_credentials(std::string_view text);

// Publishes and withdraws the HTTP-01 answer of a challenge token (RFC 8555 section 8.3).
class ChallengePublisher {
 public:
  virtual ~ChallengePublisher() = default;
  virtual boost::asio::awaitable<AcmeResult<void>> write_challenge(std::string token_name, std::string key_authz) = 0;
  virtual boost::asio::awaitable<AcmeResult<void>> delete_challenge(std::string token_name) = 0;
};

struct IssuedCertificate {
  std::string cert_chain_pem;  // as downloaded
  std::string key_pem;         // the certificate's P-256 key, PKCS#8 PEM
  hv::TimePoint not_after;     // the leaf certificate's notAfter
};

// How an order is polled: the first wait, its growth after every wait, and the limit of one
// polling phase. A Retry-After in the future is waited for instead (failing when it lies
// beyond the limit).
struct PollPolicy {
  std::chrono::milliseconds first_wait{1000};
  double growth = 2.0;
  std::chrono::milliseconds limit{std::chrono::seconds(300)};
};

// The HTTPS transport of every call.
struct TransportOptions {
  // PEM of CA certificates trusted besides the system trust store (a test CA).
  std::optional<std::string> extra_ca_pem;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  PollPolicy poll;
};

class AcmeClient {
 public:
  virtual ~AcmeClient() = default;
  // The directory the client registers accounts at.
  virtual const std::string& directory_url() const = 0;
  // A new account (new key) at the directory, contact "mailto:{contact_email}", terms agreed.
  // Errors: Acme "acme builder: {}", "register_account: {}", "serialise credentials: {}".
  virtual boost::asio::awaitable<AcmeResult<AcmeAccount>> register_account(std::string contact_email) = 0;
  // One order for `domains` (as given) with the account's certificate authority, proven over
  // HTTP-01 through `publisher`, finalized with a new P-256 key; the published answers are
  // withdrawn once the certificate is downloaded. `dns01` is refused (NotImplemented).
  virtual boost::asio::awaitable<AcmeResult<IssuedCertificate>> request_certificate(
      AcmeAccount account, std::vector<std::string> domains, bool dns01,
      std::shared_ptr<ChallengePublisher> publisher) = 0;
};

// A new account at `directory_url` bound to the external account `eab_kid` with the HMAC-SHA-256
// key `eab_hmac_key` (raw bytes). Errors: Acme "acme builder: {}", "create_with_external_account: {}".
boost::asio::awaitable<AcmeResult<Credentials>> create_with_external_account(TransportOptions transport,
                                                                             std::string directory_url,
                                                                             std::string contact_email,
                                                                             std::string eab_kid,
                                                                             std::vector<std::uint8_t> eab_hmac_key);

}  // namespace acme
