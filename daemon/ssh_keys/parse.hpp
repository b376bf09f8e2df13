#pragma once
// OpenSSH public keys as the API receives them, checked before anything is stored. Pure: no
// database, no helper, no clock; key material is not looked inside beyond the checks below,
// and no signature is verified.
//
// parse_public_key(type, blob, label, from_clause), first failure decides:
//   1. the claimed type is one of ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521, byte for
//      byte                                                 "unsupported key type: {}"
//   2. the blob, trimmed of white space, is standard base64 with canonical "=" padding and no
//      stray bits in its last symbol                        "invalid base64: {}"
//   3. at most 16384 bytes decoded                          "blob too large ({} > {})"
//   4. the SSH wire form: a 4-byte big-endian length and the type string, which is UTF-8 and
//      equals the claimed type                              "malformed wire format: {}",
//                                                           "type mismatch: claimed {}, found {}"
//   5. ssh-rsa: the exponent and modulus length headers lie inside the blob and the modulus
//      holds at least 256 bytes without its sign byte      "rsa modulus too small: {} bits"
//   6. a label (empty: none) of at most 64 bytes of letters, digits, space, ".", "_", "-"
//                                                           "invalid label: {}"
//   7. a from clause (absent: none) of 1 to 256 bytes of letters, digits, space and
//      "*,-./:?[]_"                                         "invalid from clause: {}"
// and yields the claimed type, the trimmed base64 text as received, the fingerprint (SHA-256
// of the decoded blob as 64 lower-case hexadecimal digits), the label and the clause.
//
// Whole authorized_keys lines ("type blob [comment]", as PUT /ssh-keys takes them):
// validate_key_line checks a line's shape before anything changes; parse_key_line splits it and
// runs parse_public_key on its first two words (the comment is ignored). Their failures are
// InputValidation on the field "key".
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::ssh_keys {

inline constexpr std::size_t max_blob_bytes = 16384;
inline constexpr std::size_t min_rsa_modulus_bytes = 256;
inline constexpr std::size_t max_label_bytes = 64;
inline constexpr std::size_t max_from_clause_bytes = 256;
inline constexpr std::size_t max_key_line_bytes = 8192;

struct ParsedKey {
  std::string key_type;
  std::string key_blob;  // the received base64 text, trimmed
  std::string fingerprint_sha256;
  std::string label;
  std::optional<std::string> from_clause;
};

struct SshKeyError {
  enum class Kind {
    InvalidBase64,       // "invalid base64: {text}"
    BlobTooLarge,        // "blob too large ({len} > {max})"
    TypeMismatch,        // "type mismatch: claimed {text}, found {found}"
    UnsupportedKeyType,  // "unsupported key type: {text}"
    MalformedWire,       // "malformed wire format: {text}"
    RsaModulusTooSmall,  // "rsa modulus too small: {bits} bits"
    InvalidLabel,        // "invalid label: {text}"
    InvalidFromClause,   // "invalid from clause: {text}"
  };
  Kind kind = Kind::MalformedWire;
  std::string text;
  std::string found;
  std::size_t len = 0;
  std::size_t max = 0;
  std::uint64_t bits = 0;

  std::string to_string() const;
};

hv::Result<ParsedKey, SshKeyError> parse_public_key(std::string_view key_type, std::string_view key_blob,
                                                    std::string_view label,
                                                    std::optional<std::string_view> from_clause);

bool label_char_allowed(char c) noexcept;
bool from_char_allowed(char c) noexcept;

// Standard base64 with canonical padding; the decoder's message on failure ("Invalid symbol
// {byte}, offset {offset}.", "Invalid input length: {symbols}", "Invalid last symbol {byte},
// offset {offset}.", "Invalid padding").
hv::Result<std::string, std::string> decode_base64(std::string_view text);

struct ParsedKeyLine {
  std::string key_type;
  std::string key_blob;
  std::string fingerprint_sha256;
};

// The shape of one line: trimmed, not empty ("must not be empty"), at most 8192 bytes ("key
// line exceeds 8192 characters"), and beginning with a key type of the parser or one of
// OpenSSH's two security-key types, then one space ("must begin with a supported key type
// (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp*)"). A control character left inside it (a line feed
// would start a second key in the file) is refused with control_refusal. The security-key
// types pass here and are refused by the parse.
inline constexpr std::string_view control_refusal = "must not contain control characters";
hv::Result<void, ApiError> validate_key_line(std::string_view line);

// The first two words of the trimmed line as type and blob ("missing key type", "missing key
// blob"), checked by parse_public_key without label or clause (its text on failure).
hv::Result<ParsedKeyLine, ApiError> parse_key_line(std::string_view line);

// A parser failure as the routes answer it: InputValidation on "key" with its text.
ApiError key_refusal(const SshKeyError& e);

}  // namespace halvenord::ssh_keys
