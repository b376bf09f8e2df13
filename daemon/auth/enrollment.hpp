#pragma once
// Enrolment tokens: "hv_enroll_" and 43 URL-safe base64 characters, handed to a user who
// must set up a second factor and has just proved the password. Stored as an
// 'enrollment_token' row of mfa_factors with data {"hash": lower-case hex SHA-256 of the
// whole text}; valid for 900 seconds after the row's created_at and until consumed.
//
// Matching reads every unconsumed token row, compares every digest in constant time (the
// scan does not stop at a match) and takes the last fresh match.
#include "auth/error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/headers.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace halvenord::auth::enrollment {

inline constexpr std::chrono::seconds kTokenLifetime{900};

struct TokenMatch {
  boost::uuids::uuid row_id{};
  boost::uuids::uuid user_id{};
};

// A new token for the user, its digest inserted. Db on a database failure; Internal when
// the random source fails (nothing is written then).
boost::asio::awaitable<hv::Result<std::string, ::auth::AuthError>> issue(pg::Pool pool, boost::uuids::uuid user_id);

// The fresh, unconsumed row the token names. EnrollmentTokenInvalid for a token without
// the prefix, an unknown, stale or consumed token; Db on a database failure.
boost::asio::awaitable<hv::Result<TokenMatch, ::auth::AuthError>> match(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                                         std::string token);

// Marks the token's row consumed (only if it still is not) and returns its user.
// EnrollmentTokenInvalid as for match, and when another request consumed it first.
boost::asio::awaitable<hv::Result<boost::uuids::uuid, ::auth::AuthError>> consume(std::string token, pg::Pool pool,
                                                                                   std::shared_ptr<hv::Clock> clock);

// Authentication of the enrolment routes: the Bearer credential of the request must be a
// fresh, unconsumed token; returns its user without consuming it. Every failure (no
// credential, malformed, unknown, stale, consumed, database failure) is MustEnrollMfa.
boost::asio::awaitable<hv::Result<boost::uuids::uuid, ApiError>> authenticate(http::Headers headers, AppState state);

}  // namespace halvenord::auth::enrollment
