/*
 * Keeps login sessions in the sessions table. create gives the caller a random token and stores
 * only its SHA-256; validate_with turns a presented token back into that digest, finds the row and
 * checks origin, expiry and idle time before it renews the last-seen time. Rows become records
 * through session::decode_row, for validation and listing alike. Times come from the store's clock
 * rather than from the database, so the stored and compared values share one source.
 */
#include "auth/session.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "auth/token.hpp"
#include "pg/rows.hpp"

#include <boost/uuid/random_generator.hpp>
#include <openssl/crypto.h>

#include <array>

namespace auth {
namespace {

namespace asio = boost::asio;

// $5 is used twice, so a new session starts with its last-seen time equal to its creation time.
constexpr std::string_view kInsert =
    "INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at, ip, user_agent) "
    "VALUES ($1, $2, $3, $4, $5, $5, $6, $7, $8)";
// Any lookup given to validate_with must take the digest as $1 and return these columns:
// decode_row reads all but token_hash, which validate_with compares itself.
constexpr pg::Prepared kLookup{
    "SELECT id, user_id, token_hash, origin, created_at, last_seen_at, expires_at, ip, user_agent FROM sessions "
    "WHERE token_hash = $1"};
constexpr pg::Prepared kTouch{"UPDATE sessions SET last_seen_at = $1 WHERE id = $2"};
constexpr std::string_view kDelete = "DELETE FROM sessions WHERE id = $1";
constexpr std::string_view kDeleteAll = "DELETE FROM sessions WHERE user_id = $1";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

boost::uuids::uuid new_uuid() {
  // The generator must not be used by two threads at once, so each thread keeps its own.
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

std::optional<std::string> optional_inet(const std::optional<asio::ip::address>& ip) {
  if (!ip) return std::nullopt;
  return inet_text(*ip);
}

}  // namespace

std::string_view to_string(SessionOrigin origin) noexcept {
  return origin == SessionOrigin::Admin ? "admin" : "user";
}

std::optional<SessionOrigin> parse_session_origin(std::string_view text) noexcept {
  if (text == "admin") return SessionOrigin::Admin;
  if (text == "user") return SessionOrigin::User;
  return std::nullopt;
}

// 24 hours for an admin session and 30 days for a user session, counted from creation and not
// extended by use.
std::chrono::seconds session_lifetime(SessionOrigin origin) noexcept {
  return origin == SessionOrigin::Admin ? std::chrono::seconds(86'400) : std::chrono::seconds(2'592'000);
}

// 4 hours for an admin session and 7 days for a user session, counted from the stored last-seen
// time.
std::chrono::seconds session_idle_limit(SessionOrigin origin) noexcept {
  return origin == SessionOrigin::Admin ? std::chrono::seconds(14'400) : std::chrono::seconds(604'800);
}

// Clears the IPv6 zone on a copy, since PostgreSQL's inet type accepts none: "fe80::1%3" becomes
// "fe80::1".
std::string inet_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

std::optional<asio::ip::address> parse_inet(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

namespace session {

// Reads and checks every column before filling the record, so the first bad column ends the call
// with an error. Errors from the row reader become Db errors; values that were read but make no
// sense become Internal ones.
hv::Result<SessionRecord, AuthError> decode_row(const pg::Row& row) {
  auto fail = [](const pg::Error& e) { return std::unexpected(db_error(e)); };
  SessionRecord r;
  auto id = row.get<boost::uuids::uuid>("id");
  if (!id) return fail(id.error());
  auto user_id = row.get<boost::uuids::uuid>("user_id");
  if (!user_id) return fail(user_id.error());
  auto origin_text = row.get<std::string>("origin");
  if (!origin_text) return fail(origin_text.error());
  auto origin = parse_session_origin(*origin_text);
  if (!origin) return std::unexpected(AuthError::internal("unexpected session origin from DB: " + *origin_text));
  auto created = row.get<hv::TimePoint>("created_at");
  if (!created) return fail(created.error());
  auto last_seen = row.get<hv::TimePoint>("last_seen_at");
  if (!last_seen) return fail(last_seen.error());
  auto expires = row.get<hv::TimePoint>("expires_at");
  if (!expires) return fail(expires.error());
  auto ip = row.get<std::optional<std::string>>("ip");
  if (!ip) return fail(ip.error());
  auto agent = row.get<std::optional<std::string>>("user_agent");
  if (!agent) return fail(agent.error());

  r.id = *id;
  r.user_id = *user_id;
  r.origin = *origin;
  r.created_at = *created;
  r.last_seen_at = *last_seen;
  r.expires_at = *expires;
  // A null address leaves the field empty, which differs from text that cannot be read as an
  // address.
  if (*ip) {
    r.ip = parse_inet(**ip);
    if (!r.ip) return std::unexpected(AuthError::internal("unreadable session address from DB: " + **ip));
  }
  r.user_agent = std::move(*agent);
  return r;
}

}  // namespace session

SessionStore::SessionStore(pg::Pool pool, std::shared_ptr<hv::Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

asio::awaitable<hv::Result<NewSession, AuthError>> SessionStore::create(boost::uuids::uuid user_id,
                                                                         SessionOrigin origin,
                                                                         std::optional<asio::ip::address> ip,
                                                                         std::optional<std::string> user_agent) const {
  std::array<std::uint8_t, kTokenBytes> raw{};
  if (auto r = fill_random(raw); !r) co_return std::unexpected(std::move(r).error());
  NewSession out;
  out.token = base64url_encode(raw);
  // The digest covers the raw bytes, not the base64 text; validate_with decodes before it hashes
  // and so reaches the same value.
  const Sha256 digest = sha256(raw);
  OPENSSL_cleanse(raw.data(), raw.size());

  // One clock reading serves all three times, so expires_at is exactly one lifetime after
  // created_at.
  const hv::TimePoint now = clock_->now();
  SessionRecord& rec = out.record;
  rec.id = new_uuid();
  rec.user_id = user_id;
  rec.origin = origin;
  rec.created_at = now;
  rec.last_seen_at = now;
  rec.expires_at = now + session_lifetime(origin);
  rec.ip = ip;
  rec.user_agent = std::move(user_agent);

  const pg::Bytes hash(digest.begin(), digest.end());
  const std::optional<std::string> ip_text = optional_inet(rec.ip);
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kInsert, rec.id, rec.user_id, hash, to_string(origin), now, rec.expires_at,
                                     ip_text, rec.user_agent);
  if (!done) co_return std::unexpected(db_error(done.error()));
  // The returned value holds the only copy of the token: it cannot be recovered from the table.
  co_return out;
}

asio::awaitable<hv::Result<SessionRecord, AuthError>> SessionStore::validate(std::string token,
                                                                              SessionOrigin expected) const {
  auto validated = co_await validate_with(std::move(token), expected, kLookup);
  if (!validated) co_return std::unexpected(std::move(validated).error());
  co_return std::move(validated->record);
}

// Does the work for validate and also serves lookups that fetch more columns: more_params bind
// from $2 on, and the row is handed back beside the record. An unknown token, a wrong origin and
// an expired or idle session all give the same session_invalid, while database failures keep their
// own kind.
asio::awaitable<hv::Result<SessionStore::Validated, AuthError>> SessionStore::validate_with(
    std::string token, SessionOrigin expected, pg::Prepared lookup, std::vector<pg::Param> more_params) const {
  // Padding is refused here: the decoder would take it.
  if (token.find('=') != std::string::npos) co_return std::unexpected(AuthError::session_invalid());
  auto raw = base64url_decode(token);
  if (!raw) co_return std::unexpected(AuthError::session_invalid());
  const Sha256 digest = sha256(*raw);
  const pg::Bytes hash(digest.begin(), digest.end());

  std::vector<pg::Param> params;
  params.reserve(1 + more_params.size());
  // The digest goes first, because the statement expects it as $1.
  params.push_back(pg::to_param(hash));
  for (auto& p : more_params) params.push_back(std::move(p));
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt_params(std::string(lookup.sql), std::move(params), true);
  if (!row) co_return std::unexpected(db_error(row.error()));
  if (!*row) co_return std::unexpected(AuthError::session_invalid());

  auto stored = (*row)->get<pg::Bytes>("token_hash");
  if (!stored) co_return std::unexpected(db_error(stored.error()));
  // Compares the stored digest again in constant time, so acceptance does not rest on the
  // statement's own match alone.
  if (!constant_time_equal(std::span<const std::uint8_t>(*stored), std::span<const std::uint8_t>(digest)))
    co_return std::unexpected(AuthError::session_invalid());

  auto rec = session::decode_row(**row);
  if (!rec) co_return std::unexpected(std::move(rec).error());
  // A user token is refused where an admin session is expected, and the other way round.
  if (rec->origin != expected) co_return std::unexpected(AuthError::session_invalid());

  const hv::TimePoint now = clock_->now();
  // The session is already invalid at the exact instant of expiry.
  if (!(now < rec->expires_at)) co_return std::unexpected(AuthError::session_invalid());
  // The idle limit itself still passes: an admin session last seen at 10:00:00 is accepted at
  // 14:00:00 and refused at any later moment.
  if (now > rec->last_seen_at + session_idle_limit(rec->origin)) co_return std::unexpected(AuthError::session_invalid());

  // Saves an UPDATE on closely spaced requests. The stored time may therefore lag by up to
  // kTouchAfter, and the idle limit runs from that stored time.
  if (now - rec->last_seen_at > session::kTouchAfter) {
    auto touched = co_await conn->execute(kTouch, now, rec->id);
    if (!touched) co_return std::unexpected(db_error(touched.error()));
  }
  // The record shows the present use even if nothing was written; the row returned with it keeps
  // the old time.
  rec->last_seen_at = now;
  co_return Validated{std::move(*rec), std::move(**row)};
}

// The trailing underscore is there because delete is a keyword.
asio::awaitable<hv::Result<void, AuthError>> SessionStore::delete_(boost::uuids::uuid id) const {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kDelete, id);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

// Ends the user's admin and user sessions alike, including the one that makes the request.
asio::awaitable<hv::Result<void, AuthError>> SessionStore::delete_all_for_user(boost::uuids::uuid user_id) const {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kDeleteAll, user_id);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

// Selects by absolute expiry, with the newest use first; the idle limit is applied in
// validate_with, not here.
asio::awaitable<hv::Result<std::vector<SessionRecord>, AuthError>> SessionStore::list_active(
    boost::uuids::uuid user_id) const {
  const hv::TimePoint now = clock_->now();
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  const std::string select =
      std::string(session::kSelectColumns) + " WHERE user_id = $1 AND expires_at > $2 ORDER BY last_seen_at DESC";
  auto rows = co_await conn->query(select, user_id, now);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  std::vector<SessionRecord> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    auto rec = session::decode_row(row);
    // One unreadable row fails the whole list instead of being left out.
    if (!rec) co_return std::unexpected(std::move(rec).error());
    out.push_back(std::move(*rec));
  }
  co_return out;
}

}  // namespace auth
