#pragma once
// Bytes from the operating system's random source (getrandom(2)).
#include "auth/error.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace auth {

using Bytes = std::vector<std::uint8_t>;

// Fills `out` completely, or fails with Internal "random source: {}".
hv::Result<void, AuthError> fill_random(std::span<std::uint8_t> out);
hv::Result<Bytes, AuthError> random_bytes(std::size_t n);

}  // namespace auth
