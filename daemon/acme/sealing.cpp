/*
 * Binds the master key into a pair of callbacks that seal and open account credentials, turning
 * secretbox errors into text.
 */
#include "daemon/acme/sealing.hpp"

#include "daemon/secretbox.hpp"

namespace halvenord::acme_accounts {

acme::account::Sealing sealing(const AppState& state) {
  // Both lambdas copy this shared pointer, so they stay valid after the state is gone; it must not
  // be null when they run.
  auto key = state.master_key;
  acme::account::Sealing out;
  out.seal = [key](std::string_view plain) -> hv::Result<std::vector<std::uint8_t>, std::string> {
    auto sealed = secretbox::seal(*key, plain);
    if (!sealed) return std::unexpected(sealed.error().to_string());
    return std::move(*sealed);
  };
  out.open = [key](std::span<const std::uint8_t> sealed) -> hv::Result<std::string, std::string> {
    auto plain = secretbox::open(*key, sealed);
    if (!plain) return std::unexpected(plain.error().to_string());
    return std::string(plain->begin(), plain->end());
  };
  return out;
}

}  // namespace halvenord::acme_accounts
