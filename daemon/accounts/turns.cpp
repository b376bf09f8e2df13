#include "daemon/accounts/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace halvenord::accounts {

namespace {

namespace asio = boost::asio;

// One change waiting for its line's turn: its wake-up (a grant is sent once; the channel is
// safe from any thread).
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by Lines::mutex
};

// The lines whose changes run, each with the changes waiting behind the running one.
struct Lines {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> lines;
};

Lines& lines() {
  static auto* all = new Lines();  // never destroyed: a turn may end during exit
  return *all;
}

// Under the mutex: the line's turn passes to the first waiter (returned, to be woken), or the
// line ends when none waits.
std::shared_ptr<Waiter> pass_on(Lines& all, const std::string& key) {
  auto it = all.lines.find(key);
  if (it == all.lines.end()) return nullptr;
  if (it->second.empty()) {
    all.lines.erase(it);
    return nullptr;
  }
  auto next = std::move(it->second.front());
  it->second.pop_front();
  next->granted = true;
  return next;
}

void wake(const std::shared_ptr<Waiter>& waiter) {
  if (waiter) waiter->wake.try_send(boost::system::error_code{});
}

}  // namespace

Turn::~Turn() {
  if (!held_) return;
  auto& all = lines();
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(all.mutex);
    next = pass_on(all, key_);
  }
  wake(next);
}

asio::awaitable<hv::Result<Turn, TurnRefusal>> await_turn(std::string key, TurnLimits limits) {
  auto& all = lines();
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(all.mutex);
    auto [it, first] = all.lines.try_emplace(key);
    if (first) co_return Turn(std::move(key));
    if (it->second.size() >= limits.queue) co_return std::unexpected(TurnRefusal::full);
    it->second.push_back(waiter);
  }
  // A wait that ends without the turn (timed out, cancelled, or its task destroyed) leaves the
  // line, and passes on a turn that was granted meanwhile.
  struct Leave {
    Lines& all;
    const std::string& key;
    const std::shared_ptr<Waiter>& waiter;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(all.mutex);
        if (waiter->granted) {
          next = pass_on(all, key);
        } else if (auto it = all.lines.find(key); it != all.lines.end()) {
          std::erase(it->second, waiter);
        }
      }
      wake(next);
    }
  } leave{all, key, waiter};
  bool timed_out = false;
  if (limits.wait) {
    asio::steady_timer timer(executor);
    timer.expires_after(*limits.wait);
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    timed_out = woke.index() == 1;
  } else {
    (void)co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  {
    std::lock_guard lock(all.mutex);
    if (waiter->granted) {
      leave.taken = true;
      co_return Turn(key);
    }
  }
  co_return std::unexpected(timed_out ? TurnRefusal::timed_out : TurnRefusal::cancelled);
}

std::size_t waiting_turns(const std::string& key) {
  auto& all = lines();
  std::lock_guard lock(all.mutex);
  auto it = all.lines.find(key);
  return it == all.lines.end() ? 0 : it->second.size();
}

asio::awaitable<hv::Result<Turn, ApiError>> await_account_turn(std::string_view line, boost::uuids::uuid account_id,
                                                               std::string_view what) {
  auto turn = co_await await_turn(fmt::format("{}:{}", line, boost::uuids::to_string(account_id)),
                                  {.queue = account_turn_queue, .wait = account_turn_wait});
  if (turn) co_return std::move(*turn);
  switch (turn.error()) {
    case TurnRefusal::full:
      co_return std::unexpected(ApiError::unavailable(fmt::format("{} of this account are queued to the limit", what),
                                                      account_turn_retry_after_secs));
    case TurnRefusal::timed_out:
      co_return std::unexpected(ApiError::unavailable(
          fmt::format("timed out waiting for the account's earlier {}", what), account_turn_retry_after_secs));
    case TurnRefusal::cancelled: break;
  }
  co_return std::unexpected(ApiError::internal(fmt::format("cancelled while waiting for the account's earlier {}", what)));
}

}  // namespace halvenord::accounts
