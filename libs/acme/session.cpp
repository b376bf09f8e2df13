/*
 * Carries out the signed exchange with an ACME server over one HTTP client. Endpoints and a key
 * must be set first, by fetch_directory or set_urls and by set_account; post then obtains a nonce,
 * has jws wrap the payload, sends it and keeps the nonce of the answer for the next request.
 * new_account runs through the same path and leaves the account URL behind as the kid for later
 * requests. The nonce is shared state that lives across suspensions, so requests on one session
 * have to run one after another.
 */
#include "acme/session.hpp"

#include "common/json.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

namespace acme::detail {
namespace {

namespace json = boost::json;

// A badNonce refusal is sent again this many times at most.
constexpr int max_nonce_attempts = 10;

constexpr std::string_view bad_nonce = "urn:ietf:params:acme:error:badNonce";

std::string member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

// Unlike member, keeps an absent value apart from an empty string.
std::optional<std::string> optional_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The raw body is kept beside the parsed object. A body that is not a JSON object, such as a PEM
// chain, simply leaves `json` empty and is no error.
Reply reply_of(http::ClientResponse response) {
  Reply r{response.status, std::move(response.headers), std::move(response.body), std::nullopt};
  if (!r.body.empty()) {
    auto parsed = hv::json::parse(r.body);
    if (parsed && parsed->is_object()) r.json = std::move(parsed->as_object());
  }
  return r;
}

std::string problem_text(const std::string& url, const Reply& r) {
  if (r.json) {
    return fmt::format("{}: HTTP {}: {}: {}", url, r.status, member(*r.json, "type"), member(*r.json, "detail"));
  }
  // Without a JSON object to quote, the body itself is shown, cut to 512 bytes so that a long page
  // does not fill the error text.
  return fmt::format("{}: HTTP {}: {}", url, r.status, r.body.substr(0, 512));
}

}  // namespace

std::string Reply::location() const {
  auto v = headers.get("location");
  return v ? std::string(*v) : std::string();
}

hv::Result<Session, std::string> Session::make(const TransportOptions& transport) {
  http::ClientOptions options;
  options.connect_timeout = transport.connect_timeout;
  options.total_timeout = transport.total_timeout;
  options.extra_ca_pem = transport.extra_ca_pem;
  // Caps a response body at 4 MiB, 4194304 bytes.
  options.max_body = 4 * 1024 * 1024;
  auto client = http::Client::make(std::move(options));
  if (!client) return std::unexpected(client.error().to_string());
  return Session(std::move(*client), transport);
}

boost::asio::awaitable<hv::Result<void, std::string>> Session::fetch_directory(std::string url) {
  http::ClientRequest request;
  // Copied, since the error texts below still name the URL.
  request.url = url;
  request.headers.set("accept", "application/json");
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("directory {}: {}", url, response.error().to_string()));
  const Reply r = reply_of(std::move(*response));
  if (r.status != 200) co_return std::unexpected(fmt::format("directory {}", problem_text(url, r)));
  if (!r.json) co_return std::unexpected(fmt::format("directory {}: not a JSON object", url));
  Urls urls;
  urls.newNonce = member(*r.json, "newNonce");
  urls.newAccount = member(*r.json, "newAccount");
  urls.newOrder = member(*r.json, "newOrder");
  // These three are required because nonces, registration and orders post to them; the remaining
  // endpoints may be absent.
  if (urls.newNonce.empty() || urls.newAccount.empty() || urls.newOrder.empty()) {
    co_return std::unexpected(fmt::format("directory {}: newNonce, newAccount or newOrder missing", url));
  }
  urls.newAuthz = optional_member(*r.json, "newAuthz");
  urls.revokeCert = optional_member(*r.json, "revokeCert");
  urls.keyChange = optional_member(*r.json, "keyChange");
  urls.renewalInfo = optional_member(*r.json, "renewalInfo");
  // Replaced only once the directory has proved complete, so a failed fetch leaves the earlier
  // endpoints in place.
  urls_ = std::move(urls);
  co_return hv::Result<void, std::string>{};
}

void Session::set_account(jose::EcKey key, std::optional<std::string> kid) {
  key_ = std::move(key);
  kid_ = std::move(kid);
}

// Asks newNonce with HEAD, as just the header matters. The status is not judged: an answer counts
// if it brings a Replay-Nonce.
boost::asio::awaitable<hv::Result<std::string, std::string>> Session::fresh_nonce() {
  http::ClientRequest request;
  request.method = http::Method::head;
  request.url = urls_.newNonce;
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(fmt::format("new nonce: {}", response.error().to_string()));
  auto nonce = response->headers.get("replay-nonce");
  if (!nonce || nonce->empty()) {
    co_return std::unexpected(fmt::format("new nonce: HTTP {} without Replay-Nonce", response->status));
  }
  co_return std::string(*nonce);
}

// Builds the flattened JWS: header and payload are encoded separately, joined by a dot and signed
// with the account key.
hv::Result<std::string, std::string> Session::jws(const std::string& url, const std::string& nonce,
                                                  const std::optional<std::string>& payload) const {
  if (!key_) return std::unexpected(std::string("no account key"));
  json::object header;
  header["alg"] = "ES256";
  // RFC 8555 allows either `kid` or `jwk` in a request, never both.
  if (kid_) {
    header["kid"] = *kid_;
  } else {
    auto jwk = hv::json::parse(key_->jwk());
    if (!jwk) return std::unexpected(std::string("account key JWK"));
    header["jwk"] = std::move(*jwk);
  }
  header["nonce"] = nonce;
  header["url"] = url;
  // Serialized once and used for both the signature and the body, since the server verifies
  // exactly the text it receives.
  const std::string protected_b64 = jose::b64url(json::serialize(header));
  // No payload gives an empty string, which marks a POST-as-GET, whereas the payload "{}" is
  // encoded as "e30".
  const std::string payload_b64 = payload ? jose::b64url(*payload) : std::string();
  auto signature = key_->sign_es256(protected_b64 + "." + payload_b64);
  if (!signature) return std::unexpected(std::move(signature).error());
  json::object body;
  body["protected"] = protected_b64;
  body["payload"] = payload_b64;
  body["signature"] = *signature;
  return json::serialize(body);
}

boost::asio::awaitable<hv::Result<Reply, std::string>> Session::post(std::string url,
                                                                    std::optional<std::string> payload,
                                                                    std::string accept) {
  for (int attempt = 1;; ++attempt) {
    if (nonce_.empty()) {
      auto nonce = co_await fresh_nonce();
      if (!nonce) co_return std::unexpected(std::move(nonce).error());
      nonce_ = std::move(*nonce);
    }
    auto body = jws(url, nonce_, payload);
    // A nonce is good for one request, so it is cleared before sending; if the send fails, the
    // next call fetches another.
    nonce_.clear();
    if (!body) co_return std::unexpected(std::move(body).error());
    http::ClientRequest request;
    request.method = http::Method::post;
    request.url = url;
    request.headers.set("content-type", "application/jose+json");
    request.headers.set("accept", accept);
    request.body = std::move(*body);
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(fmt::format("{}: {}", url, response.error().to_string()));
    // Read before the status is judged, so a refusal's nonce serves the retry. If the header is
    // missing, the next round asks for a fresh one.
    if (auto next = response->headers.get("replay-nonce")) nonce_ = std::string(*next);
    Reply r = reply_of(std::move(*response));
    if (r.status >= 400) {
      // Attempts 1 to 9 go round again and the tenth refusal is returned, which makes ten sends in
      // all. Each round signs anew, because the nonce is part of the signed header.
      if (r.json && member(*r.json, "type") == bad_nonce && attempt < max_nonce_attempts) continue;
      co_return std::unexpected(problem_text(url, r));
    }
    co_return r;
  }
}

boost::asio::awaitable<hv::Result<std::string, std::string>> Session::new_account(std::string contact,
                                                                                 std::optional<Binding> binding) {
  // The binding below reads the key directly, before jws makes its own check.
  if (!key_) co_return std::unexpected(std::string("no account key"));
  json::object request;
  request["contact"] = json::array{json::string(contact)};
  request["termsOfServiceAgreed"] = true;
  // onlyReturnExisting is never sent: every call creates an account.
  if (binding) {
    // RFC 8555 section 7.3.4: the account's JWK, MACed with the external account's key.
    json::object header;
    header["alg"] = "HS256";
    header["kid"] = binding->kid;
    // The inner JWS names the same URL as the outer request and, unlike it, carries no nonce.
    header["url"] = urls_.newAccount;
    const std::string protected_b64 = jose::b64url(json::serialize(header));
    const std::string payload_b64 = jose::b64url(key_->jwk());
    json::object eab;
    eab["protected"] = protected_b64;
    eab["payload"] = payload_b64;
    // MACed with the external account's key, while the outer request is signed with the new
    // account key; together they show control of both.
    eab["signature"] = jose::hs256(binding->hmac_key, protected_b64 + "." + payload_b64);
    request["externalAccountBinding"] = std::move(eab);
  }
  // Makes jws embed the JWK, as registration requires. If the request fails, the session stays
  // without a kid.
  kid_.reset();
  auto reply = co_await post(urls_.newAccount, json::serialize(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  std::string location = reply->location();
  if (location.empty()) co_return std::unexpected(fmt::format("{}: no account URL in the answer", urls_.newAccount));
  // From here on requests name the account by this URL instead of carrying the JWK.
  kid_ = location;
  co_return location;
}

}  // namespace acme::detail
