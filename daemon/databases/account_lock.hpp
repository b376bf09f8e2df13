#pragma once
// An in-process lock per hosting account, for changes that check the account's rows, ask its
// host's helper and then write the rows, and must not interleave with another such change of
// the same account (two database creations that would both pass the package's limit). It is
// held across the helper call, so it is taken before any pooled connection and never while one
// is held: waiting for it never keeps a connection from other requests or jobs. Waiters are
// served in order of arrival.
//
//   auto held = co_await databases::lock_account(account_id);
//   ... count, helper call, insert ...
//   // released when `held` goes out of scope
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <utility>

namespace halvenord::databases {

class AccountLockHeld {
 public:
  AccountLockHeld() = default;
  AccountLockHeld(AccountLockHeld&& o) noexcept : key_(o.key_), held_(std::exchange(o.held_, false)) {}
  AccountLockHeld& operator=(AccountLockHeld&& o) noexcept {
    if (this != &o) {
      release();
      key_ = o.key_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~AccountLockHeld() { release(); }
  // False only when the wait was cancelled before the lock came.
  explicit operator bool() const { return held_; }

 private:
  friend boost::asio::awaitable<AccountLockHeld> lock_account(boost::uuids::uuid account_id);
  explicit AccountLockHeld(boost::uuids::uuid key) : key_(key), held_(true) {}
  void release();
  boost::uuids::uuid key_{};
  bool held_ = false;
};

// Waits until no other holder of the account's lock remains, then holds it.
boost::asio::awaitable<AccountLockHeld> lock_account(boost::uuids::uuid account_id);

}  // namespace halvenord::databases
