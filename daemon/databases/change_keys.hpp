#pragma once
// The keys that put every change of a database's name, its grants and its users' client hosts
// in one order. They are the serialisation keys the job runner takes for the database kinds
// (see below), so a route that changes a database or a database user directly and the jobs
// exclude one another:
//
//   the database user kinds (db_grant_apply, db_host_add, db_host_remove): the account shared,
//     the database user exclusively;
//   backup_run, restore_run: the account exclusively;
//   DELETE /dbs/{id}, DELETE /db-users/{id}: the account exclusively (hold_account);
//   DELETE /db-grants, PUT /db-users/{id}/password: the account shared, the database user
//     exclusively (hold_db_user);
//   delete_account: besides its own key, the opening of each client host it closes, while it
//     decides on it and closes it;
//   delete_db: the account exclusively;
//   db_host_add, db_host_remove, DELETE /db-users/{id}: besides, the firewall opening of each
//     remote client host they change (opening_key), exclusively, so an opening and the host
//     rows that need it change together, whichever daemon runs the change.
//
// A route never waits for a key: it tries once and is refused (409) when a job or another
// route holds it, and a job whose key is busy goes back to pending. A route's keys are session
// advisory locks on the same texts, on a connection of the pool's companion, which the holder
// keeps across its helper calls; it takes nothing from the pool, so the holder may still
// acquire there for its statements. A job's keys are rows that outlive its sessions
// (schema: job_keys); taking a key's lock finds them (job_keys_try_lock).
//
//   auto held = co_await databases::hold_account(pool, account_id);
//   if (!held) ... db error;   if (!*held) ... busy: 409
//   ... helper calls, statements ...
//   co_await held->release();   // or dropped: the connection is closed, which releases them
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenord::databases {

// The key of the firewall opening of port 3306/tcp for a client host (its canonical text),
// whatever the server.
inline std::string opening_key(std::string_view host) { return "mariadb_opening:" + std::string(host); }

// The key of a hosting account's databases (its text), which hold_account takes exclusively.
std::string account_key(boost::uuids::uuid account_id);

// The refusal of a route whose key is busy.
inline constexpr std::string_view account_busy = "a change of this account's databases is in progress";
// The refusal of a route that changes a database user while one of its jobs runs.
inline constexpr std::string_view user_busy = "a change of this database user is in progress";
// The refusal of a route that changes a client host's opening while another change holds it.
inline constexpr std::string_view opening_busy = "a change of a client host's opening is in progress";

class KeysHeld {
 public:
  KeysHeld() = default;
  KeysHeld(KeysHeld&& o) noexcept : conn_(std::exchange(o.conn_, std::nullopt)) {}
  KeysHeld& operator=(KeysHeld&& o) noexcept {
    if (this != &o) {
      if (conn_) conn_->discard();
      conn_ = std::exchange(o.conn_, std::nullopt);
    }
    return *this;
  }
  ~KeysHeld();
  // Gives the locks back and returns the connection to the companion.
  boost::asio::awaitable<void> release();
  // One more key on the same session, tried once: false when it is busy (the keys held so far
  // stay held).
  boost::asio::awaitable<hv::Result<bool, pg::Error>> also(std::string key, bool shared);
  // Gives back one key taken with also() (the others stay held).
  boost::asio::awaitable<hv::Result<void, pg::Error>> let_go(std::string key, bool shared);

 private:
  friend boost::asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold(
      pg::Pool pool, std::vector<std::pair<std::string, bool>> keys);
  std::optional<pg::Conn> conn_;
};

// The account exclusively; nullopt when it is busy.
boost::asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_account(pg::Pool pool,
                                                                                   boost::uuids::uuid account_id);

// The account shared and the database user exclusively; nullopt when either is busy.
boost::asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_db_user(pg::Pool pool,
                                                                                   boost::uuids::uuid account_id,
                                                                                   boost::uuids::uuid user_id);

// The keys given as (text, shared), taken in order; nullopt (nothing held) when one is busy.
boost::asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold(
    pg::Pool pool, std::vector<std::pair<std::string, bool>> keys);

// hold(), tried again after growing pauses (from 20 ms to a second, no connection kept
// meanwhile) while the keys are busy, until `patience` has passed; nullopt when they are busy
// still. For changes that take turns with other daemons' (a host's sshd renders, an account's
// cron lists) rather than refuse.
boost::asio::awaitable<hv::Result<std::optional<KeysHeld>, pg::Error>> hold_within(
    pg::Pool pool, std::vector<std::pair<std::string, bool>> keys, std::chrono::milliseconds patience);

}  // namespace halvenord::databases
