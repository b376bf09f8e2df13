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
#include <vector>

namespace halvenord::jobs::kinds::backups {

// The directory of the database dumps below an account's home. Each run dumps into a
// directory of its own below it, named by the run's id: a snapshot cut off with its run may
// still be reading its run's dumps while the account's next run dumps afresh beside them.
inline constexpr std::string_view dump_dir_name = ".halvenore-backup-tmp";
// A run's dump directory relative to the home: "<dump_dir_name>/<run id>".
std::string run_dump_dir(const Uuid& run_id);

// Each snapshot carries, beside the account's id, the tag of the run that took it: "run:<id>".
std::string run_tag(const Uuid& run_id);
// The run a snapshot's tags name; none for a snapshot taken before snapshots named their run.
std::optional<Uuid> tagged_run(const std::vector<std::string>& tags);
// Of the snapshots' tags `tags`, which are offered for restore: a snapshot whose run succeeded,
// and one that names no run; never one whose run failed, is still under way or is unknown (the
// run may have been cut off mid-snapshot: what it holds is not known to be whole). One
// statement for the whole list.
boost::asio::awaitable<hv::Result<std::vector<bool>, pg::Error>> offered_for_restore(
    pg::Pool pool, Uuid account_id, std::vector<std::vector<std::string>> tags);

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
