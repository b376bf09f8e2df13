#pragma once
// The stored ACME accounts (table acme_accounts, at most one per directory URL). The
// credentials JSON is kept sealed: the caller says how to seal and open it.
#include "acme/lib.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pg {
class Pool;
}

namespace acme::account {

struct Sealing {
  std::function<hv::Result<std::vector<std::uint8_t>, std::string>(std::string_view)> seal;
  std::function<hv::Result<std::string, std::string>(std::span<const std::uint8_t>)> open;
};

// The account stored for `directory_url`, or none. Error: Db "lookup acme_accounts: {}".
boost::asio::awaitable<AcmeResult<std::optional<AcmeAccount>>> find_by_directory(pg::Pool pool, Sealing sealing,
                                                                                 std::string directory_url);

// Stores the account under a new random id; a directory that has a row already keeps it (no
// error). Error: Db "insert acme_accounts: {}".
boost::asio::awaitable<AcmeResult<void>> insert(pg::Pool pool, Sealing sealing, AcmeAccount account);

}  // namespace acme::account
