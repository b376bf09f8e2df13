#pragma once
// The ZeroSSL external-account binding, under /api/admin/v1:
//   GET    /acme/eab            200 {provider, eab_kid, eab_hmac_key: "***", created_at}, or null
//                               when none is stored
//   POST   /acme/eab            204: stores or replaces the binding (the key sealed under the
//                               master key; a replaced binding keeps its id and created_at)
//   DELETE /acme/eab            204, also when nothing was stored
//   POST   /acme/eab/register   202 {job_id}: queues acme_eab_register, which registers the
//                               platform's ZeroSSL account with the binding stored when it runs
// Scopes: acme.read for the read, acme.write for the rest. The changes and the queued job are
// audited (acme_provider "zerossl"; the register row carries the job's correlation id). The
// HMAC key is never answered, audited, logged or put into a job.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvenord::routes::admin::acme_eab {

struct SetEabBody {
  std::string provider;
  std::string eab_kid;
  std::string eab_hmac_key_b64;
};
BOOST_DESCRIBE_STRUCT(SetEabBody, (), (provider, eab_kid, eab_hmac_key_b64))

struct RegisterEabBody {
  std::string contact_email;
};
BOOST_DESCRIBE_STRUCT(RegisterEabBody, (), (contact_email))

// The binding's checks in order; the decoded HMAC key, or the first refusal (InputValidation):
//   provider          exactly "zerossl"                     "only 'zerossl' is supported in v0.2"
//   eab_kid           1 to 256 bytes once trimmed           "must be 1..=256 chars after trim"
//   eab_hmac_key_b64  not empty (not trimmed)               "must be non-empty base64"
//                     unpadded base64url, else standard     "invalid base64: {}" (the standard
//                     base64 with canonical padding          decoder's message)
//                     1 to 512 bytes decoded                "decoded key must be 1..=512 bytes"
hv::Result<std::vector<std::uint8_t>, ApiError> validate_set_body(const SetEabBody& body);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::acme_eab

template <>
struct hv::json::Traits<halvenord::routes::admin::acme_eab::SetEabBody> {
  static constexpr std::string_view name = "SetEabBody";
};
template <>
struct hv::json::Traits<halvenord::routes::admin::acme_eab::RegisterEabBody> {
  static constexpr std::string_view name = "RegisterEabBody";
};
