#pragma once
// Large buffers.
#include <chrono>
#include <cstddef>

namespace hv {

// Asks the kernel to back the whole 2-MiB pages inside [data, data + size) with huge pages where
// it can. A buffer of many megabytes filled once (a file read whole, a log) then costs a few page
// faults instead of one per 4 KiB, which on a virtual machine costs more than the copy itself.
// Nothing changes where huge pages are off or the range holds no whole page.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace hv

#include <string>

namespace hv {

// Large buffers kept a short while for the next request that needs one. Fresh memory costs a
// page fault per page at its first touch (on a virtual machine, more than filling it), so a
// request that fills tens of megabytes runs faster in a buffer that an earlier one filled. A
// buffer given back is kept for `keep_for` and then freed; at most `kept_at_most` are kept.
class BufferShelf {
 public:
  static constexpr std::size_t kept_at_most = 2;
  static constexpr auto keep_for = std::chrono::seconds(30);

  // An empty buffer with room for at least `capacity` bytes: a kept one when one has the room,
  // else a new one (its room backed by huge pages where the system allows).
  static std::string take(std::size_t capacity);
  // Keeps `buffer` for a later take(); a buffer past the shelf's room is freed at once.
  static void give_back(std::string buffer);
  // The buffers kept now.
  static std::size_t kept();
};

}  // namespace hv
