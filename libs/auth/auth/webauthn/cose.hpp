#pragma once
// COSE public keys of WebAuthn credentials (RFC 9052/9053) and signature checks
// with OpenSSL. Supported: ES256 (ECDSA P-256 with SHA-256, DER signatures),
// EdDSA (Ed25519) and RS256 (RSASSA-PKCS1-v1_5 with SHA-256).
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace auth::webauthn {

using Bytes = std::vector<std::uint8_t>;

enum class CoseAlgorithm : std::int32_t { ES256 = -7, EdDSA = -8, RS256 = -257 };

// The stored names: "ES256", "EDDSA", "RS256".
std::string_view algorithm_name(CoseAlgorithm alg);
std::optional<CoseAlgorithm> algorithm_from_name(std::string_view name);
std::optional<CoseAlgorithm> algorithm_from_cose(std::int64_t value);

struct Ec2Key {
  std::string curve;  // "SECP256R1"
  Bytes x, y;         // 32 bytes each
  friend bool operator==(const Ec2Key&, const Ec2Key&) = default;
};
struct OkpKey {
  std::string curve;  // "ED25519"
  Bytes x;            // 32 bytes
  friend bool operator==(const OkpKey&, const OkpKey&) = default;
};
struct RsaKey {
  Bytes n;                       // modulus, big-endian
  std::array<std::uint8_t, 3> e; // public exponent, big-endian, left-padded
  friend bool operator==(const RsaKey&, const RsaKey&) = default;
};

struct CoseKey {
  CoseAlgorithm alg = CoseAlgorithm::ES256;
  std::variant<Ec2Key, OkpKey, RsaKey> key;
  friend bool operator==(const CoseKey&, const CoseKey&) = default;
};

// Parses one COSE_Key map (the whole input must be that one CBOR item). The key type,
// curve, coordinate sizes and algorithm must agree, and the point or modulus must
// load into OpenSSL as a valid public key.
hv::Result<CoseKey, std::string> parse_cose_key(std::span<const std::uint8_t> cbor);

// Checks that `key` is usable (loads into OpenSSL, EC point on the curve).
hv::Result<void, std::string> check_key(const CoseKey& key);

// Verifies `signature` over `data` with the key and its algorithm.
hv::Result<void, std::string> verify_signature(const CoseKey& key, std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> signature);

}  // namespace auth::webauthn
