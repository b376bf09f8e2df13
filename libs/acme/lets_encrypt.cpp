/*
 * Registers ACME accounts and obtains certificates by answering http-01 challenges through a
 * ChallengePublisher. Registration stores the new credentials as text in the account; a
 * certificate request decodes them again to restore a signing session. That session then carries
 * the whole exchange in a fixed order: place the order, publish and announce each answer, poll,
 * finalize with a new key, poll again and download the chain. Both polls use the order URL from
 * the first answer. The first failing step ends the request with an error that usually begins with
 * the step's name.
 */
#include "acme/lets_encrypt.hpp"

#include "acme/session.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace acme {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

constexpr std::string_view log_target = "halvenore_acme::lets_encrypt";

// An Acme error whose text is `format` filled with `text` ("new_order: {}").
std::unexpected<AcmeError> fail(fmt::format_string<std::string> format, std::string text) {
  return std::unexpected(AcmeError::acme(fmt::format(format, std::move(text))));
}

// A missing key and a value that is not a string both give "", so callers test for empty where
// they need the member.
std::string member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

// as_tuple turns a cancelled wait into an error code instead of an exception. The code is dropped,
// so such a sleep just ends early.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Retry-After as delta-seconds or an HTTP date.
std::optional<Clock::time_point> retry_after(const detail::Reply& r) {
  auto v = r.headers.get("retry-after");
  if (!v) return std::nullopt;
  const auto text = hv::text::trim(*v);
  long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must use up the whole text: "120" means two minutes from now, while a date fails to
  // parse as a number and goes on to strptime.
  if (ec == std::errc() && end == text.data() + text.size()) return Clock::now() + std::chrono::seconds(seconds);
  std::tm tm{};
  // strptime needs a terminated string, which a view does not promise.
  const std::string copy(text);
  if (strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  // HTTP dates are in GMT, hence timegm and not mktime.
  return Clock::from_time_t(timegm(&tm));
}

// Polls the order (POST-as-GET) until `done` says its status is reached or it carries an error
// object, under the policy: a wait before every request, Retry-After honoured, the phase given
// up once the next wait would end beyond its limit.
boost::asio::awaitable<hv::Result<json::object, std::string>> poll_order(detail::Session& session, std::string url,
                                                                        std::vector<std::string> wanted) {
  const PollPolicy policy = session.transport().poll;
  // Fixed once per call, so ordinary waits, Retry-After waits and the requests themselves all draw
  // on the same limit.
  const auto deadline = Clock::now() + policy.limit;
  auto wait = policy.first_wait;
  std::optional<Clock::time_point> retry_at;
  std::string last_status;
  for (;;) {
    const auto now = Clock::now();
    // A Retry-After still ahead replaces the ordinary wait and leaves its length ungrown. One
    // already past is ignored in favour of the ordinary wait.
    if (retry_at && *retry_at > now) {
      // Gives up at once rather than sleeping towards a time that lies past the deadline.
      if (*retry_at > deadline) co_return std::unexpected(fmt::format("timed out (Retry-After beyond the limit; status {})", last_status));
      co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at - now));
    } else {
      co_await sleep_for(wait);
      // Grows the wait for the next round. With a first wait of 500 ms and a growth of 1.5 the
      // sleeps are 500, 750 and 1125 ms.
      wait = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * policy.growth));
      // This check comes after the sleep but before the request, so a poll whose following wait
      // would overrun is not sent.
      if (Clock::now() + wait > deadline) co_return std::unexpected(fmt::format("timed out (status {})", last_status));
    }
    auto reply = co_await session.post(url, std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (!reply->json) co_return std::unexpected(fmt::format("{}: the order is not a JSON object", url));
    // Overwritten by each answer, so an answer without the header returns the loop to ordinary
    // waits.
    retry_at = retry_after(*reply);
    // Looked at before the status, so an order carrying an error fails here even if its status is
    // a wanted one. A JSON null counts as no error.
    if (const auto* error = reply->json->if_contains("error"); error != nullptr && !error->is_null()) {
      co_return std::unexpected(fmt::format("order error: {}", json::serialize(*error)));
    }
    last_status = member(*reply->json, "status");
    // A status outside the list, such as "pending" or "processing", leads to another round.
    for (const auto& w : wanted) {
      if (last_status == w) co_return std::move(*reply->json);
    }
  }
}

}  // namespace

boost::asio::awaitable<AcmeResult<AcmeAccount>> LetsEncryptClient::register_account(std::string contact_email) {
  // The server is given a mailto: URI, while the returned account keeps the plain address.
  auto created = co_await detail::create_account(transport_, directory_url_, "mailto:" + contact_email, std::nullopt);
  if (!created) {
    // Separates local setup failures from those of the exchange with the server.
    if (created.error().builder) co_return fail("acme builder: {}", std::move(created.error().text));
    co_return fail("register_account: {}", std::move(created.error().text));
  }
  co_return AcmeAccount{directory_url_, std::move(contact_email), encode_credentials(*created)};
}

boost::asio::awaitable<AcmeResult<IssuedCertificate>> LetsEncryptClient::request_certificate(
    AcmeAccount account, std::vector<std::string> domains, bool dns01, std::shared_ptr<ChallengePublisher> publisher) {
  // 1. Wildcards through DNS-01 are not offered yet.
  if (dns01) co_return std::unexpected(AcmeError::not_implemented("DNS-01 challenge (v0.4 reseller wildcards)"));

  // 2-4. The account, restored from its credentials.
  auto credentials = decode_credentials(account.account_key_pem);
  // Despite its name, account_key_pem holds the JSON text written by encode_credentials, not PEM.
  if (!credentials) co_return fail("deserialise credentials: {}", std::move(credentials).error());
  auto session = detail::Session::make(transport_);
  if (!session) co_return fail("acme builder: {}", std::move(session).error());
  auto key = jose::EcKey::from_pkcs8_b64url(credentials->key_pkcs8);
  if (!key) co_return fail("from_credentials: {}", std::move(key).error());
  // Taken before the key is moved into the session, since each challenge answer needs it.
  const std::string thumbprint = key->thumbprint();
  session->set_account(std::move(*key), credentials->id);
  if (credentials->directory) {
    // A named directory wins over stored endpoints, and its current URLs are fetched for each
    // certificate request.
    auto fetched = co_await session->fetch_directory(*credentials->directory);
    if (!fetched) co_return fail("from_credentials: {}", std::move(fetched).error());
  } else if (credentials->urls) {
    // Credentials without a directory supply their endpoints directly, which saves the fetch.
    session->set_urls(*credentials->urls);
  } else {
    co_return fail("from_credentials: {}", std::string("the credentials name neither a directory nor its endpoints"));
  }

  // 5. The order: one DNS identifier per name, as given.
  json::array identifiers;
  for (const auto& name : domains) identifiers.push_back(json::object{{"type", "dns"}, {"value", name}});
  json::object order_request;
  order_request["identifiers"] = std::move(identifiers);
  auto created = co_await session->post(session->urls().newOrder, json::serialize(order_request));
  if (!created) co_return fail("new_order: {}", std::move(created).error());
  // The order's own URL comes in the Location header, not in the body, and both polls need it.
  const std::string order_url = created->location();
  if (order_url.empty() || !created->json) co_return fail("new_order: {}", std::string("no order URL or order object in the answer"));
  const json::object order = *created->json;
  const std::string finalize_url = member(order, "finalize");
  const auto* authz_list = order.if_contains("authorizations");
  if (finalize_url.empty() || authz_list == nullptr || !authz_list->is_array()) {
    co_return fail("new_order: {}", std::string("the order has no finalize URL or authorizations"));
  }

  // 6. Every authorization not yet valid gets its first http-01 challenge answered.
  std::vector<std::string> published;
  // Collected from the authorizations' identifiers rather than from `domains`; this list becomes
  // the CSR's subjectAltName.
  std::vector<std::string> names;
  for (const auto& entry : authz_list->as_array()) {
    const auto* authz_url = entry.if_string();
    if (authz_url == nullptr) co_return fail("authorization: {}", std::string("an authorization URL is not a string"));
    auto authz = co_await session->post(std::string(*authz_url), std::nullopt);
    if (!authz) co_return fail("authorization: {}", std::move(authz).error());
    if (!authz->json) co_return fail("authorization: {}", fmt::format("{}: not a JSON object", std::string_view(*authz_url)));
    if (const auto* id = authz->json->if_contains("identifier"); id != nullptr && id->is_object()) {
      std::string value = member(id->as_object(), "value");
      const auto* wildcard = id->as_object().if_contains("wildcard");
      if (wildcard != nullptr && wildcard->is_bool() && wildcard->as_bool()) value = "*." + value;
      names.push_back(std::move(value));
    }
    // An authorization can already be valid from an earlier order. Its name has been recorded
    // above, so skipping the challenge does not drop it from the CSR.
    if (member(*authz->json, "status") == "valid") continue;
    const json::object* challenge = nullptr;
    if (const auto* list = authz->json->if_contains("challenges"); list != nullptr && list->is_array()) {
      for (const auto& c : list->as_array()) {
        if (c.is_object() && member(c.as_object(), "type") == "http-01") {
          // Points into `authz`, which lives until the end of this iteration.
          challenge = &c.as_object();
          break;
        }
      }
    }
    if (challenge == nullptr) co_return std::unexpected(AcmeError::acme("no http-01 challenge offered"));
    std::string token = member(*challenge, "token");
    // The token names a file on the host: nothing but the base64url alphabet.
    if (!jose::is_b64url_token(token)) {
      co_return fail("authorization: {}", fmt::format("challenge token {:?} is not base64url", token));
    }
    // The key authorization of RFC 8555: token "abc" and thumbprint "xyz" give "abc.xyz". It ties
    // the answer to the account key.
    std::string key_authz = token + "." + thumbprint;
    // Must finish before the challenge is announced below, because the server may fetch the answer
    // as soon as it hears of it.
    auto written = co_await publisher->write_challenge(token, std::move(key_authz));
    if (!written) co_return std::unexpected(std::move(written).error());
    // Remembered once written, so that step 10 can withdraw it.
    published.push_back(token);
    // The empty JSON object announces that the answer is in place. Passing no payload would be a
    // POST-as-GET, which merely reads the challenge.
    auto ready = co_await session->post(member(*challenge, "url"), std::string("{}"));
    if (!ready) co_return fail("set_ready: {}", std::move(ready).error());
  }

  // 7. The order becomes ready (or invalid, which finalization then reports).
  const std::vector<std::string> ready_states{"ready", "invalid", "valid"};
  // "invalid" is among the wanted states so that a failed order ends the polling instead of
  // running into the time limit.
  auto polled = co_await poll_order(*session, order_url, ready_states);
  if (!polled) co_return fail("poll_ready: {}", std::move(polled).error());

  // 8. A new key and its CSR for the authorized names.
  auto cert_key = jose::EcKey::generate();
  if (!cert_key) co_return fail("finalize: {}", std::move(cert_key).error());
  // Exported before finalizing, so a failure here stops the request before a certificate is asked
  // for.
  auto key_pem = cert_key->pkcs8_pem();
  if (!key_pem) co_return fail("finalize: {}", std::move(key_pem).error());
  auto csr = jose::csr_b64url(*cert_key, names);
  if (!csr) co_return fail("finalize: {}", std::move(csr).error());
  json::object finalize_request;
  finalize_request["csr"] = *csr;
  auto finalized = co_await session->post(finalize_url, json::serialize(finalize_request));
  if (!finalized) co_return fail("finalize: {}", std::move(finalized).error());

  // 9. The order becomes valid; its chain is downloaded.
  const std::vector<std::string> valid_states{"valid", "invalid"};
  // Starts a new deadline: this phase gets the full limit, however long the first one took.
  auto done = co_await poll_order(*session, order_url, valid_states);
  if (!done) co_return fail("poll_certificate: {}", std::move(done).error());
  // "invalid" ended the polling as well, so the status is checked again before the certificate URL
  // is read.
  if (member(*done, "status") != "valid") co_return fail("poll_certificate: {}", std::string("the order is invalid"));
  const std::string cert_url = member(*done, "certificate");
  if (cert_url.empty()) co_return fail("poll_certificate: {}", std::string("the valid order has no certificate URL"));
  // The chain is fetched by a signed POST-as-GET like the other resources, but asks for PEM
  // instead of JSON.
  auto chain = co_await session->post(cert_url, std::nullopt, "application/pem-certificate-chain");
  if (!chain) co_return fail("poll_certificate: {}", std::move(chain).error());
  if (!hv::text::is_valid_utf8(chain->body)) co_return fail("poll_certificate: {}", std::string("the chain is not UTF-8 text"));
  auto not_after = jose::leaf_not_after(chain->body);
  if (!not_after) co_return fail("poll_certificate: {}", std::move(not_after).error());

  // 10. The answers are withdrawn; a failure here costs only a stale file.
  for (const auto& token : published) {
    // The certificate is already in hand, so a failed deletion is logged and the loop goes on to
    // the next token.
    auto deleted = co_await publisher->delete_challenge(token);
    if (!deleted) {
      hv::log::warn(log_target, "acme challenge cleanup failed",
                    {{"token", token.c_str()}, {"error", deleted.error().to_string().c_str()}});
    }
  }
  co_return IssuedCertificate{std::move(chain->body), std::move(*key_pem), *not_after};
}

}  // namespace acme
