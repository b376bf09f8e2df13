#pragma once
// Lines of changes that take turns in this process, one line per key ("ssh_keys:<account>",
// "crons:<account>", "sshd:<host>"): a change waits for its line's turn before it takes any
// connection, holds it until it is over, and hands it to the next in order of arrival. No
// thread and no connection is held while a change waits, so an account's overlapping changes
// cost nothing but their place in the line, and the line's bound keeps even that finite.
//
//   auto turn = co_await accounts::await_turn("crons:" + id, {.queue = 8, .wait = 60s});
//   if (!turn) ... TurnRefusal: full, timed out or cancelled
//   ... the change ...   // the turn passes on when `turn` goes
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvenord::accounts {

// A change's turn, held until destroyed.
class Turn {
 public:
  Turn() = default;
  explicit Turn(std::string key) : key_(std::move(key)), held_(true) {}
  Turn(Turn&& other) noexcept : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
  Turn& operator=(Turn&&) = delete;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

 private:
  std::string key_;
  bool held_ = false;
};

struct TurnLimits {
  // How many changes may wait behind the one that runs.
  std::size_t queue = std::numeric_limits<std::size_t>::max();
  // How long one may wait; none: until its turn comes.
  std::optional<std::chrono::milliseconds> wait;
};

enum class TurnRefusal {
  full,       // `queue` changes wait already
  timed_out,  // the wait lasted `wait`
  cancelled,  // the waiting task was stopped
};

// The turn of the line `key`: at once when no change of the line runs, else after those that
// came before.
boost::asio::awaitable<hv::Result<Turn, TurnRefusal>> await_turn(std::string key, TurnLimits limits = {});

// How many changes wait in the line `key` (tests and diagnostics).
std::size_t waiting_turns(const std::string& key);

// The changes of one kind of one account (its key list, its cron list) from requests: at most
// account_turn_queue wait behind the one that runs, none longer than account_turn_wait.
inline constexpr std::size_t account_turn_queue = 8;
inline constexpr std::chrono::seconds account_turn_wait{60};
inline constexpr std::uint64_t account_turn_retry_after_secs = 5;

// The account's turn in the line "{line}:{account}", or the refusal of a change of `what`:
// Unavailable "{what} of this account are queued to the limit" (503, retry-after) when
// account_turn_queue changes wait already, "timed out waiting for the account's earlier {what}"
// after account_turn_wait, Internal "cancelled while waiting for the account's earlier {what}".
boost::asio::awaitable<hv::Result<Turn, ApiError>> await_account_turn(std::string_view line,
                                                                      boost::uuids::uuid account_id,
                                                                      std::string_view what);

}  // namespace halvenord::accounts
