#pragma once
// Password policy and hashing.
//
// New passwords pass the policy and are hashed with Argon2id into a PHC string:
//   $argon2id$v=19$m=19456,t=2,p=1$<22 chars of salt>$<43 chars of hash>   (97 chars)
// Stored strings of other Argon2 variants, versions or costs still verify.
//
// Both calls are plain synchronous functions (one Argon2 run: ~19 MiB and tens of
// milliseconds); the caller decides on which thread they run.
#include "auth/error.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth::password {

inline constexpr std::uint32_t kMemoryKib = 19456;
inline constexpr std::uint32_t kTimeCost = 2;
inline constexpr std::uint32_t kParallelism = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kMinLengthBytes = 12;

// Refusal texts of the policy.
inline constexpr std::string_view kTooShort = "min length 12";
inline constexpr std::string_view kTooFewClasses = "must include 3 of {upper, lower, digit, symbol}";
inline constexpr std::string_view kCommon = "common password (in top-1k blocklist)";

// The 128 refused passwords, matched exactly (case-sensitive) against the whole password.
extern const std::array<std::string_view, 128> common_passwords;

// The policy alone: PasswordPolicy with one of the three texts above, in this order
// of checks: length in UTF-8 bytes, character classes, common passwords.
hv::Result<void, AuthError> check_policy(std::string_view password);

// Policy, then a fresh 16-byte salt and Argon2id (m=19456 KiB, t=2, p=1, 32-byte
// output). Errors: PasswordPolicy; Internal "argon2 hash: {}"; Internal from the
// random source.
hv::Result<std::string, AuthError> hash_new(std::string_view password);

// true only when the password matches the stored PHC string; false for a mismatch or
// any parameter Argon2 cannot use; Internal "password hash parse: {}" when the stored
// value is not a PHC string at all.
hv::Result<bool, AuthError> verify(std::string_view password, std::string_view stored);

// A parsed PHC string: $id[$v=N][$name=value,...][$salt[$hash]].
struct PhcString {
  std::string algorithm;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;  // in string order
  std::optional<std::string> salt;                          // as written (B64 text)
  std::optional<std::vector<std::uint8_t>> hash;            // decoded, 10..64 bytes
};
// The parser's error text on failure.
hv::Result<PhcString, std::string> parse_phc(std::string_view text);

}  // namespace auth::password
