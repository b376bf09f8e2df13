/*
 * Turns raw WebAuthn messages into structs: CBOR attestation objects, packed binary authenticator
 * data and JSON client data. An attestation object carries authenticator data as a byte string, so
 * its parser hands those bytes on to the authenticator data parser and keeps them beside the
 * parsed form. The parsers check form; comparing the challenge, origin, hash and flags with
 * expected values is left to the caller. Parsing stops with an error text at the first malformed
 * required part, so a caller gets a whole struct or none.
 */
#include "auth/webauthn/messages.hpp"

#include "auth/encoding.hpp"
#include "webauthn/cbor_util.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>


namespace auth::webauthn {

// Walks the input with the cursor `pos`: a fixed head, then credential data, then extensions, the
// last two present only when their flag is set. The order is part of the format, so the blocks
// below cannot be swapped.
hv::Result<AuthenticatorData, std::string> parse_authenticator_data(std::span<const std::uint8_t> data) {
  // The head is 32 bytes of hash, 1 of flags and 4 of counter, 37 in all. The fixed offsets read
  // below rely on this test.
  if (data.size() < 37) return std::unexpected(std::string("authenticator data too short"));
  AuthenticatorData ad;
  std::copy_n(data.begin(), 32, ad.rp_id_hash.begin());
  ad.flags = data[32];
  // Big-endian: the bytes 00 00 01 02 give 258. Widening each byte first keeps the shift by 24
  // from overflowing a signed int.
  ad.sign_count = (std::uint32_t{data[33]} << 24) | (std::uint32_t{data[34]} << 16) | (std::uint32_t{data[35]} << 8) |
                  std::uint32_t{data[36]};
  std::size_t pos = 37;
  if (ad.flags & kFlagAttestedData) {
    // 18 covers the 16-byte aaguid and the 2-byte id length, so both are read without another
    // bounds test.
    if (data.size() < pos + 18) return std::unexpected(std::string("attested credential data truncated"));
    AttestedCredential cred;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), 16, cred.aaguid.begin());
    pos += 16;
    const std::size_t id_len = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    // The length comes from the input, here as big-endian 00 40 for 64, so it is limited before it
    // is used to slice the data.
    if (id_len == 0 || id_len > kMaxCredentialIdBytes) return std::unexpected(std::string("credential id length invalid"));
    if (data.size() < pos + id_len) return std::unexpected(std::string("credential id truncated"));
    cred.credential_id.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                              data.begin() + static_cast<std::ptrdiff_t>(pos + id_len));
    pos += id_len;
    std::size_t consumed = 0;
    std::string err;
    // The key has no length prefix. Loading one CBOR item reports in `consumed` how many bytes it
    // took, which marks where the extensions may start.
    auto key_item = cbor::load(data.subspan(pos), consumed, err);
    if (!key_item) return std::unexpected("credential public key: " + err);
    auto key = parse_cose_key(data.subspan(pos, consumed));
    if (!key) return std::unexpected(key.error());
    cred.public_key = std::move(*key);
    pos += consumed;
    ad.attested = std::move(cred);
  }
  if (ad.flags & kFlagExtensionData) {
    std::size_t consumed = 0;
    std::string err;
    auto ext = cbor::load(data.subspan(pos), consumed, err);
    if (!ext) return std::unexpected("extensions: " + err);
    cbor::Map map(ext.get());
    if (!map.valid()) return std::unexpected(std::string("extensions: not a map with unique keys"));
    // An absent extension leaves its field unset, while one with the wrong type fails the parse.
    // Extensions other than the two read here are ignored.
    if (auto* v = map.get(std::string_view("credProtect"))) {
      auto n = cbor::as_int(v);
      if (!n) return std::unexpected(std::string("extensions: credProtect is not an integer"));
      ad.extensions.cred_protect = *n;
    }
    if (auto* v = map.get(std::string_view("hmac-secret"))) {
      auto b = cbor::as_bool(v);
      if (!b) return std::unexpected(std::string("extensions: hmac-secret is not a boolean"));
      ad.extensions.hmac_secret = *b;
    }
    pos += consumed;
  }
  // Also catches a flag that disagrees with the content: 40 bytes with both flags clear leave
  // `pos` at 37 and fail.
  if (pos != data.size()) return std::unexpected(std::string("authenticator data has trailing bytes"));
  return ad;
}

hv::Result<AttestationObject, std::string> parse_attestation_object(std::span<const std::uint8_t> data) {
  std::size_t consumed = 0;
  std::string err;
  auto item = cbor::load(data, consumed, err);
  if (!item) return std::unexpected("attestation object: " + err);
  if (consumed != data.size()) return std::unexpected(std::string("attestation object: trailing bytes"));
  // The map and `stmt` refer to the decoded tree held by `item`, so `item` has to outlive them.
  cbor::Map map(item.get());
  if (!map.valid()) return std::unexpected(std::string("attestation object: not a map with unique keys"));
  auto fmt = cbor::as_text(map.get(std::string_view("fmt")));
  auto auth_data = cbor::as_bytes(map.get(std::string_view("authData")));
  const cbor_item_t* stmt = map.get(std::string_view("attStmt"));
  if (!fmt) return std::unexpected(std::string("attestation object: missing fmt"));
  if (!auth_data) return std::unexpected(std::string("attestation object: missing authData"));
  if (!stmt || !cbor::Map(stmt).valid()) return std::unexpected(std::string("attestation object: missing attStmt"));
  AttestationObject obj;
  obj.fmt = std::string(*fmt);
  obj.auth_data_bytes.assign(auth_data->begin(), auth_data->end());
  // Parses from the copy stored in the result, so the raw bytes and the parsed fields describe the
  // same input.
  auto parsed = parse_authenticator_data(obj.auth_data_bytes);
  if (!parsed) return std::unexpected(parsed.error());
  obj.auth_data = std::move(*parsed);
  cbor::Map st(stmt);
  // Counts members that are not read below as well, so an unknown member still shows in the
  // result.
  obj.statement.member_count = st.size();
  if (const auto* alg = st.get(std::string_view("alg"))) {
    obj.statement.alg = cbor::as_int(alg);
    if (!obj.statement.alg) return std::unexpected(std::string("attStmt: alg is not an integer"));
  }
  if (const auto* sig = st.get(std::string_view("sig"))) {
    auto b = cbor::as_bytes(sig);
    if (!b) return std::unexpected(std::string("attStmt: sig is not a byte string"));
    obj.statement.sig = Bytes(b->begin(), b->end());
  }
  if (const auto* x5c = st.get(std::string_view("x5c"))) {
    // Only a definite-length array is accepted, and an empty one is refused, so a set `x5c` holds
    // at least one entry.
    if (!cbor_isa_array(x5c) || !cbor_array_is_definite(x5c) || cbor_array_size(x5c) == 0)
      return std::unexpected(std::string("attStmt: x5c is not a non-empty array"));
    std::vector<Bytes> certs;
    cbor_item_t** items = cbor_array_handle(x5c);
    for (std::size_t i = 0; i < cbor_array_size(x5c); ++i) {
      auto b = cbor::as_bytes(items[i]);
      if (!b) return std::unexpected(std::string("attStmt: x5c entry is not a byte string"));
      certs.emplace_back(b->begin(), b->end());
    }
    obj.statement.x5c = std::move(certs);
  }
  obj.statement.has_ecdaa_key_id = st.get(std::string_view("ecdaaKeyId")) != nullptr;
  return obj;
}

hv::Result<ClientData, std::string> parse_client_data(std::span<const std::uint8_t> json) {
  boost::system::error_code ec;
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected("client data: " + ec.message());
  const auto* obj = v.if_object();
  if (!obj) return std::unexpected(std::string("client data: not an object"));
  // Gives null both for a missing member and for one that is not a string, so one test below
  // covers both cases.
  auto str = [&](std::string_view name) -> const boost::json::string* {
    const auto* m = obj->if_contains(name);
    return m ? m->if_string() : nullptr;
  };
  const auto* type = str("type");
  const auto* challenge = str("challenge");
  const auto* origin = str("origin");
  if (!type || !challenge || !origin) return std::unexpected(std::string("client data: type, challenge and origin required"));
  ClientData cd;
  cd.type = std::string(*type);
  auto raw = base64url_decode(*challenge);
  if (!raw) return std::unexpected(std::string("client data: challenge is not base64url"));
  cd.challenge = std::move(*raw);
  cd.origin = std::string(*origin);
  // Optional and lenient: a missing or non-boolean value keeps the default of `cross_origin`
  // instead of failing.
  if (const auto* co = obj->if_contains("crossOrigin")) {
    if (const auto* b = co->if_bool()) cd.cross_origin = *b;
  }
  return cd;
}

}  // namespace auth::webauthn
