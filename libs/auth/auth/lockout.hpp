#pragma once
// The brute-force lockout of the login: failed logins are rows of `failed_login_attempts`
// (email as sent, client address, failed_at = the database's now()), and a lock is nothing
// but a count over the last 15 minutes of those rows, taken afresh at every attempt by the
// database's clock. No lock state is stored, so nothing has to expire.
//
//   an e-mail with 5 or more failures in the window is locked (AccountLocked);
//   a client address with 30 or more failures in the window is rate-limited (RateLimited, 5 s).
//
// The AccountLocked refusal reports when the lock really ends: the first whole Unix second
// at which the fifth most recent failure has left the window. Refused attempts are not
// recorded (the login records a failure only after it has looked at the credentials), so
// hammering a locked e-mail does not move that time.
//
// Each call is one statement on the pool, without a transaction; a database failure is Db.
#include "auth/error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace auth::brute_force {

inline constexpr std::chrono::minutes kWindow{15};
inline constexpr std::int64_t kEmailThreshold = 5;
inline constexpr std::int64_t kIpThreshold = 30;
inline constexpr std::uint64_t kRetryAfterSecs = 5;

// AccountLocked(end of the lock, Unix seconds) when the e-mail (compared exactly, no case
// folding) has 5 or more failures in the window.
boost::asio::awaitable<hv::Result<void, AuthError>> check_email(pg::Pool pool, std::string email);

// RateLimited(5) when the client address has 30 or more failures in the window.
boost::asio::awaitable<hv::Result<void, AuthError>> check_ip(pg::Pool pool, boost::asio::ip::address ip);

// One failure of `email` from `ip`.
boost::asio::awaitable<hv::Result<void, AuthError>> record_failed_login(pg::Pool pool, std::string email,
                                                                        boost::asio::ip::address ip);

// Removes the e-mail's failures from every client address; other e-mails' rows stay.
boost::asio::awaitable<hv::Result<void, AuthError>> clear_failed_logins(pg::Pool pool, std::string email);

// The reported end of a lock whose fifth most recent failure happened at `fifth_failure`:
// the first whole Unix second after that failure has left the window.
std::int64_t lock_end(hv::TimePoint fifth_failure);

}  // namespace auth::brute_force
