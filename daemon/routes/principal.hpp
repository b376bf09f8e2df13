#pragma once
// The authenticated caller of a request, and the hook through which the front
// authenticates callers before anything of its own answers them.
//
// AuthUser is what request authentication gives a handler: the user's id, and the
// principal it was found by, a session (the validated SessionRecord) or an API token (the
// ApiTokenRecord as read). Handlers read `user_id` the same way for both.
//
// The front (route placeholders, the CSRF check, the suspension gate) reaches the
// authenticator through one process-wide hook, set once at start-up before the listeners
// serve:
//
//   halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
//
// Until it is set, every caller is refused with Unauthenticated. Everything here is
// header-only, so any area of the daemon may include it.
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace halvenord::auth {

struct AuthUser {
  boost::uuids::uuid user_id{};
  std::variant<::auth::SessionRecord, ::auth::ApiTokenRecord> principal;

  bool is_session() const noexcept { return principal.index() == 0; }
  // The session the caller presented, or null for an API-token caller.
  const ::auth::SessionRecord* session() const noexcept { return std::get_if<0>(&principal); }
  // The API token the caller presented, or null for a session caller.
  const ::auth::ApiTokenRecord* api_token() const noexcept { return std::get_if<1>(&principal); }

  // The scope test of handlers: a session passes at once; an API token only when one of
  // its scopes equals `scope` byte for byte (no wildcard, no prefix, case-sensitive) and
  // `scope` is one a token can be granted at all. The routes whose scope no token can hold
  // (users, packages, hosts, settings, ...) are therefore reached with a session only,
  // whatever a token's row says.
  bool has_scope(std::string_view scope) const {
    const auto* token = api_token();
    if (token == nullptr) return true;
    const auto grantable = [scope](const auto& names) {
      for (auto name : names) {
        if (name == scope) return true;
      }
      return false;
    };
    if (!grantable(::auth::kUserScopes) && !grantable(::auth::kAdminScopes)) return false;
    for (const auto& s : token->scopes) {
      if (s == scope) return true;
    }
    return false;
  }
  // nullopt when has_scope(scope) holds, otherwise ScopeDenied naming the scope.
  std::optional<ApiError> require_scope(std::string_view scope) const {
    if (has_scope(scope)) return std::nullopt;
    return ApiError::scope_denied(std::string(scope));
  }
};

// The request authenticator: reads the head of a request (headers and the RouterKind
// extension; the body is not given) and answers the caller or Unauthenticated.
using Authenticator = boost::asio::awaitable<hv::Result<AuthUser, ApiError>> (*)(http::Request head,
                                                                                 AppState state);

namespace detail {
inline std::atomic<Authenticator> authenticate_hook{nullptr};

inline boost::asio::awaitable<hv::Result<AuthUser, ApiError>> refuse_all(http::Request, AppState) {
  co_return std::unexpected(ApiError::unauthenticated());
}
}  // namespace detail

inline void set_authenticate_hook(Authenticator fn) noexcept {
  detail::authenticate_hook.store(fn, std::memory_order_release);
}
// The authenticator in use (one that refuses everybody while none is set).
inline Authenticator authenticate_hook() noexcept {
  Authenticator fn = detail::authenticate_hook.load(std::memory_order_acquire);
  return fn != nullptr ? fn : &detail::refuse_all;
}

// A copy of the request without its body: method, target, version, headers, peer,
// extensions and path parameters.
inline http::Request request_head(const http::Request& req) {
  http::Request head(req.method(), req.target());
  if (req.method() == http::Method::other) head.set_method(req.method(), req.method_name());
  head.set_version(req.version());
  head.headers() = req.headers();
  if (req.peer()) head.set_peer(*req.peer());
  head.extensions() = req.extensions();
  head.set_params(req.params());
  return head;
}

namespace detail {
inline boost::asio::awaitable<hv::Result<AuthUser, ApiError>> known_caller(AuthUser caller) { co_return caller; }
}  // namespace detail

// Authenticates the caller of `req` through the hook, or answers the caller a layer in front
// of the handler already authenticated (remember_caller), so one request costs one check.
// Not a coroutine: the head and the state are copied before it returns, so the awaitable
// holds no reference to `req`.
inline boost::asio::awaitable<hv::Result<AuthUser, ApiError>> authenticate_request(const http::Request& req,
                                                                                  const AppState& state) {
  if (const auto* known = req.extensions().get<AuthUser>()) return detail::known_caller(*known);
  return authenticate_hook()(request_head(req), state);
}

// Keeps an authenticated caller with the request for the layers and the handler behind.
inline void remember_caller(http::Request& req, const AuthUser& caller) { req.extensions().insert(caller); }

}  // namespace halvenord::auth
