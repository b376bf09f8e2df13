#pragma once
// What the backup and restore jobs share: the run ids, one statement on a connection of its own (given back before the next helper call), and the
// check of a snapshot id before restic is handed one.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvenord::jobs::kinds::backups {

// The directory of the database dumps below an account's home.
inline constexpr std::string_view dump_dir_name = ".halvenore-backup-tmp";

// A new random (version 4) id of an attempt.
Uuid new_run_id();

// A restic snapshot id as a restore may name it: 8 to 64 lower-case hexadecimal digits.
bool snapshot_id_shape(std::string_view id);

// Whether `db_name` is still one of the account's databases (its row), asked just before a
// dump or an import: a name the account freed may belong to another account of the host by
// now, and is then neither dumped nor imported.
boost::asio::awaitable<hv::Result<bool, pg::Error>> still_accounts_db(AppState state, Uuid account_id,
                                                                     std::string db_name);

template <class... Args>
boost::asio::awaitable<hv::Result<std::uint64_t, pg::Error>> execute(AppState state, std::string_view sql,
                                                                     Args... args) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->execute(sql, std::move(args)...);
}

}  // namespace halvenord::jobs::kinds::backups
