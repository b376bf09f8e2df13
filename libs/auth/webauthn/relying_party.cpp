/*
 * Runs both WebAuthn ceremonies for one relying party: it issues the browser options and later
 * judges the response. A start method returns the options for the client and a state with the
 * fresh challenge and what was allowed. The matching finish method needs that same state, which
 * the JSON functions let a caller keep between the two requests. Registration ends in a Passkey,
 * authentication in a result that update_passkey merges into the stored one. The finish methods do
 * not record a state as used, so discarding it after one attempt is up to the caller.
 */
#include "auth/webauthn/relying_party.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "auth/token.hpp"
#include "auth/webauthn/messages.hpp"
#include "webauthn/attestation.hpp"
#include "webauthn/json_read.hpp"

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace auth::webauthn {
namespace {

namespace jr = json_read;
using K = CeremonyError::Kind;

CeremonyError fail(K kind, std::string detail) { return CeremonyError{kind, std::move(detail)}; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char above 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(const std::vector<Bytes>& list, const Bytes& id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// Decodes a required base64url member. It serves both stored states and client responses, so the
// error names the member without repeating its content.
hv::Result<Bytes, std::string> b64_member(const boost::json::object& o, std::string_view name) {
  const std::string text = HV_TRY(jr::string(o, name));
  auto raw = base64url_decode(text);
  if (!raw) return std::unexpected("invalid value: `" + std::string(name) + "` is not base64url");
  return std::move(*raw);
}

// One bad entry fails the whole list, so a damaged state does not load with some credentials
// silently dropped.
hv::Result<std::vector<Bytes>, std::string> b64_list(const boost::json::object& o, std::string_view name) {
  const auto* m = HV_TRY(jr::member(o, name));
  const auto* arr = m->if_array();
  if (!arr) return std::unexpected(jr::invalid_type(*m, name, "a sequence"));
  std::vector<Bytes> out;
  for (const auto& x : *arr) {
    const auto* s = x.if_string();
    // A non-string entry becomes nullopt here and so shares the error of a string that does not
    // decode.
    auto raw = s ? base64url_decode(*s) : std::nullopt;
    if (!raw) return std::unexpected("invalid value: `" + std::string(name) + "` entry is not base64url");
    out.push_back(std::move(*raw));
  }
  return out;
}

boost::json::array b64_array(const std::vector<Bytes>& list) {
  boost::json::array a;
  for (const auto& b : list) a.emplace_back(base64url_encode(b));
  return a;
}

// Builds the credential descriptors WebAuthn uses for both the exclude list and the allow list.
boost::json::array descriptors(const std::vector<Bytes>& ids) {
  boost::json::array a;
  for (const auto& id : ids) {
    boost::json::object d;
    d["type"] = "public-key";
    d["id"] = base64url_encode(id);
    a.emplace_back(std::move(d));
  }
  return a;
}

hv::Result<UserVerification, std::string> policy_member(const boost::json::object& o) {
  const std::string text = HV_TRY(jr::string(o, "policy"));
  auto uv = user_verification_from(text);
  if (!uv) return std::unexpected("unknown variant `" + text + "`, expected one of `required`, `preferred`, `discouraged`");
  return *uv;
}

// Listed in order of preference, which is how WebAuthn reads the parameter list built from it.
const std::vector<CoseAlgorithm> kDefaultAlgorithms = {CoseAlgorithm::ES256, CoseAlgorithm::EdDSA,
                                                       CoseAlgorithm::RS256};

}  // namespace

std::optional<std::string> normalise_origin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return std::nullopt;
  const std::string scheme = lower(url->scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return std::nullopt;
  // A lone "/" is tolerated and dropped; a longer path is refused instead of being cut off.
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return std::nullopt;
  if (url->host_type() != boost::urls::host_type::name) return std::nullopt;
  const std::string host = lower(url->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string out = scheme + "://" + host;
  if (url->has_port()) {
    if (url->port().empty()) return std::nullopt;
    const auto default_port = scheme == "https" ? 443 : 80;
    if (url->port_number() != default_port) out += ":" + std::string(url->port());
  }
  return out;
}

std::string CeremonyError::to_string() const {
  std::string_view what;
  switch (kind) {
    case K::Malformed: what = "malformed response"; break;
    case K::CredentialType: what = "credential type"; break;
    case K::ClientDataType: what = "client data type"; break;
    case K::Challenge: what = "challenge mismatch"; break;
    case K::Origin: what = "origin mismatch"; break;
    case K::RpIdHash: what = "relying party id hash mismatch"; break;
    case K::UserNotPresent: what = "user not present"; break;
    case K::UserNotVerified: what = "user not verified"; break;
    case K::Flags: what = "invalid flags"; break;
    case K::Algorithm: what = "algorithm not allowed"; break;
    case K::Attestation: what = "attestation"; break;
    case K::ExcludedCredential: what = "credential already registered"; break;
    case K::UnknownCredential: what = "unknown credential"; break;
    case K::UserHandle: what = "user handle mismatch"; break;
    case K::Signature: what = "signature"; break;
    case K::CounterRegression: what = "signature counter did not increase"; break;
  }
  // The detail follows the fixed text after a colon, for example "signature counter did not
  // increase: 5 <= 7".
  return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

// Merges a successful authentication into the stored passkey and tells whether anything changed,
// so the caller knows if there is something to save. False also means that the result belongs to
// another credential, in which case the passkey is left alone.
bool update_passkey(Passkey& passkey, const AuthenticationResult& result) {
  if (passkey.cred_id != result.cred_id) return false;
  bool changed = false;
  // The counter only moves up. If two results are applied out of order, a late 7 does not
  // overwrite a stored 9.
  if (result.counter > passkey.counter) {
    passkey.counter = result.counter;
    changed = true;
  }
  if (result.backup_state != passkey.backup_state) {
    passkey.backup_state = result.backup_state;
    changed = true;
  }
  // finish_passkey_authentication refuses a response whose eligibility differs from the passkey it
  // was given, so a result from there normally matches already.
  if (result.backup_eligible != passkey.backup_eligible) {
    passkey.backup_eligible = result.backup_eligible;
    changed = true;
  }
  // Only ever set, not cleared: a later login without user verification keeps the earlier true.
  if (result.user_verified && !passkey.user_verified) {
    passkey.user_verified = true;
    changed = true;
  }
  return changed;
}

// ---- states ------------------------------------------------------------------

boost::json::value to_json(const RegistrationState& s) {
  // Must stay in step with registration_state_from_json, since a state written at the start of a
  // ceremony is read back at its end.
  boost::json::object o;
  o["policy"] = to_string(s.policy);
  o["exclude_credentials"] = b64_array(s.exclude_credentials);
  o["challenge"] = base64url_encode(s.challenge);
  boost::json::array algs;
  for (auto a : s.credential_algorithms) algs.emplace_back(algorithm_name(a));
  o["credential_algorithms"] = std::move(algs);
  o["require_resident_key"] = s.require_resident_key;
  if (s.authenticator_attachment) {
    o["authenticator_attachment"] = *s.authenticator_attachment;
  } else {
    // Written as an explicit null because the reader looks the member up and accepts null as
    // "unset".
    o["authenticator_attachment"] = nullptr;
  }
  boost::json::object ext;
  ext["cred_props"] = s.request_cred_props;
  o["extensions"] = std::move(ext);
  o["allow_synchronised_authenticators"] = s.allow_synchronised_authenticators;
  return o;
}

// Rebuilds the state that finish_passkey_registration judges against. A bad member fails the load,
// so a partly read state does not reach the checks.
hv::Result<RegistrationState, std::string> registration_state_from_json(const boost::json::value& v) {
  const auto* o = HV_TRY(jr::object(v, "struct RegistrationState"));
  RegistrationState s;
  s.policy = HV_TRY(policy_member(*o));
  s.exclude_credentials = HV_TRY(b64_list(*o, "exclude_credentials"));
  s.challenge = HV_TRY(b64_member(*o, "challenge"));
  const auto* algs = HV_TRY(jr::member(*o, "credential_algorithms"));
  const auto* arr = algs->if_array();
  if (!arr) return std::unexpected(jr::invalid_type(*algs, "credential_algorithms", "a sequence"));
  // An empty array loads without an error, but then no key algorithm can pass the check at the end
  // of registration.
  for (const auto& a : *arr) {
    const auto* name = a.if_string();
    auto alg = name ? algorithm_from_name(*name) : std::nullopt;
    if (!alg) return std::unexpected(std::string("invalid value: unknown credential algorithm"));
    s.credential_algorithms.push_back(*alg);
  }
  s.require_resident_key = HV_TRY(jr::boolean(*o, "require_resident_key"));
  const auto* att = HV_TRY(jr::member(*o, "authenticator_attachment"));
  // A string sets the attachment, null leaves it unset, and other types are an error.
  if (const auto* t = att->if_string()) {
    s.authenticator_attachment = std::string(*t);
  } else if (!att->is_null()) {
    return std::unexpected(jr::invalid_type(*att, "authenticator_attachment", "a string or null"));
  }
  const auto* ext_member = HV_TRY(jr::member(*o, "extensions"));
  const auto* ext = HV_TRY(jr::object(*ext_member, "struct RequestedExtensions"));
  s.request_cred_props = HV_TRY(jr::boolean(*ext, "cred_props"));
  s.allow_synchronised_authenticators = HV_TRY(jr::boolean(*o, "allow_synchronised_authenticators"));
  return s;
}

// Holds what the finish step compares with: policy, challenge, allowed ids and user handle. Public
// keys and counters are not included; the caller passes the passkeys in again.
boost::json::value to_json(const AuthenticationState& s) {
  boost::json::object o;
  o["policy"] = to_string(s.policy);
  o["challenge"] = base64url_encode(s.challenge);
  o["allow_credentials"] = b64_array(s.allow_credentials);
  o["user_handle"] = base64url_encode(s.user_handle);
  return o;
}

// Reverses the writer above. An empty allow list or user handle is accepted here and turns off the
// matching comparison in finish_passkey_authentication.
hv::Result<AuthenticationState, std::string> authentication_state_from_json(const boost::json::value& v) {
  const auto* o = HV_TRY(jr::object(v, "struct AuthenticationState"));
  AuthenticationState s;
  s.policy = HV_TRY(policy_member(*o));
  s.challenge = HV_TRY(b64_member(*o, "challenge"));
  s.allow_credentials = HV_TRY(b64_list(*o, "allow_credentials"));
  s.user_handle = HV_TRY(b64_member(*o, "user_handle"));
  return s;
}

// ---- responses ---------------------------------------------------------------

hv::Result<RegistrationResponse, std::string> parse_registration_response(const boost::json::value& v) {
  // Checks the shape and decodes base64url, no more. Whether the content is acceptable is decided
  // in finish_passkey_registration.
  const auto* o = HV_TRY(jr::object(v, "struct RegisterPublicKeyCredential"));
  RegistrationResponse r;
  // `id` stays as text while `rawId` is decoded; the finish step checks that the two agree.
  r.id = HV_TRY(jr::string(*o, "id"));
  r.raw_id = HV_TRY(b64_member(*o, "rawId"));
  r.type = HV_TRY(jr::string(*o, "type"));
  const auto* resp_member = HV_TRY(jr::member(*o, "response"));
  const auto* resp = HV_TRY(jr::object(*resp_member, "struct AuthenticatorAttestationResponseRaw"));
  r.attestation_object = HV_TRY(b64_member(*resp, "attestationObject"));
  r.client_data_json = HV_TRY(b64_member(*resp, "clientDataJSON"));
  // Missing and null both leave transports unset, while an empty array gives an empty list.
  if (const auto* t = resp->if_contains("transports"); t && !t->is_null()) {
    const auto* arr = t->if_array();
    if (!arr) return std::unexpected(jr::invalid_type(*t, "transports", "a sequence"));
    std::vector<std::string> list;
    for (const auto& x : *arr) {
      const auto* s = x.if_string();
      if (!s) return std::unexpected(jr::invalid_type(x, "transports", "a string"));
      list.emplace_back(*s);
    }
    r.transports = std::move(list);
  }
  // Both names are accepted for the same data. If a response has both, the second one in this list
  // replaces the first.
  for (std::string_view name : {"extensions", "clientExtensionResults"}) {
    if (const auto* e = o->if_contains(name); e && !e->is_null()) {
      const auto* eo = e->if_object();
      if (!eo) return std::unexpected(jr::invalid_type(*e, name, "a map"));
      r.client_extension_results = *eo;
    }
  }
  return r;
}

hv::Result<AuthenticationResponse, std::string> parse_authentication_response(const boost::json::value& v) {
  // Same approach as for registration, with authenticator data and a signature in place of the
  // attestation object.
  const auto* o = HV_TRY(jr::object(v, "struct PublicKeyCredential"));
  AuthenticationResponse r;
  r.id = HV_TRY(jr::string(*o, "id"));
  r.raw_id = HV_TRY(b64_member(*o, "rawId"));
  r.type = HV_TRY(jr::string(*o, "type"));
  const auto* resp_member = HV_TRY(jr::member(*o, "response"));
  const auto* resp = HV_TRY(jr::object(*resp_member, "struct AuthenticatorAssertionResponseRaw"));
  r.authenticator_data = HV_TRY(b64_member(*resp, "authenticatorData"));
  r.client_data_json = HV_TRY(b64_member(*resp, "clientDataJSON"));
  r.signature = HV_TRY(b64_member(*resp, "signature"));
  // The handle is optional, so it is decoded only when present and not null. A present value that
  // is not valid base64url still fails the parse.
  if (const auto* h = resp->if_contains("userHandle"); h && !h->is_null()) {
    r.user_handle = HV_TRY(b64_member(*resp, "userHandle"));
  }
  return r;
}

// ---- the relying party -------------------------------------------------------

hv::Result<RelyingParty, AuthError> RelyingParty::create(std::string_view rp_id, std::string_view origin,
                                                         std::string_view name) {
  // Normalising first means `origin_` is held in the same form that check_client_data produces for
  // the client's origin.
  auto normalised = normalise_origin(origin);
  if (!normalised) return std::unexpected(AuthError::internal("webauthn builder: origin is not a valid web origin"));
  // Parses the text that normalise_origin has just built, to get the host already in lower case.
  auto url = boost::urls::parse_absolute_uri(*normalised);
  const std::string host(url->encoded_host());
  // The id must equal the host or be a suffix of it that starts at a label. For "example.com", the
  // host "login.example.com" has '.' at index 17 - 11 - 1 = 5 and passes, while "badexample.com"
  // has 'd' at index 14 - 11 - 1 = 2 and fails. The size test keeps that index from underflowing.
  // The comparison is case-sensitive against a lower-case host, so the id must be given in lower
  // case.
  const bool effective = !rp_id.empty() && (host == rp_id || (host.size() > rp_id.size() && host.ends_with(rp_id) &&
                                                              host[host.size() - rp_id.size() - 1] == '.'));
  if (!effective)
    return std::unexpected(AuthError::internal("webauthn builder: relying party id is not an effective domain of the origin"));
  if (name.empty()) return std::unexpected(AuthError::internal("webauthn build: relying party name must not be empty"));
  RelyingParty rp;
  rp.id_ = std::string(rp_id);
  rp.origin_ = std::move(*normalised);
  rp.name_ = std::string(name);
  return rp;
}

hv::Result<RegistrationStart, AuthError> RelyingParty::start_passkey_registration(
    std::span<const std::uint8_t> user_handle, std::string_view user_name, std::string_view display_name,
    std::span<const Bytes> exclude_credentials) const {
  // WebAuthn limits the user handle to 64 bytes and does not allow an empty one.
  if (user_handle.empty() || user_handle.size() > 64)
    return std::unexpected(AuthError::internal("webauthn start_registration: user handle must be 1 to 64 bytes"));
  // A new challenge for each ceremony is what ties a response to this start call, so a failure of
  // the random source ends the call.
  auto challenge = random_bytes(kChallengeBytes);
  if (!challenge) return std::unexpected(AuthError::internal("webauthn start_registration: " + challenge.error().text));
  RegistrationState state;
  state.challenge = std::move(*challenge);
  state.exclude_credentials.assign(exclude_credentials.begin(), exclude_credentials.end());
  // Kept in the state as well as sent out, so the finish step can refuse an algorithm that was not
  // offered.
  state.credential_algorithms = kDefaultAlgorithms;

  boost::json::object pk;
  pk["rp"] = boost::json::object{{"name", name_}, {"id", id_}};
  pk["user"] = boost::json::object{
      {"id", base64url_encode(user_handle)}, {"name", user_name}, {"displayName", display_name}};
  pk["challenge"] = base64url_encode(state.challenge);
  boost::json::array params;
  for (auto alg : state.credential_algorithms)
    params.emplace_back(boost::json::object{{"type", "public-key"}, {"alg", static_cast<std::int64_t>(alg)}});
  pk["pubKeyCredParams"] = std::move(params);
  pk["timeout"] = kTimeoutMillis;
  if (!state.exclude_credentials.empty()) pk["excludeCredentials"] = descriptors(state.exclude_credentials);
  // The policy and the resident key setting are not assigned in this method. The defaults of
  // RegistrationState go to the browser and into the stored state alike, which keeps the request
  // and the later check in agreement.
  pk["authenticatorSelection"] = boost::json::object{{"residentKey", "discouraged"},
                                                     {"requireResidentKey", state.require_resident_key},
                                                     {"userVerification", to_string(state.policy)}};
  // Asks the browser for no attestation, yet the finish step still verifies whatever statement
  // arrives.
  pk["attestation"] = "none";
  pk["extensions"] = boost::json::object{{"credProps", state.request_cred_props}};
  RegistrationStart start;
  start.options = boost::json::object{{"publicKey", std::move(pk)}};
  // Moved last, because the options above are built from the state.
  start.state = std::move(state);
  return start;
}

// Shared by both finish methods. The expected `type` differs between them, so a response made for
// a login cannot complete a registration, or the reverse.
hv::Result<void, CeremonyError> RelyingParty::check_client_data(std::span<const std::uint8_t> json,
                                                                std::string_view type, const Bytes& challenge) const {
  auto cd = parse_client_data(json);
  if (!cd) return std::unexpected(fail(K::Malformed, cd.error()));
  if (cd->type != type) return std::unexpected(fail(K::ClientDataType, cd->type));
  // The comparison time does not reveal how many leading bytes matched, and the error carries no
  // detail.
  if (!constant_time_equal(std::span<const std::uint8_t>(cd->challenge), std::span<const std::uint8_t>(challenge)))
    return std::unexpected(fail(K::Challenge, ""));
  // Normalised like the configured origin, so an explicit default port still matches. Otherwise
  // the match is exact: a subdomain of the configured host is refused even though it may share the
  // relying party id.
  const auto origin = normalise_origin(cd->origin);
  if (!origin || *origin != origin_) return std::unexpected(fail(K::Origin, cd->origin));
  return {};
}

// Judges a registration in stages: the envelope, the client data, the authenticator data, then the
// attestation statement. The Passkey is assembled after the last check has passed, and storing it
// is the caller's job.
hv::Result<Passkey, CeremonyError> RelyingParty::finish_passkey_registration(const RegistrationResponse& response,
                                                                             const RegistrationState& state) const {
  if (response.type != "public-key") return std::unexpected(fail(K::CredentialType, response.type));
  // Ties the text id to the decoded bytes, so the checks that follow can use `raw_id` alone.
  if (response.id != base64url_encode(response.raw_id)) return std::unexpected(fail(K::CredentialType, "id is not rawId"));
  HV_TRY(check_client_data(response.client_data_json, "webauthn.create", state.challenge));
  auto obj = parse_attestation_object(response.attestation_object);
  if (!obj) return std::unexpected(fail(K::Malformed, obj.error()));
  const auto& ad = obj->auth_data;
  // The authenticator data names the relying party by the SHA-256 of its id, so data made for
  // another id fails here.
  if (!constant_time_equal(std::span<const std::uint8_t>(ad.rp_id_hash), sha256(as_bytes(id_))))
    return std::unexpected(fail(K::RpIdHash, ""));
  if (!ad.user_present()) return std::unexpected(fail(K::UserNotPresent, ""));
  // Missing user verification is an error only under the Required policy. Otherwise the outcome is
  // just recorded in the passkey.
  if (state.policy == UserVerification::Required && !ad.user_verified())
    return std::unexpected(fail(K::UserNotVerified, ""));
  // A credential that is backed up must also be eligible for backup, so this pair of flags
  // contradicts itself.
  if (ad.backup_state() && !ad.backup_eligible()) return std::unexpected(fail(K::Flags, "backed up but not eligible"));
  if (ad.backup_eligible() && !state.allow_synchronised_authenticators)
    return std::unexpected(fail(K::Flags, "synchronised credential not allowed"));
  // The block is optional in authenticator data, and the dereference below needs it to be there.
  if (!ad.attested) return std::unexpected(fail(K::Flags, "no attested credential data"));
  const auto& cred = *ad.attested;
  // `rawId` comes from the JSON envelope, while the other id sits inside the authenticator data.
  // They must agree before the id is stored.
  if (cred.credential_id != response.raw_id) return std::unexpected(fail(K::CredentialType, "rawId is not the attested id"));
  if (std::find(state.credential_algorithms.begin(), state.credential_algorithms.end(), cred.public_key.alg) ==
      state.credential_algorithms.end())
    return std::unexpected(fail(K::Algorithm, std::string(algorithm_name(cred.public_key.alg))));
  // Hashes the bytes as received, not a re-serialised form, since any difference in spacing or
  // member order would change the hash.
  const Sha256 client_data_hash = sha256(response.client_data_json);
  auto attestation = verify_attestation(*obj, client_data_hash);
  if (!attestation) return std::unexpected(fail(K::Attestation, attestation.error()));
  // The browser was given this list too, but the server cannot see whether it was honoured, so it
  // is applied again.
  if (contains(state.exclude_credentials, cred.credential_id)) return std::unexpected(fail(K::ExcludedCredential, ""));

  Passkey p;
  p.cred_id = cred.credential_id;
  p.public_key = cred.public_key;
  // The starting point for the counter comparison at the next login.
  p.counter = ad.sign_count;
  p.transports = response.transports;
  p.user_verified = ad.user_verified();
  p.backup_eligible = ad.backup_eligible();
  p.backup_state = ad.backup_state();
  p.registration_policy = state.policy;
  // Null in these members means that nothing was reported, which differs from a reported false.
  boost::json::object ext;
  ext["cred_protect"] = ad.extensions.cred_protect ? boost::json::value(*ad.extensions.cred_protect) : nullptr;
  ext["hmac_create_secret"] = ad.extensions.hmac_secret ? boost::json::value(*ad.extensions.hmac_secret) : nullptr;
  ext["appid"] = nullptr;
  ext["cred_props"] = nullptr;
  // Filled only when the extension was requested and the client returned a boolean `rk`. A
  // malformed value stays null instead of failing the registration, because this output comes from
  // the client and is not part of the authenticator data.
  if (state.request_cred_props) {
    if (const auto* cp = response.client_extension_results.if_contains("credProps"); cp && cp->is_object()) {
      if (const auto* rk = cp->as_object().if_contains("rk"); rk && rk->is_bool())
        ext["cred_props"] = boost::json::object{{"rk", rk->as_bool()}};
    }
  }
  p.extensions = std::move(ext);
  p.attestation = std::move(*attestation);
  p.attestation_format = obj->fmt;
  return p;
}

hv::Result<AuthenticationStart, AuthError> RelyingParty::start_passkey_authentication(
    std::span<const std::uint8_t> user_handle, std::span<const Passkey> passkeys) const {
  // An empty allow list would have another meaning in WebAuthn: the browser could then offer any
  // discoverable credential.
  if (passkeys.empty()) return std::unexpected(AuthError::internal("webauthn start_authentication: no passkeys"));
  auto challenge = random_bytes(kChallengeBytes);
  if (!challenge) return std::unexpected(AuthError::internal("webauthn start_authentication: " + challenge.error().text));
  AuthenticationState state;
  state.challenge = std::move(*challenge);
  // May be empty; the finish step then skips the handle comparison.
  state.user_handle.assign(user_handle.begin(), user_handle.end());
  for (const auto& p : passkeys) state.allow_credentials.push_back(p.cred_id);
  boost::json::object pk;
  pk["challenge"] = base64url_encode(state.challenge);
  pk["timeout"] = kTimeoutMillis;
  pk["rpId"] = id_;
  // Built from the ids saved in the state, so the browser is offered the same credentials that the
  // finish step will accept.
  pk["allowCredentials"] = descriptors(state.allow_credentials);
  pk["userVerification"] = to_string(state.policy);
  AuthenticationStart start;
  start.options = boost::json::object{{"publicKey", std::move(pk)}};
  start.state = std::move(state);
  return start;
}

// Needs the user's passkeys again, because the state holds only their ids. The public key, counter
// and eligibility flag used below come from the matching passkey. Success leaves the stored
// passkey unchanged until update_passkey is called with the result.
hv::Result<AuthenticationResult, CeremonyError> RelyingParty::finish_passkey_authentication(
    const AuthenticationResponse& response, const AuthenticationState& state, std::span<const Passkey> passkeys) const {
  if (response.type != "public-key") return std::unexpected(fail(K::CredentialType, response.type));
  if (response.id != base64url_encode(response.raw_id)) return std::unexpected(fail(K::CredentialType, "id is not rawId"));
  // Skipped for an empty list, which a state loaded from JSON can have. The lookup in `passkeys`
  // below still has to find the id.
  if (!state.allow_credentials.empty() && !contains(state.allow_credentials, response.raw_id))
    return std::unexpected(fail(K::UnknownCredential, "not allowed in this ceremony"));
  const auto stored = std::find_if(passkeys.begin(), passkeys.end(), [&](const Passkey& p) { return p.cred_id == response.raw_id; });
  if (stored == passkeys.end()) return std::unexpected(fail(K::UnknownCredential, "not registered"));
  // Compared only when both sides have a handle, since an authenticator may leave it out.
  if (response.user_handle && !state.user_handle.empty() && *response.user_handle != state.user_handle)
    return std::unexpected(fail(K::UserHandle, ""));
  HV_TRY(check_client_data(response.client_data_json, "webauthn.get", state.challenge));
  auto ad = parse_authenticator_data(response.authenticator_data);
  if (!ad) return std::unexpected(fail(K::Malformed, ad.error()));
  // The same binding to the relying party id as in registration, repeated because each login
  // brings new authenticator data.
  if (!constant_time_equal(std::span<const std::uint8_t>(ad->rp_id_hash), sha256(as_bytes(id_))))
    return std::unexpected(fail(K::RpIdHash, ""));
  if (!ad->user_present()) return std::unexpected(fail(K::UserNotPresent, ""));
  if (state.policy == UserVerification::Required && !ad->user_verified())
    return std::unexpected(fail(K::UserNotVerified, ""));
  if (ad->backup_state() && !ad->backup_eligible()) return std::unexpected(fail(K::Flags, "backed up but not eligible"));
  // Eligibility is fixed when a credential is created, so a different value does not fit the
  // stored credential.
  if (ad->backup_eligible() != stored->backup_eligible)
    return std::unexpected(fail(K::Flags, "backup eligibility changed since registration"));
  // The signed message is the raw authenticator data followed by the SHA-256 of the client data:
  // 37 bytes of authenticator data make a message of 37 + 32 = 69 bytes. Order and exact bytes
  // both matter.
  Bytes signed_data = response.authenticator_data;
  const Sha256 client_data_hash = sha256(response.client_data_json);
  signed_data.insert(signed_data.end(), client_data_hash.begin(), client_data_hash.end());
  // Verifies with the key stored at registration. Until this passes, the flags and counter read
  // above are only claims of the client.
  auto sig = verify_signature(stored->public_key, signed_data, response.signature);
  if (!sig) return std::unexpected(fail(K::Signature, sig.error()));
  // Zero on both sides is accepted, since some authenticators keep no counter. Otherwise the new
  // value must be higher: with 5 stored, 6 passes, while 5 and 0 fail. The test follows the
  // signature check, so the count compared here is one that the authenticator signed.
  if ((ad->sign_count != 0 || stored->counter != 0) && ad->sign_count <= stored->counter)
    return std::unexpected(fail(K::CounterRegression, std::to_string(ad->sign_count) + " <= " + std::to_string(stored->counter)));
  AuthenticationResult r;
  r.cred_id = stored->cred_id;
  r.counter = ad->sign_count;
  r.user_verified = ad->user_verified();
  r.backup_eligible = ad->backup_eligible();
  r.backup_state = ad->backup_state();
  return r;
}

}  // namespace auth::webauthn
