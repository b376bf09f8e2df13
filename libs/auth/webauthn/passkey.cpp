/*
 * Converts passkeys to and from their stored JSON and applies the rules for their display names. A
 * row nests three levels: the row with `passkey` and `name`, a record with the single member
 * `cred`, and the credential fields, whose own `cred` is the public key. Writers and readers
 * mirror each other, so a member name or encoding changed on one side has to change on the other,
 * or existing rows stop loading. Reading stops at the first missing or mistyped member.
 */
#include "auth/webauthn/passkey.hpp"

#include "auth/encoding.hpp"
#include "common/text.hpp"
#include "webauthn/json_read.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace auth::webauthn {
namespace {

namespace jr = json_read;

std::string b64(const Bytes& b) { return base64url_encode(b); }

// Reads a string member and decodes it. The error names the member, since several fields share
// this path.
hv::Result<Bytes, std::string> b64_field(const boost::json::object& o, std::string_view name) {
  const std::string text = HV_TRY(jr::string(o, name));
  auto raw = base64url_decode(text);
  if (!raw) return std::unexpected("invalid value: `" + std::string(name) + "` is not base64url");
  return std::move(*raw);
}

// Writes the algorithm as `type_` and the key material under a single member named after the key
// kind. key_from_json picks the kind by that name.
boost::json::value key_to_json(const CoseKey& key) {
  boost::json::object inner;
  boost::json::object k;
  if (const auto* ec = std::get_if<Ec2Key>(&key.key)) {
    boost::json::object e;
    e["curve"] = ec->curve;
    e["x"] = b64(ec->x);
    e["y"] = b64(ec->y);
    k["EC_EC2"] = std::move(e);
  } else if (const auto* okp = std::get_if<OkpKey>(&key.key)) {
    boost::json::object e;
    e["curve"] = okp->curve;
    e["x"] = b64(okp->x);
    k["EC_OKP"] = std::move(e);
  } else {
    const auto& rsa = std::get<RsaKey>(key.key);
    boost::json::object e;
    e["n"] = b64(rsa.n);
    // Unlike the modulus, the exponent is stored as three numbers: 65537 becomes [1, 0, 1].
    e["e"] = boost::json::array{rsa.e[0], rsa.e[1], rsa.e[2]};
    k["RSA"] = std::move(e);
  }
  inner["type_"] = algorithm_name(key.alg);
  inner["key"] = std::move(k);
  return inner;
}

// Reverses key_to_json: first the algorithm, then the one variant member, then the fields of that
// variant. The assembled key has to pass check_key before it is returned.
hv::Result<CoseKey, std::string> key_from_json(const boost::json::value& v) {
  const auto* o = HV_TRY(jr::object(v, "struct COSEKey"));
  const std::string type = HV_TRY(jr::string(*o, "type_"));
  const auto alg = algorithm_from_name(type);
  if (!alg) return std::unexpected("unknown variant `" + type + "`, expected one of `ES256`, `EDDSA`, `RS256`");
  const auto* key_v = HV_TRY(jr::member(*o, "key"));
  const auto* key_o = HV_TRY(jr::object(*key_v, "enum COSEKeyType"));
  // Needed before begin() is dereferenced: an empty object has no first member, and with two
  // members the kind would be ambiguous.
  if (key_o->size() != 1) return std::unexpected(std::string("invalid value: `key` must have exactly one member"));
  const auto& [variant, body] = *key_o->begin();
  const auto* b = HV_TRY(jr::object(body, "struct key body"));
  CoseKey key;
  key.alg = *alg;
  if (variant == "EC_EC2") {
    Ec2Key ec;
    ec.curve = HV_TRY(jr::string(*b, "curve"));
    ec.x = HV_TRY(b64_field(*b, "x"));
    ec.y = HV_TRY(b64_field(*b, "y"));
    key.key = std::move(ec);
  } else if (variant == "EC_OKP") {
    OkpKey okp;
    okp.curve = HV_TRY(jr::string(*b, "curve"));
    okp.x = HV_TRY(b64_field(*b, "x"));
    key.key = std::move(okp);
  } else if (variant == "RSA") {
    RsaKey rsa;
    rsa.n = HV_TRY(b64_field(*b, "n"));
    const auto* e = HV_TRY(jr::member(*b, "e"));
    const auto* arr = e->if_array();
    if (!arr || arr->size() != 3) return std::unexpected(jr::invalid_type(*e, "e", "an array of 3 bytes"));
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& x = (*arr)[i];
      // -1 stands for "not a byte". Boost.JSON holds an integer as signed or unsigned depending on
      // how the value was made, so both are tried. A signed 300 reaches the range test as 300, an
      // unsigned 300 leaves -1, and both are refused, as are strings and doubles.
      std::int64_t n = -1;
      if (const auto* s = x.if_int64()) n = *s;
      if (const auto* u = x.if_uint64(); u && *u <= 255) n = static_cast<std::int64_t>(*u);
      if (n < 0 || n > 255) return std::unexpected(jr::invalid_type(x, "e", "a byte"));
      rsa.e[i] = static_cast<std::uint8_t>(n);
    }
    key.key = std::move(rsa);
  } else {
    return std::unexpected("unknown variant `" + std::string(variant) + "`, expected one of `EC_EC2`, `EC_OKP`, `RSA`");
  }
  // Runs after the fields are filled, because the steps above check JSON types and encoding but
  // not sizes or curve names.
  auto usable = check_key(key);
  if (!usable) return std::unexpected("invalid value: " + usable.error());
  return key;
}

}  // namespace

std::string_view to_string(UserVerification uv) {
  switch (uv) {
    case UserVerification::Required: return "required";
    case UserVerification::Preferred: return "preferred";
    case UserVerification::Discouraged: return "discouraged";
  }
  // Reached only for a value outside the enumerators, and then gives the strictest word.
  return "required";
}

// Matches exactly, including case, and gives nullopt for other text so that callers can report it.
std::optional<UserVerification> user_verification_from(std::string_view text) {
  if (text == "required") return UserVerification::Required;
  if (text == "preferred") return UserVerification::Preferred;
  if (text == "discouraged") return UserVerification::Discouraged;
  return std::nullopt;
}

std::string Passkey::credential_id_text() const { return base64url_encode(cred_id); }

// Writes each member even when it has no value, because passkey_from_json asks for them by name;
// unset transports become null.
boost::json::value passkey_to_json(const Passkey& p) {
  boost::json::object cred;
  cred["cred_id"] = p.credential_id_text();
  cred["cred"] = key_to_json(p.public_key);
  cred["counter"] = p.counter;
  if (p.transports) {
    boost::json::array t;
    for (const auto& s : *p.transports) t.emplace_back(s);
    cred["transports"] = std::move(t);
  } else {
    cred["transports"] = nullptr;
  }
  cred["user_verified"] = p.user_verified;
  cred["backup_eligible"] = p.backup_eligible;
  cred["backup_state"] = p.backup_state;
  cred["registration_policy"] = to_string(p.registration_policy);
  cred["extensions"] = p.extensions;
  cred["attestation"] = p.attestation;
  cred["attestation_format"] = p.attestation_format;
  boost::json::object record;
  record["cred"] = std::move(cred);
  return record;
}

// Reads the record written by passkey_to_json, without the outer row. Unknown members are not
// reported.
hv::Result<Passkey, std::string> passkey_from_json(const boost::json::value& record) {
  const auto* outer = HV_TRY(jr::object(record, "struct Passkey"));
  const auto* cred_v = HV_TRY(jr::member(*outer, "cred"));
  const auto* c = HV_TRY(jr::object(*cred_v, "struct Credential"));
  Passkey p;
  p.cred_id = HV_TRY(b64_field(*c, "cred_id"));
  // Empty text can decode without an error, so the missing id needs its own test.
  if (p.cred_id.empty()) return std::unexpected(std::string("invalid value: `cred_id` is empty"));
  const auto* key_member = HV_TRY(jr::member(*c, "cred"));
  p.public_key = HV_TRY(key_from_json(*key_member));
  // The limit is the largest 32-bit value, and the narrowing cast relies on it: 4294967296 would
  // otherwise wrap to 0.
  p.counter = static_cast<std::uint32_t>(HV_TRY(jr::unsigned_int(*c, "counter", 0xFFFFFFFFu)));
  const auto* t = HV_TRY(jr::member(*c, "transports"));
  // Null and an empty array differ: null leaves `transports` unset, while [] gives a set but empty
  // list.
  if (!t->is_null()) {
    const auto* arr = t->if_array();
    if (!arr) return std::unexpected(jr::invalid_type(*t, "transports", "a sequence or null"));
    std::vector<std::string> list;
    for (const auto& x : *arr) {
      const auto* s = x.if_string();
      if (!s) return std::unexpected(jr::invalid_type(x, "transports", "a string"));
      list.emplace_back(*s);
    }
    p.transports = std::move(list);
  }
  p.user_verified = HV_TRY(jr::boolean(*c, "user_verified"));
  p.backup_eligible = HV_TRY(jr::boolean(*c, "backup_eligible"));
  p.backup_state = HV_TRY(jr::boolean(*c, "backup_state"));
  const std::string policy = HV_TRY(jr::string(*c, "registration_policy"));
  const auto uv = user_verification_from(policy);
  if (!uv) return std::unexpected("unknown variant `" + policy + "`, expected one of `required`, `preferred`, `discouraged`");
  p.registration_policy = *uv;
  // Extensions and attestation are carried as plain JSON and are not interpreted here, so their
  // inner shape is not checked on load.
  p.extensions = *HV_TRY(jr::member(*c, "extensions"));
  p.attestation = *HV_TRY(jr::member(*c, "attestation"));
  p.attestation_format = HV_TRY(jr::string(*c, "attestation_format"));
  return p;
}

// Adds the name beside the passkey, not inside it. passkey_from_row and passkey_name each read
// their own half.
boost::json::value passkey_row_data(const Passkey& passkey, std::string_view name) {
  boost::json::object data;
  data["passkey"] = passkey_to_json(passkey);
  data["name"] = name;
  return data;
}

// Turns each failure, from a row that is not an object to a bad field deep in the key, into an
// internal error that keeps the detail text.
hv::Result<Passkey, AuthError> passkey_from_row(const boost::json::value& data) {
  const auto* o = data.if_object();
  const auto* member = o ? o->if_contains("passkey") : nullptr;
  if (!member) return std::unexpected(AuthError::internal("webauthn row missing passkey"));
  auto p = passkey_from_json(*member);
  if (!p) return std::unexpected(AuthError::internal("passkey deserialise: " + p.error()));
  return std::move(*p);
}

// Forgiving where passkey_from_row is strict: a missing, empty or non-string name gives the
// default, so a listing can still show the row.
std::string passkey_name(const boost::json::value& data) {
  if (const auto* o = data.if_object()) {
    if (const auto* n = o->if_contains("name")) {
      if (const auto* s = n->if_string(); s && !s->empty()) return std::string(*s);
    }
  }
  return "Passkey";
}

// Trims before testing for empty, so a name of blanks also gets the default.
std::string normalise_name(std::string_view name) {
  std::string out(hv::text::trim(name));
  if (out.empty()) return "Passkey";
  return out;
}

}  // namespace auth::webauthn
