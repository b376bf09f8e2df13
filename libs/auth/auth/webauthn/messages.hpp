#pragma once
// The binary and JSON messages of the WebAuthn ceremonies: authenticator data, the
// attestation object, and the client data.
#include "auth/webauthn/cose.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace auth::webauthn {

inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagBackupEligible = 0x08;
inline constexpr std::uint8_t kFlagBackupState = 0x10;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;
inline constexpr std::uint8_t kFlagExtensionData = 0x80;

inline constexpr std::size_t kMaxCredentialIdBytes = 1023;

struct AttestedCredential {
  std::array<std::uint8_t, 16> aaguid{};
  Bytes credential_id;
  CoseKey public_key;
};

// Authenticator extension outputs this relying party reads.
struct AuthenticatorExtensions {
  std::optional<std::int64_t> cred_protect;
  std::optional<bool> hmac_secret;
};

struct AuthenticatorData {
  std::array<std::uint8_t, 32> rp_id_hash{};
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;
  AuthenticatorExtensions extensions;

  bool user_present() const { return flags & kFlagUserPresent; }
  bool user_verified() const { return flags & kFlagUserVerified; }
  bool backup_eligible() const { return flags & kFlagBackupEligible; }
  bool backup_state() const { return flags & kFlagBackupState; }
};

// Parses authenticator data: rpIdHash, flags, counter, then the attested credential
// data when AT is set and the extension map when ED is set; nothing may follow.
hv::Result<AuthenticatorData, std::string> parse_authenticator_data(std::span<const std::uint8_t> data);

// The members of an attestation statement that the supported formats use.
struct AttestationStatement {
  std::size_t member_count = 0;
  std::optional<std::int64_t> alg;
  std::optional<Bytes> sig;
  std::optional<std::vector<Bytes>> x5c;  // DER certificates, leaf first
  bool has_ecdaa_key_id = false;
};

// The attestation object: {"fmt": text, "attStmt": map, "authData": bytes}.
struct AttestationObject {
  std::string fmt;
  Bytes auth_data_bytes;
  AuthenticatorData auth_data;
  AttestationStatement statement;
};
hv::Result<AttestationObject, std::string> parse_attestation_object(std::span<const std::uint8_t> cbor);

// The collected client data (the fields the ceremonies check).
struct ClientData {
  std::string type;       // "webauthn.create" or "webauthn.get"
  Bytes challenge;        // decoded from base64url
  std::string origin;
  bool cross_origin = false;
};
hv::Result<ClientData, std::string> parse_client_data(std::span<const std::uint8_t> json);

}  // namespace auth::webauthn
