/*
 * Serves the caller's own account: profile, email, password, TOTP, switching off two-factor
 * protection and recovery codes. Apart from reading the profile, the handlers accept sessions
 * only, and the work on hashes, TOTP secrets and codes is left to the auth modules. The place of
 * the audit row differs: an email change and switching off 2FA record it before anything is
 * altered, a password change after its commit, and newly made secrets are answered even when the
 * row fails. The flag must_enroll_2fa ties the TOTP and disable handlers together, one clearing it
 * and the other setting it.
 */
#include "daemon/routes/user/me/profile.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/authenticate_with.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/auth/recovery.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <string>

namespace halvenord::routes::user::profile {

struct PatchMeBody {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(PatchMeBody, (), (email))

struct PasswordBody {
  // Both passwords arrive as plain text and are moved into the verify and hash calls, so neither
  // is in the body afterwards.
  std::string old_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordBody, (), (old_password, new_password))

struct TotpVerifyBody {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(TotpVerifyBody, (), (code))

namespace {

using boost::json::object;
using ids::Uuid;
using ::auth::AuthError;

// Passed by the six handlers that change something; get_me uses a default Route, so it is not
// limited to sessions.
constexpr Route session_only{.session_only = true};

// The profile of the caller, in one statement: the user's row, whether a second factor is
// enrolled (a TOTP secret or a passkey; recovery codes do not count) and whether the user holds
// the administrator role.
constexpr std::string_view kProfileColumns =
    ", u.email, u.must_change_password, u.must_enroll_2fa, "
    "EXISTS(SELECT 1 FROM mfa_factors f WHERE f.user_id = u.id AND f.kind IN ('totp', 'webauthn')) AS has_2fa";
// Used when the caller is already authenticated. The rows are read by column name, so a column
// renamed here must be renamed in kProfileColumns and ProfileRow as well, or one of the two paths
// of get_me stops matching.
constexpr pg::Prepared kSelectProfile{
    "SELECT u.email, u.must_change_password, u.must_enroll_2fa, "
    "EXISTS(SELECT 1 FROM mfa_factors f WHERE f.user_id = u.id AND f.kind IN ('totp', 'webauthn')) AS has_2fa, "
    "EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id AND r.name = 'admin') "
    "AS is_admin FROM users u WHERE u.id = $1"};
// There is no lookup for a taken address; the database's unique key refuses it, and patch_me turns
// that error into a conflict.
constexpr std::string_view kSetEmail = "UPDATE users SET email = $1 WHERE id = $2";
constexpr std::string_view kSelectEmail = "SELECT email FROM users WHERE id = $1";
constexpr std::string_view kSelectHash = "SELECT password_hash FROM users WHERE id = $1";
// Clears must_change_password in the same statement, so a forced change counts as done exactly
// when the new hash is stored.
constexpr std::string_view kSetPassword =
    "UPDATE users SET password_hash = $1, must_change_password = false WHERE id = $2";
// Has no exception for the session that makes the request, so the caller must log in again after a
// password change.
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = $1";
// Run by totp_verify once a code has been accepted; kSetEnrol is its counterpart in disable_2fa.
constexpr std::string_view kClearEnrol = "UPDATE users SET must_enroll_2fa = false WHERE id = $1";
constexpr std::string_view kSetEnrol = "UPDATE users SET must_enroll_2fa = true WHERE id = $1";
// Limited to passkeys, because the TOTP factor is removed through auth::totp::remove.
constexpr std::string_view kDeletePasskeys = "DELETE FROM mfa_factors WHERE user_id = $1 AND kind = 'webauthn'";

http::Response ok() {
  object answer;
  answer["ok"] = true;
  return json(200, answer);
}

// The audit row of a change of the caller's own user.
asio::awaitable<hv::Result<void, ApiError>> audit_self(AppState state, Uuid user, std::string action,
                                                       object details = {}) {
  // The user is given twice, as the one who acts and as the object acted on.
  return audit(std::move(state), audit_entry(user, std::move(action), "user", user, std::move(details)));
}

// The audit row of a change whose secret is already stored: a failure is logged and the secret
// still answered, as the user could not otherwise ever see it.
asio::awaitable<void> audit_after_secret(AppState state, Uuid user, std::string action, object details = {}) {
  // The action is copied and not moved, because the log entry below still needs it. That entry
  // names the user, the action and the error, and never the secret itself.
  auto written = co_await audit_self(state, user, action, std::move(details));
  if (!written) {
    hv::log::error("profile", "audit row of a delivered secret not written",
                   {{"user_id", boost::json::string(ids::to_string(user))},
                    {"action", boost::json::string(action)},
                    {"error", boost::json::string(written.error().to_string())}});
  }
}

// The columns of kSelectProfile, by name (the lookup that authenticates has its own before them).
struct ProfileRow {
  std::string email;
  bool must_change_password = false;
  bool must_enroll_2fa = false;
  bool has_2fa = false;
  bool is_admin = false;
};
BOOST_DESCRIBE_STRUCT(ProfileRow, (), (email, must_change_password, must_enroll_2fa, has_2fa, is_admin))

// The profile document of a row with the columns of kSelectProfile.
http::Response profile_document(const pg::Row& row, Uuid user) {
  // Reading by name lets both kinds of row through: those of kSelectProfile and those of the
  // authenticating lookup, which has further columns.
  auto profile = named_as<ProfileRow>(row);
  if (!profile) return db_problem(profile.error());

  object answer;
  answer["email"] = profile->email;
  answer["has_2fa"] = profile->has_2fa;
  answer["must_change_password"] = profile->must_change_password;
  answer["must_enroll_2fa"] = profile->must_enroll_2fa;
  answer["role"] = profile->is_admin ? "admin" : "user";
  answer["user_id"] = ids::to_string(user);
  return json(200, answer);
}

// ---- GET /me ----

// The request is authenticated by a lookup that reads the profile too, so the answer costs the
// authentication's one statement. When a layer in front already authenticated the caller, or
// the front authenticates otherwise, the profile is one statement after it.
asio::awaitable<http::Response> get_me(const AppState& state, http::Request req) {
  // Both conditions are needed: the hook must still be the standard function, and no AuthUser may
  // have been attached to the request. If either fails, the combined lookup would bypass or repeat
  // an authentication done elsewhere.
  if (auth::authenticate_hook() == &auth::authenticate && req.extensions().get<auth::AuthUser>() == nullptr) {
    // The two statements are built on the first request that gets here and kept for later ones;
    // C++ makes the initialization of such statics thread-safe.
    static const std::string session = auth::session_lookup(kProfileColumns);
    static const std::string token = auth::token_lookup(kProfileColumns);
    auto found = co_await auth::authenticate_with(req, state, {{session}, {token}});
    if (!found) co_return problem(std::move(found).error());
    co_return profile_document(found->row, found->caller.user_id);
  }

  // Here frame supplies the caller, and the profile is then read by user id.
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto row = co_await conn->query_opt(kSelectProfile, user);
  if (!row) co_return db_problem(row.error());
  // The user's row can be gone by the time of this second statement, so an empty result is
  // answered as not found.
  if (!*row) co_return problem(ApiError::not_found());
  co_return profile_document(**row, user);
}

// ---- PATCH /me ----

asio::awaitable<http::Response> patch_me(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchMeBody>(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  // Checked, stored and answered exactly as sent; no white space is trimmed and no letter case
  // changed.
  const std::string& email = call->body.email;
  if (auto checked = validate_email(email); !checked) co_return problem(std::move(checked).error());

  object details;
  details["new_email"] = email;
  // Written before the update, so an email is not changed unless its audit row could be stored.
  if (auto written = co_await audit_self(state, user, "profile.email_changed", std::move(details)); !written)
    co_return problem(std::move(written).error());

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  if (auto updated = co_await conn->execute(kSetEmail, email, user); !updated) {
    // Just the duplicate key is the caller's to resolve and becomes a conflict; other failures are
    // answered as database errors.
    if (duplicate_key(updated.error())) co_return problem(ApiError::conflict("email already in use"));
    co_return db_problem(updated.error());
  }
  object answer;
  answer["email"] = email;
  answer["user_id"] = ids::to_string(user);
  co_return json(200, answer);
}

// ---- POST /me/password ----

asio::awaitable<http::Response> change_password(const AppState& state, http::Request req) {
  auto call = co_await frame<PasswordBody>(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  PasswordBody& b = call->body;

  std::string stored;
  {
    // Held in a block of its own, so the connection is destroyed before the password is verified
    // and hashed, both slow by design. The second block acquires a new one.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto row = co_await conn->query_opt(kSelectHash, user);
    if (!row) co_return db_problem(row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto hash = (*row)->get<std::string>(0);
    if (!hash) co_return db_problem(hash.error());
    stored = std::move(*hash);
  }
  // The old password first: a wrong one is refused even when the new one breaks the policy.
  auto matches = co_await auth::verify_password(std::move(b.old_password), std::move(stored));
  // An error means that the comparison could not be made and is internal; a false result is a
  // wrong old password.
  if (!matches) co_return problem(ApiError::internal("password verify: " + matches.error().to_string()));
  if (!*matches) co_return problem(ApiError::invalid_credentials());
  // Hashed before the transaction is opened, so that no row lock is held while the hash is
  // computed.
  auto hash = map_hash_error(co_await auth::hash_password(std::move(b.new_password)));
  if (!hash) co_return problem(std::move(hash).error());

  // The new password and the end of every session (both listeners, this one's included) commit
  // together: a password changed because it leaked never leaves the sessions opened with it.
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    // If a step fails before the commit, the handler returns without it, so neither the new hash
    // nor the deleted sessions take effect alone.
    if (auto set = co_await tx->execute(kSetPassword, *hash, user); !set)
      co_return db_problem(set.error());
    if (auto ended = co_await tx->execute(kEndSessions, user); !ended)
      co_return problem(ApiError::internal("invalidate sessions: " + AuthError::db(ended.error().message()).to_string()));
    if (auto committed = co_await tx->commit(); !committed)
      co_return db_problem(committed.error());
  }
  if (auto written = co_await audit_self(state, user, "profile.password_changed"); !written)
    co_return problem(std::move(written).error());
  co_return ok();
}

// ---- POST /me/2fa/totp/enroll ----

asio::awaitable<http::Response> totp_enroll(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  // The empty prefix leaves database errors without added text, unlike the call in passkeys.cpp,
  // which passes "select user: ".
  auto email = co_await caller_email(state, user, "");
  if (!email) co_return problem(std::move(email).error());

  auto stored = co_await auth::totp::store_secret(auth::totp::TotpService::from_state(state), user, std::move(*email));
  if (!stored) co_return problem(ApiError::internal("totp enroll: " + stored.error().to_string()));
  // The factor id identifies the enrolment in the audit row; the secret and the URL containing it
  // are kept out.
  object details;
  details["factor_id"] = ids::to_string(stored->factor_id);
  co_await audit_after_secret(state, user, "profile.totp_enroll_started", std::move(details));

  // The secret is handed over in two forms, a URL and base32 text. The enrollment flag is
  // untouched here; totp_verify clears it after a first accepted code.
  object answer;
  answer["otpauth_url"] = stored->otpauth_url;
  answer["secret_base32"] = stored->secret_base32;
  co_return json(200, answer);
}

// ---- POST /me/2fa/totp/verify ----

asio::awaitable<http::Response> totp_verify(const AppState& state, http::Request req) {
  auto call = co_await frame<TotpVerifyBody>(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;

  auto accepted =
      co_await auth::totp::verify(auth::totp::TotpService::from_state(state), user, std::move(call->body.code));
  if (!accepted) {
    // A code that does not match is the user's mistake and gets its own answer; other kinds of
    // error are internal.
    if (accepted.error().kind == AuthError::Kind::TwoFactorFailed) co_return problem(ApiError::mfa_failed());
    co_return problem(ApiError::internal("totp verify: " + accepted.error().to_string()));
  }
  if (auto written = co_await audit_self(state, user, "profile.totp_enrolled"); !written)
    co_return problem(std::move(written).error());
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Reached only with an accepted code and a stored audit row, so a failed attempt leaves the duty
  // to enroll in place.
  if (auto cleared = co_await conn->execute(kClearEnrol, user); !cleared)
    co_return db_problem(cleared.error());
  co_return ok();
}

// ---- POST /me/2fa/disable ----

asio::awaitable<http::Response> disable_2fa(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;

  // Comes first, so no factor is removed when the audit row cannot be written.
  if (auto written = co_await audit_self(state, user, "profile.2fa_disabled"); !written)
    co_return problem(std::move(written).error());
  if (auto removed = co_await auth::totp::remove(auth::totp::TotpService::from_state(state), user); !removed)
    co_return problem(ApiError::internal("totp remove: " + removed.error().to_string()));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  if (auto deleted = co_await conn->execute(kDeletePasskeys, user); !deleted)
    co_return db_problem(deleted.error());
  // Each step returns on its own failure, so the flag is set only after the TOTP factor and the
  // passkeys are gone. It obliges the user to enroll again, and it is the same flag that the
  // passkey removal reads under its lock.
  if (auto set = co_await conn->execute(kSetEnrol, user); !set) co_return db_problem(set.error());
  co_return ok();
}

// ---- POST /me/recovery-codes/regenerate ----

asio::awaitable<http::Response> regenerate_recovery_codes(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;

  auto codes = co_await auth::recovery_codes::regenerate(*state.db, user);
  if (!codes) co_return problem(ApiError::internal("regenerate codes: " + codes.error().to_string()));
  // No details are passed, so the codes do not reach the audit row. The call returns nothing to
  // check: the codes must be answered even if the row was not written.
  co_await audit_after_secret(state, user, "profile.recovery_codes_regenerated");

  boost::json::array list;
  for (const auto& code : *codes) list.emplace_back(boost::json::string(code));
  object answer;
  answer["codes"] = std::move(list);
  co_return json(200, answer);
}

}  // namespace

// The tests run in a fixed order and the first failure is answered: an empty text is reported as
// empty and not as lacking an "@". Beyond these tests the form is not examined, so "a@b" passes.
hv::Result<void, ApiError> validate_email(std::string_view email) {
  const auto refuse = [](std::string message) -> hv::Result<void, ApiError> {
    return std::unexpected(ApiError::input_validation("email", std::move(message)));
  };
  if (email.empty()) return refuse("must not be empty");
  if (email.find('@') == std::string_view::npos) return refuse("must contain @");
  // size() counts bytes: 254 pass and 255 are refused.
  if (email.size() > 254) return refuse("must be at most 254 characters");
  return {};
}

hv::Result<std::string, ApiError> map_hash_error(hv::Result<std::string, ::auth::AuthError> hashed) {
  // The routes:: qualifier is required, as the one-argument function of this namespace hides the
  // shared one. The added name is the body field that a refused password is reported under.
  return routes::map_hash_error(std::move(hashed), "new_password");
}

// Also called from passkeys.cpp. db_prefix is put in front of database errors, so that each
// caller's message tells which step failed; a missing user is answered as not found, without the
// prefix.
asio::awaitable<hv::Result<std::string, ApiError>> caller_email(AppState state, Uuid user_id, std::string db_prefix) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error(db_prefix, conn.error()));
  auto row = co_await conn->query_opt(kSelectEmail, user_id);
  if (!row) co_return std::unexpected(db_error(db_prefix, row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto email = (*row)->get<std::string>(0);
  if (!email) co_return std::unexpected(db_error(db_prefix, email.error()));
  co_return std::move(*email);
}

// The paths are relative to the API tree that this router is merged into. The state is given to
// bind along with each handler, so the handlers keep no globals of their own for it.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/me", bind(state, &get_me));
  r.patch("/me", bind(state, &patch_me));
  r.post("/me/password", bind(state, &change_password));
  r.post("/me/2fa/totp/enroll", bind(state, &totp_enroll));
  r.post("/me/2fa/totp/verify", bind(state, &totp_verify));
  r.post("/me/2fa/disable", bind(state, &disable_2fa));
  r.post("/me/recovery-codes/regenerate", bind(state, &regenerate_recovery_codes));
  return r;
}

}  // namespace halvenord::routes::user::profile
