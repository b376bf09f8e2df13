/*
 * Creates and checks time-based one-time passwords with liboath. new_secret draws a key and
 * returns it raw, as base32 and inside an otpauth URI. To check a code, time_step turns the clock
 * into a counter and check_code computes the code of each step around it through code_at_step.
 * last_used_step reads from stored JSON the step up to which codes are spent.
 */
#include "auth/totp.hpp"

#include "auth/token.hpp"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

namespace auth::totp {
namespace {

void oath_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { oath_init(); });
}

constexpr std::string_view kSecretTooShort = "totp ctor: secret must be at least 128 bits";

// Escapes each byte outside the URI unreserved set as two uppercase hex digits: '@' is 0x40, so
// digits[4] and digits[0] give "%40". The unsigned cast keeps c >> 4 within 0 to 15 for bytes
// above 0x7F.
std::string percent_encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    // bits counts the low bits of acc not yet written, at most 12 here, so older bits may fall off
    // the top. The byte 0xFF writes index 255 >> 3 = 31, '7', and leaves 3 bits.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // The leftover bits are filled up with zeros on the right: after 0xFF, (255 << 2) & 31 = 28
  // gives '4'. No '=' padding is added.
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

hv::Result<Bytes, AuthError> base32_decode(std::string_view text) {
  oath_once();
  char* out = nullptr;
  std::size_t out_len = 0;
  const int rc = oath_base32_decode(text.data(), text.size(), &out, &out_len);
  if (rc != OATH_OK) {
    std::free(out);
    return std::unexpected(AuthError::internal("totp secret decode: Could not decode base32 secret."));
  }
  Bytes b(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + out_len);
  // liboath allocated this buffer and it holds the plain secret, so it is wiped before it is
  // freed.
  OPENSSL_cleanse(out, out_len);
  std::free(out);
  return b;
}

hv::Result<std::string, AuthError> provisioning_uri(std::string_view secret_base32, std::string_view issuer,
                                                    std::string_view account_name) {
  // A bare colon separates issuer from account in the label, so neither name may contain one.
  if (issuer.find(':') != std::string_view::npos)
    return std::unexpected(AuthError::internal("totp ctor: issuer must not contain ':'"));
  if (account_name.find(':') != std::string_view::npos)
    return std::unexpected(AuthError::internal("totp ctor: account name must not contain ':'"));
  std::string uri = "otpauth://totp/";
  uri += percent_encode(issuer);
  uri += ':';
  uri += percent_encode(account_name);
  uri += "?secret=";
  uri += secret_base32;
  uri += "&issuer=";
  uri += percent_encode(issuer);
  return uri;
}

hv::Result<NewSecret, AuthError> new_secret(std::string_view account_name, std::string_view issuer) {
  // Validate the names first so nothing is drawn for a refused request.
  HV_TRY(provisioning_uri("", issuer, account_name));
  NewSecret s;
  s.secret = HV_TRY(random_bytes(kSecretBytes));
  s.secret_base32 = base32_encode(s.secret);
  s.otpauth_url = HV_TRY(provisioning_uri(s.secret_base32, issuer, account_name));
  return s;
}

std::uint64_t time_step(hv::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Times at or before the epoch count as step 0, which keeps negative values out of the unsigned
  // cast.
  if (secs <= 0) return 0;
  return static_cast<std::uint64_t>(secs) / kStepSeconds;
}

hv::Result<std::string, AuthError> code_at_step(std::span<const std::uint8_t> secret, std::uint64_t step) {
  if (secret.size() < kMinSecretBytes) return std::unexpected(AuthError::internal(std::string(kSecretTooShort)));
  oath_once();
  char otp[16] = {};
  const int rc = oath_hotp_generate(reinterpret_cast<const char*>(secret.data()), secret.size(), step, kDigits, false,
                                    OATH_HOTP_DYNAMIC_TRUNCATION, otp);
  if (rc != OATH_OK) return std::unexpected(AuthError::internal(std::string("totp generate: ") + oath_strerror(rc)));
  // The fixed length keeps leading zeros, which count because check_code compares text.
  return std::string(otp, kDigits);
}

// The replay rule holds only if the matched step comes back as last_used_step on the next call. If
// current were 100 and kSkew 1, steps 99 to 101 would be tried, and with last_used_step 100 only
// 101 could match.
hv::Result<Accepted, AuthError> check_code(std::span<const std::uint8_t> secret, std::string_view code,
                                           hv::TimePoint now, std::optional<std::uint64_t> last_used_step) {
  if (secret.size() < kMinSecretBytes) return std::unexpected(AuthError::internal(std::string(kSecretTooShort)));
  const std::uint64_t current = time_step(now);
  std::optional<std::uint64_t> matched;
  // Every candidate is computed and compared; the first equal one (oldest first) that is
  // later than the last accepted step wins. A code is bound to its own step, so one that
  // was accepted can never pass again, whatever the clock says now.
  for (std::uint64_t n = current == 0 ? 0 : current - kSkew; n <= current + kSkew; ++n) {
    const std::string expected = HV_TRY(code_at_step(secret, n));
    const bool fresh = !last_used_step || *last_used_step < n;
    // The comparison stands first so that && cannot skip it for a stale step or after a match.
    if (constant_time_equal(expected, code) && fresh && !matched) matched = n;
  }
  if (!matched) return std::unexpected(AuthError::two_factor_failed(MfaKind::Totp));
  return Accepted{current, *matched};
}

std::optional<std::uint64_t> last_used_step(const boost::json::value& data) {
  const auto* o = data.if_object();
  const auto* v = o ? o->if_contains("last_used_step") : nullptr;
  if (!v) return std::nullopt;
  // Boost.JSON parses integers as int64 where they fit and as uint64 above that, so both kinds are
  // read. Anything else gives nullopt, which check_code treats as no step used yet.
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace auth::totp
