#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, 6 digits,
// 30-second steps from the Unix epoch, one step of skew on each side, 20-byte secrets.
//
// The functions here are pure: the caller keeps the secret (sealed at rest) and the
// step of the last accepted code, and passes the opened secret bytes in. A code is
// accepted at most once (RFC 6238, section 5.2): check_code accepts only a code whose own
// step is later than the last accepted one, and the caller completes the guard by
// recording that matched step through a conditional write that changes the row only
// while the stored step is absent or smaller, refusing the code when no row changed.
#include "auth/error.hpp"
#include "auth/random.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth::totp {

inline constexpr std::string_view kIssuer = "Halvenore";
inline constexpr unsigned kDigits = 6;
inline constexpr std::uint64_t kStepSeconds = 30;
inline constexpr std::uint64_t kSkew = 1;
inline constexpr std::size_t kSecretBytes = 20;
inline constexpr std::size_t kMinSecretBytes = 16;

// RFC 4648 base32, upper case, no padding (20 bytes -> 32 characters).
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Decodes base32 (RFC 4648 alphabet, padding optional); failure is Internal
// "totp secret decode: Could not decode base32 secret."
hv::Result<Bytes, AuthError> base32_decode(std::string_view text);

// otpauth://totp/<issuer>:<account>?secret=<base32>&issuer=<issuer>, issuer and
// account percent-encoded (unreserved characters kept, every other byte as %XX).
// Internal "totp ctor: {}" when the issuer or the account name contains ':'.
hv::Result<std::string, AuthError> provisioning_uri(std::string_view secret_base32, std::string_view issuer,
                                                    std::string_view account_name);

// A freshly drawn secret with its base32 text and provisioning URI.
struct NewSecret {
  Bytes secret;               // 20 bytes; the caller seals it before storing
  std::string secret_base32;  // 32 characters, shown to the user once
  std::string otpauth_url;
};
// Checks the URI's parameters before drawing anything: a ':' in the issuer or the
// account name fails with Internal "totp ctor: {}".
hv::Result<NewSecret, AuthError> new_secret(std::string_view account_name, std::string_view issuer = kIssuer);

// The 30-second step of a time: whole Unix seconds (0 before the epoch) divided by 30.
std::uint64_t time_step(hv::TimePoint t);

// The 6-digit code of one step. Internal "totp ctor: {}" for a secret under 16 bytes.
hv::Result<std::string, AuthError> code_at_step(std::span<const std::uint8_t> secret, std::uint64_t step);

struct Accepted {
  std::uint64_t step;          // the current step T
  std::uint64_t matched_step;  // which of T-1, T, T+1 the code belonged to: the value to
                               // record as the last used step
};

// Accepts `code` (compared exactly as given, in constant time) when it is the code of a
// step among T-1, T and T+1, T being the step of `now`, that is later than
// `last_used_step` (when there is one). A wrong code, a code of another length and a
// replayed one (its step not later than the last accepted) are all TwoFactorFailed(Totp);
// a secret under 16 bytes is Internal "totp ctor: {}".
hv::Result<Accepted, AuthError> check_code(std::span<const std::uint8_t> secret, std::string_view code,
                                           hv::TimePoint now, std::optional<std::uint64_t> last_used_step);

// The "last_used_step" member of a stored factor's JSON data: it counts only when it
// is present and a non-negative integer; null, a negative number, a fraction or a
// string count as absent.
std::optional<std::uint64_t> last_used_step(const boost::json::value& data);

}  // namespace auth::totp
