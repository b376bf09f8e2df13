#pragma once
// bcrypt ("$2b$", also "$2a$" and "$2y$" on verification) through libxcrypt.
// Plain synchronous functions; the caller decides on which thread they run.
#include "auth/error.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace auth::bcrypt {

inline constexpr unsigned kDefaultCost = 12;

// A new "$2b$" hash of `secret` with a fresh salt from the operating system.
// Refuses a secret with a NUL byte (bcrypt would see only the part before it) and a
// cost outside 4..31: Internal "bcrypt hash: {}".
hv::Result<std::string, AuthError> hash(std::string_view secret, unsigned cost = kDefaultCost);

// true only when `secret` matches the stored bcrypt hash; false for a mismatch, a
// value bcrypt cannot read, or a secret with a NUL byte. The computed hash is
// compared with the stored one in constant time.
bool verify(std::string_view secret, std::string_view stored);

}  // namespace auth::bcrypt
