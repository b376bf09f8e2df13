/*
 * Runs the web service against two dev helpers on Unix sockets, with a stub that routes accounts
 * between them, and gives tests credentials, requests and database look-ups. SetUp starts both
 * helpers, puts their clients into the shared state and only then serves; TearDown takes this
 * apart again. A test gets an identity from user_session, admin_session or token, and send or
 * send_admin carries it to the matching listener. Checks on stored data go through value, on which
 * count, audit_rows and session_id are built. keygen stands apart and has ssh-keygen make key
 * material to compare with.
 */
#include "user_fixture.hpp"

#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/ids.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "helper_client/unix_client.hpp"
#include "support/services.hpp"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace usertest {

namespace {

// Returns what the shell command writes to standard output. If it cannot be started the result is
// empty, just as for a command that prints nothing, so callers go by the text.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}
}  // namespace

// Affects host_for_account only; client_for_host goes by the host id and does not consult this
// set.
void StubRouter::mark_remote(const uuid& account) {
  std::lock_guard lock(mutex_);
  remote_accounts_.insert(account);
}
void StubRouter::mark_unroutable(const uuid& account) {
  std::lock_guard lock(mutex_);
  unroutable_.insert(account);
}
// Hands out a copy made under the lock, in the order of the calls and with repeats, so a test can
// walk it while further calls are recorded.
std::vector<uuid> StubRouter::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}
// Whatever host id is given leads to the remote helper; only its absence means the local one.
asio::awaitable<StubRouter::ClientResult> StubRouter::client_for_host(std::optional<uuid> host_id) {
  std::shared_ptr<helper_client::HelperClient> client = host_id ? remote_ : local_;
  co_return client;
}
// The account is recorded before the check, so a failed routing also appears in asked(). An
// account marked both unroutable and remote fails. There is no co_await in here, so the lock is
// not held across a suspension.
asio::awaitable<StubRouter::ClientResult> StubRouter::host_for_account(uuid account_id) {
  std::lock_guard lock(mutex_);
  asked_.push_back(account_id);
  if (unroutable_.contains(account_id)) {
    helper_client::HostRouterError e;
    e.kind = helper_client::HostRouterError::Kind::HostNotFound;
    e.id = account_id;
    co_return std::unexpected(e);
  }
  std::shared_ptr<helper_client::HelperClient> client = remote_accounts_.contains(account_id) ? remote_ : local_;
  co_return client;
}
asio::awaitable<std::vector<helper_client::PingOutcome>> StubRouter::ping_all() {
  co_return std::vector<helper_client::PingOutcome>{};
}

void UserFixture::SetUp() {
  WebFixture::SetUp();
  // By default, writing to a socket whose peer has closed ends the process with SIGPIPE. Ignored,
  // it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  // Puts the daemon's own authentication in place; TearDown clears the hook so that it does not
  // outlast the fixture.
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
  exec("INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user')");

  dir = fs::path(hv::test::temp_dir()) / ("user-api-" + text(random_id()).substr(0, 8));
  std::shared_ptr<helper_client::HelperClient> clients[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path here = dir / (i == 0 ? "local" : "remote");
    // Each helper has its own sandbox and socket. Only the local one takes the fixture's options,
    // so a test that wants different ones has to set them before this SetUp runs.
    auto h = dev_helper::DevHelper::create(ioc.get_executor(), here / "sandbox",
                                           i == 0 ? local_options : dev_helper::DevHelperOptions{});
    ASSERT_TRUE(h.has_value()) << h.error();
    ASSERT_TRUE((*h)->listen_unix((here / "helper.sock").string()).has_value());
    clients[i] = helper_client::UnixHelperClient::create((here / "helper.sock").string(),
                                                         i == 0 ? local_client_options : helper_client::LocalClientOptions{});
    (i == 0 ? local_helper : remote_helper) = *h;
  }
  router = std::make_shared<StubRouter>(clients[0], clients[1]);
  // The helper and the router go into the state before serve(), which starts the service with it.
  state.helper = clients[0];
  state.host_router = router;
  serve();
}

// The web side goes down first, then the helpers it talks to. The helpers may be null, as TearDown
// also runs after a SetUp that failed half-way. poll() runs the handlers that are ready without
// waiting for more, and only then is the directory removed.
void UserFixture::TearDown() {
  WebFixture::TearDown();
  halvenord::auth::set_authenticate_hook(nullptr);
  if (local_helper) local_helper->stop();
  if (remote_helper) remote_helper->stop();
  ioc.poll();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

uuid UserFixture::add_user(const std::string& role, const std::string& status) {
  return add_user_with_role("", role, status);
}

As UserFixture::user_session(const uuid& user) {
  return session_as(user, ::auth::SessionOrigin::User, "hv_session_user");
}

As UserFixture::admin_session(const uuid& user) {
  return session_as(user, ::auth::SessionOrigin::Admin, "hv_session_admin");
}

// Takes the token from between the first = and the first ; of the cookie, or up to the end if
// there is no semicolon. The session's row must still exist, because the parsed id is dereferenced
// at once.
uuid UserFixture::session_id(const As& who) {
  const auto eq = who.cookie.find('=');
  const auto end = who.cookie.find(';');
  const std::string token = who.cookie.substr(eq + 1, end - eq - 1);
  // Sessions are stored by the SHA-256 of the token's decoded bytes.
  const auto raw = ::auth::base64url_decode(token);
  EXPECT_TRUE(raw.has_value());
  const auto digest = ::auth::sha256(raw ? *raw : std::vector<std::uint8_t>{});
  std::string hex;
  // Two digits per byte keep leading zeros (10 becomes 0a), as the bytea literal in the query
  // needs.
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return *halvenord::ids::parse_uuid(value("SELECT id FROM sessions WHERE token_hash = '\\x" + hex + "'"));
}

As UserFixture::token(const uuid& user, std::vector<std::string> scopes, const std::string& expires_at_sql,
                      uuid* id) {
  return api_token_as(user, scopes, expires_at_sql, id);
}

Call UserFixture::request(const As& who, http::Method method, std::string target, std::string body) {
  Call c{method, std::move(target), {}, std::move(body)};
  hv::test::web::add_credentials(c, who);
  c.headers.emplace_back("content-type", "application/json");
  return c;
}

Reply UserFixture::send(const As& who, http::Method method, const std::string& target, std::string body) {
  // A target that starts with /api/ is taken as the full path; anything else goes under the user
  // tree, so /sites becomes /api/user/v1/sites. send_admin has no such exception and adds its
  // prefix every time.
  const std::string path = target.starts_with("/api/") ? target : "/api/user/v1" + target;
  return call(user_port(), request(who, method, path, std::move(body)));
}

Reply UserFixture::send_admin(const As& who, http::Method method, const std::string& target, std::string body) {
  return call(admin_port(), request(who, method, "/api/admin/v1" + target, std::move(body)));
}

// Swaps the database pool for one of 4 connections with a 5 second wait, then serves again with
// it. The pool is shared with the caller. If it cannot be created the result is null and the state
// keeps its former pool.
std::shared_ptr<pg::Pool> UserFixture::serve_on_small_pool() {
  pg::PoolSettings small;
  small.max_connections = 4;
  small.acquire_timeout = std::chrono::seconds(5);
  auto created = pg::Pool::create(ioc.get_executor(), conninfo, small);
  EXPECT_TRUE(created.has_value());
  if (!created) return nullptr;
  auto pool = std::make_shared<pg::Pool>(std::move(*created));
  state.db = pool;
  serve();
  return pool;
}

std::string UserFixture::value(const std::string& query) { return hv::test::query_text(conninfo, query); }

std::int64_t UserFixture::count(const std::string& query) {
  // The query becomes a scalar subquery, so it must give one column and at most one row. An empty
  // or error result turns into -1, which no row count equals, so the comparison in the test fails
  // instead of stoll throwing.
  const auto v = value("SELECT (" + query + ")::bigint");
  return v.empty() || v.starts_with("error") ? -1 : std::stoll(v);
}

std::int64_t UserFixture::audit_rows(const std::string& action) {
  return count("SELECT count(*) FROM audit_log WHERE action = '" + action + "'");
}

boost::json::value UserFixture::body_of(const Reply& r) {
  auto v = hv::json::parse(r.body);
  // A body that does not parse becomes JSON null.
  return v ? *v : boost::json::value(nullptr);
}

// Works in a directory of its own and removes it at the end, so only the public line, its parts
// and the fingerprint remain. A bits value of 0 leaves the size to ssh-keygen. The comment is put
// between single quotes for the shell and must contain none.
Keygen keygen(const std::string& type, int bits, const std::string& comment) {
  const fs::path d = fs::path(hv::test::temp_dir()) / ("keygen-" + text(random_id()).substr(0, 8));
  fs::create_directories(d);
  const std::string key = (d / "key").string();
  std::string cmd = "ssh-keygen -q -N '' -t " + type;
  if (bits != 0) cmd += " -b " + std::to_string(bits);
  cmd += " -C '" + comment + "' -f " + key + " </dev/null >/dev/null 2>&1";
  run_command(cmd);
  Keygen k;
  std::ifstream in(key + ".pub");
  std::getline(in, k.line);
  std::istringstream words(k.line);
  words >> k.type >> k.blob;
  // "256 SHA256:<unpadded base64> comment (ED25519)"
  const std::string listed = run_command("ssh-keygen -l -E sha256 -f " + key + ".pub");
  const auto at = listed.find("SHA256:");
  if (at != std::string::npos) {
    // Skips the 7 characters of SHA256: and stops at the next space. A 32-byte digest is 43
    // characters without padding, so the loop adds one = to reach 44, a multiple of 4.
    std::string b64 = listed.substr(at + 7, listed.find(' ', at) - at - 7);
    while (b64.size() % 4 != 0) b64 += '=';
    // Yields 64 hex digits; if the text does not decode, fingerprint_hex stays empty.
    if (auto raw = halvenord::ssh_keys::decode_base64(b64))
      for (unsigned char c : *raw) k.fingerprint_hex += fmt::format("{:02x}", c);
  }
  std::error_code ec;
  fs::remove_all(d, ec);
  return k;
}

}  // namespace usertest
