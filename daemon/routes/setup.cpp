/*
 * Serves the first-login setup link: GET shows a password form or the user's data as JSON, POST
 * sets the password and enrols a TOTP factor. Both handlers insist on HTTPS and resolve the link's
 * token through check_token(), which compares it with the bcrypt hash of each pending user. post()
 * then hashes the password and, in one transaction, locks the user row, checks that the same token
 * hash is still there, stores the factor and clears the token. The audit entry follows the commit,
 * and the answer carries the new secret as a page or as JSON.
 */
#include "daemon/routes/setup.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/json_body.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"
#include "pg/struct_rows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

namespace halvenord::routes::setup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fetches every pending user instead of searching for the token: bcrypt hashes are salted, so the
// token cannot be turned into a value to compare in SQL.
constexpr std::string_view kPending =
    "SELECT id, first_login_token_bcrypt, first_login_token_expires_at FROM users "
    "WHERE first_login_token_bcrypt IS NOT NULL";
// A row of kPending.
struct PendingRow {
  boost::uuids::uuid id{};
  std::string first_login_token_bcrypt;
  hv::TimePoint first_login_token_expires_at{};
};
// The member order has to follow the column order of kPending.
BOOST_DESCRIBE_STRUCT(PendingRow, (), (id, first_login_token_bcrypt, first_login_token_expires_at))

constexpr std::string_view kSelectEmail = "SELECT email FROM users WHERE id = $1";
// The row lock lasts until the transaction ends, so a second submission for the same user waits
// here and then reads what the first one left behind.
constexpr std::string_view kLockUser = "SELECT first_login_token_bcrypt FROM users WHERE id = $1 FOR NO KEY UPDATE";
// Setting the token hash to NULL takes the user out of kPending and so makes the link usable once.
// Matching the old hash in WHERE means a token replaced in the meantime updates no row.
constexpr std::string_view kComplete =
    "UPDATE users SET password_hash = $1, must_change_password = FALSE, must_enroll_2fa = FALSE, "
    "first_login_token_bcrypt = NULL, first_login_token_expires_at = NULL, updated_at = NOW() "
    "WHERE id = $2 AND first_login_token_bcrypt = $3";

// One text for an empty, over-long, unknown or already used token, so the answer does not tell
// these cases apart.
constexpr std::string_view kInvalidToken = "invalid token";

// The empty form action posts back to the page's own URL, which carries the token. The minlength
// attributes bind only the browser; post() checks the length again.
constexpr std::string_view kSetupPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Halvenore — initial setup</title>\n"
    "</head>\n"
    "<body style=\"font-family: monospace; max-width: 600px; margin: 2em auto;\">\n"
    "<h1>Halvenore — initial admin setup</h1>\n"
    "<p>Welcome. This is the first-login bootstrap. Set your password; a TOTP\n"
    "secret will be generated for you on the next page.</p>\n"
    "<form method=\"POST\" action=\"\">\n"
    "<p><label>Password (min 12 chars; mix upper/lower/digit/symbol):\n"
    "<input type=\"password\" name=\"password\" required minlength=\"12\" style=\"width: 100%;\"></label></p>\n"
    "<p><label>Repeat password:\n"
    "<input type=\"password\" name=\"password_confirm\" required minlength=\"12\" style=\"width: 100%;\"></label></p>\n"
    "<p><button type=\"submit\">Continue</button></p>\n"
    "</form>\n"
    "</body>\n"
    "</html>";

// Both arguments are inserted as they are, so the caller must have passed them through
// escape_html(). The text is a fmt format string: a literal brace added to it, in a style rule for
// instance, has to be doubled.
std::string completion_page(std::string_view secret_html, std::string_view url_html) {
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Halvenore — setup complete</title>\n"
      "</head>\n"
      "<body style=\"font-family: monospace; max-width: 600px; margin: 2em auto;\">\n"
      "<h1>Setup complete</h1>\n"
      "<p>Enroll this TOTP secret in your authenticator app (Google Authenticator,\n"
      "Authy, 1Password, Bitwarden, etc.):</p>\n"
      "<pre style=\"font-size: 1.5em; padding: 1em; background: #eee;\">{}</pre>\n"
      "<p>Or use the otpauth URL directly:</p>\n"
      "<pre style=\"padding: 1em; background: #eee; word-break: break-all;\">{}</pre>\n"
      "<p><strong>Save this now.</strong> The secret is shown only once and cannot be\n"
      "retrieved later. If you lose it, ask the admin to reset 2FA.</p>\n"
      "<p><a href=\"/login\">Continue to login</a></p>\n"
      "</body>\n"
      "</html>",
      secret_html, url_html);
}

http::Response refuse(ApiError e) { return middleware::problem_response(std::move(e)); }

// Slows down refused submissions and tokens by 50 ms. Only this coroutine waits, not its thread,
// and as_tuple returns a timer error as a value instead of throwing it.
asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Visible ASCII (0x20..0x7E) and tab only.
bool plain_header(std::string_view v) {
  // Reading the bytes as unsigned char matters where char is signed: a byte such as 0xC3 would
  // otherwise be negative.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Relies on the forwarded header alone. A request without it counts as plain HTTP, as does any
// value other than exactly "https", such as "HTTPS" or a list.
bool over_https(const http::Request& req) {
  auto v = req.header("x-forwarded-proto");
  return v && plain_header(*v) && *v == "https";
}

// A substring search without regard to q values: "text/html, application/json;q=0.1" already
// selects JSON. It governs the form of the answer only; how the body is parsed depends on the
// content type.
bool wants_json(const http::Request& req) {
  auto v = req.header("accept");
  return v && plain_header(*v) && v->find("application/json") != std::string_view::npos;
}

http::Response html(std::string body) {
  return with_page_csp(http::Response(200, std::move(body), "text/html; charset=utf-8"));
}
// The members in the order they were added ("user_id" first), not sorted.
http::Response json_ok(const boost::json::object& body) {
  return with_page_csp(http::Response::json(200, boost::json::serialize(body)));
}

// The two entries as submitted; read_form() and read_json() only guarantee that both were present,
// and post() compares them and checks the length.
struct SetupForm {
  std::string password;
  std::string password_confirm;
};

// Returns -1 for anything that is not a hex digit, which form_decode() reports as an invalid
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL form encoding for one name or value. It must run after the body has been split at '&'
// and '=', since an escaped separator would otherwise be taken for a real one.
hv::Result<std::string, std::string> form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails with 0 + 2 >= 2, while
      // "%41" has size 3 and passes.
      if (i + 2 >= s.size())
        return std::unexpected(std::string("truncated percent escape"));
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid percent escape"));
      // For "%2B" this gives 2 * 16 + 11 = 43, the plus sign, which is how a real plus survives
      // the rule that '+' means a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the pairs one by one from the front of the body. Unknown names are ignored, but only after
// their name and value were decoded, so a bad escape in a foreign field still refuses the form.
hv::Result<SetupForm, std::string> read_form(std::string_view body) {
  std::optional<std::string> password;
  std::optional<std::string> confirm;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    // Without a further '&' the pair was the rest of the body, and the empty view ends the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = form_decode(pair.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    // A name without '=' counts as present with an empty value, so it does not lead to the missing
    // field error.
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    std::optional<std::string>* slot = nullptr;
    if (*name == "password") slot = &password;
    else if (*name == "password_confirm") slot = &confirm;
    else continue;
    // Refuses a repeated field, even with equal values, instead of letting the first or last one
    // win.
    if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", *name));
    *slot = std::move(*value);
  }
  if (!password) return std::unexpected(std::string("missing field `password`"));
  if (!confirm) return std::unexpected(std::string("missing field `password_confirm`"));
  return SetupForm{std::move(*password), std::move(*confirm)};
}

// Accepts an object with the two named fields or an array of exactly two strings, password first
// and the repetition second.
hv::Result<SetupForm, std::string> read_json(std::string_view body) {
  auto v = hv::json::parse(body);
  if (!v) return std::unexpected(v.error().message);
  if (auto* arr = v->if_array()) {
    if (arr->size() != 2) return std::unexpected(fmt::format("expected 2 elements, found {}", arr->size()));
    if (!(*arr)[0].is_string() || !(*arr)[1].is_string())
      return std::unexpected(std::string("expected two strings"));
    return SetupForm{std::string((*arr)[0].get_string()), std::string((*arr)[1].get_string())};
  }
  auto* obj = v->if_object();
  if (obj == nullptr) return std::unexpected(std::string("expected struct SetupForm"));
  std::optional<std::string> password;
  std::optional<std::string> confirm;
  for (const auto& kv : *obj) {
    std::optional<std::string>* slot = nullptr;
    if (kv.key() == "password") slot = &password;
    else if (kv.key() == "password_confirm") slot = &confirm;
    else continue;
    if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", std::string_view(kv.key())));
    // The type is checked for the two known fields only; unknown keys were skipped above whatever
    // their value.
    if (!kv.value().is_string())
      return std::unexpected(fmt::format("field `{}`: expected a string", std::string_view(kv.key())));
    *slot = std::string(kv.value().get_string());
  }
  if (!password) return std::unexpected(std::string("missing field `password`"));
  if (!confirm) return std::unexpected(std::string("missing field `password_confirm`"));
  return SetupForm{std::move(*password), std::move(*confirm)};
}

// A prefix test, so parameters may follow, as in "application/json; charset=utf-8". Any other
// type, or none, makes post() read the body as a form.
bool json_content_type(const http::Request& req) {
  auto v = req.header("content-type");
  return v && plain_header(*v) && v->size() >= 16 && v->starts_with("application/json");
}

asio::awaitable<hv::Result<std::string, ApiError>> lookup_email(AppState state, boost::uuids::uuid user) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(ApiError::db(fmt::format("lookup user email: {}", conn.error().message())));
  auto row = co_await conn->query_opt(kSelectEmail, user);
  if (!row) co_return std::unexpected(ApiError::db(fmt::format("lookup user email: {}", row.error().message())));
  // The user can disappear between check_token() and this query, as the two run separately and
  // without a lock.
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto email = (*row)->get<std::string>("email");
  if (!email) co_return std::unexpected(ApiError::db(fmt::format("lookup user email: {}", email.error().message())));
  co_return std::move(*email);
}

asio::awaitable<http::Response> show(const AppState& state, http::Request req) {
  // Comes before the token is looked at, so a plain HTTP request learns nothing about whether it
  // is valid.
  if (!over_https(req)) co_return refuse(ApiError::upgrade_required());
  auto pending = co_await check_token(state, std::string(req.param("token").value_or("")));
  if (!pending) co_return refuse(std::move(pending).error());
  // The HTML page is the same for every user, so the e-mail is looked up for JSON callers only.
  if (!wants_json(req)) co_return html(std::string(kSetupPage));
  auto email = co_await lookup_email(state, pending->user_id);
  if (!email) co_return refuse(std::move(email).error());
  boost::json::object out;
  out["user_id"] = ids::to_string(pending->user_id);
  out["email"] = *email;
  co_return json_ok(out);
}

// Runs the cheap checks first: transport, body, matching passwords and length all come before the
// token is compared, and the password is hashed only for a valid token.
asio::awaitable<http::Response> post(const AppState& state, http::Request req) {
  if (!over_https(req)) co_return refuse(ApiError::upgrade_required());
  const bool json = wants_json(req);
  auto body = co_await read_body(req);
  if (!body) co_return std::move(body).error();
  // Starts as an error merely because a value is needed; both branches below replace it.
  hv::Result<SetupForm, std::string> form = std::unexpected(std::string());
  if (json_content_type(req)) {
    form = read_json(*body);
    if (!form) co_return refuse(ApiError::input_validation("body", fmt::format("invalid json: {}", form.error())));
  } else {
    form = read_form(*body);
    if (!form) co_return refuse(ApiError::input_validation("body", fmt::format("invalid form: {}", form.error())));
  }
  if (form->password != form->password_confirm) {
    co_await pause();
    co_return refuse(ApiError::input_validation("password_confirm", "passwords do not match"));
  }
  if (form->password.size() < 12) {
    co_await pause();
    co_return refuse(ApiError::input_validation("password", "password must be at least 12 characters"));
  }

  // Establishes which user the token belongs to, but holds no lock, so the result can be out of
  // date by the time the update runs. The locked read further down checks it again.
  auto pending = co_await check_token(state, std::string(req.param("token").value_or("")));
  if (!pending) co_return refuse(std::move(pending).error());

  // Done before the transaction begins, so that neither a pooled connection nor the row lock is
  // held while the slow hash is computed.
  auto hashed = co_await auth::hash_password(form->password);
  if (!hashed) {
    if (hashed.error().kind == ::auth::AuthError::Kind::PasswordPolicy)
      co_return refuse(ApiError::input_validation("password", hashed.error().text));
    co_return refuse(ApiError::internal(fmt::format("password hash: {}", hashed.error())));
  }
  auto email = co_await lookup_email(state, pending->user_id);
  if (!email) co_return refuse(std::move(email).error());

  // One submission completes the setup: the user row stays locked from the check that the
  // token is still pending until the update that ends it is committed. The TOTP factor is
  // enrolled in the same transaction, so the factor and the completed setup commit together,
  // on the one connection.
  std::optional<auth::totp::StoredSecret> enrolled;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return refuse(ApiError::db(fmt::format("begin tx: {}", conn.error().message())));
    auto tx = co_await conn->transaction();
    if (!tx) co_return refuse(ApiError::db(fmt::format("begin tx: {}", tx.error().message())));
    auto locked = co_await tx->query_opt(kLockUser, pending->user_id);
    if (!locked) co_return refuse(ApiError::db(fmt::format("update user: {}", locked.error().message())));
    std::optional<std::string> current;
    if (*locked) {
      auto h = (*locked)->get<std::optional<std::string>>("first_login_token_bcrypt");
      if (!h) co_return refuse(ApiError::db(fmt::format("update user: {}", h.error().message())));
      current = std::move(*h);
    }
    // An empty optional differs from any hash, so a deleted user and an already cleared token both
    // end here, together with a token that was replaced. Of two parallel submissions, the one that
    // gets the lock second is refused at this point.
    if (current != pending->token_hash) {
      co_await pause();
      co_return refuse(ApiError::forbidden(std::string(kInvalidToken)));
    }

    // Must be given the open transaction, not the pool, so that a later failure does not leave a
    // factor without a completed setup.
    auto stored =
        co_await auth::totp::store_secret(*tx, auth::totp::TotpService::from_state(state), pending->user_id, *email);
    if (!stored) co_return refuse(ApiError::internal(fmt::format("totp enroll: {}", stored.error())));

    auto updated = co_await tx->execute(kComplete, *hashed, pending->user_id, pending->token_hash);
    if (!updated) co_return refuse(ApiError::db(fmt::format("update user: {}", updated.error().message())));
    // Exactly one row has to change; with none, the function returns before commit() and the
    // stored factor is not kept.
    if (*updated != 1) co_return refuse(ApiError::forbidden(std::string(kInvalidToken)));
    auto committed = co_await tx->commit();
    if (!committed) co_return refuse(ApiError::db(fmt::format("commit: {}", committed.error().message())));
    // Kept outside the block because the secret is needed for the answer. The block's end releases
    // the transaction and its connection before the audit call turns to the pool.
    enrolled = std::move(*stored);
  }
  const auth::totp::StoredSecret* stored = &*enrolled;

  boost::json::object details;
  details["totp_factor_id"] = ids::to_string(stored->factor_id);
  auto audited = co_await audit::record(*state.db, state.clock, pending->user_id,
                                        std::string("auth.first_login_setup_complete"), std::string("user"),
                                        ids::to_string(pending->user_id), boost::json::value(std::move(details)));
  // A failed audit entry is only logged. The password and factor are already committed and the
  // token is spent, so an error answer here would withhold a secret that is shown just once.
  if (!audited) {
    const auto error_text = audited.error().to_string();
    const auto user_text = ids::to_string(pending->user_id);
    hv::log::warn("setup", "first-login setup audit append failed (state changes already committed)",
                  {{"error", boost::json::string(error_text)}, {"user_id", boost::json::string(user_text)}});
  }

  if (json) {
    boost::json::object out;
    out["user_id"] = ids::to_string(pending->user_id);
    out["totp_secret_base32"] = stored->secret_base32;
    out["otpauth_url"] = stored->otpauth_url;
    co_return json_ok(out);
  }
  // The URL needs escaping too, since an ampersand between its parameters would otherwise be read
  // as the start of an HTML entity.
  co_return html(completion_page(escape_html(stored->secret_base32), escape_html(stored->otpauth_url)));
}

}  // namespace

// Finds the pending user whose hash matches the token. The returned hash serves post() as a marker
// to see whether the token is still the same under the lock. Nothing is changed here, so opening
// the page does not use up the link.
asio::awaitable<hv::Result<PendingSetup, ApiError>> check_token(AppState state, std::string token) {
  // Refused before any database work or bcrypt run, with the same pause and answer as a wrong
  // token.
  if (token.empty() || token.size() > 128) {
    co_await pause();
    co_return std::unexpected(ApiError::forbidden(std::string(kInvalidToken)));
  }
  std::vector<PendingRow> rows;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(ApiError::db(fmt::format("lookup token: {}", conn.error().message())));
    auto found = co_await conn->query(kPending);
    if (!found) co_return std::unexpected(ApiError::db(fmt::format("lookup token: {}", found.error().message())));
    auto read = pg::all_as<PendingRow>(*found);
    if (!read) co_return std::unexpected(ApiError::db(fmt::format("lookup token: {}", read.error().message())));
    // The rows are moved out so that the connection goes back to the pool before the slow bcrypt
    // comparisons start.
    rows = std::move(*read);
  }
  const auto now = state.clock->now();
  bool any_fresh = false;
  bool expired_match = false;
  std::optional<PendingSetup> match;
  // Every pending row is compared, so the answer does not depend on which row the
  // database returns first.
  for (const auto& r : rows) {
    // The token still counts as fresh at the exact moment of expiry: one that ends at 12:00:00 is
    // expired only once the clock is past that.
    const bool expired = now > r.first_login_token_expires_at;
    any_fresh = any_fresh || !expired;
    if (!co_await auth::verify_bcrypt(std::string(token), r.first_login_token_bcrypt)) continue;
    // An expired match is only noted and the loop goes on, because a fresh match in another row
    // takes precedence.
    if (expired) expired_match = true;
    else if (!match) match = PendingSetup{r.id, r.first_login_token_bcrypt};
  }
  if (match) co_return std::move(*match);
  co_await pause();
  // Gone is also the answer to a token that matches nothing when every pending row has expired.
  // With one expired and one fresh row, an unknown token is "invalid token" instead.
  if (expired_match || (!rows.empty() && !any_fresh)) co_return std::unexpected(ApiError::gone(std::string(kExpiredText)));
  co_return std::unexpected(ApiError::forbidden(std::string(kInvalidToken)));
}

// Escapes both kinds of quotes as well, so the result fits into attribute values and not just
// element text.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands of entities already written are not
  // escaped again.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Applied by html() and json_ok(); problem answers built by refuse() do not pass through here.
http::Response with_page_csp(http::Response response) {
  response.headers().set("content-security-policy", kPageCsp);
  return response;
}

// The lambda keeps the AppState that show() refers to, so the handler has to outlive the requests
// it has started.
http::Handler show_page(AppState state) {
  return [state = std::move(state)](http::Request req) { return show(state, std::move(req)); };
}

http::Handler submit(AppState state) {
  return [state = std::move(state)](http::Request req) { return post(state, std::move(req)); };
}

http::Router router(AppState state) {
  http::Router r;
  // Copies state, because the next route still needs it; only the last use may move it. The name
  // in braces must stay "token", which show() and post() pass to req.param().
  r.get("/setup/{token}", show_page(state), middleware::public_body);
  r.post("/setup/{token}", submit(std::move(state)), middleware::public_body);
  return r;
}

}  // namespace halvenord::routes::setup
