/*
 * Extends the web fixture with real authentication: setup attaches the session and token stores to
 * the shared state, installs the hook, seeds the roles and only then starts serving. Credentials
 * made for a user go through request, which builds a Call, and send passes that to the admin port.
 * The race helpers hold row locks on a separate database connection, so that several requests
 * queue up behind them and are released together. Queries through value and count bypass the API
 * and read the database directly.
 */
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

void AdminFixture::SetUp() {
  WebFixture::SetUp();
  state.sessions = std::make_shared<::auth::SessionStore>(*state.db, clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*state.db, clock);
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
  exec("INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user')");
  serve();
}

// The hook is set through a free function and not in the fixture's state, so it would stay set
// after the test unless cleared here.
void AdminFixture::TearDown() {
  WebFixture::TearDown();
  halvenord::auth::set_authenticate_hook(nullptr);
}

uuid AdminFixture::add_user(const std::string& email, const std::string& role, const std::string& status) {
  return add_user_with_role(email, role, status);
}

As AdminFixture::admin_session(const uuid& user) {
  return session_as(user, ::auth::SessionOrigin::Admin, "hv_session_admin");
}

// Differs from admin_session only in the session's origin, and from user_session only in the
// cookie's name.
As AdminFixture::user_origin_session(const uuid& user) {
  return session_as(user, ::auth::SessionOrigin::User, "hv_session_admin");
}

As AdminFixture::user_session(const uuid& user) {
  return session_as(user, ::auth::SessionOrigin::User, "hv_session_user");
}

As AdminFixture::token(const uuid& user, std::vector<std::string> scopes) { return api_token_as(user, scopes); }

As AdminFixture::admin() {
  // The user is inserted on first use only; later calls make another session for the same id.
  if (admin_id.is_nil()) admin_id = add_user("root@example.test", "admin");
  return admin_session(admin_id);
}

Call AdminFixture::request(const As& who, http::Method method, const std::string& target, std::string body,
                           std::optional<std::string> content_type) {
  Call c{method, "/api/admin/v1" + target, {}, std::move(body)};
  hv::test::web::add_credentials(c, who);
  if (content_type) c.headers.emplace_back("content-type", *content_type);
  return c;
}

Reply AdminFixture::send(const As& who, http::Method method, const std::string& target, std::string body,
                         std::optional<std::string> content_type) {
  return call(admin_port(), request(who, method, target, std::move(body), std::move(content_type)));
}

std::string AdminFixture::value(const std::string& query) { return hv::test::query_text(conninfo, query); }

std::int64_t AdminFixture::count(const std::string& query) {
  // The query becomes a scalar subquery, so it must give one column and at most one row.
  const auto v = value("SELECT (" + query + ")::bigint");
  // No row or a failed query gives -1, which no row count equals, so an error cannot pass for
  // zero.
  return v.empty() || v.starts_with("error") ? -1 : std::stoll(v);
}

std::vector<Reply> AdminFixture::race(std::uint16_t port, const std::vector<Call>& calls,
                                      const std::vector<uuid>& held) {
  std::string ids;
  // Two ids give 'a','b'. An empty list would give IN (), a syntax error in PostgreSQL, so held
  // needs at least one user.
  for (const auto& id : held) ids += (ids.empty() ? "'" : ",'") + text(id) + "'";
  return race(port, calls,
              std::vector<std::string>{"SELECT 1 FROM users WHERE id IN (" + ids + ") FOR UPDATE",
                                       "SELECT 1 FROM user_roles WHERE user_id IN (" + ids + ") FOR UPDATE"});
}

std::vector<Reply> AdminFixture::race(std::uint16_t port, const std::vector<Call>& calls,
                                      const std::vector<std::string>& lock_sql) {
  PGconn* locker = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(locker), CONNECTION_OK);
  std::vector<std::string> statements{"BEGIN"};
  statements.insert(statements.end(), lock_sql.begin(), lock_sql.end());
  for (const std::string& sql : statements) {
    PGresult* res = PQexec(locker, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
        << PQerrorMessage(locker);
    PQclear(res);
  }
  // Shared ownership keeps the slots alive for detached coroutines that are still unfinished when
  // the deadline ends this call.
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Everything is passed as a parameter because parameters are copied into the coroutine's
    // frame, while captures would die with the temporary lambda.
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
    // A context that ran out of work stays stopped until restarted, and run_for would then return
    // at once.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting(), std::int64_t(calls.size())) << "the requests did not both reach the held rows";
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);
  // Both waits share one deadline, and a call still open after it is reported with status -1.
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
