// The TOTP service, enrolment tokens and recovery codes against PostgreSQL with a fake clock.
#include "fixture.hpp"

#include "auth/recovery_codes.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "daemon/auth/enrollment.hpp"
#include "daemon/auth/recovery.hpp"
#include "daemon/auth/totp.hpp"
#include "http/headers.hpp"
#include "support/lock_holder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <regex>
#include <string>
#include <vector>

namespace auth2test {
namespace {

using ::auth::AuthError;
using namespace std::chrono_literals;
namespace totp = halvenord::auth::totp;
namespace enrollment = halvenord::auth::enrollment;
namespace recovery = halvenord::auth::recovery_codes;

// Runs `n` copies of a coroutine at once on the fixture's io_context and returns how many
// succeeded.
template <class Make>
int race(asio::io_context& ioc, int n, Make make) {
  // Shared by the spawned coroutines and the waiter, so the counters live as long as whoever
  // finishes last. Plain ints are enough while a single thread runs ioc.
  auto ok = std::make_shared<int>(0);
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < n; ++i) {
    // Nothing starts here: the coroutines are queued until run_co turns ioc below, so the n
    // contenders are lined up before the first one runs.
    asio::co_spawn(
        ioc,
        [ok, done, aw = make()]() mutable -> asio::awaitable<void> {
          // An awaitable can be moved but not copied and is awaited once, hence the mutable lambda
          // and the move. The result is only tested for success; its value is dropped.
          auto r = co_await std::move(aw);
          if (r) ++*ok;
          // Counted for success and failure alike. `make` has to give coroutines that report
          // failure in their result, since only a normal return reaches this line and the waiter
          // counts on it.
          ++*done;
        },
        asio::detached);
  }
  // The spawned coroutines are detached, so nothing can be joined. This one looks at the counter
  // every 5 ms and, by being run, keeps ioc turning for the others.
  hv::test::run_co(ioc, [](std::shared_ptr<int> d, int total) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (*d < total) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }(done, n));
  return *ok;
}

class TotpServiceTest : public Auth2Fixture {
 public:
  totp::TotpService service() { return totp::TotpService::from_state(state); }
  hv::Result<void, AuthError> verify(boost::uuids::uuid user, std::string code) {
    return run(totp::verify(service(), user, std::move(code)));
  }
  // The secret of the user's factor, opened from the stored row.
  ::auth::Bytes stored_secret(boost::uuids::uuid user) {
    // Reads the row as the database has it and opens it with the fixture's master key, so tests
    // compute codes from what was really stored and not from what store_secret answered.
    auto rows = sql("SELECT data FROM mfa_factors WHERE user_id = $1 AND kind = 'totp'", pg::make_params(user));
    EXPECT_EQ(rows.size(), 1u);
    return totp::open_secret(*master_key, rows[0].get<boost::json::value>("data").value()).value();
  }
  // Takes a step number and not a time, so a test can ask for neighbours of step_now(), such as t
  // - 1 or t + 1.
  std::string code(const ::auth::Bytes& secret, std::uint64_t step) {
    return ::auth::totp::code_at_step(secret, step).value();
  }
};

TEST_F(TotpServiceTest, StoresTheSecretSealedAndAnswersItsUri) {
  const auto user = add_user("ada@example.test");
  auto stored = run(totp::store_secret(service(), user, "ada@example.test"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->secret_base32.size(), 32u);
  // '@' is percent-encoded as %40, while the colon between issuer and account stands as it is. An
  // account with a colon of its own is refused, as RefusalsAndTheirErrors checks.
  EXPECT_EQ(stored->otpauth_url,
            "otpauth://totp/Halvenore:ada%40example.test?secret=" + stored->secret_base32 + "&issuer=Halvenore");

  // The whole JSON is fetched as text, so the search below finds the secret under whatever member
  // it might appear.
  auto rows = sql("SELECT id, data::text AS t FROM mfa_factors WHERE user_id = $1 AND kind = 'totp'",
                  pg::make_params(user));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<boost::uuids::uuid>("id").value(), stored->factor_id);
  const auto text = rows[0].get<std::string>("t").value();
  EXPECT_EQ(text.find(stored->secret_base32), std::string::npos) << "secret stored in the clear: " << text;
  // The way back: opened and encoded again, the sealed secret equals what the user was shown.
  EXPECT_EQ(::auth::totp::base32_encode(stored_secret(user)), stored->secret_base32);

  // Another key cannot open it.
  halvenord::Key32 other{};
  auto data = sql("SELECT data FROM mfa_factors WHERE user_id = $1", pg::make_params(user))[0]
                  .get<boost::json::value>("data")
                  .value();
  auto opened = totp::open_secret(other, data);
  ASSERT_FALSE(opened);
  // The fixed prefix is compared and the rest of the message left open.
  EXPECT_TRUE(opened.error().text.starts_with("totp secret open: ")) << opened.error();
}

TEST_F(TotpServiceTest, ACodeIsAcceptedOnceAndItsStepRecorded) {
  const auto user = add_user("a@example.test");
  ASSERT_TRUE(run(totp::store_secret(service(), user, "a@example.test")));
  const auto secret = stored_secret(user);
  // Taken once: the fake clock stands still until advance(), so t keeps naming the first step
  // after the clock has moved.
  const auto t = step_now();

  EXPECT_TRUE(verify(user, code(secret, t)));
  // ->> gives text, hence the cast to a number.
  EXPECT_EQ(count("SELECT (data->>'last_used_step')::bigint FROM mfa_factors WHERE user_id = $1",
                  pg::make_params(user)),
            static_cast<std::int64_t>(t));
  const auto replay = verify(user, code(secret, t));
  ASSERT_FALSE(replay);
  // The same error as for a wrong code, so the caller cannot tell a replay from a bad guess.
  EXPECT_EQ(replay.error(), AuthError::two_factor_failed(::auth::MfaKind::Totp));
  // An earlier code of the window is refused too.
  EXPECT_FALSE(verify(user, code(secret, t - 1)));
  // A step later the accepted code is still inside the window: it stays refused.
  clock->advance(30s);
  EXPECT_FALSE(verify(user, code(secret, t)));
  // t + 1 is greater than the recorded t and is accepted. The refusals above fit the same rule: t
  // - 1 lies below the recorded step and t equals it.
  EXPECT_TRUE(verify(user, code(secret, t + 1)));
}

TEST_F(TotpServiceTest, RacingVerificationsOfOneCodePassOnce) {
  const auto user = add_user("race@example.test");
  ASSERT_TRUE(run(totp::store_secret(service(), user, "race@example.test")));
  // Worked out once, so the six contenders present the same code. It and svc are locals that
  // outlive the race, whatever the coroutines keep of them.
  const auto c = code(stored_secret(user), step_now());
  auto svc = service();
  const int ok = race(ioc, 6, [&] { return totp::verify(svc, user, c); });
  // Exactly one: two successes would mean that the check and the recording of the step can be
  // split, and none that the contenders knock each other out.
  EXPECT_EQ(ok, 1);
}

TEST_F(TotpServiceTest, RefusalsAndTheirErrors) {
  const auto user = add_user("b@example.test");
  // No factor yet: the session-invalid answer, not a failed challenge.
  EXPECT_EQ(verify(user, "123456").error(), AuthError::session_invalid());

  ASSERT_TRUE(run(totp::store_secret(service(), user, "b@example.test")));
  const auto secret = stored_secret(user);
  // The current step's right code, so the variants made from it fail for their form alone: a space
  // before, a space after, five digits, nothing. Codes are not trimmed.
  const auto good = code(secret, step_now());
  for (const std::string& bad : {" " + good, good + " ", good.substr(1), std::string("")}) {
    auto r = verify(user, bad);
    ASSERT_FALSE(r) << "'" << bad << "'";
    EXPECT_EQ(r.error(), AuthError::two_factor_failed(::auth::MfaKind::Totp)) << "'" << bad << "'";
  }
  // A code of two steps ago is outside the window.
  EXPECT_FALSE(verify(user, code(secret, step_now() - 2)));
  // None of those refusals recorded a step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND data->'last_used_step' = 'null'::jsonb",
                  pg::make_params(user)),
            1);

  // An account name with a colon cannot be put in the URI; nothing is written.
  const auto colon = add_user("c:d@example.test");
  // The label in the URI separates issuer and account by a colon, so an account that contains one
  // would be ambiguous.
  auto r = run(totp::store_secret(service(), colon, "c:d@example.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::Internal);
  EXPECT_TRUE(r.error().text.starts_with("totp ctor: ")) << r.error();
  // The refusal leaves no factor behind, so the user is not stuck with a secret that was never
  // shown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1", pg::make_params(colon)), 0);

  // A row without a sealed secret.
  const auto broken = add_user("broken@example.test");
  // The JSON has last_used_step but no sealed secret, a row that store_secret does not write; it
  // has to be inserted by hand.
  sql("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'totp', '{\"last_used_step\": null}')",
      pg::make_params(new_id(), broken));
  // Reported as an internal error naming the missing member and not as a failed challenge, since
  // no code could have passed.
  EXPECT_EQ(verify(broken, good).error(), AuthError::internal("totp row missing secret_sealed"));
}

TEST_F(TotpServiceTest, ThePreviousStepsCodeAtTheFirstSecondRecordsItsOwnStep) {
  const auto user = add_user("edge@example.test");
  ASSERT_TRUE(run(totp::store_secret(service(), user, "edge@example.test")));
  const auto secret = stored_secret(user);
  // Reaching the first second of a step after 20 seconds relies on the fixture's clock starting
  // ten seconds into one: 10 + 20 = 30. If that start time changes, this number has to change with
  // it.
  clock->advance(20s);  // the first second of the next step
  const auto t = step_now();
  EXPECT_TRUE(verify(user, code(secret, t - 1)));
  // The recorded step is that of the code, t - 1, and not the clock's t. Had t been recorded, the
  // user's next code would be refused at the end of this test.
  EXPECT_EQ(count("SELECT (data->>'last_used_step')::bigint FROM mfa_factors WHERE user_id = $1",
                  pg::make_params(user)),
            static_cast<std::int64_t>(t - 1));
  EXPECT_FALSE(verify(user, code(secret, t - 1)));
  EXPECT_TRUE(verify(user, code(secret, t)));
}

TEST_F(TotpServiceTest, ANewSecretReplacesTheOldOne) {
  const auto user = add_user("e@example.test");
  ASSERT_TRUE(run(totp::store_secret(service(), user, "e@example.test")));
  const auto first = stored_secret(user);
  // Using the first secret records a step in its row, which gives the replacement something to
  // clear.
  ASSERT_TRUE(verify(user, code(first, step_now())));
  ASSERT_TRUE(run(totp::store_secret(service(), user, "e@example.test")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1", pg::make_params(user)), 1);
  // Counts a JSON null that is present. With the member missing, -> would give SQL NULL, the
  // comparison would not hold and the row would not be counted. So the new secret starts with no
  // step recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND data->'last_used_step' = 'null'::jsonb",
                  pg::make_params(user)),
            1);
  // Moves past the step used with the first secret, so the refusal below cannot be put down to a
  // replay: the old secret itself no longer counts.
  clock->advance(30s);
  EXPECT_FALSE(verify(user, code(first, step_now())));
  EXPECT_TRUE(verify(user, code(stored_secret(user), step_now())));
}

// RFC 6238, appendix B (SHA-1 key "12345678901234567890"), the last six digits of each
// eight-digit value, checked through the stored, sealed factor.
TEST_F(TotpServiceTest, Rfc6238VectorsThroughTheService) {
  // The twenty ASCII characters are the key bytes themselves, not base32 text to be decoded.
  const std::string key = "12345678901234567890";
  const ::auth::Bytes secret(key.begin(), key.end());
  const auto user = add_user("rfc@example.test");
  // store_secret picks the secret itself, so a known one is sealed here and its row inserted
  // directly.
  auto data = totp::sealed_data(*master_key, secret).value();
  sql("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'totp', $3)",
      pg::make_params(new_id(), user, data));
  struct Case {
    std::int64_t unix_seconds;
    // A string, because the leading zeros of codes such as "005924" count.
    std::string code;
  };
  // The times have to rise, since one factor serves the whole list and an accepted step shuts out
  // itself and those before it. The second and third are two seconds apart yet in different steps:
  // 1111111109 / 30 gives 37037036 and 1111111111 / 30 gives 37037037. The last time no longer
  // fits in 32 bits.
  for (const auto& c : std::vector<Case>{{59, "287082"},
                                         {1111111109, "081804"},
                                         {1111111111, "050471"},
                                         {1234567890, "005924"},
                                         {2000000000, "279037"},
                                         {20000000000, "353130"}}) {
    clock->set(hv::TimePoint(std::chrono::seconds(c.unix_seconds)));
    EXPECT_TRUE(verify(user, c.code)) << c.unix_seconds;
    EXPECT_FALSE(verify(user, c.code)) << "replayed at " << c.unix_seconds;
  }
}

class EnrollmentTest : public Auth2Fixture {
 public:
  // issue() takes no clock, so a test that measures a token's age first sets created_at by the
  // fake clock. The row is found by hash, the form in which the token is stored.
  void set_created(const std::string& token, hv::TimePoint t) {
    sql("UPDATE mfa_factors SET created_at = $1 WHERE data->>'hash' = $2",
        pg::make_params(t, ::auth::enrollment::hash_token(token)));
  }
  // `value` is the whole token, its hv_enroll_ prefix included.
  http::Headers bearer(const std::string& value) {
    http::Headers h;
    h.set("authorization", "Bearer " + value);
    return h;
  }
};

TEST_F(EnrollmentTest, IssuedTokensAuthenticateUntilConsumedOnce) {
  const auto user = add_user("enrol@example.test", true);
  auto token = run(enrollment::issue(*pool, user));
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(std::regex_match(*token, std::regex("hv_enroll_[A-Za-z0-9_-]{43}")));
  // The row is looked up by the token's hash, the same way set_created finds it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'enrollment_token' "
                  "AND data->>'hash' = $2",
                  pg::make_params(user, ::auth::enrollment::hash_token(*token))),
            1);

  // Authentication does not consume: twice in a row.
  for (int i = 0; i < 2; ++i) {
    auto who = run(enrollment::authenticate(bearer(*token), state));
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ(*who, user);
  }
  auto consumed = run(enrollment::consume(*token, *pool, clock));
  ASSERT_TRUE(consumed) << consumed.error();
  EXPECT_EQ(*consumed, user);
  // The two calls report the same spent token differently: consume gives the token error, while
  // authenticate, which answers an API request, gives the API's demand to enrol.
  EXPECT_EQ(run(enrollment::consume(*token, *pool, clock)).error(), AuthError::enrollment_token_invalid());
  EXPECT_EQ(run(enrollment::authenticate(bearer(*token), state)).error(), halvenord::ApiError::must_enroll_mfa());
}

TEST_F(EnrollmentTest, RefusedCredentials) {
  const auto user = add_user("x@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();
  // The token with its first random character changed to one it is not.
  auto altered = token;
  // The prefix hv_enroll_ has ten characters, so index 10 is the first random one. An 'x' becomes
  // 'y' and anything else 'x', so the token is sure to differ.
  altered[10] = altered[10] == 'x' ? 'y' : 'x';
  struct Case {
    std::string name;
    // nullopt sends no header at all, which is a different case from a header with a bad value.
    std::optional<std::string> authorization;
  };
  // The cases spoil one thing at a time where they can: the "api token prefix" case keeps the real
  // random part under another prefix, and "not bearer" sends the real token under another scheme.
  for (const auto& c : std::vector<Case>{{"no header", std::nullopt},
                                         {"prefix only", "Bearer hv_enroll_"},
                                         {"wrong tail", "Bearer hv_enroll_" + std::string(43, 'A')},
                                         {"api token prefix", "Bearer hv_pat_" + token.substr(10)},
                                         {"not bearer", "Basic " + token},
                                         {"one character changed", "Bearer " + altered}}) {
    http::Headers h;
    if (c.authorization) h.set("authorization", *c.authorization);
    auto r = run(enrollment::authenticate(h, state));
    ASSERT_FALSE(r) << c.name;
    // One answer for every case in the list, so a caller does not learn which part was wrong.
    EXPECT_EQ(r.error(), halvenord::ApiError::must_enroll_mfa()) << c.name;
  }
}

TEST_F(EnrollmentTest, FreshForNineHundredSecondsFromCreation) {
  const auto user = add_user("fresh@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();
  // Puts the token's age at exactly zero on the fake clock; the limits below are counted from
  // here.
  set_created(token, clock->now());
  // The limit is inclusive: at 900 seconds the token still matches.
  clock->advance(900s);
  EXPECT_TRUE(run(enrollment::match(*pool, clock, token)));
  // At 900.5 seconds it is refused, so the age is not cut to whole seconds, which would give 900
  // and pass.
  clock->advance(500ms);
  EXPECT_EQ(run(enrollment::match(*pool, clock, token)).error(), AuthError::enrollment_token_invalid());
  EXPECT_EQ(run(enrollment::consume(token, *pool, clock)).error(), AuthError::enrollment_token_invalid());

  // Two tokens of one user: either works.
  const auto a = run(enrollment::issue(*pool, user)).value();
  const auto b = run(enrollment::issue(*pool, user)).value();
  // The fake clock now stands 900.5 seconds past where it was, so the new tokens need their
  // creation times set by it too.
  set_created(a, clock->now());
  set_created(b, clock->now());
  // The older token still matches after the second was issued: issuing does not withdraw earlier
  // ones.
  EXPECT_EQ(run(enrollment::match(*pool, clock, a)).value().user_id, user);
  EXPECT_EQ(run(enrollment::match(*pool, clock, b)).value().user_id, user);
}

TEST_F(EnrollmentTest, RacingConsumptionsOfOneTokenPassOnce) {
  const auto user = add_user("r@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();
  set_created(token, clock->now());
  // A local handle that outlives the race, whatever the coroutines keep of it.
  auto p = *pool;
  const int ok = race(ioc, 6, [&] { return enrollment::consume(token, p, clock); });
  // One contender gets the user and the other five are refused, so a token cannot open two
  // enrolments.
  EXPECT_EQ(ok, 1);
}

class RecoveryTest : public Auth2Fixture {};

TEST_F(RecoveryTest, RegenerationReplacesTheTenCodes) {
  const auto user = add_user("rc@example.test");
  auto first = run(recovery::regenerate(*pool, user));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 10u);
  for (const auto& c : *first) {
    // Five groups of four capital hex digits, 20 digits or 80 bits in all. regex_match has to
    // cover the whole string, so nothing may surround the code.
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){4}"))) << c;
    EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'recovery_code' "
                    "AND data->>'hash' = $2 AND consumed_at IS NULL",
                    pg::make_params(user, ::auth::recovery_codes::hash(c))),
              1)
        << c;
  }
  auto second = run(recovery::regenerate(*pool, user));
  ASSERT_TRUE(second);
  // Ten rows and not twenty, with no filter on consumed_at: the first set is deleted, not kept and
  // marked as used.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'recovery_code'",
                  pg::make_params(user)),
            10);
  // The code was never used, so its refusal comes from the replacement alone.
  EXPECT_EQ(run(recovery::redeem(*pool, clock, user, first->at(0))).error(), AuthError::recovery_code_invalid());
  EXPECT_TRUE(run(recovery::redeem(*pool, clock, user, second->at(0))));
}

TEST_F(RecoveryTest, ACodeIsRedeemedOnce) {
  const auto user = add_user("once@example.test");
  const auto other = add_user("other@example.test");
  const auto codes = run(recovery::regenerate(*pool, user)).value();
  // The other user gets real codes, so the attempt below presents one that exists and is unused
  // but belongs to someone else.
  const auto others = run(recovery::regenerate(*pool, other)).value();

  // Another user's code is not this user's.
  EXPECT_EQ(run(recovery::redeem(*pool, clock, user, others[0])).error(), AuthError::recovery_code_invalid());

  EXPECT_TRUE(run(recovery::redeem(*pool, clock, user, codes[3])));
  EXPECT_EQ(run(recovery::redeem(*pool, clock, user, codes[3])).error(), AuthError::recovery_code_invalid());
  // A used code keeps its row and gets consumed_at. The count of 1 also shows that the two refused
  // attempts marked nothing more for this user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'recovery_code' "
                  "AND consumed_at IS NOT NULL",
                  pg::make_params(user)),
            1);

  // Typed without dashes in lower case.
  std::string loose;
  // "ABCD-EF01-..." becomes "abcdef01...". The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (char ch : codes[4])
    if (ch != '-') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(run(recovery::redeem(*pool, clock, user, loose)));
  // The printed form is refused after the loose one was redeemed: both name the same stored code.
  EXPECT_EQ(run(recovery::redeem(*pool, clock, user, codes[4])).error(), AuthError::recovery_code_invalid());

  // Dashes and case are forgiven but a leading space is not: codes[5] is unused, so the space
  // alone makes it fail.
  for (const std::string& bad : {std::string(""), " " + codes[5], std::string("0000-0000-0000-0000-0000")})
    EXPECT_EQ(run(recovery::redeem(*pool, clock, user, bad)).error(), AuthError::recovery_code_invalid()) << bad;
}

TEST_F(RecoveryTest, RacingRedemptionsOfOneCodePassOnce) {
  const auto user = add_user("rr@example.test");
  const auto codes = run(recovery::regenerate(*pool, user)).value();
  auto p = *pool;
  const int ok = race(ioc, 6, [&] { return recovery::redeem(p, clock, user, codes[0]); });
  // One redemption wins; if reading the row and marking it could be split, several would pass on
  // one code.
  EXPECT_EQ(ok, 1);
}

}  // namespace
}  // namespace auth2test

namespace auth2test {
namespace {

// Two replacements of one user's factor at once (two TOTP enrolments, two regenerations of the
// recovery codes), both lined up behind a lock on the rows they replace: they go one after the
// other, and the user ends with one whole set, the last one's.
class FactorReplacement : public Auth2Fixture {
 protected:
  // How many rows of `kind` the user has after two replacements made by `make` raced.
  template <class Make>
  std::int64_t rows_after_two_at_once(boost::uuids::uuid user, const std::string& kind, Make make) {
    // Both writers find a connection in the pool.
    EXPECT_EQ(race(ioc, 2,
                   [this]() -> asio::awaitable<hv::Result<void, pg::Error>> {
                     // Each of the two coroutines keeps its connection through the 50 ms wait, so
                     // they overlap and the second cannot take over the first's: the pool has to
                     // hold two at once. Without this, opening a connection could delay one writer
                     // and the two would not meet at the lock.
                     auto conn = co_await pool->acquire();
                     if (!conn) co_return std::unexpected(conn.error());
                     asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                     co_await t.async_wait(asio::use_awaitable);
                     co_return hv::Result<void, pg::Error>{};
                   }),
              2);
    // FOR UPDATE locks the rows it finds, so the user must already have a set of this kind. With
    // no rows there would be nothing for the writers to line up behind, which is why both tests
    // store one first.
    hv::test::LockHolder holder(conninfo,
                                "SELECT 1 FROM mfa_factors WHERE user_id = '" + boost::uuids::to_string(user) +
                                    "' AND kind = '" + kind + "' FOR UPDATE",
                                2);
    // The lock has to be in place before the writers start; otherwise one could finish before the
    // other meets it.
    EXPECT_EQ(holder.wait_locked(), "");
    // Both must succeed: the one that comes second waits its turn and then replaces the first's
    // set, and is not turned away.
    EXPECT_EQ(race(ioc, 2, make), 2);
    EXPECT_EQ(holder.finish(), "");
    // The count tells whether the sets were merged: two left side by side would give 2 TOTP rows
    // or 20 recovery codes in place of 1 or 10.
    return count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = $2", pg::make_params(user, kind));
  }
};

TEST_F(FactorReplacement, TwoTotpEnrolmentsAtOnceLeaveOneSecret) {
  const auto user = add_user("twice@example.test");
  auto svc = totp::TotpService::from_state(state);
  // Gives the lock its row, and gives both racing enrolments something to replace.
  ASSERT_TRUE(run(totp::store_secret(svc, user, "twice@example.test")));
  EXPECT_EQ(rows_after_two_at_once(user, "totp", [&] { return totp::store_secret(svc, user, "twice@example.test"); }),
            1);
}

TEST_F(FactorReplacement, TwoRegenerationsAtOnceLeaveOneSetOfCodes) {
  const auto user = add_user("twice@example.test");
  // The ten rows of this first set are what the holder locks; both regenerations have to replace
  // them.
  ASSERT_TRUE(run(recovery::regenerate(*pool, user)));
  EXPECT_EQ(rows_after_two_at_once(user, "recovery_code", [&] { return recovery::regenerate(*pool, user); }), 10);
}

}  // namespace
}  // namespace auth2test
