/*
 * Turns the text of an OpenSSH public key into a checked type, base64 text and fingerprint, or
 * into the first fault found. The work runs inward: a line is split into words, the second word is
 * decoded from base64, and the decoded bytes are read as length-prefixed fields that must agree
 * with the claimed type. Faults travel outward as a kind with its details and become a message on
 * the field "key" at the line level. The line's shape check and its parse do not call each other,
 * so a caller that needs both runs both. Nothing is kept between calls.
 */
#include "daemon/ssh_keys/parse.hpp"

#include "auth/token.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace halvenord::ssh_keys {

namespace {

// The types parse_public_key accepts. line_types repeats them, so a type added here must be added
// there too, or validate_key_line refuses its lines.
constexpr std::array<std::string_view, 5> key_types{"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                                     "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
// What a line may begin with: the parser's types and OpenSSH's two security-key types.
constexpr std::array<std::string_view, 7> line_types{"ssh-ed25519",
                                                     "ssh-rsa",
                                                     "ecdsa-sha2-nistp256",
                                                     "ecdsa-sha2-nistp384",
                                                     "ecdsa-sha2-nistp521",
                                                     "sk-ssh-ed25519@openssh.com",
                                                     "sk-ecdsa-sha2-nistp256@openssh.com"};

// Sets the kind and the text alone. The kinds whose message uses len, max, found or bits get those
// from the caller afterwards.
SshKeyError error(SshKeyError::Kind kind, std::string text) {
  SshKeyError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

SshKeyError malformed(std::string text) { return error(SshKeyError::Kind::MalformedWire, std::move(text)); }

// The 6-bit value of a base64 symbol, or -1 for any other byte, which includes "=" and the
// URL-safe "-" and "_". decode_base64 tests for -1 first, so its decoding loop can use the value
// unchecked.
int symbol_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads a big-endian length, so 00 00 00 0B gives 11. The caller makes sure that four bytes exist
// from `at`. The cast to unsigned char comes first because a byte of 0x80 or more would otherwise
// be sign-extended where char is signed.
std::uint32_t be32(std::string_view b, std::size_t at) noexcept {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The first UTF-8 fault of `s`, in the words of the common reader: "invalid utf-8 sequence of
// {n} bytes from index {i}" (n: the length of the invalid prefix, 1 to 3) or "incomplete utf-8
// byte sequence from index {i}" (the text ends inside a sequence); nullopt when valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
    const auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms; they end in
    // the last branch with the stray continuation bytes and 0xF5 and above.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!continuation(at(1))) return invalid(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const auto c1 = at(1);
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
      // 0x9F would be a UTF-16 surrogate. Each byte is judged before the next is missed: E2 82 at
      // the end of the text is incomplete, while E2 82 58 is an invalid sequence of 2 bytes.
      const bool ok1 = b == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : b == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : continuation(c1);
      if (!ok1) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!continuation(at(2))) return invalid(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const auto c1 = at(1);
      // The same narrowing for four bytes: 0xF0 needs 0x90 or more to avoid overlong forms, and
      // 0xF4 allows at most 0x8F, which keeps the value within U+10FFFF.
      const bool ok1 = b == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : b == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : continuation(c1);
      if (!ok1) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!continuation(at(2))) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!continuation(at(3))) return invalid(3);
      i += 4;
    } else {
      return invalid(1);
    }
  }
  return std::nullopt;
}

bool ascii_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Each message reads just the fields it names, so an error raised without them shows a zero or an
// empty text.
std::string SshKeyError::to_string() const {
  switch (kind) {
    case Kind::InvalidBase64: return "invalid base64: " + text;
    case Kind::BlobTooLarge: return fmt::format("blob too large ({} > {})", len, max);
    case Kind::TypeMismatch: return fmt::format("type mismatch: claimed {}, found {}", text, found);
    case Kind::UnsupportedKeyType: return "unsupported key type: " + text;
    case Kind::MalformedWire: return "malformed wire format: " + text;
    case Kind::RsaModulusTooSmall: return fmt::format("rsa modulus too small: {} bits", bits);
    case Kind::InvalidLabel: return "invalid label: " + text;
    case Kind::InvalidFromClause: return "invalid from clause: " + text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

bool label_char_allowed(char c) noexcept { return ascii_alnum(c) || c == ' ' || c == '.' || c == '_' || c == '-'; }

bool from_char_allowed(char c) noexcept {
  constexpr std::string_view extra = " *,-./:?[]_";
  return ascii_alnum(c) || extra.find(c) != std::string_view::npos;
}

// Validates all symbols, the length and the padding before it decodes a byte. Empty text passes
// and gives an empty string, which parse_public_key then refuses as too short.
hv::Result<std::string, std::string> decode_base64(std::string_view text) {
  // Padding: the trailing "=", at most two of them; any "=" before them is a stray symbol.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t symbols = text.size() - pad;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // One symbol beyond a group of four carries 6 bits, too few for a byte, so no padding could
  // complete it.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // Two symbols left over need "==" and three need "=". "QUI=" has 3 symbols, so 4 - 3 = 1 pad is
  // required; "QUI" without it is refused.
  const std::size_t needed_pad = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pad != needed_pad) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Older bits shift out at the top of acc unharmed, since at most 12 low bits are still needed.
    // For "QUI=" the values 16, 20 and 8 yield the bytes 0x41 and 0x42 and leave held at 2.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((acc >> held) & 0xFF));
    }
  }
  // Bits left over in the last symbol must be zero (one encoding per byte string).
  if (held > 0 && (acc & ((1u << held) - 1)) != 0) {
    // In "QUJ=" the last symbol is 9, whose two low bits are 01, so it is refused as symbol 74 at
    // offset 2. Accepting it would let two texts stand for the same key.
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  return out;
}

hv::Result<ParsedKey, SshKeyError> parse_public_key(std::string_view key_type, std::string_view key_blob,
                                                    std::string_view label,
                                                    std::optional<std::string_view> from_clause) {
  bool known = false;
  for (auto t : key_types) known = known || t == key_type;
  if (!known) return std::unexpected(error(SshKeyError::Kind::UnsupportedKeyType, std::string(key_type)));

  const std::string_view b64 = hv::text::trim(key_blob);
  auto decoded = decode_base64(b64);
  if (!decoded) return std::unexpected(error(SshKeyError::Kind::InvalidBase64, std::move(decoded).error()));
  // A view into `decoded`, which therefore has to live until the fingerprint is taken below.
  const std::string_view blob = *decoded;
  if (blob.size() > max_blob_bytes) {
    SshKeyError e = error(SshKeyError::Kind::BlobTooLarge, {});
    e.len = blob.size();
    e.max = max_blob_bytes;
    return std::unexpected(std::move(e));
  }
  if (blob.size() < 4) return std::unexpected(malformed("blob too short"));
  // Held in 64 bits so that adding the header size to a length near 2^32 cannot wrap and slip past
  // the bounds test.
  const std::uint64_t type_len = be32(blob, 0);
  if (4 + type_len > blob.size()) return std::unexpected(malformed("type_len exceeds blob"));
  const std::string_view found = blob.substr(4, type_len);
  // Tested before the comparison, so a type that is not UTF-8 counts as malformed and the mismatch
  // message carries readable text.
  if (auto fault = utf8_fault(found)) return std::unexpected(malformed("type utf8: " + *fault));
  if (found != key_type) {
    SshKeyError e = error(SshKeyError::Kind::TypeMismatch, std::string(key_type));
    e.found = std::string(found);
    return std::unexpected(std::move(e));
  }

  if (key_type == "ssh-rsa") {
    // After the type come two fields, exponent and modulus, each behind a 4-byte length. With
    // type_len 7 and e_len 3, the exponent's length is at offset 11, the modulus's length at 18,
    // and the modulus starts at 22.
    if (8 + type_len > blob.size()) return std::unexpected(malformed("e header missing"));
    const std::uint64_t e_len = be32(blob, 4 + type_len);
    if (12 + type_len + e_len > blob.size()) return std::unexpected(malformed("n header missing"));
    std::uint64_t n_len = be32(blob, 8 + type_len + e_len);
    const std::uint64_t first = 12 + type_len + e_len;
    // A leading zero byte keeps the number positive in the wire form and adds nothing to its size.
    // A length of 257 with that byte counts as 256 and passes; 129 counts as 128 and is reported
    // as 1024 bits.
    if (n_len != 0 && first < blob.size() && blob[first] == '\0') --n_len;
    if (n_len < min_rsa_modulus_bytes) {
      SshKeyError e = error(SshKeyError::Kind::RsaModulusTooSmall, {});
      e.bits = n_len * 8;
      return std::unexpected(std::move(e));
    }
  }

  if (!label.empty()) {
    bool ok = label.size() <= max_label_bytes;
    for (char c : label) ok = ok && label_char_allowed(c);
    if (!ok) return std::unexpected(error(SshKeyError::Kind::InvalidLabel, std::string(label)));
  }
  if (from_clause) {
    // A clause that is present but empty is refused, unlike an empty label, which means there is
    // none.
    bool ok = !from_clause->empty() && from_clause->size() <= max_from_clause_bytes;
    for (char c : *from_clause) ok = ok && from_char_allowed(c);
    if (!ok) return std::unexpected(error(SshKeyError::Kind::InvalidFromClause, std::string(*from_clause)));
  }

  ParsedKey key;
  key.key_type = std::string(key_type);
  key.key_blob = std::string(b64);
  // Taken over the decoded bytes, so white space around the received base64 does not change it.
  key.fingerprint_sha256 = ::auth::sha256_hex(blob);
  key.label = std::string(label);
  if (from_clause) key.from_clause = std::string(*from_clause);
  return key;
}

ApiError key_refusal(const SshKeyError& e) { return ApiError::input_validation("key", e.to_string()); }

hv::Result<void, ApiError> validate_key_line(std::string_view line) {
  const std::string_view t = hv::text::trim(line);
  if (t.empty()) return std::unexpected(ApiError::input_validation("key", "must not be empty"));
  if (t.size() > max_key_line_bytes)
    return std::unexpected(ApiError::input_validation("key", "key line exceeds 8192 characters"));
  const bool known = std::any_of(line_types.begin(), line_types.end(), [t](std::string_view type) {
    // The size test must come first, as it keeps the index behind the type inside the text. It
    // also refuses a bare type with nothing after it; a tab in place of the space fails too.
    return t.size() > type.size() && t.starts_with(type) && t[type.size()] == ' ';
  });
  if (!known)
    return std::unexpected(ApiError::input_validation(
        "key", "must begin with a supported key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp*)"));
  // The helper writes each line as one line of the file: a line feed inside would add a key
  // nobody checked.
  for (char c : t) {
    // Unsigned, so that bytes of 0x80 and above, such as UTF-8 in a comment, are not taken for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected(ApiError::input_validation("key", std::string(control_refusal)));
  }
  return {};
}

// A line that starts with options fails here, because its first word is then taken as the key
// type. The length limit of validate_key_line is not applied again.
hv::Result<ParsedKeyLine, ApiError> parse_key_line(std::string_view line) {
  const auto words = hv::text::split_whitespace(hv::text::trim(line));
  if (words.empty()) return std::unexpected(ApiError::input_validation("key", "missing key type"));
  if (words.size() < 2) return std::unexpected(ApiError::input_validation("key", "missing key blob"));
  auto key = parse_public_key(words[0], words[1], {}, std::nullopt);
  if (!key) return std::unexpected(key_refusal(key.error()));
  return ParsedKeyLine{std::move(key->key_type), std::move(key->key_blob), std::move(key->fingerprint_sha256)};
}

}  // namespace halvenord::ssh_keys
