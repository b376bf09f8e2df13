#pragma once
// Recovery codes: 10 random bytes as 20 upper-case hexadecimal digits in five groups
// of four joined by "-" ("0A1B-2C3D-4E5F-6A7B-8C9D", 24 characters). A user holds the
// ten codes of the latest generation; only their SHA-256 digests are stored.
#include "auth/error.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth::recovery_codes {

inline constexpr std::size_t kCodesPerGeneration = 10;
inline constexpr std::size_t kCodeChars = 24;

// One new code. Fails only when the random source fails.
hv::Result<std::string, AuthError> generate();

// The stored digest of a code text: lower-case hexadecimal SHA-256 of its bytes.
std::string hash(std::string_view code);

// The canonical form of a code as a user may type it: the 24-character grouped form
// or the 20 digits without dashes, in either case. nullopt for anything else
// (including surrounding white space).
std::optional<std::string> canonical(std::string_view presented);

// Redemption check: the index of the stored digest that the presented code matches,
// or nullopt. The presented code is put in canonical form and hashed once; every
// stored digest is then compared in constant time, and the scan does not stop at a
// match, so the time taken does not tell which one matched.
std::optional<std::size_t> find_match(std::string_view presented, std::span<const std::string> stored_hashes);

}  // namespace auth::recovery_codes
