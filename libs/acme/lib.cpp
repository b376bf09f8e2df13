/*
 * Turns account credentials into JSON text and back, words the library's errors, and creates
 * accounts. Both ways of creating one meet in detail::create_account, which generates a key, reads
 * the directory and registers; the external-account variant adds a binding and translates the
 * error. The credentials it returns hold everything needed to sign for that account later.
 */
#include "acme/lib.hpp"

#include "acme/session.hpp"
#include "common/json.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

namespace acme {

// These lists give reflection the members by name, so a member added to a struct has to be added
// here as well.
BOOST_DESCRIBE_STRUCT(Urls, (), (newNonce, newAccount, newOrder, newAuthz, revokeCert, keyChange, renewalInfo))
BOOST_DESCRIBE_STRUCT(Credentials, (), (id, key_pkcs8, directory, urls))

}  // namespace acme

template <>
struct hv::json::Traits<acme::Credentials> {
  static constexpr std::string_view name = "Credentials";
  // An absent `urls` is left out of the text; the answer is false for the other members,
  // `directory` included.
  static constexpr bool skip_if_none(std::string_view member) { return member == "urls"; }
};
template <>
struct hv::json::Traits<acme::Urls> {
  static constexpr std::string_view name = "Urls";
};

namespace acme {

std::string AcmeError::to_string() const {
  switch (kind) {
    case Kind::Acme:
      return "acme: " + text;
    case Kind::Db:
      return "db: " + text;
    case Kind::Io:
      return "io: " + text;
    case Kind::NotImplemented:
      return "not implemented: " + text;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return text;
}

std::string encode_credentials(const Credentials& credentials) { return hv::json::to_string(credentials); }

// Of a decoding error just the message is passed on.
hv::Result<Credentials, std::string> decode_credentials(std::string_view text) {
  auto decoded = hv::json::from_str<Credentials>(text);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

// Returns the credentials themselves, whereas register_account encodes them into an account.
boost::asio::awaitable<AcmeResult<Credentials>> create_with_external_account(TransportOptions transport,
                                                                             std::string directory_url,
                                                                             std::string contact_email,
                                                                             std::string eab_kid,
                                                                             std::vector<std::uint8_t> eab_hmac_key) {
  auto fail = [](fmt::format_string<std::string> format, std::string text) {
    return std::unexpected(AcmeError::acme(fmt::format(format, std::move(text))));
  };
  detail::Session::Binding binding{std::move(eab_kid), std::move(eab_hmac_key)};
  auto created = co_await detail::create_account(std::move(transport), std::move(directory_url),
                                                 "mailto:" + contact_email, std::move(binding));
  if (!created) {
    if (created.error().builder) co_return fail("acme builder: {}", std::move(created.error().text));
    co_return fail("create_with_external_account: {}", std::move(created.error().text));
  }
  co_return std::move(*created);
}

namespace detail {

// Local work comes first and the network second; the error's flag records which half failed.
boost::asio::awaitable<hv::Result<Credentials, AccountError>> create_account(TransportOptions transport,
                                                                            std::string directory_url,
                                                                            std::string contact,
                                                                            std::optional<Session::Binding> binding) {
  auto builder = [](std::string text) { return std::unexpected(AccountError{true, std::move(text)}); };
  auto exchange = [](std::string text) { return std::unexpected(AccountError{false, std::move(text)}); };
  auto session = Session::make(transport);
  if (!session) co_return builder(std::move(session).error());
  auto key = jose::EcKey::generate();
  if (!key) co_return builder(std::move(key).error());
  // Exported before the key moves into the session and before anything is sent, so no account is
  // registered under a key that could not be written out.
  auto pkcs8 = key->pkcs8_b64url();
  if (!pkcs8) co_return builder(std::move(pkcs8).error());
  // There is no account URL yet, so requests have to carry the JWK.
  session->set_account(std::move(*key), std::nullopt);

  // Passed as a copy, because the URL is needed again for the credentials below.
  auto fetched = co_await session->fetch_directory(directory_url);
  if (!fetched) co_return exchange(std::move(fetched).error());
  auto account_url = co_await session->new_account(std::move(contact), std::move(binding));
  if (!account_url) co_return exchange(std::move(account_url).error());
  // Naming the directory and leaving `urls` empty makes request_certificate fetch the endpoints
  // anew.
  co_return Credentials{std::move(*account_url), std::move(*pkcs8), std::move(directory_url), std::nullopt};
}

}  // namespace detail

}  // namespace acme
