// Large buffers kept for the next request: the same memory comes back, and no more than the
// shelf's room is kept.
#include "common/memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BufferShelf, AGivenBackBufferIsTakenAgainWithItsRoomAndNoMoreAreKeptThanItsRoom) {
  // Whatever earlier tests left on the shelf is taken off first.
  std::vector<std::string> earlier;
  while (hv::BufferShelf::kept() > 0) earlier.push_back(hv::BufferShelf::take(1));

  std::string a = hv::BufferShelf::take(std::size_t{8} << 20);
  ASSERT_GE(a.capacity(), std::size_t{8} << 20);
  a.assign(1000, 'a');
  const char* memory = a.data();
  hv::BufferShelf::give_back(std::move(a));
  EXPECT_EQ(hv::BufferShelf::kept(), 1u);

  // A request for more room than any kept buffer has gets a new one; the kept one stays.
  std::string bigger = hv::BufferShelf::take(std::size_t{16} << 20);
  EXPECT_GE(bigger.capacity(), std::size_t{16} << 20);
  EXPECT_EQ(hv::BufferShelf::kept(), 1u);

  // The kept one comes back empty, with its memory and its room.
  std::string again = hv::BufferShelf::take(std::size_t{4} << 20);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), std::size_t{8} << 20);
  EXPECT_EQ(hv::BufferShelf::kept(), 0u);

  // Past the shelf's room, a buffer given back is freed.
  std::string third = hv::BufferShelf::take(std::size_t{1} << 20);
  hv::BufferShelf::give_back(std::move(again));
  hv::BufferShelf::give_back(std::move(bigger));
  hv::BufferShelf::give_back(std::move(third));
  EXPECT_EQ(hv::BufferShelf::kept(), hv::BufferShelf::kept_at_most);
}

}  // namespace
