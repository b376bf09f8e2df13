#pragma once
// Browser sessions: a row of `sessions` and an opaque token the browser keeps in a cookie.
//
// The token is 32 random bytes written as unpadded URL-safe base64 (43 characters); it is
// handed out once, at creation, and only the SHA-256 of its raw bytes is stored. Each
// session belongs to one listener (its origin) and is valid only there, for an absolute
// lifetime from creation and as long as it is used within the idle limit:
//
//   origin   lifetime            idle limit
//   user     30 days (2592000 s) 7 days (604800 s)
//   admin    1 day (86400 s)     4 hours (14400 s)
//
// Every "now" comes from the store's clock. Refusals of a presented token are all
// SessionInvalid, whatever the reason (unknown, expired, idle, other origin). A validation
// writes the use back (last_seen_at) only when the stored one is more than a minute old: the
// idle limits are hours and days, and most requests then cost one statement.
#include "auth/error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// The listener a session belongs to; stored as "admin" or "user".
enum class SessionOrigin : std::uint8_t { Admin, User };

std::string_view to_string(SessionOrigin origin) noexcept;
// "admin" or "user" exactly; anything else (other case included) is nullopt.
std::optional<SessionOrigin> parse_session_origin(std::string_view text) noexcept;

// Absolute lifetime from creation.
std::chrono::seconds session_lifetime(SessionOrigin origin) noexcept;
// Longest time without use.
std::chrono::seconds session_idle_limit(SessionOrigin origin) noexcept;

struct SessionRecord {
  boost::uuids::uuid id{};
  boost::uuids::uuid user_id{};
  SessionOrigin origin = SessionOrigin::User;
  hv::TimePoint created_at{};
  hv::TimePoint last_seen_at{};
  hv::TimePoint expires_at{};
  std::optional<boost::asio::ip::address> ip;  // the prefix length dropped
  std::optional<std::string> user_agent;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct NewSession {
  std::string token;  // handed to the client once, never stored
  SessionRecord record;
};

class SessionStore {
 public:
  SessionStore(pg::Pool pool, std::shared_ptr<hv::Clock> clock);

  // A new session of `user_id` for `origin`: created_at = last_seen_at = now, expires_at
  // = now + the origin's lifetime, `ip` stored as a single-host inet value. Nothing is
  // written when the random source fails (Internal). Db on a database failure.
  boost::asio::awaitable<hv::Result<NewSession, AuthError>> create(
      boost::uuids::uuid user_id, SessionOrigin origin, std::optional<boost::asio::ip::address> ip,
      std::optional<std::string> user_agent) const;

  // The session of `token` if it is usable on the listener `expected`: the text decodes as
  // unpadded URL-safe base64 (otherwise refused without a query), its digest names a row,
  // the origin matches, now < expires_at and now <= last_seen_at + idle limit. The use is
  // written back (last_seen_at = now) and returned. SessionInvalid for every refusal; Db
  // on a database failure; Internal "unexpected session origin from DB: {}" for a row
  // whose origin is neither "admin" nor "user".
  boost::asio::awaitable<hv::Result<SessionRecord, AuthError>> validate(std::string token,
                                                                        SessionOrigin expected) const;

  // validate() with the caller's own lookup, which reads the session's columns (the names of
  // kSelectColumns) and whatever else the caller needs of the same row, in one statement, for
  // the row whose token_hash = $1 (`more_params` are its $2...); the fetched row comes back with
  // the record. One connection serves the lookup and the write of the use.
  struct Validated {
    SessionRecord record;
    pg::Row row;
  };
  boost::asio::awaitable<hv::Result<Validated, AuthError>> validate_with(std::string token, SessionOrigin expected,
                                                                         pg::Prepared lookup,
                                                                         std::vector<pg::Param> more_params = {}) const;

  // Deletes one session by id (an unknown id is not an error). No ownership check: callers
  // find the id among the user's own sessions first.
  boost::asio::awaitable<hv::Result<void, AuthError>> delete_(boost::uuids::uuid id) const;
  // Deletes every session of the user (password change, user deletion).
  boost::asio::awaitable<hv::Result<void, AuthError>> delete_all_for_user(boost::uuids::uuid user_id) const;

  // The user's sessions whose expires_at lies after now, most recently used first; idle
  // sessions are included (the idle test belongs to validation).
  boost::asio::awaitable<hv::Result<std::vector<SessionRecord>, AuthError>> list_active(
      boost::uuids::uuid user_id) const;

  const pg::Pool& pool() const { return pool_; }
  const std::shared_ptr<hv::Clock>& clock() const { return clock_; }

 private:
  pg::Pool pool_;
  std::shared_ptr<hv::Clock> clock_;
};

namespace session {

// How old the stored last_seen_at may grow before a validation writes the use back.
inline constexpr std::chrono::seconds kTouchAfter{60};

// The statement every read of a session row uses (columns in this order).
inline constexpr std::string_view kSelectColumns =
    "SELECT id, user_id, token_hash, origin, created_at, last_seen_at, expires_at, ip, user_agent FROM sessions";

// A fetched row as a record: the origin text as in validation (Internal "unexpected
// session origin from DB: {}"), the inet value as a plain address, the digest dropped.
hv::Result<SessionRecord, AuthError> decode_row(const pg::Row& row);

}  // namespace session

// The text of an address as a single-host inet value ("192.0.2.1", "2001:db8::1"; an
// IPv6 scope is left out, since inet cannot hold it).
std::string inet_text(const boost::asio::ip::address& address);
// An inet column's text ("192.0.2.1", "10.0.0.0/8") as an address, the prefix dropped.
std::optional<boost::asio::ip::address> parse_inet(std::string_view text);

}  // namespace auth
