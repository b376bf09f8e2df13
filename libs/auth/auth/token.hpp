#pragma once
// Random tokens handed to clients, and the digests under which they are stored.
//
// A token is 32 bytes from the operating system's random source written in the
// URL-safe base64 alphabet without padding (43 characters). Tokens that a client
// presents as a Bearer credential carry a prefix naming their kind. The database
// keeps only the SHA-256 digest of the whole token text (prefix included): as raw
// bytes for sessions and API tokens, as lower-case hexadecimal for enrolment tokens.
#include "auth/error.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenChars = 43;
inline constexpr std::string_view kApiTokenPrefix = "hv_pat_";
inline constexpr std::string_view kEnrollmentTokenPrefix = "hv_enroll_";

// 32 random bytes as unpadded URL-safe base64 (session, CSRF and confirmation tokens).
hv::Result<std::string, AuthError> random_token();
// `prefix` followed by a random token ("hv_pat_...", "hv_enroll_...").
hv::Result<std::string, AuthError> prefixed_token(std::string_view prefix);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> data);
// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string sha256_hex(std::string_view text);

// Equal length and equal bytes; every byte is examined whatever the first difference,
// through OpenSSL's CRYPTO_memcmp (which the optimiser cannot shortcut). Only the
// lengths may leak through timing.
bool constant_time_equal(std::string_view a, std::string_view b);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

namespace enrollment {

// A new enrolment token: "hv_enroll_" and 43 characters (53 in all).
hv::Result<std::string, AuthError> new_token();
// The stored form of a token: lower-case hexadecimal SHA-256 of its UTF-8 bytes.
std::string hash_token(std::string_view token);

}  // namespace enrollment

namespace api_token {

// A new API token: "hv_pat_" and 43 characters (50 in all).
hv::Result<std::string, AuthError> new_token();

}  // namespace api_token

}  // namespace auth
