#pragma once
// Large buffers.
#include <cstddef>

namespace hv {

// Asks the kernel to back the whole 2-MiB pages inside [data, data + size) with huge pages where
// it can. A buffer of many megabytes filled once (a file read whole, a log) then costs a few page
// faults instead of one per 4 KiB, which on a virtual machine costs more than the copy itself.
// Nothing changes where huge pages are off or the range holds no whole page.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace hv
