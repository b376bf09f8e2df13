/*
 * Gives every test its own database and one io_context, on which the pool is built and the helpers
 * run their coroutines to completion. SetUp creates the pool, clock and key and stores the same
 * pointers in the application state, so moving the fixture's clock also moves the time seen by
 * services built from that state. A derived fixture has to call this SetUp before it uses the
 * state. Rows go in and out through sql, which count and add_user build on.
 */
#pragma once
// A fresh database, a fake clock, a master key and an application state for the second-factor
// services, with helpers that put users in place and read rows back.
#include "auth/totp.hpp"
#include "common/clock.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "pg/conn.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Failure output of the error types.
namespace auth {
// Sits in the error's own namespace because the test framework finds the operator there by
// argument-dependent lookup.
inline std::ostream& operator<<(std::ostream& os, const AuthError& e) { return os << e.to_string(); }
}  // namespace auth
namespace halvenord::error {
inline std::ostream& operator<<(std::ostream& os, const ApiError& e) { return os << e.to_string(); }
}  // namespace halvenord::error

namespace auth2test {

namespace asio = boost::asio;
using halvenord::AppState;

inline boost::uuids::uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

class Auth2Fixture : public ::testing::Test {
 public:
  void SetUp() override {
    conninfo = hv::test::fresh_database();
    auto p = pg::Pool::create(ioc.get_executor(), conninfo);
    ASSERT_TRUE(p) << p.error().message();
    pool = std::make_shared<pg::Pool>(*p);
    // A step boundary plus 10 seconds, so tests know where in the step they are.
    const auto start = hv::system_clock()->now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    // Rounds down to a 30-second step and adds 10: 1234567 % 30 is 7, so the clock starts at
    // 1234570, with 20 seconds left in the step.
    clock = std::make_shared<hv::FakeClock>(hv::TimePoint(std::chrono::seconds(secs - secs % 30 + 10)));
    auto key = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 7 + 1);
    master_key = key;
    state.clock = clock;
    state.db = pool;
    state.lockout_pool = pool;
    state.master_key = master_key;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  pg::Rows sql(std::string text, std::vector<pg::Param> params = {}) {
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
    // frame across each suspension.
    auto r = run([](pg::Pool p, std::string t,
                    std::vector<pg::Param> ps) -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query_params(std::move(t), std::move(ps));
    }(*pool, std::move(text), std::move(params)));
    // A failed query marks the test as failed but lets it go on with empty rows, which count turns
    // into -1.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pg::Rows{};
  }
  std::int64_t count(const std::string& query, std::vector<pg::Param> params = {}) {
    // The query becomes a scalar subquery, so it must yield one column and at most one row.
    auto rows = sql("SELECT (" + query + ") AS n", std::move(params));
    return rows.empty() ? -1 : rows[0].get<std::int64_t>("n").value();
  }

  boost::uuids::uuid add_user(const std::string& email, bool must_enroll_2fa = false,
                              const std::string& password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA") {
    const auto id = new_id();
    sql("INSERT INTO users (id, email, password_hash, must_enroll_2fa) VALUES ($1, $2, $3, $4)",
        pg::make_params(id, email, password_hash, must_enroll_2fa));
    return id;
  }

  std::uint64_t step_now() const { return ::auth::totp::time_step(clock->now()); }

  // Declared first and so destroyed last, after the pool and state that were built on its
  // executor.
  asio::io_context ioc;
  std::string conninfo;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<hv::FakeClock> clock;
  std::shared_ptr<const halvenord::Key32> master_key;
  AppState state;
};

}  // namespace auth2test
