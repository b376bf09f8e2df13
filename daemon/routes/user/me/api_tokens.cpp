/*
 * Lets a caller list, create and revoke personal API tokens. The handlers pass the request through
 * frame first and then work on the token store under the caller's user id; creation and revocation
 * also write an audit entry before they answer. Creation checks the requested scopes against the
 * list for the router the request came through, and quotes the refused ones in its error.
 * Revocation looks the id up among the caller's own tokens before it touches the store.
 */
#include "daemon/routes/user/me/api_tokens.hpp"

#include "auth/api_token_store.hpp"
#include "common/json.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvenord::routes::user::api_tokens {

struct CreateBody {
  std::string name;
  std::vector<std::string> scopes;
  // Left out, the token is created with no expiry and the future check is skipped.
  std::optional<hv::TimePoint> expires_at;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (name, scopes, expires_at))

// A token as listed.
struct Listed {
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Listed, (), (id, name, scopes, last_used_at, expires_at, revoked_at, created_at))

// The answer of a creation: the only place the token text is ever shown.
struct Created {
  std::string token;
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::optional<std::string> expires_at;
};
BOOST_DESCRIBE_STRUCT(Created, (), (token, id, name, scopes, expires_at))

namespace {


// Keeps an absent time absent, so a token never used or never revoked is not given a made-up date.
std::optional<std::string> time_or_null(const std::optional<hv::TimePoint>& t) {
  if (!t) return std::nullopt;
  return time_text(*t);
}

// A text as a quoted literal: backslash escapes for quotes, backslashes and control
// characters.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
    // unsigned copy keeps them out of the control range, so UTF-8 text passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

// The names that the refusal lists: every refused element, in request order, duplicates kept.
std::string refused_list(const std::vector<std::string>& refused) {
  std::string out = "[";
  // The separator goes before every element but the first, so the names a and b give ["a", "b"],
  // each escaped by quoted.
  for (std::size_t i = 0; i < refused.size(); ++i) out += (i ? ", " : "") + quoted(refused[i]);
  return out + "]";
}

// ---- GET /me/api-tokens ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto tokens = co_await state.api_tokens->list(call->caller.user_id);
  if (!tokens) co_return problem(ApiError::internal("list tokens: " + tokens.error().to_string()));
  std::vector<Listed> out;
  out.reserve(tokens->size());
  for (auto& t : *tokens) {
    out.push_back({ids::to_string(t.id), std::move(t.name), std::move(t.scopes), time_or_null(t.last_used_at),
                   time_or_null(t.expires_at), time_or_null(t.revoked_at), time_text(t.created_at)});
  }
  co_return http::Response::json(200, hv::json::to_string(out));
}

// ---- POST /me/api-tokens ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  const auto* kind = req.extensions().get<RouterKind>();
  // The router kind decides which scopes may be granted, so a request without one, or from the
  // public router, is refused before its body is read.
  if (kind == nullptr || *kind == RouterKind::Public) co_return problem(ApiError::unauthenticated());
  // Both branches are made spans so that the conditional has one type whatever the length of each
  // list.
  const std::span<const std::string_view> permitted =
      *kind == RouterKind::Admin ? std::span<const std::string_view>(::auth::kAdminScopes)
                                 : std::span<const std::string_view>(::auth::kUserScopes);
  auto body = co_await json_body<CreateBody>(req);
  if (!body) co_return std::move(body).error();

  if (::auth::api_token::name_is_blank(body->name)) co_return problem(ApiError::input_validation("name", "must not be empty"));
  if (body->scopes.empty()) co_return problem(ApiError::input_validation("scopes", "select at least one scope"));
  // Refused scopes are gathered rather than stopping at the first, so one answer names them all.
  std::vector<std::string> refused;
  for (const auto& s : body->scopes)
    if (std::find(permitted.begin(), permitted.end(), s) == permitted.end()) refused.push_back(s);
  if (!refused.empty())
    co_return problem(
        ApiError::input_validation("scopes", "scope(s) not permitted for your role: " + refused_list(refused)));
  // An expiry equal to the present moment is refused too. The time comes from the store's own
  // clock, so this check follows whatever clock the store was given.
  if (body->expires_at && *body->expires_at <= state.api_tokens->clock()->now())
    co_return problem(ApiError::input_validation("expires_at", "must be in the future"));

  // Name and scopes are passed without a move because the audit details and the answer below still
  // need them.
  auto made = co_await state.api_tokens->create(call->caller.user_id, body->name, body->scopes, body->expires_at);
  if (!made) co_return problem(ApiError::internal("create token: " + made.error().to_string()));

  // The audit entry records the name and the scopes but not the token text, which must stay out of
  // the log.
  boost::json::object details;
  details["name"] = body->name;
  boost::json::array scope_names;
  for (const auto& s : body->scopes) scope_names.emplace_back(s);
  details["scopes"] = std::move(scope_names);
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "profile.api_token.created", "api_token", made->record.id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());

  // This is the last use of made and body, so their strings can be moved. Any step added after it
  // must not read them.
  Created answer{std::move(made->token), ids::to_string(made->record.id), std::move(body->name),
                 std::move(body->scopes), time_or_null(body->expires_at)};
  co_return http::Response::json(201, hv::json::to_string(answer));
}

// ---- DELETE /me/api-tokens/{id} ----

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto tokens = co_await state.api_tokens->list(call->caller.user_id);
  if (!tokens) co_return problem(ApiError::internal("list tokens: " + tokens.error().to_string()));
  // Ownership is settled by searching the caller's own list. An unknown id and another user's id
  // therefore get the same 404, which does not reveal whether the token exists.
  const bool mine = std::any_of(tokens->begin(), tokens->end(), [&](const auto& t) { return t.id == call->id; });
  if (!mine) co_return problem(ApiError::not_found());
  // This call is given only the token id and not the caller, so the ownership test above has to
  // come first.
  auto revoked = co_await state.api_tokens->revoke(call->id);
  if (!revoked) co_return problem(ApiError::internal("revoke: " + revoked.error().to_string()));
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "profile.api_token.revoked", "api_token", call->id));
  if (!written) co_return problem(std::move(written).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/api-tokens", bind(state, &list));
  r.post("/me/api-tokens", bind(state, &create));
  r.delete_("/me/api-tokens/{id}", bind(state, &revoke));
  return r;
}

}  // namespace halvenord::routes::user::api_tokens
