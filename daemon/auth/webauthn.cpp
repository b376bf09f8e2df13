/*
 * Runs passkey registration and sign-in as two-step ceremonies and manages the stored passkeys.
 * Each start call reads the user's passkeys, lets the relying party build options and state, and
 * keeps the state in the challenge store; the matching finish call takes that state back, checks
 * the browser's answer and writes the row. The challenge id returned by start is what ties the
 * steps together, so finish needs it from the same user and the same kind of ceremony. The
 * functions in the inner namespace count, list, rename and delete passkeys from the same table.
 */
#include "daemon/auth/webauthn.hpp"

#include "auth/random.hpp"
#include "common/log.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <span>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;
namespace wa = ::auth::webauthn;
using ::auth::AuthError;

// Counts both kinds of factor, leaving out rows with consumed_at set and rows of other kinds.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind IN ('totp','webauthn') AND consumed_at IS NULL";
// The id breaks ties between equal creation times, so lists and the first-match search in
// matching_row see the same order on every read.
constexpr std::string_view kPasskeys =
    "SELECT id, data FROM mfa_factors WHERE user_id = $1 AND kind = 'webauthn' ORDER BY created_at, id";
constexpr std::string_view kInsert = "INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'webauthn', $3)";
// Writes only if the row still holds the data that was read. If two assertions both read the same
// data and the first stores a change, the second matches no row and learns it from the count of 0.
constexpr std::string_view kUpdate = "UPDATE mfa_factors SET data = $1 WHERE id = $2 AND data = $3";
// Only the name changes: a sign-in's counter update at the same moment is kept.
constexpr std::string_view kRename =
    "UPDATE mfa_factors SET data = jsonb_set(data, '{name}', to_jsonb($1::text)) "
    "WHERE id = $2 AND user_id = $3 AND kind = 'webauthn'";
constexpr std::string_view kDelete = "DELETE FROM mfa_factors WHERE id = $1 AND user_id = $2";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }
// The general refusal for a failed passkey. At login check_second_factor turns this kind into a
// counted failed login.
AuthError refused() { return AuthError::two_factor_failed(::auth::MfaKind::Webauthn); }

boost::uuids::uuid new_uuid() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// A view of the raw 16 bytes of the id, not a copy: the uuid passed in must outlive the span.
std::span<const std::uint8_t> handle_of(const boost::uuids::uuid& user) { return {user.data, user.size()}; }

// The precise reason goes to the log only; the caller gets a general error that does not tell
// which check failed.
void log_refusal(std::string_view step, const boost::uuids::uuid& user, std::string_view why) {
  const auto user_text = boost::uuids::to_string(user);
  hv::log::info("webauthn", "passkey ceremony refused",
                {{"step", boost::json::string(step)}, {"user_id", boost::json::string(user_text)}, {"reason", boost::json::string(why)}});
}

// Keeps the row's JSON as read next to its parsed form, because kUpdate has to compare against the
// former after the latter was changed.
struct PasskeyRow {
  boost::uuids::uuid id{};
  boost::json::value data;
  StoredPasskey stored;
};

hv::Result<std::vector<PasskeyRow>, AuthError> read_passkey_rows(const pg::Rows& rows) {
  std::vector<PasskeyRow> out;
  for (const auto& row : rows) {
    auto id = row.get<boost::uuids::uuid>("id");
    if (!id) return std::unexpected(db_error(id.error()));
    auto data = row.get<boost::json::value>("data");
    if (!data) return std::unexpected(db_error(data.error()));
    auto passkey = wa::passkey_from_row(*data);
    // One row that does not parse fails the whole read, so starting either ceremony, finishing a
    // sign-in, listing, renaming and deleting all fail for that user until the row can be read.
    if (!passkey) return std::unexpected(std::move(passkey).error());
    // Braced initialisers run left to right, so the id text is taken from the passkey before the
    // last one moves it away. The name is likewise read from the data before the next line moves
    // that.
    StoredPasskey stored{passkey->credential_id_text(), wa::passkey_name(*data), std::move(*passkey)};
    out.push_back(PasskeyRow{*id, std::move(*data), std::move(stored)});
  }
  return out;
}

asio::awaitable<hv::Result<std::vector<PasskeyRow>, AuthError>> passkey_rows(pg::Pool pool, boost::uuids::uuid user) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto rows = co_await conn->query(kPasskeys, user);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  co_return read_passkey_rows(*rows);
}

// The first of the rows (in row order) whose credential id text equals `credential_id` byte for
// byte. Every row before it must read: a broken one fails the search.
const PasskeyRow* matching_row(const std::vector<PasskeyRow>& rows, std::string_view credential_id) {
  for (const auto& r : rows) {
    if (r.stored.credential_id == credential_id) return &r;
  }
  // Null when nothing matches. A pointer returned above points into the caller's vector, which
  // must stay alive and unchanged while it is used.
  return nullptr;
}

// Takes the challenge; nothing, another kind or another user's is refused with `refusal`.
asio::awaitable<hv::Result<wa::ChallengeValue, AuthError>> take_challenge(wa::ChallengeStore& store,
                                                                          boost::uuids::uuid user,
                                                                          boost::uuids::uuid challenge_id,
                                                                          bool registration, AuthError refusal) {
  auto taken = co_await store.take(challenge_id);
  // A failing store is reported as an internal error, not with `refusal`, so an outage at login is
  // not counted against the user.
  if (!taken) co_return std::unexpected(AuthError::internal(fmt::format("challenge cache: {}", taken.error().text)));
  if (!*taken) {
    log_refusal("challenge", user, "unknown, expired or already used challenge");
    co_return std::unexpected(std::move(refusal));
  }
  // The kind has to match before the finish calls use std::get on the state, which throws when the
  // variant holds the other type. The user has to match so that a challenge id given to one user
  // is of no use to another.
  if ((*taken)->user_id != user || (*taken)->is_registration() != registration) {
    log_refusal("challenge", user, "challenge of another user or ceremony");
    co_return std::unexpected(std::move(refusal));
  }
  co_return std::move(**taken);
}

// Keeps a started ceremony's state under a new challenge id for kChallengeLifetime.
asio::awaitable<hv::Result<CeremonyStart, AuthError>> keep_challenge(wa::ChallengeStore& store,
                                                                     boost::uuids::uuid user,
                                                                     wa::ChallengeValue::State state,
                                                                     boost::json::value options) {
  const auto challenge_id = new_uuid();
  // The user id is stored with the state, since take_challenge compares it later. The id goes out
  // only after the store accepted the entry, so the client never gets one that was not kept.
  auto stored = co_await store.store(challenge_id, wa::ChallengeValue{user, std::move(state)}, kChallengeLifetime);
  if (!stored) co_return std::unexpected(AuthError::internal(fmt::format("challenge cache: {}", stored.error().text)));
  co_return CeremonyStart{challenge_id, std::move(options)};
}

// The passkeys of the user's rows.
std::vector<wa::Passkey> passkeys_of(const std::vector<PasskeyRow>& rows) {
  std::vector<wa::Passkey> out;
  out.reserve(rows.size());
  // Copies, because finish_authentication still needs the rows with their own passkeys after the
  // relying party has used this list.
  for (const auto& r : rows) out.push_back(r.stored.passkey);
  return out;
}

}  // namespace

WebauthnService::WebauthnService(pg::Pool pool, std::shared_ptr<hv::Clock> clock, wa::RelyingParty rp,
                                 std::shared_ptr<wa::ChallengeStore> challenges)
    : pool_(std::move(pool)), clock_(std::move(clock)), rp_(std::move(rp)), challenges_(std::move(challenges)) {}

hv::Result<std::shared_ptr<WebauthnService>, AuthError> WebauthnService::create(
    pg::Pool pool, std::shared_ptr<hv::Clock> clock, std::string rp_id, std::string origin, std::string rp_name,
    std::shared_ptr<wa::ChallengeStore> challenges) {
  // Built first because it can fail: a refused id or origin returns its error before a service
  // exists.
  auto rp = wa::RelyingParty::create(rp_id, origin, rp_name);
  if (!rp) return std::unexpected(std::move(rp).error());
  return std::shared_ptr<WebauthnService>(
      new WebauthnService(std::move(pool), std::move(clock), std::move(*rp), std::move(challenges)));
}

asio::awaitable<hv::Result<CeremonyStart, AuthError>> WebauthnService::start_registration(boost::uuids::uuid user_id,
                                                                                         std::string email) const {
  auto existing = co_await passkey_rows(pool_, user_id);
  if (!existing) co_return std::unexpected(std::move(existing).error());
  std::vector<::auth::Bytes> exclude;
  // The ids of the user's present passkeys go along as an exclusion list, which lets an
  // authenticator that already holds one of them decline to register again.
  for (const auto& r : *existing) exclude.push_back(r.stored.passkey.cred_id);
  auto started = rp_.start_passkey_registration(handle_of(user_id), email, email, exclude);
  if (!started) co_return std::unexpected(std::move(started).error());
  // The state stays on the server under the new challenge id, while the options go to the caller
  // for the browser.
  co_return co_await keep_challenge(*challenges_, user_id, std::move(started->state), std::move(started->options));
}

asio::awaitable<hv::Result<StoredPasskey, AuthError>> WebauthnService::finish_registration(
    boost::uuids::uuid user_id, boost::uuids::uuid challenge_id, boost::json::value credential,
    std::string name) const {
  // A stale or foreign challenge answers SessionInvalid here, unlike in finish_authentication,
  // where it is a failed second factor.
  auto challenge = co_await take_challenge(*challenges_, user_id, challenge_id, true, AuthError::session_invalid());
  if (!challenge) co_return std::unexpected(std::move(challenge).error());
  // The challenge has been taken by now, so after a malformed or refused response the client must
  // begin again with start_registration.
  auto response = wa::parse_registration_response(credential);
  if (!response) {
    log_refusal("registration", user_id, response.error());
    co_return std::unexpected(refused());
  }
  auto passkey = rp_.finish_passkey_registration(*response, std::get<wa::RegistrationState>(challenge->state));
  if (!passkey) {
    log_refusal("registration", user_id, passkey.error().to_string());
    co_return std::unexpected(passkey.error().to_auth_error());
  }
  // The normalised name goes both into the row and into the answer, so the caller sees the name as
  // it was stored.
  const auto display = wa::normalise_name(name);
  // The row data must be built before the return below moves the passkey out.
  const auto data = wa::passkey_row_data(*passkey, display);
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto inserted = co_await conn->execute(kInsert, new_uuid(), user_id, data);
  if (!inserted) co_return std::unexpected(db_error(inserted.error()));
  co_return StoredPasskey{passkey->credential_id_text(), display, std::move(*passkey)};
}

asio::awaitable<hv::Result<CeremonyStart, AuthError>> WebauthnService::start_authentication(
    boost::uuids::uuid user_id) const {
  auto rows = co_await passkey_rows(pool_, user_id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  // Only this user's passkeys are offered, so the assertion has to come from one of them.
  auto started = rp_.start_passkey_authentication(handle_of(user_id), passkeys_of(*rows));
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return co_await keep_challenge(*challenges_, user_id, std::move(started->state), std::move(started->options));
}

asio::awaitable<hv::Result<void, AuthError>> WebauthnService::finish_authentication(
    boost::uuids::uuid user_id, boost::uuids::uuid challenge_id, boost::json::value assertion) const {
  // An expired, used or foreign challenge is refused as a failed second factor, so at login it
  // counts like a wrong code.
  auto challenge = co_await take_challenge(*challenges_, user_id, challenge_id, false, refused());
  if (!challenge) co_return std::unexpected(std::move(challenge).error());
  auto response = wa::parse_authentication_response(assertion);
  if (!response) {
    log_refusal("authentication", user_id, response.error());
    co_return std::unexpected(refused());
  }
  // Read again rather than taken from the start of the ceremony, so a passkey deleted in between
  // is no longer accepted and the check uses the data now stored.
  auto rows = co_await passkey_rows(pool_, user_id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  const auto passkeys = passkeys_of(*rows);
  auto result =
      rp_.finish_passkey_authentication(*response, std::get<wa::AuthenticationState>(challenge->state), passkeys);
  if (!result) {
    log_refusal("authentication", user_id, result.error().to_string());
    co_return std::unexpected(result.error().to_auth_error());
  }
  for (auto& r : *rows) {
    // Finds the row behind the credential that the relying party accepted, to get its id, name and
    // original data for the update.
    if (r.stored.passkey.cred_id != result->cred_id) continue;
    // The change is made on a copy; r.data must stay as read, for the comparison in kUpdate.
    auto updated = r.stored.passkey;
    // When update_passkey returns false there is nothing to write, and the assertion is accepted
    // with the row left alone.
    if (!wa::update_passkey(updated, *result)) co_return hv::Result<void, AuthError>{};
    const auto data = wa::passkey_row_data(updated, r.stored.name);
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(db_error(conn.error()));
    auto written = co_await conn->execute(kUpdate, data, r.id, r.data);
    if (!written) co_return std::unexpected(db_error(written.error()));
    // The row was changed or deleted after it was read. The assertion is refused although its
    // check passed, because its result could not be recorded against the data it was checked with.
    if (*written == 0) {
      log_refusal("authentication", user_id, "passkey changed by a concurrent assertion");
      co_return std::unexpected(refused());
    }
    co_return hv::Result<void, AuthError>{};
  }
  // The relying party matched a credential that is not among the rows it was given.
  co_return std::unexpected(refused());
}

namespace webauthn {

asio::awaitable<hv::Result<std::int64_t, AuthError>> count_second_factors(pg::Pool pool, boost::uuids::uuid user_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_one(kCount, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  // Read by position, since the COUNT(*) column has no alias in the query.
  auto n = row->get<std::int64_t>(0);
  if (!n) co_return std::unexpected(db_error(n.error()));
  co_return *n;
}

// Counts on the caller's transaction, so it sees that transaction's own uncommitted changes: after
// delete_passkey on the same one, the deleted passkey is no longer counted. The overload on the
// pool sees committed rows only.
asio::awaitable<hv::Result<std::int64_t, AuthError>> count_second_factors(pg::Transaction& tx,
                                                                        boost::uuids::uuid user_id) {
  auto row = co_await tx.query_one(kCount, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  auto n = row->get<std::int64_t>(0);
  if (!n) co_return std::unexpected(db_error(n.error()));
  co_return *n;
}

// Finds the row by parsing all the user's passkeys, as the credential id is compared in its text
// form and not in SQL. Returns false when no passkey of the user has that id.
asio::awaitable<hv::Result<bool, AuthError>> rename_passkey(pg::Pool pool, boost::uuids::uuid user_id,
                                                            std::string credential_id, std::string name) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto rows = co_await conn->query(kPasskeys, user_id);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  auto read = read_passkey_rows(*rows);
  if (!read) co_return std::unexpected(std::move(read).error());
  const PasskeyRow* match = matching_row(*read, credential_id);
  if (match == nullptr) co_return false;
  auto written = co_await conn->execute(kRename, name, match->id, user_id);
  if (!written) co_return std::unexpected(db_error(written.error()));
  // The search and the UPDATE are separate statements without a transaction. A passkey deleted
  // between them gives 0 rows and thus false, the same answer as an unknown id.
  co_return *written > 0;
}

// Works on the caller's transaction and does not commit, so the deletion can stand or fall
// together with the caller's other changes, for example after a look at count_second_factors.
asio::awaitable<hv::Result<bool, AuthError>> delete_passkey(pg::Transaction& tx, boost::uuids::uuid user_id,
                                                            std::string credential_id) {
  auto rows = co_await tx.query(kPasskeys, user_id);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  auto read = read_passkey_rows(*rows);
  if (!read) co_return std::unexpected(std::move(read).error());
  const PasskeyRow* match = matching_row(*read, credential_id);
  // An unknown id, or one that belongs to another user, is not an error: the answer is false and
  // nothing was changed.
  if (match == nullptr) co_return false;
  auto deleted = co_await tx.execute(kDelete, match->id, user_id);
  if (!deleted) co_return std::unexpected(db_error(deleted.error()));
  co_return true;
}

asio::awaitable<hv::Result<std::vector<StoredPasskey>, AuthError>> load_passkeys(pg::Pool pool,
                                                                                 boost::uuids::uuid user_id) {
  auto rows = co_await passkey_rows(std::move(pool), user_id);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<StoredPasskey> out;
  // Only the parsed passkey and its name leave here, in row order; the row id and raw data are
  // dropped. A user without passkeys gets an empty list.
  for (auto& r : *rows) out.push_back(std::move(r.stored));
  co_return out;
}

}  // namespace webauthn

}  // namespace halvenord::auth
