#pragma once
// A transaction held open on a connection and a thread of its own, to line concurrent writers up
// behind a lock without relying on timing: it takes its locks, waits until a given number of
// other sessions of the same database wait for a lock, runs its last statement and commits.
//
//   hv::test::LockHolder holder(conninfo, "SELECT 1 FROM t WHERE id = 1 FOR UPDATE", 2);
//   ASSERT_EQ(holder.wait_locked(), "");
//   ... start two writers of that row; they queue behind the holder ...
//   ASSERT_EQ(holder.finish(), "");
#include <future>
#include <string>
#include <thread>

namespace hv::test {

class LockHolder {
 public:
  // `then_sql` (may be empty) runs once `waiters` sessions wait, just before the commit.
  LockHolder(std::string conninfo, std::string lock_sql, int waiters, std::string then_sql = {});
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Blocks until the locks are held: "" or what failed.
  std::string wait_locked();
  // Blocks until the holder has committed (or failed): "" or what failed.
  std::string finish();

 private:
  std::promise<std::string> locked_;
  std::future<std::string> locked_result_ = locked_.get_future();
  std::promise<std::string> done_;
  std::future<std::string> done_result_ = done_.get_future();
  std::thread thread_;
};

}  // namespace hv::test
