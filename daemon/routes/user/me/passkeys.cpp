/*
 * Lists, registers, renames and removes the passkeys of the calling user, with the ceremony and
 * the storage left to auth::webauthn. Registration takes two requests: the first hands out a
 * challenge id and options, the second must bring that id back with the credential. Removal runs
 * under a lock on the user's row, because it depends on how many second factors remain. The calls
 * into the passkey store carry the caller's user id, and registration and removal write an audit
 * row once the change is stored.
 */
#include "daemon/routes/user/me/passkeys.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/auth/webauthn.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/profile.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::user::passkeys {

// The second half of a registration: challenge_id is the one that register_start answered, and
// credential is passed on as a JSON object without being inspected here.
struct FinishBody {
  boost::uuids::uuid challenge_id{};
  boost::json::object credential;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(FinishBody, (), (challenge_id, credential, name))

struct RenameBody {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RenameBody, (), (name))

namespace {

namespace webauthn = auth::webauthn;
using boost::json::object;
using ids::Uuid;

// Used by the four handlers that begin or make a change; list passes a default Route instead.
constexpr Route session_only{.session_only = true};

// Reads the flag and locks the row until the transaction ends. With two factors and two removals
// at once, the second waits here while the first counts 2, deletes and commits; the second then
// counts 1 and is refused.
constexpr std::string_view kLockUser = "SELECT must_enroll_2fa FROM users WHERE id = $1 FOR UPDATE";
constexpr std::string_view kLastFactor = "Enroll another 2FA method before removing your last factor.";

// The audit row of a change of one of the caller's passkeys.
asio::awaitable<hv::Result<void, ApiError>> audit_passkey(AppState state, Uuid user, std::string action,
                                                          std::optional<std::string> credential_id, object details) {
  // Runs on the pool and not on a transaction of the caller, so it is to be called after the
  // change has been stored.
  auto written = co_await audit::record(*state.db, state.clock, user, std::move(action), std::string("passkey"),
                                        std::move(credential_id), boost::json::value(std::move(details)));
  if (!written) co_return std::unexpected(ApiError::internal("audit: " + written.error().to_string()));
  co_return hv::Result<void, ApiError>{};
}

// A missing parameter becomes an empty string, which avoids dereferencing an empty optional.
std::string credential_id_of(const http::Request& req) { return std::string(req.param("credential_id").value_or("")); }

// ---- GET /me/passkeys ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {});
  if (!call) co_return std::move(call).error();
  auto passkeys = co_await webauthn::load_passkeys(*state.db, call->caller.user_id);
  if (!passkeys) co_return problem(ApiError::internal("list passkeys: " + passkeys.error().to_string()));
  // Starts as an empty array, so a user without passkeys gets [] and not null. Just the id and the
  // name are copied out of each stored passkey.
  boost::json::array answer;
  for (const auto& p : *passkeys) {
    object item;
    item["credential_id"] = p.credential_id;
    item["name"] = p.name;
    answer.emplace_back(std::move(item));
  }
  co_return http::Response::json(200, hv::json::to_string(boost::json::value(std::move(answer))));
}

// ---- POST /me/passkeys/register/start ----

asio::awaitable<http::Response> register_start(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  // The prefix goes in front of database errors only; a user row that is gone is answered as not
  // found.
  auto email = co_await profile::caller_email(state, user, "select user: ");
  if (!email) co_return problem(std::move(email).error());

  auto started = co_await state.webauthn->start_registration(user, std::move(*email));
  if (!started) co_return problem(ApiError::internal("start registration: " + started.error().to_string()));
  object answer;
  // The client has to send this id back to register_finish, which uses it to find the ceremony
  // kept by state.webauthn.
  answer["challenge_id"] = ids::to_string(started->challenge_id);
  answer["options"] = std::move(started->options);
  co_return json(200, answer);
}

// ---- POST /me/passkeys/register/finish ----

asio::awaitable<http::Response> register_finish(const AppState& state, http::Request req) {
  auto call = co_await frame<FinishBody>(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  // A reference, because the credential and the name are moved out of the body below; neither may
  // be read from b after that.
  FinishBody& b = call->body;

  // A challenge begun by another user is refused like a spent one, so nobody attaches a
  // passkey to somebody else's login.
  auto stored = co_await state.webauthn->finish_registration(user, b.challenge_id,
                                                             boost::json::value(std::move(b.credential)),
                                                             std::move(b.name));
  if (!stored) co_return problem(ApiError::internal("finish registration: " + stored.error().to_string()));
  object details;
  // Taken from the stored passkey, since b.name has been moved from by now. The credential id of
  // the audit row is left empty for a registration.
  details["name"] = stored->name;
  if (auto written = co_await audit_passkey(state, user, "profile.passkey.registered", std::nullopt, std::move(details));
      !written)
    co_return problem(std::move(written).error());
  co_return http::Response(201);
}

// ---- PATCH /me/passkeys/{credential_id} ----

asio::awaitable<http::Response> rename(const AppState& state, http::Request req) {
  auto call = co_await frame<RenameBody>(req, state, session_only);
  if (!call) co_return std::move(call).error();
  // Copied into a string of its own, because trim yields a part of the body's text. A name of
  // nothing but blanks ends up empty and is refused.
  std::string name(hv::text::trim(call->body.name));
  if (name.empty()) co_return problem(ApiError::input_validation("name", "must not be empty"));

  auto renamed =
      co_await webauthn::rename_passkey(*state.db, call->caller.user_id, credential_id_of(req), std::move(name));
  // There are two levels of result: an error means that the store failed, while a false value
  // means that no passkey of this caller has that id, hence not found.
  if (!renamed) co_return problem(ApiError::internal("rename: " + renamed.error().to_string()));
  if (!*renamed) co_return problem(ApiError::not_found());
  co_return http::Response(204);
}

// ---- DELETE /me/passkeys/{credential_id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, session_only);
  if (!call) co_return std::move(call).error();
  const Uuid user = call->caller.user_id;
  const std::string credential_id = credential_id_of(req);

  // Checked before the factor count, so that an unknown id is answered as not found. Otherwise a
  // user with a single factor who mistypes an id would be told to enroll another method.
  auto passkeys = co_await webauthn::load_passkeys(*state.db, user);
  if (!passkeys) co_return problem(ApiError::internal("list passkeys: " + passkeys.error().to_string()));
  bool owned = false;
  for (const auto& p : *passkeys) owned = owned || p.credential_id == credential_id;
  if (!owned) co_return problem(ApiError::not_found());

  // The user row stays locked from the count to the delete, so two removals at once cannot
  // between them take away the last factor.
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select user: ", conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem("select user: ", tx.error());
    auto row = co_await tx->query_one(kLockUser, user);
    if (!row) co_return db_problem("select user: ", row.error());
    auto must_enroll = row->get<bool>(0);
    if (!must_enroll) co_return db_problem("select user: ", must_enroll.error());
    // Counted on the locked transaction, never on a separate connection. With the flag set, a
    // count of 0 or 1 refuses; with it clear, a count of 1 refuses; a count of 2 lets the removal
    // go on in either case.
    auto factors = co_await webauthn::count_second_factors(*tx, user);
    if (!factors) co_return problem(ApiError::internal("factor count: " + factors.error().to_string()));
    // Two-factor protection is on while the flag is set or any live factor remains; then the
    // only remaining factor stays.
    if ((*must_enroll || *factors > 0) && *factors <= 1)
      co_return problem(ApiError::input_validation("credential_id", std::string(kLastFactor)));
    auto deleted = co_await webauthn::delete_passkey(*tx, user, credential_id);
    if (!deleted) co_return problem(ApiError::internal("delete passkey: " + deleted.error().to_string()));
    // The list above was read before the lock was taken, so another request may have removed this
    // passkey in the meantime.
    if (!*deleted) co_return problem(ApiError::not_found());
    // The delete stands only once this succeeds; the early returns above leave the block without a
    // commit.
    if (auto committed = co_await tx->commit(); !committed)
      co_return problem(ApiError::internal("delete passkey: " + ::auth::AuthError::db(committed.error().message()).to_string()));
  }
  // The block has ended, so the transaction and its connection are destroyed before the audit is
  // given the pool.
  if (auto written = co_await audit_passkey(state, user, "profile.passkey.deleted", credential_id, {}); !written)
    co_return problem(std::move(written).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/passkeys", bind(state, &list));
  r.post("/me/passkeys/register/start", bind(state, &register_start));
  r.post("/me/passkeys/register/finish", bind(state, &register_finish));
  r.patch("/me/passkeys/{credential_id}", bind(state, &rename));
  r.delete_("/me/passkeys/{credential_id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::passkeys
