#pragma once
// The brute-force lockout of the login: failed logins are rows of `failed_login_attempts`
// (email as sent, client address, failed_at = the database's now()), and a lock is nothing
// but a count over the last 15 minutes of those rows, taken afresh at every attempt by the
// database's clock. No lock state is stored, so nothing has to expire.
//
//   an e-mail with 5 or more failures in the window is locked (AccountLocked);
//   a client address with 30 or more failures in the window is rate-limited (RateLimited, 5 s).
//
// The check and the count are one step: begin_attempt counts under a lock on the e-mail and,
// when the attempt may go on, inserts its row as a failure before the credentials are looked
// at. Concurrent attempts for one e-mail therefore see each other, and at most five guesses,
// second factors included, are ever examined per window. An attempt that turns out to be no
// failed guess is taken back: forget_attempt for a refusal that is not one (a suspended
// account, a second factor not sent, an error of ours), clear_failed_logins after a success.
//
// The AccountLocked refusal reports when the lock really ends: the first whole Unix second
// at which the fifth most recent failure has left the window. Refused attempts are not
// recorded, so hammering a locked e-mail does not move that time.
//
// A database failure is Db.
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

// One attempt of the login, counted as a failure until taken back.
struct Attempt {
  std::int64_t id = 0;  // its row
};

// In one transaction holding a lock on the e-mail (an advisory lock on its hash, released at
// commit): AccountLocked(end of the lock, Unix seconds) when the e-mail (compared exactly, no
// case folding) has 5 or more failures in the window; RateLimited(5) when the client address
// has 30 or more; otherwise the attempt's row, recorded as a failure of `email` from `ip`.
boost::asio::awaitable<hv::Result<Attempt, AuthError>> begin_attempt(pg::Pool pool, std::string email,
                                                                     boost::asio::ip::address ip);

// Takes back an attempt that was no failed guess.
boost::asio::awaitable<hv::Result<void, AuthError>> forget_attempt(pg::Pool pool, Attempt attempt);

// Removes the e-mail's failures from every client address; other e-mails' rows stay.
boost::asio::awaitable<hv::Result<void, AuthError>> clear_failed_logins(pg::Pool pool, std::string email);

// The reported end of a lock whose fifth most recent failure happened at `fifth_failure`:
// the first whole Unix second after that failure has left the window.
std::int64_t lock_end(hv::TimePoint fifth_failure);

}  // namespace auth::brute_force
