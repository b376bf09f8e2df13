#pragma once
// Helpers of the HTTP-front tests: both applications served on loopback ports over the real
// PostgreSQL and Redis, a stand-in authenticator behind the front's hook, and a client.
//
// The stand-in authenticator reads the listener's session cookie ("hv_session_admin" on
// Admin, "hv_session_user" on User): the value "live:<uuid>" is a live session of that
// user, anything else an unusable one. On either listener "Authorization: Bearer
// pat:<uuid>[:scope,...]" is an API token of that user with those scopes. RouterKind Public
// or none: refused.
// Every call records the request head it saw.
#include "daemon/app_state.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/principal.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "support/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::test::web {

namespace asio = boost::asio;
using boost::uuids::uuid;

// What the stand-in authenticator saw of the last request that reached it.
struct SeenHead {
  std::string path;
  std::optional<halvenord::RouterKind> kind;
  std::optional<std::string> client;  // the ClientAddr extension's text
  bool has_correlation_id = false;
};
void reset_seen();
std::vector<SeenHead> seen();

asio::awaitable<hv::Result<halvenord::auth::AuthUser, halvenord::ApiError>> stand_in_authenticate(
    http::Request head, halvenord::AppState state);

// Installs the stand-in while alive; puts back the refuse-all default after.
class StandInAuth {
 public:
  StandInAuth();
  ~StandInAuth();
};

uuid random_id();
std::string text(const uuid& u);

// "10.a.b.c" from a counter, so that every request has a rate-limit key of its own.
std::string next_forwarded_for();

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto v = headers.get(name);
    return v ? std::string(*v) : std::string();
  }
  bool has(std::string_view name) const { return headers.contains(name); }
};

// The problem document's "type" slug and "detail" (empty when the body is no problem).
std::string problem_slug(const Reply& r);
std::string problem_detail(const Reply& r);
// Whether the CSRF check refused the request.
bool refused_by_csrf(const Reply& r);

struct Call {
  http::Method method = http::Method::get;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Adds "x-forwarded-for" with a fresh address unless the call sets one (or this is false).
  bool own_key = true;
};

// Sends one request to 127.0.0.1:port; a transport failure is status -1 with the message
// as body.
asio::awaitable<Reply> send(std::uint16_t port, Call call);

// The credentials a request carries (the fixtures with the daemon's own authentication).
struct As {
  std::string cookie;  // the whole cookie header (session and CSRF cookies)
  std::string csrf;    // the x-csrf-token header, when set
  std::string bearer;  // the Authorization header's credential, when set
};
inline As nobody() { return {}; }
// The call with the cookie, CSRF and Authorization headers of `who`.
void add_credentials(Call& call, const As& who);

// Both applications on loopback ports, over a fresh database and the test Redis.
class WebFixture : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::shared_ptr<hv::FakeClock> clock;
  halvenord::AppState state;
  std::optional<http::Server> admin_server;
  std::optional<http::Server> user_server;
  std::string conninfo;
  int running = 0;
  // The options the servers of serve() get.
  http::ServerOptions server_options;

  void SetUp() override;
  void TearDown() override;

  // Serves both applications (call again after changing the options: new servers). Their
  // rate limiters read `clock` unless the options name another clock.
  void serve(halvenord::middleware::FrontOptions options = {});
  void stop_servers();

  std::uint16_t admin_port() const { return admin_server->port(); }
  std::uint16_t user_port() const { return user_server->port(); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return hv::test::run_co(ioc, std::move(aw), deadline);
  }
  Reply call(std::uint16_t port, Call c) { return run(send(port, std::move(c))); }

  // Runs SQL on the test database (fails the test on error).
  void exec(const std::string& sql);
  // A user row (the columns the schema requires) and its id.
  uuid make_user();
  // A hosting account of `user_id`; returns its id.
  uuid make_account(const uuid& user_id, const std::string& status = "active",
                    const std::string& suspended_until_sql = "NULL");

  // With the daemon's own session and token stores (state.sessions, state.api_tokens):
  // a user with the given role ("admin", "hosting_user", or "" for no role row), its e-mail
  // address "<id>@example.test" when `email` is empty;
  uuid add_user_with_role(const std::string& email, const std::string& role, const std::string& status);
  // a session of `user` made with `origin`, sent as cookie `cookie_name` with the CSRF pair;
  As session_as(const uuid& user, ::auth::SessionOrigin origin, std::string_view cookie_name);
  // an API token of `user` with these scopes, stored as the creation route stores one.
  As api_token_as(const uuid& user, const std::vector<std::string>& scopes, const std::string& expires_at_sql = "NULL",
                  uuid* id = nullptr);
};

}  // namespace hv::test::web
