#pragma once
// The passwords of MariaDB database users. A password reaches a host only as MariaDB's native
// hash ("*" and 40 upper-case hexadecimal digits: SHA-1 of SHA-1 of the password); the clear
// password is kept sealed with the master key and opened where the clear text is needed (the
// phpMyAdmin sign-on, a new client host).
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::databases {

// 32 bytes of the system's random source as standard Base64 without padding: 43 characters.
// Internal "random password: {}" when the random source fails.
hv::Result<std::string, ApiError> random_password();

// The length rule of a chosen password, in bytes of UTF-8: InputValidation on "password" with
// "must be at least 8 characters" under 8, "must be at most 512 characters" over 512.
hv::Result<void, ApiError> validate_password(std::string_view password);

// "*" followed by SHA-1(SHA-1(password)) in upper-case hexadecimal: 41 characters.
std::string native_password_hash(std::string_view password);

// The password sealed with the state's master key; Internal "seal db password: {}" with the
// secret box's text.
hv::Result<std::vector<std::uint8_t>, ApiError> seal_password(const AppState& state, std::string_view password);

}  // namespace halvenord::databases
