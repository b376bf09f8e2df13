#include "web_support.hpp"

#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "common/json.hpp"
#include "daemon/client_addr.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/mod.hpp"
#include "pg/pool.hpp"
#include "redis/pool.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace hv::test::web {

namespace {

// Guards seen_heads, which outlives a single test because it is global to the process.
std::mutex seen_mutex;
std::vector<SeenHead> seen_heads;

// Yields the UUID between the prefix and the next colon, or the end when there is none:
// "live:<uuid>" and "pat:<uuid>:a,b" both give their id. A missing prefix gives nullopt.
std::optional<uuid> after_prefix(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) return std::nullopt;
  auto rest = value.substr(prefix.size());
  return halvenord::ids::parse_uuid(rest.substr(0, rest.find(':')));
}

}  // namespace

void reset_seen() {
  std::lock_guard lock(seen_mutex);
  seen_heads.clear();
}

// Returns a copy taken under the lock, so a caller can go through it while further requests are
// recorded.
std::vector<SeenHead> seen() {
  std::lock_guard lock(seen_mutex);
  return seen_heads;
}

// Takes the head by value, so the views cut from its cookie and header stay valid for as long as
// the coroutine runs. The head is recorded before any decision, so refused requests show up in
// seen() too.
asio::awaitable<hv::Result<halvenord::auth::AuthUser, halvenord::ApiError>> stand_in_authenticate(
    http::Request head, halvenord::AppState) {
  using halvenord::ApiError;
  using halvenord::RouterKind;
  SeenHead s;
  s.path = std::string(head.path());
  if (const auto* k = head.extensions().get<RouterKind>()) s.kind = *k;
  if (const auto* c = head.extensions().get<halvenord::ClientAddr>()) s.client = c->ip.to_string();
  s.has_correlation_id = head.extensions().contains<halvenord::CorrelationId>();
  {
    std::lock_guard lock(seen_mutex);
    seen_heads.push_back(s);
  }
  // The missing kind is ruled out here, which is what makes the later dereferences of s.kind
  // valid.
  if (!s.kind || *s.kind == RouterKind::Public) co_return std::unexpected(ApiError::unauthenticated());
  const std::string_view cookie_name = *s.kind == RouterKind::Admin ? "hv_session_admin" : "hv_session_user";
  // A cookie that does not parse is not the end: control falls through to the bearer credential,
  // and the request is refused only if that fails as well.
  if (auto cookie = head.cookie(cookie_name)) {
    if (auto user = after_prefix(*cookie, "live:")) {
      halvenord::auth::AuthUser u;
      u.user_id = *user;
      ::auth::SessionRecord rec;
      rec.id = random_id();
      rec.user_id = *user;
      rec.origin = *s.kind == RouterKind::Admin ? ::auth::SessionOrigin::Admin : ::auth::SessionOrigin::User;
      u.principal = rec;
      co_return u;
    }
  }
  if (auto bearer = head.header("authorization"); bearer && bearer->starts_with("Bearer ")) {
    const std::string_view cred = bearer->substr(7);
    if (auto user = after_prefix(cred, "pat:")) {
      halvenord::auth::AuthUser u;
      u.user_id = *user;
      ::auth::ApiTokenRecord rec;
      rec.id = random_id();
      rec.user_id = *user;
      // "pat:<uuid>:a,b": the scopes after the id.
      std::string_view scopes = cred.substr(std::min(cred.size(), std::string_view("pat:").size() + 37));
      // The view starts after 4 characters of prefix, 36 of UUID and a colon; the min above makes
      // "pat:<uuid>", 40 long, give an empty view instead of a throwing substr. "a,b" yields "a",
      // then "b"; a trailing comma adds no empty scope.
      while (!scopes.empty()) {
        const auto comma = scopes.find(',');
        rec.scopes.emplace_back(scopes.substr(0, comma));
        scopes = comma == std::string_view::npos ? std::string_view() : scopes.substr(comma + 1);
      }
      u.principal = rec;
      co_return u;
    }
  }
  co_return std::unexpected(ApiError::unauthenticated());
}

StandInAuth::StandInAuth() { halvenord::auth::set_authenticate_hook(&stand_in_authenticate); }
// Clears the hook rather than restoring an earlier one, so two instances should not overlap in
// lifetime.
StandInAuth::~StandInAuth() { halvenord::auth::set_authenticate_hook(nullptr); }

uuid random_id() {
  // One generator per thread, since a generator must not be used from several threads at once.
  thread_local boost::uuids::random_generator gen;
  return gen();
}

std::string text(const uuid& u) { return halvenord::ids::to_string(u); }

std::string next_forwarded_for() {
  static std::atomic<std::uint32_t> counter{1};
  const std::uint32_t n = counter.fetch_add(1);
  return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

asio::awaitable<Reply> send(std::uint16_t port, Call c) {
  // Built on the first call and shared by later ones. If making it throws, the static stays
  // uninitialised and the next call tries again.
  static const auto client = [] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(30);
    auto made = http::Client::make(o);
    if (!made) throw std::runtime_error(made.error().to_string());
    return std::move(*made);
  }();
  http::ClientRequest req;
  req.method = c.method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + c.target;
  bool has_xff = false;
  for (auto& [k, v] : c.headers) {
    // Header names compare without regard to case, so a test's own address is kept however it
    // spells the name.
    if (http::iequals(k, "x-forwarded-for")) has_xff = true;
    req.headers.add(k, v);
  }
  if (c.own_key && !has_xff) req.headers.add("x-forwarded-for", next_forwarded_for());
  req.body = std::move(c.body);
  auto res = co_await client.send(std::move(req));
  Reply r;
  if (!res) {
    r.status = -1;
    r.body = res.error().to_string();
    co_return r;
  }
  r.status = res->status;
  r.headers = std::move(res->headers);
  r.body = std::move(res->body);
  co_return r;
}

// Appends only the non-empty parts, so nobody() leaves the call as it was. Headers already in the
// call are not replaced.
void add_credentials(Call& call, const As& who) {
  if (!who.cookie.empty()) call.headers.emplace_back("cookie", who.cookie);
  if (!who.csrf.empty()) call.headers.emplace_back("x-csrf-token", who.csrf);
  if (!who.bearer.empty()) call.headers.emplace_back("authorization", "Bearer " + who.bearer);
}

namespace {
// Gives an empty string unless the content type matches exactly, the body parses to an object and
// the member is a string.
std::string member(const Reply& r, std::string_view name) {
  if (r.header("content-type") != "application/problem+json") return {};
  auto doc = hv::json::parse(r.body);
  if (!doc || !doc->is_object()) return {};
  const auto* v = doc->as_object().if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
}  // namespace

// Takes what follows the last slash, so "/x/csrf-invalid" gives "csrf-invalid"; a type with no
// slash gives an empty slug.
std::string problem_slug(const Reply& r) {
  const std::string type = member(r, "type");
  const auto slash = type.rfind('/');
  return slash == std::string::npos ? std::string() : type.substr(slash + 1);
}
std::string problem_detail(const Reply& r) { return member(r, "detail"); }
bool refused_by_csrf(const Reply& r) { return r.status == 403 && problem_slug(r) == "csrf-invalid"; }

void WebFixture::SetUp() {
  conninfo = hv::test::fresh_database();
  // The state, both stores and by default the rate limiters share this one clock, so moving it
  // moves them together.
  clock = std::make_shared<hv::FakeClock>(hv::TimePoint(std::chrono::seconds(1'800'000'000)));
  state.clock = clock;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo);
  ASSERT_TRUE(pool.has_value()) << pg::to_string(pool.error());
  state.db = std::make_shared<pg::Pool>(std::move(*pool));
  state.lockout_pool = state.db;
  state.sessions = std::make_shared<::auth::SessionStore>(*state.db, clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*state.db, clock);
  auto redis = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
  ASSERT_TRUE(redis.has_value()) << redis::to_string(redis.error());
  state.redis = std::move(*redis);
  // Heads recorded by an earlier test in the same process would otherwise still be there.
  reset_seen();
}

void WebFixture::serve(halvenord::middleware::FrontOptions options) {
  // The running coroutines use the server objects, so the old servers must have finished before
  // the optionals are filled again.
  stop_servers();
  // The rate limiters read the fixture's clock: a burst refills only when a test moves it.
  if (!options.rate_clock) options.rate_clock = clock;
  // Port 0 lets the system choose a free port for each server; admin_port() and user_port() tell
  // which.
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto admin =
      http::Server::bind(ioc.get_executor(), endpoint, halvenord::routes::admin_app(state, options), server_options);
  ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
  auto user =
      http::Server::bind(ioc.get_executor(), endpoint, halvenord::routes::user_app(state, options), server_options);
  ASSERT_TRUE(user.has_value()) << user.error().to_string();
  admin_server.emplace(std::move(*admin));
  user_server.emplace(std::move(*user));
  // Started only once both servers sit in their optionals, because run() works on the object at
  // that address. The handler lowers the count that stop_servers() waits on, and an exception is
  // rethrown out of whatever is running the io_context.
  for (auto* s : {&*admin_server, &*user_server}) {
    ++running;
    asio::co_spawn(ioc, s->run(), [this](std::exception_ptr e, hv::Result<void, http::IoError>) {
      --running;
      if (e) std::rethrow_exception(e);
    });
  }
}

void WebFixture::stop_servers() {
  if (admin_server) admin_server->stop();
  if (user_server) user_server->stop();
  // Real time, not the fake clock, bounds the wait. Each step runs for at most 20 ms so that the
  // deadline is checked again even when nothing happens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (running > 0 && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
  EXPECT_EQ(running, 0);
  // An io_context that ran out of work stays stopped, and later runs would return at once without
  // this.
  ioc.restart();
  admin_server.reset();
  user_server.reset();
}

void WebFixture::TearDown() {
  stop_servers();
  // Drops the state's hold on the pools after the servers are gone and while the io_context can
  // still run.
  state = {};
  // Let the pools' pending work see their end.
  ioc.run_for(std::chrono::milliseconds(50));
}

void WebFixture::exec(const std::string& sql) { EXPECT_EQ(hv::test::exec_sql(conninfo, sql), "") << sql; }

uuid WebFixture::make_user() {
  const uuid id = random_id();
  exec("INSERT INTO users (id, email, password_hash) VALUES ('" + text(id) + "', '" + text(id) +
       "@example.test', 'x')");
  return id;
}

uuid WebFixture::make_account(const uuid& user_id, const std::string& status,
                              const std::string& suspended_until_sql) {
  const uuid id = random_id();
  const uuid package = random_id();
  // The package goes in first because the account row refers to it.
  exec("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
       "allowed_php_versions, backup_schedule) VALUES ('" +
       text(package) + "', 'p" + text(package) + "', 1, 1, 1, 1, 100, 1, '{}', 'daily')");
  // The os_uid is one above the highest present, 20001 in an empty table. suspended_until_sql is
  // pasted unquoted, so it must be an SQL expression such as NULL, whereas status is quoted as
  // text.
  exec("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, "
       "suspended_until) VALUES ('" +
       text(id) + "', '" + text(user_id) + "', '" + text(package) + "', 'u" + text(id).substr(0, 8) +
       "', (SELECT COALESCE(MAX(os_uid), 20000) + 1 FROM hosting_accounts), '/home/u', '" + status + "', " +
       suspended_until_sql + ")");
  return id;
}

uuid WebFixture::add_user_with_role(const std::string& email, const std::string& role, const std::string& status) {
  const uuid id = random_id();
  const std::string address = email.empty() ? text(id) + "@example.test" : email;
  exec("INSERT INTO users (id, email, password_hash, status) VALUES ('" + text(id) + "', '" + address + "', 'x', '" +
       status + "')");
  // The role id is looked up by name, so a name absent from roles inserts no row and raises no
  // error.
  if (!role.empty())
    exec("INSERT INTO user_roles (user_id, role_id) SELECT '" + text(id) + "', id FROM roles WHERE name = '" + role +
         "'");
  return id;
}

As WebFixture::session_as(const uuid& user, ::auth::SessionOrigin origin, std::string_view cookie_name) {
  // 43 characters, as the CSRF route issues them.
  static constexpr std::string_view csrf = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  // The session is made by the real store. On failure the test is marked failed and the cookie
  // carries an empty session value.
  auto made = run(state.sessions->create(user, origin, std::nullopt, std::nullopt));
  EXPECT_TRUE(made.has_value());
  const std::string session = made ? made->token : std::string();
  // The same CSRF value goes into the cookie and the header field, so the two match when sent.
  return {std::string(cookie_name) + "=" + session + "; hv_csrf=" + std::string(csrf), std::string(csrf), {}};
}

As WebFixture::api_token_as(const uuid& user, const std::vector<std::string>& scopes,
                            const std::string& expires_at_sql, uuid* id) {
  const auto text_token = ::auth::api_token::new_token().value();
  // Only the digest is stored; the plain token leaves through the returned bearer field.
  const auto digest = ::auth::sha256(::auth::as_bytes(text_token));
  std::string hex;
  // Two digits per byte, zero-padded (10 becomes "0a"), as the bytea hex form after \x needs.
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  std::string array = "ARRAY[";
  for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
  // The cast lets an empty scope list work, as PostgreSQL cannot tell the type of a bare ARRAY[].
  array += "]::text[]";
  const uuid token_id = random_id();
  if (id) *id = token_id;
  exec("INSERT INTO api_tokens (id, user_id, name, token_hash, scopes, expires_at) VALUES ('" + text(token_id) +
       "', '" + text(user) + "', 'test', '\\x" + hex + "', " + array + ", " + expires_at_sql + ")");
  return {{}, {}, text_token};
}

}  // namespace hv::test::web
