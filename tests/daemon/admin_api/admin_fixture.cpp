#include "admin_fixture.hpp"

#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "daemon/auth/authenticate.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace admintest {

namespace {
// 43 characters, as the CSRF route issues them.
constexpr std::string_view csrf = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
}  // namespace

void AdminFixture::SetUp() {
  WebFixture::SetUp();
  state.sessions = std::make_shared<::auth::SessionStore>(*state.db, clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*state.db, clock);
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
  exec("INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user')");
  serve();
}

void AdminFixture::TearDown() {
  WebFixture::TearDown();
  halvenord::auth::set_authenticate_hook(nullptr);
}

uuid AdminFixture::add_user(const std::string& email, const std::string& role, const std::string& status) {
  const uuid id = random_id();
  exec("INSERT INTO users (id, email, password_hash, status) VALUES ('" + text(id) + "', '" + email + "', 'x', '" +
       status + "')");
  if (!role.empty())
    exec("INSERT INTO user_roles (user_id, role_id) SELECT '" + text(id) + "', id FROM roles WHERE name = '" + role +
         "'");
  return id;
}

namespace {
std::string new_session(halvenord::AppState& state, asio::io_context& ioc, const uuid& user,
                        ::auth::SessionOrigin origin) {
  auto made = hv::test::run_co(ioc, state.sessions->create(user, origin, std::nullopt, std::nullopt));
  EXPECT_TRUE(made.has_value());
  return made ? made->token : std::string();
}
}  // namespace

As AdminFixture::admin_session(const uuid& user) {
  const auto session = new_session(state, ioc, user, ::auth::SessionOrigin::Admin);
  return {"hv_session_admin=" + session + "; hv_csrf=" + std::string(csrf), std::string(csrf), {}};
}

As AdminFixture::user_origin_session(const uuid& user) {
  const auto session = new_session(state, ioc, user, ::auth::SessionOrigin::User);
  return {"hv_session_admin=" + session + "; hv_csrf=" + std::string(csrf), std::string(csrf), {}};
}

As AdminFixture::user_session(const uuid& user) {
  const auto session = new_session(state, ioc, user, ::auth::SessionOrigin::User);
  return {"hv_session_user=" + session + "; hv_csrf=" + std::string(csrf), std::string(csrf), {}};
}

As AdminFixture::token(const uuid& user, std::vector<std::string> scopes) {
  const auto text_token = ::auth::api_token::new_token().value();
  const auto digest = ::auth::sha256(::auth::as_bytes(text_token));
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  std::string array = "ARRAY[";
  for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
  array += "]::text[]";
  exec("INSERT INTO api_tokens (id, user_id, name, token_hash, scopes) VALUES (gen_random_uuid(), '" + text(user) +
       "', 'test', '\\x" + hex + "', " + array + ")");
  return {{}, {}, text_token};
}

As AdminFixture::admin() {
  if (admin_id.is_nil()) admin_id = add_user("root@example.test", "admin");
  return admin_session(admin_id);
}

Call AdminFixture::request(const As& who, http::Method method, const std::string& target, std::string body,
                           std::optional<std::string> content_type) {
  Call c{method, "/api/admin/v1" + target, {}, std::move(body)};
  if (!who.cookie.empty()) c.headers.emplace_back("cookie", who.cookie);
  if (!who.csrf.empty()) c.headers.emplace_back("x-csrf-token", who.csrf);
  if (!who.bearer.empty()) c.headers.emplace_back("authorization", "Bearer " + who.bearer);
  if (content_type) c.headers.emplace_back("content-type", *content_type);
  return c;
}

Reply AdminFixture::send(const As& who, http::Method method, const std::string& target, std::string body,
                         std::optional<std::string> content_type) {
  return call(admin_port(), request(who, method, target, std::move(body), std::move(content_type)));
}

std::string AdminFixture::value(const std::string& query) { return hv::test::query_text(conninfo, query); }

std::int64_t AdminFixture::count(const std::string& query) {
  const auto v = value("SELECT (" + query + ")::bigint");
  return v.empty() || v.starts_with("error") ? -1 : std::stoll(v);
}

std::vector<Reply> AdminFixture::race(std::uint16_t port, const std::vector<Call>& calls,
                                      const std::vector<uuid>& held) {
  PGconn* locker = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(locker), CONNECTION_OK);
  std::string ids;
  for (const auto& id : held) ids += (ids.empty() ? "'" : ",'") + text(id) + "'";
  for (const std::string& sql : {std::string("BEGIN"), "SELECT 1 FROM users WHERE id IN (" + ids + ") FOR UPDATE",
                                "SELECT 1 FROM user_roles WHERE user_id IN (" + ids + ") FOR UPDATE"}) {
    PGresult* res = PQexec(locker, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
        << PQerrorMessage(locker);
    PQclear(res);
  }
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(port, calls[i], replies, i), asio::detached);
  }
  auto waiting = [&] {
    return count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'");
  };
  auto done = [&] { return std::ranges::all_of(*replies, [](const auto& r) { return r.has_value(); }); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waiting() < std::int64_t(calls.size()) && !done() && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting(), std::int64_t(calls.size())) << "the requests did not both reach the held rows";
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);
  while (!done() && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  std::vector<Reply> out;
  for (auto& r : *replies) out.push_back(r.value_or(Reply{-1, {}, "no answer"}));
  return out;
}

boost::json::value AdminFixture::body_of(const Reply& r) {
  auto v = hv::json::parse(r.body);
  return v ? *v : boost::json::value(nullptr);
}

}  // namespace admintest
