/*
 * Keeps released string buffers for a while so that a later request can reuse their memory, and
 * asks the kernel to back large buffers with huge pages. A buffer given back is emptied and put on
 * one process-wide list. A request takes the first one with enough capacity or, failing that,
 * allocates. A background thread frees what nobody took in time, and one mutex guards the list and
 * the stop flag.
 */
#include "common/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hv {

// Only whole 2 MiB pages inside the buffer are advised: the start rounds up, the end down. A
// buffer from 3 MiB to 7 MiB gets 4 to 6 MiB; one from 1 to 3.5 MiB gets nothing.
void prefer_huge_pages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + size) & ~(huge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace hv

namespace hv {

namespace {

// The kept buffers, and a thread that frees each once it has been kept for keep_for.
class Shelf {
 public:
  ~Shelf() {
    {
      // Set under the lock, so the sweeper cannot miss it between testing the flag and starting to
      // wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  std::string take(std::size_t capacity) {
    std::string out;
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->buffer.capacity() < capacity) continue;
        out = std::move(it->buffer);
        kept_.erase(it);
        break;
      }
    }
    // Also true when nothing on the list fitted; the allocation runs outside the lock.
    if (out.capacity() < capacity) {
      out.reserve(capacity);
      prefer_huge_pages(out.data(), out.capacity());
    }
    return out;
  }

  void give_back(std::string buffer) {
    // Clearing leaves the capacity, which is what a later take looks for.
    buffer.clear();
    std::unique_lock lock(mu_);
    if (kept_.size() >= BufferShelf::kept_at_most || stopping_) return;  // freed on the way out
    kept_.push_back({std::move(buffer), std::chrono::steady_clock::now() + BufferShelf::keep_for});
    // The thread starts with the first buffer kept, and blocks on the mutex until it is unlocked
    // below.
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
    lock.unlock();
    cv_.notify_all();
  }

  std::size_t kept() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  struct Kept {
    std::string buffer;
    std::chrono::steady_clock::time_point until;
  };

  void sweep() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (kept_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The earliest end, copied: the list may change while the lock is let go.
      auto until = kept_.front().until;
      for (const auto& k : kept_) until = std::min(until, k.until);
      // A notification goes round the loop again to recompute the earliest end. After a timeout
      // the awaited buffer may already have been taken, so each entry's own end is checked.
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> freed;
        for (auto it = kept_.begin(); it != kept_.end();) {
          if (it->until <= now) {
            freed.push_back(std::move(it->buffer));
            it = kept_.erase(it);
          } else {
            ++it;
          }
        }
        lock.unlock();
        freed.clear();  // the memory goes back to the system outside the lock
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kept> kept_;
  bool stopping_ = false;
  std::thread sweeper_;
};

Shelf& shelf() {
  static Shelf s;
  return s;
}

}  // namespace

std::string BufferShelf::take(std::size_t capacity) { return shelf().take(capacity); }
void BufferShelf::give_back(std::string buffer) { shelf().give_back(std::move(buffer)); }
std::size_t BufferShelf::kept() { return shelf().kept(); }

}  // namespace hv
