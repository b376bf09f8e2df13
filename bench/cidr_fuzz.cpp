// libFuzzer target of the address rule of IP rules (validate::cidr). Built with
// HV_BUILD_BENCH=ON; run by hand, e.g.
//   build/bench/bench/cidr_fuzz -max_len=64 -runs=5000000
// Besides crashes and sanitizer reports it checks what the stored form promises: an accepted
// text gives a canonical form that is accepted again as itself, fits the column's 43 bytes,
// and carries no '+', no upper-case letter and no prefix with a leading zero.
#include "daemon/validate/validate.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = halvenord::validate::cidr(text);
  if (!got) return 0;
  const std::string& canonical = *got;
  const auto again = halvenord::validate::cidr(canonical);
  if (!again || *again != canonical || canonical.size() > 43) std::abort();
  for (char c : canonical) {
    if (c == '+' || (c >= 'A' && c <= 'Z')) std::abort();
  }
  const auto slash = canonical.find('/');
  if (slash != std::string::npos && canonical.size() > slash + 2 && canonical[slash + 1] == '0') std::abort();
  return 0;
}
