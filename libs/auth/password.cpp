/*
 * Checks new passwords, hashes them with argon2id into a PHC string and verifies passwords against
 * stored strings. hash_new writes its costs into the string; verify takes the string apart with
 * parse_phc and recomputes with the costs found there, so stored hashes still verify after the
 * cost constants change. A string that does not parse is an error, while an algorithm, version or
 * parameter that verify does not support gives plain false.
 */
#include "auth/password.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "auth/token.hpp"
#include "common/text.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>

namespace auth::password {
namespace {

// Succeeds only if the entire text is a decimal number that fits 32 bits: "", "19x", "-1" and
// "4294967296" all clear ok. The caller must look at ok, since the returned number alone does not
// show a failure.
std::uint32_t parse_u32(std::string_view v, bool& ok) {
  std::uint32_t out = 0;
  const auto* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  ok = !v.empty() && ec == std::errc{} && p == end;
  return out;
}

bool ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// '=' is left out, so a padded base64 value is refused.
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool valid_ident(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!ident_char(c)) return false;
  return true;
}
bool valid_value(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!value_char(c)) return false;
  return true;
}

// Keeps empty pieces: "a$$b" gives "a", "" and "b". The result has at least one element, which
// lets parse_phc read fields[0] unchecked. The pieces are views into s and must not outlive its
// text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

hv::Result<void, AuthError> check_policy(std::string_view password) {
  // The length is counted in bytes, so a character outside ASCII counts more than once.
  if (password.size() < kMinLengthBytes) return std::unexpected(AuthError::password_policy(std::string(kTooShort)));
  bool upper = false, lower = false, digit = false, symbol = false;
  for (std::size_t i = 0; i < password.size();) {
    // An ill-formed byte counts as one character of another kind.
    char32_t c = 0xFFFD;
    const std::size_t n = hv::text::decode_utf8(password, i, c);
    // Decoding reports 0 for an ill-formed byte; stepping over one byte keeps the loop moving.
    i += n == 0 ? 1 : n;
    if (c >= U'A' && c <= U'Z') {
      upper = true;
    } else if (c >= U'a' && c <= U'z') {
      lower = true;
    } else if (c >= U'0' && c <= U'9') {
      // Only ASCII letters and digits fill the first three classes. Any other character that is
      // not whitespace, such as "é", counts as a symbol, and whitespace adds no class.
      digit = true;
    } else if (!hv::text::is_whitespace(c)) {
      symbol = true;
    }
  }
  // "password12" has two classes and is refused here; "Password12" has three and goes on to the
  // list.
  if (int{upper} + int{lower} + int{digit} + int{symbol} < 3)
    return std::unexpected(AuthError::password_policy(std::string(kTooFewClasses)));
  for (std::string_view common : common_passwords) {
    if (common == password) return std::unexpected(AuthError::password_policy(std::string(kCommon)));
  }
  return {};
}

hv::Result<std::string, AuthError> hash_new(std::string_view password) {
  HV_TRY(check_policy(password));
  std::array<std::uint8_t, kSaltBytes> salt{};
  HV_TRY(fill_random(salt));
  std::array<std::uint8_t, kHashBytes> out{};
  // The raw call yields bytes without text, so the string is put together below. The call takes
  // time before memory, whereas the string lists m before t.
  const int rc = argon2id_hash_raw(kTimeCost, kMemoryKib, kParallelism, password.data(), password.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::unexpected(AuthError::internal(std::string("argon2 hash: ") + argon2_error_message(rc)));
  // argon2id_hash_raw computes version 0x13, which is 19 in decimal; the two must stay in step, or
  // verify would recompute with another version.
  std::string phc = "$argon2id$v=19$m=" + std::to_string(kMemoryKib) + ",t=" + std::to_string(kTimeCost) +
                    ",p=" + std::to_string(kParallelism) + "$" + phc_b64_encode(salt) + "$" + phc_b64_encode(out);
  OPENSSL_cleanse(out.data(), out.size());
  return phc;
}

// Walks the '$' fields in their fixed order: algorithm, version, parameters, salt, hash. Those
// after the algorithm are optional, and i moves on only when a field is taken, so a missing
// version leaves the same field to be tried as parameters. "$argon2id$m=8,t=1,p=1$c2FsdHNhbHQ"
// thus parses, without version or hash.
hv::Result<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string"));
  if (text.front() != '$') return std::unexpected(std::string("missing leading '$'"));
  const auto fields = split(text.substr(1), '$');
  PhcString phc;
  std::size_t i = 0;
  if (!valid_ident(fields[i])) return std::unexpected(std::string("invalid algorithm identifier"));
  phc.algorithm = fields[i++];
  // With a comma the field is a parameter list that happens to begin with a parameter named v.
  if (i < fields.size() && fields[i].starts_with("v=") && fields[i].find(',') == std::string_view::npos) {
    bool ok = false;
    phc.version = parse_u32(fields[i].substr(2), ok);
    if (!ok) return std::unexpected(std::string("invalid version"));
    ++i;
  }
  // '=' tells parameters from a salt, which may not contain that character.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (std::string_view pair : split(fields[i], ',')) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected(std::string("invalid parameter: missing '='"));
      const auto name = pair.substr(0, eq);
      const auto value = pair.substr(eq + 1);
      if (!valid_ident(name)) return std::unexpected(std::string("invalid parameter name"));
      if (!valid_value(value)) return std::unexpected(std::string("invalid parameter value"));
      // A repeated name is refused, so a later value cannot silently replace an earlier one.
      for (const auto& p : phc.params)
        if (p.first == name) return std::unexpected(std::string("duplicate parameter: ") + std::string(name));
      phc.params.emplace_back(name, value);
    }
    ++i;
  }
  if (i < fields.size()) {
    const auto salt = fields[i++];
    // The limits apply to the salt as text. It stays undecoded here, as its characters may include
    // '.' and '-', which base64 lacks; verify decodes it.
    if (salt.size() < 4 || salt.size() > 64) return std::unexpected(std::string("salt length invalid"));
    for (char c : salt)
      if (!value_char(c)) return std::unexpected(std::string("salt contains invalid characters"));
    phc.salt = std::string(salt);
  }
  if (i < fields.size()) {
    auto decoded = phc_b64_decode(fields[i++]);
    if (!decoded) return std::unexpected(std::string("hash is not valid base64"));
    // These limits apply to the decoded bytes, unlike those of the salt.
    if (decoded->size() < 10 || decoded->size() > 64) return std::unexpected(std::string("hash length invalid"));
    phc.hash = std::move(*decoded);
  }
  if (i < fields.size()) return std::unexpected(std::string("trailing fields"));
  return phc;
}

hv::Result<bool, AuthError> verify(std::string_view password, std::string_view stored) {
  auto parsed = parse_phc(stored);
  if (!parsed) return std::unexpected(AuthError::internal("password hash parse: " + parsed.error()));
  const PhcString& phc = *parsed;

  argon2_type type;
  if (phc.algorithm == "argon2id") {
    type = Argon2_id;
  } else if (phc.algorithm == "argon2i") {
    type = Argon2_i;
  } else if (phc.algorithm == "argon2d") {
    type = Argon2_d;
  } else {
    return false;
  }
  // A string without a version field is computed as version 0x13.
  const std::uint32_t version = phc.version.value_or(ARGON2_VERSION_13);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;

  // A parameter missing from the string falls back to the current constant, so changing a constant
  // also changes the result for such strings.
  std::uint32_t m = kMemoryKib, t = kTimeCost, p = kParallelism;
  std::vector<std::uint8_t> data;
  for (const auto& [name, value] : phc.params) {
    bool ok = true;
    if (name == "m") {
      m = parse_u32(value, ok);
    } else if (name == "t") {
      t = parse_u32(value, ok);
    } else if (name == "p") {
      p = parse_u32(value, ok);
    } else if (name == "keyid") {
      // Names the secret key of the hash; this system uses none, so it only has to be well-formed.
      auto k = phc_b64_decode(value);
      ok = k && k->size() <= 8;
    } else if (name == "data") {
      auto d = phc_b64_decode(value);
      ok = d && d->size() <= 32;
      if (ok) data = std::move(*d);
    } else {
      // An unknown parameter could alter the hash, so the answer is false rather than a
      // computation that leaves it out.
      ok = false;
    }
    if (!ok) return false;
  }
  // Both are optional to the parser, but without them there is nothing to recompute or compare.
  if (!phc.salt || !phc.hash) return false;
  auto salt = phc_b64_decode(*phc.salt);
  if (!salt) return false;

  // The output length enters the argon2 computation, so it has to equal that of the stored hash.
  std::vector<std::uint8_t> out(phc.hash->size());
  std::string pwd(password);  // argon2 may be asked to clear it; keep the caller's text intact
  // Zeroing leaves the secret key empty and the allocator hooks null, which makes the library use
  // its own allocation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt->data();
  ctx.saltlen = static_cast<std::uint32_t>(salt->size());
  ctx.ad = data.empty() ? nullptr : data.data();
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // Lanes change the result; threads only set how many of them run at once.
  ctx.threads = p;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, type);
  OPENSSL_cleanse(pwd.data(), pwd.size());
  // The library checks costs and lengths itself, so a stored string with values out of its range
  // ends here as false.
  if (rc != ARGON2_OK) return false;
  const bool equal = constant_time_equal(std::span<const std::uint8_t>(out), std::span<const std::uint8_t>(*phc.hash));
  OPENSSL_cleanse(out.data(), out.size());
  return equal;
}

}  // namespace auth::password
