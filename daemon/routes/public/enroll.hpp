#pragma once
// The two-factor enrolment routes of the public tree (under /api/public/v1 on both
// listeners). Their credential is the enrolment token the login hands to a user who must
// set up a second factor, sent as "Authorization: Bearer hv_enroll_..."; neither reads a
// session nor makes one.
//
//   POST /enroll/totp/start   -> 200 {"otpauth_url", "secret_base32"}: a new TOTP secret
//                                (replacing any earlier one of the user)
//   POST /enroll/totp/verify  {"code": "123456"}
//                             -> 200 {"ok": true, "recovery_codes": [ten codes]}: the code
//                                is checked (and its step recorded), the token consumed,
//                                must_enroll_2fa cleared, recovery codes issued and every
//                                enrolment token of the user deleted.
// Refusals: MustEnrollMfa 403 for any token defect; MfaFailed 401 for a wrong or replayed
// code; Internal "totp enroll: {}" / "totp verify: {}" / "audit: {}" /
// "recovery codes: {}" / "wipe enrollment tokens: {}"; Db for the user reads and writes.
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

#include <boost/describe/class.hpp>

#include <string>

namespace halvenord::routes::public_::enroll {

struct VerifyBody {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(VerifyBody, (), (code))

http::Handler totp_start(AppState state);
http::Handler totp_verify(AppState state);

}  // namespace halvenord::routes::public_::enroll
