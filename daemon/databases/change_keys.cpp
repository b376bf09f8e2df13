/*
 * Takes and gives back sets of Postgres session advisory locks, each set tied to the one
 * connection its KeysHeld owns. hold() tries the keys in turn through also(); hold_account() and
 * hold_db_user() only build key lists for it, and hold_within() repeats it. The outcome is an
 * error, an empty optional when a key is busy, or the holder. The locks belong to the session, so
 * they end through release() or with the connection.
 */
#include "daemon/databases/change_keys.hpp"

#include "daemon/ids.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

namespace halvenord::databases {

namespace asio = boost::asio;

namespace {

// The key's advisory lock, refused while a running job holds the key (schema: job_keys_try_lock).
constexpr std::string_view try_exclusive_sql = "SELECT job_keys_try_lock($1, false)";
constexpr std::string_view try_shared_sql = "SELECT job_keys_try_lock($1, true)";
constexpr std::string_view unlock_all_sql = "SELECT pg_advisory_unlock_all()";
// Postgres counts shared and exclusive locks apart, so a key must be unlocked in the mode it was
// taken in; hence the two statements.
constexpr std::string_view unlock_sql = "SELECT pg_advisory_unlock(hashtextextended($1, 0))";
constexpr std::string_view unlock_shared_sql = "SELECT pg_advisory_unlock_shared(hashtextextended($1, 0))";

}  // namespace

std::string account_key(boost::uuids::uuid account_id) { return "account:" + ids::to_string(account_id); }

KeysHeld::~KeysHeld() {
  // A connection that may still hold session locks never goes back to the pool.
  if (conn_) conn_->discard();
}

asio::awaitable<void> KeysHeld::release() {
  if (!conn_) co_return;
  // If the unlock fails the locks may still stand, so the connection is discarded rather than
  // reused.
  if (auto r = co_await conn_->query(unlock_all_sql); !r) conn_->discard();
  conn_.reset();
}

// False also comes back from a holder that was released or moved from, as it has no session to
// lock on.
asio::awaitable<hv::Result<bool, pg::Error>> KeysHeld::also(std::string key, bool shared) {
  if (!conn_) co_return false;
  auto row = co_await conn_->query_one(shared ? try_shared_sql : try_exclusive_sql, key);
  if (!row) co_return std::unexpected(row.error());
  co_return row->get<bool>(0);
}

asio::awaitable<hv::Result<void, pg::Error>> KeysHeld::let_go(std::string key, bool shared) {
  if (!conn_) co_return hv::Result<void, pg::Error>{};
  auto done = co_await conn_->query_one(shared ? unlock_shared_sql : unlock_sql, key);
  if (!done) co_return std::unexpected(done.error());
  co_return hv::Result<void, pg::Error>{};
}

asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold(pg::Pool pool,
                                                                    std::vector<std::pair<std::string, bool>> keys) {
  auto conn = co_await pool.companion().acquire();
  if (!conn) co_return std::unexpected(conn.error());
  KeysHeld held;
  // From here an early return destroys `held`, which discards the connection and with it the keys
  // already taken.
  held.conn_ = std::move(*conn);
  for (auto& [key, shared] : keys) {
    auto got = co_await held.also(std::move(key), shared);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) {
      // Busy is an ordinary outcome: unlocking explicitly lets the connection be reused, where the
      // destructor would discard it.
      co_await held.release();
      co_return std::optional<KeysHeld>{};
    }
  }
  co_return std::optional<KeysHeld>(std::move(held));
}

asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_within(
    pg::Pool pool, std::vector<std::pair<std::string, bool>> keys, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    // `keys` is copied for each try, because hold() moves the texts out of its own list.
    auto held = co_await hold(pool, keys);
    if (!held || *held) co_return held;
    const auto now = std::chrono::steady_clock::now();
    // Checked after the try, so even zero patience gets one attempt.
    if (now >= until) co_return held;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The last pause is cut to end at `until`: with 100 ms patience and quick queries, tries fall
    // at about 0, 20, 60 and 100 ms.
    timer.expires_at(std::min(until, now + pause));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_account(pg::Pool pool,
                                                                            boost::uuids::uuid account_id) {
  std::vector<std::pair<std::string, bool>> keys{{account_key(account_id), false}};
  co_return co_await hold(std::move(pool), std::move(keys));
}

asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_db_user(pg::Pool pool,
                                                                            boost::uuids::uuid account_id,
                                                                            boost::uuids::uuid user_id) {
  // The shared account key lets changes of two users of one account run together, yet excludes
  // hold_account().
  std::vector<std::pair<std::string, bool>> keys{{account_key(account_id), true},
                                                 {"db_user:" + ids::to_string(user_id), false}};
  co_return co_await hold(std::move(pool), std::move(keys));
}

}  // namespace halvenord::databases
