// libFuzzer target of the OpenSSH public-key parser and the authorized_keys line checks. Built
// with HV_BUILD_BENCH=ON; run by hand, e.g.
//   build/bench/bench/ssh_key_fuzz -max_len=4096 -runs=5000000
// The first byte picks the entry: a whole line (validate_key_line, then parse_key_line), or the
// four parts of parse_public_key separated by line feeds (type, blob, label, from clause; a
// missing fourth part is no clause). Besides crashes and sanitizer reports it checks what callers
// rely on: base64 is canonical (what decodes encodes back to the same text), an accepted key has
// a 64-digit lower-case fingerprint of at most 16384 decoded bytes and parses again to the same
// result, and a line that passed the check holds no control character.
#include "common/text.hpp"
#include "daemon/ssh_keys/parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string encode(std::string_view raw) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const std::size_t rest = raw.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void check_key(std::string_view type, std::string_view blob, std::string_view label,
               std::optional<std::string_view> from) {
  using halvenord::ssh_keys::parse_public_key;
  auto key = parse_public_key(type, blob, label, from);
  if (!key) return;
  if (key->fingerprint_sha256.size() != 64) std::abort();
  for (char c : key->fingerprint_sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  auto decoded = halvenord::ssh_keys::decode_base64(key->key_blob);
  if (!decoded || decoded->size() > halvenord::ssh_keys::max_blob_bytes) std::abort();
  auto again = parse_public_key(key->key_type, key->key_blob, key->label, key->from_clause);
  if (!again || again->fingerprint_sha256 != key->fingerprint_sha256 || again->key_blob != key->key_blob) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto decoded = halvenord::ssh_keys::decode_base64(text); decoded && encode(*decoded) != text) std::abort();

  if (data[0] % 2 == 0) {
    if (!halvenord::ssh_keys::validate_key_line(text)) return 0;
    for (char c : hv::text::trim(text))
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    auto parsed = halvenord::ssh_keys::parse_key_line(text);
    if (parsed) check_key(parsed->key_type, parsed->key_blob, {}, std::nullopt);
    return 0;
  }
  std::string_view parts[4];
  std::size_t n = 0;
  std::string_view rest = text;
  while (n < 3) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    parts[n++] = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  parts[n++] = rest;
  std::optional<std::string_view> from;
  if (n == 4) from = parts[3];
  check_key(parts[0], parts[1], parts[2], from);
  return 0;
}
