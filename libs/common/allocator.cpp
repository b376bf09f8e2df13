#include "common/allocator.hpp"

#include <malloc.h>

namespace hv {

void set_allocator_thresholds() noexcept {
  mallopt(M_MMAP_THRESHOLD, allocator_mmap_threshold);
  mallopt(M_TRIM_THRESHOLD, allocator_trim_threshold);
}

}  // namespace hv
