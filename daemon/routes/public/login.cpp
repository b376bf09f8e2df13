/*
 * Checks an e-mail and password, plus a second factor where one applies, and answers with session
 * cookies, an enrolment token, a passkey challenge or a problem. handle() gathers the body, the
 * router kind and the client address and passes them to login(), which runs its steps in a fixed
 * order and returns at the first that answers. The attempt is booked as a failure before the user
 * is looked up, so an early return has to choose between leaving it counted and going through
 * withdrawn(). User data is read through state.db, lockout bookkeeping goes through
 * state.lockout_pool. Sessions are opened only once the e-mail's failures are cleared.
 */
#include "daemon/routes/public/login.hpp"

#include "auth/lockout.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "common/json.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/auth/second_factor.hpp"
#include "daemon/client_addr.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/json_body.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

// Stands ahead of handle(), because a specialisation must be declared before the first use that
// would instantiate the template for LoginRequest.
template <>
struct hv::json::Traits<halvenord::routes::public_::login::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
};

namespace halvenord::routes::public_::login {
namespace {

namespace asio = boost::asio;
namespace bf = ::auth::brute_force;
using ::auth::SessionOrigin;

// The columns must stay in the order of UserRow's described members, since pg::as reads the row
// into the struct by position.
constexpr std::string_view kSelectUser =
    "SELECT id, password_hash, must_change_password, must_enroll_2fa, status FROM users WHERE email = $1";
constexpr std::string_view kSelectAccount = "SELECT status, suspended_until FROM hosting_accounts WHERE user_id = $1";
// EXISTS yields exactly one row, false for a user without roles, so is_admin() can use query_one
// and read column 0.
constexpr std::string_view kSelectIsAdmin =
    "SELECT EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 AND r.name = 'admin')";
// Run by open_session() right after the session is created, since the create call there is not
// given the CSRF token.
constexpr std::string_view kSetCsrf = "UPDATE sessions SET csrf_token = $1 WHERE id = $2";

// A well-formed Argon2id string that no password matches: verified in place of a missing
// user's hash, so unknown e-mails take as long as wrong passwords.
constexpr std::string_view kNoUserHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct UserRow {
  boost::uuids::uuid id{};
  std::string password_hash;
  bool must_change_password = false;
  bool must_enroll_2fa = false;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(UserRow, (), (id, password_hash, must_change_password, must_enroll_2fa, status))

struct AccountRow {
  // A NULL status is read as nullopt; account_suspension() turns it into an empty string, which is
  // not "suspended", so suspended_until alone then decides.
  std::optional<std::string> status;
  std::optional<hv::TimePoint> suspended_until;
};
BOOST_DESCRIBE_STRUCT(AccountRow, (), (status, suspended_until))

http::Response refuse(ApiError e) { return middleware::problem_response(std::move(e)); }
http::Response refuse(::auth::AuthError e) { return refuse(ApiError::from_auth_error(std::move(e))); }
ApiError db(const pg::Error& e) { return ApiError::db(e.message()); }

// Maps Admin to User and anything else to Admin, so applying it to the listener's origin gives the
// origin of an administrator's second session.
SessionOrigin other(SessionOrigin o) { return o == SessionOrigin::Admin ? SessionOrigin::User : SessionOrigin::Admin; }

// With neither Max-Age nor Expires the browser keeps the cookie for its own session only. HttpOnly
// hides the token from page scripts, unlike the hv_csrf cookie that login() adds.
std::string session_cookie_header(SessionOrigin origin, std::string_view token) {
  return fmt::format("{}={}; Secure; HttpOnly; SameSite=Strict; Path=/", auth::session_cookie_name(origin), token);
}


// Takes back an attempt that was no failed guess (an error of ours, a suspended account, a
// second factor not sent) and answers `answer`. A failure to take it back leaves it counted.
asio::awaitable<http::Response> withdrawn(pg::Pool pool, bf::Attempt attempt, http::Response answer) {
  (void)co_await bf::forget_attempt(std::move(pool), attempt);
  co_return answer;
}

// Has three outcomes: an error for a failed connection, statement or row read, an empty optional
// when no user has this e-mail, and the user. login() depends on the difference, because an error
// takes the attempt back while an empty optional leaves it counted.
asio::awaitable<hv::Result<std::optional<UserRow>, ApiError>> find_user(pg::Pool pool, std::string email) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db(conn.error()));
  auto row = co_await conn->query_opt(kSelectUser, email);
  if (!row) co_return std::unexpected(db(row.error()));
  if (!*row) co_return std::optional<UserRow>{};
  auto user = pg::as<UserRow>(**row);
  if (!user) co_return std::unexpected(db(user.error()));
  co_return std::optional<UserRow>(std::move(*user));
}

asio::awaitable<hv::Result<bool, ApiError>> is_admin(pg::Pool pool, boost::uuids::uuid user_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db(conn.error()));
  auto row = co_await conn->query_one(kSelectIsAdmin, user_id);
  if (!row) co_return std::unexpected(db(row.error()));
  auto v = row->get<bool>(0);
  if (!v) co_return std::unexpected(db(v.error()));
  co_return *v;
}

// The suspension reason of the user's hosting account, if any.
asio::awaitable<hv::Result<std::optional<std::string_view>, ApiError>> account_suspension(pg::Pool pool,
                                                                                          boost::uuids::uuid user_id,
                                                                                          hv::TimePoint now) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db(conn.error()));
  auto row = co_await conn->query_opt(kSelectAccount, user_id);
  if (!row) co_return std::unexpected(db(row.error()));
  // A user without a hosting account cannot be suspended through one, so the login goes on.
  if (!*row) co_return std::optional<std::string_view>{};
  auto account = pg::as<AccountRow>(**row);
  if (!account) co_return std::unexpected(db(account.error()));
  co_return suspension_reason(account->status.value_or(""), account->suspended_until, now);
}

// A session of `origin` carrying the login's CSRF token; its cookie token.
asio::awaitable<hv::Result<std::string, ApiError>> open_session(AppState state, boost::uuids::uuid user_id,
                                                                SessionOrigin origin, asio::ip::address client,
                                                                std::string csrf) {
  // The session exists from here on, before its CSRF token is stored; the cookie token is handed
  // out only if the update below succeeds too.
  auto created = co_await state.sessions->create(user_id, origin, client, std::nullopt);
  if (!created) co_return std::unexpected(ApiError::from_auth_error(std::move(created).error()));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db(conn.error()));
  auto done = co_await conn->execute(kSetCsrf, csrf, created->record.id);
  if (!done) co_return std::unexpected(db(done.error()));
  co_return std::move(created->token);
}

asio::awaitable<http::Response> handle(const AppState& state, http::Request req) {
  auto body = co_await read_json_body<LoginRequest>(req);
  if (!body) co_return std::move(body).error();
  // The pointer refers into req, which lives in this coroutine's frame until login() has finished.
  // A missing kind is refused just like Public, since neither names a listener.
  const auto* kind = req.extensions().get<RouterKind>();
  if (kind == nullptr || *kind == RouterKind::Public)
    co_return refuse(ApiError::internal("login handler reached with Public RouterKind"));
  // The front's client address (forwarding headers believed only from trusted proxies);
  // without the front, the TCP peer.
  std::optional<asio::ip::address> client;
  if (const auto* addr = req.extensions().get<ClientAddr>()) client = addr->ip;
  else if (req.peer()) client = client_addr::normalize(req.peer()->address);
  if (!client) co_return refuse(ApiError::internal("login: no client address"));
  // state is a const reference, so std::move copies it here and the handler's own AppState stays
  // intact for later requests.
  co_return co_await login(std::move(state), *kind, *client, std::move(*body));
}

}  // namespace

hv::Result<std::string, ::auth::AuthError> new_csrf_token() { return ::auth::random_token(); }

// The administrator's status is tested first and wins over a time limit. With status "active" and
// suspended_until 12:00, a login at 11:59 gets the resource limit text and one at 12:00 gets
// nullopt. The views point at string literals, so they stay valid after the row they were derived
// from is gone.
std::optional<std::string_view> suspension_reason(std::string_view status, std::optional<hv::TimePoint> suspended_until,
                                                  hv::TimePoint now) {
  if (status == "suspended") return "account suspended by administrator";
  if (suspended_until && *suspended_until > now) return "account temporarily suspended (resource limit)";
  return std::nullopt;
}

asio::awaitable<http::Response> login(AppState state, RouterKind kind, asio::ip::address client, LoginRequest body) {
  // 1. Listener.
  const auto listener = auth::origin_of(kind);
  // Repeats the check in handle() because login() is also declared in the header and can be called
  // directly; *listener is dereferenced further down.
  if (!listener) co_return refuse(ApiError::internal("login handler reached with Public RouterKind"));
  const pg::Pool lockout = *state.lockout_pool;

  // 3, 4. Locks; an attempt that passes them counts as a failure from here on, until it is
  // taken back or the login succeeds.
  auto attempt = co_await bf::begin_attempt(lockout, body.email, client);
  if (!attempt) co_return refuse(std::move(attempt).error());

  // 5, 6. The user, and only an active one. Unknown and inactive users cost a password
  // check too.
  auto found = co_await find_user(*state.db, body.email);
  if (!found) co_return co_await withdrawn(lockout, *attempt, refuse(std::move(found).error()));
  // Both cases leave the attempt counted and give the same answer as a wrong password. The result
  // of the substitute check is dropped, as only its running time matters.
  if (!*found || (*found)->status != "active") {
    (void)co_await auth::verify_password(body.password, std::string(kNoUserHash));
    co_return refuse(ApiError::invalid_credentials());
  }
  // Moves the row out of found, which must not be read after this line.
  const UserRow user = std::move(**found);

  // 7. Password; on the admin listener only administrators get past, answered exactly as a
  // wrong password.
  auto matches = co_await auth::verify_password(body.password, user.password_hash);
  if (!matches)
    co_return co_await withdrawn(lockout, *attempt,
                                 refuse(ApiError::internal(fmt::format("password verify: {}", matches.error()))));
  // A plain return without withdrawn() is what keeps the failure recorded, here as well as for a
  // missing admin role below.
  if (!*matches) co_return refuse(ApiError::invalid_credentials());
  auto admin = co_await is_admin(*state.db, user.id);
  if (!admin) co_return co_await withdrawn(lockout, *attempt, refuse(std::move(admin).error()));
  // Tested only after the password matched. On the user listener the role does not block anyone,
  // but *admin is needed again for the second session and the "role" field.
  if (*listener == SessionOrigin::Admin && !*admin) co_return refuse(ApiError::invalid_credentials());

  // 8. Suspension of the hosting account.
  auto suspended = co_await account_suspension(*state.db, user.id, state.clock->now());
  if (!suspended) co_return co_await withdrawn(lockout, *attempt, refuse(std::move(suspended).error()));
  // The password was right, so the attempt is taken back. The client sees the fixed
  // kSuspendedText, not which of the two reasons applied.
  if (*suspended) co_return co_await withdrawn(lockout, *attempt, refuse(ApiError::forbidden(std::string(kSuspendedText))));

  // 9. Second factor.
  auth::SecondFactorInput factors;
  factors.user_id = user.id;
  factors.must_enroll_2fa = user.must_enroll_2fa;
  // Only the factor fields are moved out of body; body.email must stay whole, because clearing the
  // failures and the enrolment answer still read it.
  factors.totp_code = std::move(body.totp_code);
  factors.recovery_code = std::move(body.recovery_code);
  factors.passkey = std::move(body.passkey);
  auto second = co_await auth::check_second_factor(state, std::move(factors));
  if (!second) {
    // check_second_factor() decides whether its refusal was a guess. A refused code keeps the
    // attempt counted, while a code that was not sent falls to the next line and is taken back.
    if (second.error().counts_as_failed_login) co_return refuse(std::move(second.error().error));
    co_return co_await withdrawn(lockout, *attempt, refuse(std::move(second.error().error)));
  }
  if (auto* enroll = std::get_if<auth::EnrollmentRequired>(&*second)) {
    // The password was correct, so the failures go even though no session is opened. This has to
    // succeed before the enrolment token is handed out.
    if (auto r = co_await bf::clear_failed_logins(lockout, body.email); !r) co_return refuse(std::move(r).error());
    boost::json::object out;
    out["email"] = body.email;
    out["enrollment_token"] = enroll->enrollment_token;
    out["status"] = "enroll_mfa_required";
    out["user_id"] = ids::to_string(user.id);
    co_return json_ok(out);
  }
  if (auto* passkey = std::get_if<auth::PasskeyRequired>(&*second)) {
    boost::json::object out;
    out["challenge_id"] = ids::to_string(passkey->challenge.challenge_id);
    out["options"] = passkey->challenge.options;
    out["status"] = "passkey_required";
    out["user_id"] = ids::to_string(user.id);
    // The login is only half done here. The client sends it again with the signed challenge, and
    // that request books an attempt of its own, so leaving this one counted would charge a failure
    // for each ordinary passkey login.
    co_return co_await withdrawn(lockout, *attempt, json_ok(out));
  }

  // 10. The e-mail's failures are forgotten.
  if (auto r = co_await bf::clear_failed_logins(lockout, body.email); !r) co_return refuse(std::move(r).error());

  // 12-14. Sessions with one CSRF token.
  auto csrf = new_csrf_token();
  if (!csrf) co_return refuse(std::move(csrf).error());
  // The listener's session comes first and its token goes into the first cookie. The same *csrf is
  // passed for both sessions, so the single hv_csrf cookie fits either of them.
  auto first = co_await open_session(state, user.id, *listener, client, *csrf);
  if (!first) co_return refuse(std::move(first).error());
  std::optional<std::string> second_token;
  // An administrator logging in on the user listener gets a User session first and an Admin
  // session second; on the admin listener it is the reverse.
  if (*admin) {
    auto s = co_await open_session(state, user.id, other(*listener), client, *csrf);
    if (!s) co_return refuse(std::move(s).error());
    second_token = std::move(*s);
  }

  // 15. Answer and cookies.
  boost::json::object out;
  out["must_change_password"] = user.must_change_password;
  // Can be a constant, because a user who still had to enrol was answered with the enrolment token
  // above.
  out["must_enroll_2fa"] = false;
  out["role"] = *admin ? "admin" : "user";
  out["user_id"] = ids::to_string(user.id);
  http::Response res = json_ok(out);
  res.headers().add("set-cookie", session_cookie_header(*listener, *first));
  if (second_token) res.headers().add("set-cookie", session_cookie_header(other(*listener), *second_token));
  // Left without HttpOnly, so page scripts can read the token.
  res.headers().add("set-cookie", fmt::format("hv_csrf={}; Secure; SameSite=Strict; Path=/", *csrf));
  co_return res;
}

// The lambda owns the AppState and handle() takes it by reference, so the handler must outlive
// every request coroutine it has started.
http::Handler handler(AppState state) {
  return [state = std::move(state)](http::Request req) { return handle(state, std::move(req)); };
}

}  // namespace halvenord::routes::public_::login
