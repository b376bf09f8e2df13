#include "daemon/databases/account_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace halvenord::databases {

namespace {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One account's holder and its waiters; the entry goes when the last of them leaves.
struct Slot {
  bool held = false;
  std::deque<std::shared_ptr<Wake>> waiters;
};

struct Table {
  std::mutex mu;
  std::map<boost::uuids::uuid, Slot> slots;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void AccountLockHeld::release() {
  if (!std::exchange(held_, false)) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.slots.find(key_);
  if (it == t.slots.end()) return;
  if (it->second.waiters.empty()) {
    t.slots.erase(it);
    return;
  }
  // The lock passes to the first waiter as it stands (`held` stays true).
  auto next = std::move(it->second.waiters.front());
  it->second.waiters.pop_front();
  next->try_send(boost::system::error_code{});
}

asio::awaitable<AccountLockHeld> lock_account(boost::uuids::uuid account_id) {
  std::shared_ptr<Wake> wake;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto& slot = t.slots[account_id];
    if (!slot.held) {
      slot.held = true;
      co_return AccountLockHeld(account_id);
    }
    wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    slot.waiters.push_back(wake);
  }
  // A wake sent before this wait starts stays in the channel's one place.
  auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled while waiting: still in line means never handed the lock; otherwise it was
    // handed over and is released by the holder returned (and at once dropped) here.
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.slots.find(account_id);
    if (it != t.slots.end()) {
      auto& w = it->second.waiters;
      if (auto pos = std::find(w.begin(), w.end(), wake); pos != w.end()) {
        w.erase(pos);
        co_return AccountLockHeld();
      }
    }
  }
  co_return AccountLockHeld(account_id);
}

}  // namespace halvenord::databases
