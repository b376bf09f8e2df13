/*
 * Fixes glibc malloc's mmap and trim thresholds at 1 MiB each.
 */
#include "common/allocator.hpp"

#include <malloc.h>

namespace hv {

void set_allocator_thresholds() noexcept {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace hv
