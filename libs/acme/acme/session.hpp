#pragma once
// The protocol machinery under the ACME client: one HTTPS client, the directory's endpoints,
// the account key and URL, and the current nonce. Every request is a JWS (RFC 8555 section
// 6.2) POSTed as application/jose+json; a badNonce refusal is answered by sending the request
// again with the nonce of that refusal (or a new one). Error texts are complete display texts.
#include "acme/jose.hpp"
#include "acme/lib.hpp"
#include "http/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace acme::detail {

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  // The body as a JSON object, when it is one.
  std::optional<boost::json::object> json;
  // The Location field ("" when absent).
  std::string location() const;
};

class Session {
 public:
  // "acme builder" failures are the HTTP client's setup errors.
  static hv::Result<Session, std::string> make(const TransportOptions& transport);

  // GET the directory and keep its endpoints.
  boost::asio::awaitable<hv::Result<void, std::string>> fetch_directory(std::string url);
  void set_urls(Urls urls) { urls_ = std::move(urls); }
  const Urls& urls() const { return urls_; }

  // The key that signs; with `kid` requests name the account, without it they carry the JWK.
  void set_account(jose::EcKey key, std::optional<std::string> kid);
  const std::optional<jose::EcKey>& key() const { return key_; }
  const std::optional<std::string>& kid() const { return kid_; }

  // A signed POST: `payload` is the JSON text, or none for POST-as-GET. An answer of 400 and
  // more fails with "{url}: HTTP {status}: {type}: {detail}".
  boost::asio::awaitable<hv::Result<Reply, std::string>> post(std::string url, std::optional<std::string> payload,
                                                              std::string accept = "application/json");

  // newAccount with the contact, terms agreed and, when given, the external-account binding
  // (kid and HMAC key); keeps the account URL as the kid and returns it.
  struct Binding {
    std::string kid;
    std::vector<std::uint8_t> hmac_key;
  };
  boost::asio::awaitable<hv::Result<std::string, std::string>> new_account(std::string contact,
                                                                          std::optional<Binding> binding);

  const TransportOptions& transport() const { return transport_; }

 private:
  Session(http::Client client, TransportOptions transport) : client_(std::move(client)), transport_(std::move(transport)) {}
  boost::asio::awaitable<hv::Result<std::string, std::string>> fresh_nonce();
  hv::Result<std::string, std::string> jws(const std::string& url, const std::string& nonce,
                                           const std::optional<std::string>& payload) const;

  http::Client client_;
  TransportOptions transport_;
  Urls urls_;
  std::optional<jose::EcKey> key_;
  std::optional<std::string> kid_;
  std::string nonce_;
};

// A new account (newly generated key) at `directory_url` with the contact and, when given, the
// external-account binding; its credentials name the directory. `builder` tells a failure to
// set up the client or the key from one of the exchange.
struct AccountError {
  bool builder = false;
  std::string text;
};
boost::asio::awaitable<hv::Result<Credentials, AccountError>> create_account(TransportOptions transport,
                                                                            std::string directory_url,
                                                                            std::string contact,
                                                                            std::optional<Session::Binding> binding);

}  // namespace acme::detail
