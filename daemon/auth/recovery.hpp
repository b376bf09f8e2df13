#pragma once
// Recovery codes: the ten codes of the latest generation as 'recovery_code' rows of
// mfa_factors with data {"hash": lower-case hex SHA-256 of the 24-character code}. The
// plain codes are shown once and never stored.
//
// A code is redeemable once, in place of a TOTP code at login: its digest is compared with
// every unused row in constant time, and it counts only when the UPDATE that sets
// consumed_at (requiring it still NULL) changed the row.
#include "auth/error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <string>
#include <vector>

namespace halvenord::auth::recovery_codes {

// Replaces the user's codes with ten new ones in one transaction and returns them in
// generation order. Db on a database failure (the previous codes stay valid); Internal
// when the random source fails.
boost::asio::awaitable<hv::Result<std::vector<std::string>, ::auth::AuthError>> regenerate(pg::Pool pool,
                                                                                            boost::uuids::uuid user_id);

// Redeems one of the user's unused codes (grouped or without dashes, either case).
// RecoveryCodeInvalid for an unknown, malformed or already used code, and for a code
// another request redeemed first; Db on a database failure.
boost::asio::awaitable<hv::Result<void, ::auth::AuthError>> redeem(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                                   boost::uuids::uuid user_id, std::string code);

}  // namespace halvenord::auth::recovery_codes
