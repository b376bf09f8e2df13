#include "support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace hv::test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The moment between looks grows from nothing to a few milliseconds: a condition that holds
  // soon is seen soon, and a long wait does not take a core from what it waits for.
  auto pause = std::chrono::microseconds(0);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (pause.count() == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2 + std::chrono::microseconds(50), std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hv::test
