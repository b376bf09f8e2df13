/*
 * Creates one-time recovery codes and finds a presented code among stored hashes. Ten random bytes
 * become 20 upper-case hex digits in five dashed groups. find_match brings user input into that
 * same form through canonical before hashing, since a digest of any other spelling would not
 * match.
 */
#include "auth/recovery_codes.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "auth/token.hpp"

#include <openssl/crypto.h>

#include <array>

namespace auth::recovery_codes {

hv::Result<std::string, AuthError> generate() {
  std::array<std::uint8_t, 10> b{};
  HV_TRY(fill_random(b));
  const std::string digits = hex_upper(b);
  OPENSSL_cleanse(b.data(), b.size());
  std::string code;
  code.reserve(kCodeChars);
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) code.push_back('-');
    code.append(digits, g * 4, 4);
  }
  return code;
}

std::string hash(std::string_view code) { return sha256_hex(code); }

std::optional<std::string> canonical(std::string_view presented) {
  std::string digits;
  if (presented.size() == kCodeChars) {
    for (std::size_t i = 0; i < presented.size(); ++i) {
      // Dashes must stand at indexes 4, 9, 14 and 19 and nowhere else; the other accepted form is
      // 20 digits without dashes.
      const bool dash_pos = i % 5 == 4;
      if (dash_pos != (presented[i] == '-')) return std::nullopt;
      if (!dash_pos) digits.push_back(presented[i]);
    }
  } else if (presented.size() == 20) {
    digits = presented;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
  }
  std::string code;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) code.push_back('-');
    code.append(digits, g * 4, 4);
  }
  return code;
}

std::optional<std::size_t> find_match(std::string_view presented, std::span<const std::string> stored_hashes) {
  const auto code = canonical(presented);
  if (!code) return std::nullopt;
  const std::string digest = hash(*code);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < stored_hashes.size(); ++i) {
    // The comparison stands before the test of found, so all hashes are compared even after a
    // match; the first match is kept.
    if (constant_time_equal(digest, stored_hashes[i]) && !found) found = i;
  }
  return found;
}

}  // namespace auth::recovery_codes
