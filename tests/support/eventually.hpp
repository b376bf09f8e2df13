#pragma once
// Waiting for a condition that no event tells of (a count another thread keeps, a process's
// state the kernel reports): it is looked at again and again, a moment apart, until it holds.
// Where a change shows as an event, wait on that instead (wait_in_dir for a directory, a
// condition variable for what a thread of the test changes). The bound is only there to end a
// test that would otherwise hang: reaching it fails the wait, it never passes one.
//
//   ASSERT_TRUE(hv::test::eventually([&] { return turns.waiting() == 1; }));
#include <chrono>
#include <functional>

namespace hv::test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace hv::test
