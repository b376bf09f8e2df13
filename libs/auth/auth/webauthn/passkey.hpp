#pragma once
// A registered passkey and its stored form.
//
// The row of a passkey keeps {"passkey": <record>, "name": <text>} in its `data`.
// The record is {"cred": {"cred_id", "cred": {"type_", "key"}, "counter",
// "transports", "user_verified", "backup_eligible", "backup_state",
// "registration_policy", "extensions", "attestation", "attestation_format"}};
// once written it is stored data, so its reader stays compatible with it.
#include "auth/error.hpp"
#include "auth/webauthn/cose.hpp"
#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth::webauthn {

enum class UserVerification { Required, Preferred, Discouraged };
std::string_view to_string(UserVerification uv);  // "required", "preferred", "discouraged"
std::optional<UserVerification> user_verification_from(std::string_view text);

struct Passkey {
  Bytes cred_id;
  CoseKey public_key;
  std::uint32_t counter = 0;
  std::optional<std::vector<std::string>> transports;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  UserVerification registration_policy = UserVerification::Required;
  // Outcome of the registration extensions: {"cred_protect", "hmac_create_secret",
  // "appid", "cred_props"}, each null when the authenticator said nothing.
  boost::json::value extensions;
  // The verified attestation: {"kind": "none" | "self" | "basic", "x5c": [...] (basic only)}.
  boost::json::value attestation;
  std::string attestation_format;  // "none", "packed", "fido-u2f"

  // The credential id as clients see it: base64url without padding.
  std::string credential_id_text() const;
};

// The record, {"cred": {...}}.
boost::json::value passkey_to_json(const Passkey& passkey);
// Reads a record; the error is the reader's text ("missing field `counter`", ...).
hv::Result<Passkey, std::string> passkey_from_json(const boost::json::value& record);

// The row's `data`: {"passkey": record, "name": name}.
boost::json::value passkey_row_data(const Passkey& passkey, std::string_view name);
// The credential of a row's `data`: Internal "webauthn row missing passkey" when
// `data` is not an object with a "passkey" member, Internal "passkey deserialise: {}"
// when that member does not read.
hv::Result<Passkey, AuthError> passkey_from_row(const boost::json::value& data);
// The row's "name" when it is a text of at least one byte, else "Passkey".
std::string passkey_name(const boost::json::value& data);
// A name as the user typed it, without leading and trailing white space (Unicode
// White_Space); "Passkey" when nothing remains.
std::string normalise_name(std::string_view name);

}  // namespace auth::webauthn
