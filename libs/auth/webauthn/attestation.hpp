#pragma once
// Verification of attestation statements (internal).
#include "auth/webauthn/messages.hpp"
#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <span>
#include <string>

namespace auth::webauthn {

// Verifies the statement of `obj` for its format ("none", "packed", "fido-u2f")
// against the client data hash; returns the attestation as stored with the passkey:
// {"kind": "none" | "self" | "basic"} plus "x5c" (base64url DER, leaf first) for basic.
// Certificates are checked for their form, not chained to a trust anchor: this
// relying party asks for no attestation and trusts the credential on first use.
hv::Result<boost::json::value, std::string> verify_attestation(const AttestationObject& obj,
                                                               std::span<const std::uint8_t> client_data_hash);

}  // namespace auth::webauthn
