#pragma once
// The WebAuthn relying party: creation and request options, and the registration
// and authentication ceremonies (W3C Web Authentication, "Registering a New
// Credential" and "Verifying an Authentication Assertion").
//
// Defaults for a passkey: algorithms ES256, EdDSA and RS256; user verification
// required; resident key discouraged; attestation "none" requested, while "none",
// "packed" (self and x5c) and "fido-u2f" statements are verified when sent; the
// credProps extension; 300-second time-out. A ceremony's state travels from start
// to finish through the caller (the challenge store), as JSON.
#include "auth/error.hpp"
#include "auth/webauthn/cose.hpp"
#include "auth/webauthn/passkey.hpp"
#include "common/result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth::webauthn {

inline constexpr std::size_t kChallengeBytes = 32;
inline constexpr std::uint64_t kTimeoutMillis = 300'000;

// What a registration ceremony remembers between start and finish.
struct RegistrationState {
  UserVerification policy = UserVerification::Required;
  std::vector<Bytes> exclude_credentials;
  Bytes challenge;
  std::vector<CoseAlgorithm> credential_algorithms;
  bool require_resident_key = false;
  std::optional<std::string> authenticator_attachment;  // "platform", "cross-platform" or none
  bool request_cred_props = true;                       // the requested extensions
  bool allow_synchronised_authenticators = true;
};
boost::json::value to_json(const RegistrationState& state);
hv::Result<RegistrationState, std::string> registration_state_from_json(const boost::json::value& v);

// What an authentication ceremony remembers between start and finish.
struct AuthenticationState {
  UserVerification policy = UserVerification::Required;
  Bytes challenge;
  std::vector<Bytes> allow_credentials;
  Bytes user_handle;  // empty: not checked
};
boost::json::value to_json(const AuthenticationState& state);
hv::Result<AuthenticationState, std::string> authentication_state_from_json(const boost::json::value& v);

struct RegistrationStart {
  boost::json::value options;  // {"publicKey": PublicKeyCredentialCreationOptions}
  RegistrationState state;
};
struct AuthenticationStart {
  boost::json::value options;  // {"publicKey": PublicKeyCredentialRequestOptions}
  AuthenticationState state;
};

// The browser's PublicKeyCredential from navigator.credentials.create(), in its JSON
// form (byte strings as base64url).
struct RegistrationResponse {
  std::string id;
  Bytes raw_id;
  std::string type;
  Bytes client_data_json;
  Bytes attestation_object;
  std::optional<std::vector<std::string>> transports;
  boost::json::object client_extension_results;
};
hv::Result<RegistrationResponse, std::string> parse_registration_response(const boost::json::value& v);

// The browser's PublicKeyCredential from navigator.credentials.get().
struct AuthenticationResponse {
  std::string id;
  Bytes raw_id;
  std::string type;
  Bytes client_data_json;
  Bytes authenticator_data;
  Bytes signature;
  std::optional<Bytes> user_handle;
};
hv::Result<AuthenticationResponse, std::string> parse_authentication_response(const boost::json::value& v);

// Why a ceremony was refused. Callers report every refusal as
// AuthError TwoFactorFailed(Webauthn) and keep the reason out of answers.
struct CeremonyError {
  enum class Kind {
    Malformed,           // a message does not parse
    CredentialType,      // type is not "public-key", or id is not rawId
    ClientDataType,      // not "webauthn.create" / "webauthn.get"
    Challenge,           // not the challenge of this ceremony
    Origin,              // not the relying party's origin
    RpIdHash,            // authenticator data for another relying party
    UserNotPresent,      // UP flag clear
    UserNotVerified,     // UV flag clear while required
    Flags,               // inconsistent backup flags, or not attested
    Algorithm,           // credential algorithm not offered
    Attestation,         // statement format unsupported or does not verify
    ExcludedCredential,  // already registered for this user
    UnknownCredential,   // not among the allowed or stored credentials
    UserHandle,          // assertion made for another user
    Signature,           // assertion signature does not verify
    CounterRegression,   // signature counter did not grow: possible cloned authenticator
  };
  Kind kind;
  std::string detail;

  std::string to_string() const;
  AuthError to_auth_error() const { return AuthError::two_factor_failed(MfaKind::Webauthn); }
};

// A successful assertion: what to write back into the stored passkey.
struct AuthenticationResult {
  Bytes cred_id;
  std::uint32_t counter = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};
// Applies an assertion to the stored passkey (counter, backup state, user
// verification); true when the record changed and must be written back.
bool update_passkey(Passkey& passkey, const AuthenticationResult& result);

class RelyingParty {
 public:
  // rp_id: a host name; origin: "https://host[:port]" whose host is rp_id or a
  // subdomain of it; name: shown by authenticators. Errors: Internal
  // "webauthn builder: {}" for an id or origin refused, Internal "webauthn build: {}"
  // for the rest.
  static hv::Result<RelyingParty, AuthError> create(std::string_view rp_id, std::string_view origin,
                                                    std::string_view name);

  const std::string& id() const { return id_; }
  const std::string& origin() const { return origin_; }  // normalised
  const std::string& name() const { return name_; }

  // Creation options with a fresh challenge, and the state to keep. user_handle is the
  // user's opaque id (16 bytes of the user's UUID). Error: Internal
  // "webauthn start_registration: {}".
  hv::Result<RegistrationStart, AuthError> start_passkey_registration(std::span<const std::uint8_t> user_handle,
                                                                      std::string_view user_name,
                                                                      std::string_view display_name,
                                                                      std::span<const Bytes> exclude_credentials) const;

  // The registration ceremony's checks; the new passkey on success.
  hv::Result<Passkey, CeremonyError> finish_passkey_registration(const RegistrationResponse& response,
                                                                 const RegistrationState& state) const;

  // Request options for the user's passkeys. Error: Internal
  // "webauthn start_authentication: {}" (no passkeys, random source failure).
  hv::Result<AuthenticationStart, AuthError> start_passkey_authentication(std::span<const std::uint8_t> user_handle,
                                                                          std::span<const Passkey> passkeys) const;

  // The authentication ceremony's checks against the user's stored passkeys (read
  // fresh by the caller, so that the counter check sees the latest value).
  hv::Result<AuthenticationResult, CeremonyError> finish_passkey_authentication(
      const AuthenticationResponse& response, const AuthenticationState& state,
      std::span<const Passkey> passkeys) const;

 private:
  RelyingParty() = default;
  hv::Result<void, CeremonyError> check_client_data(std::span<const std::uint8_t> json, std::string_view type,
                                                    const Bytes& challenge) const;

  std::string id_;
  std::string origin_;
  std::string name_;
};

// The normalised form of an origin ("scheme://host[:port]", lower case, default port
// dropped), or nullopt when the text is not a tuple origin.
std::optional<std::string> normalise_origin(std::string_view origin);

}  // namespace auth::webauthn
