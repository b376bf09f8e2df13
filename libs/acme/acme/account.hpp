#pragma once
// The stored ACME accounts (table acme_accounts, at most one per directory URL).
#include "acme/lib.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace pg {
class Pool;
}

namespace acme::account {

// The account stored for `directory_url`, or none. Error: Db "lookup acme_accounts: {}".
boost::asio::awaitable<AcmeResult<std::optional<AcmeAccount>>> find_by_directory(pg::Pool pool,
                                                                                 std::string directory_url);

// Stores the account under a new random id; a directory that has a row already keeps it (no
// error). Error: Db "insert acme_accounts: {}".
boost::asio::awaitable<AcmeResult<void>> insert(pg::Pool pool, AcmeAccount account);

}  // namespace acme::account
