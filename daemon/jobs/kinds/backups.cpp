#include "daemon/jobs/kinds/backups.hpp"

#include <boost/uuid/random_generator.hpp>

namespace halvenord::jobs::kinds::backups {

namespace {
constexpr std::string_view named_sql = "SELECT EXISTS (SELECT 1 FROM mariadb_dbs WHERE account_id = $1 AND db_name = $2)";
}  // namespace

Uuid new_run_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

boost::asio::awaitable<hv::Result<bool, pg::Error>> still_accounts_db(AppState state, Uuid account_id,
                                                                     std::string db_name) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto row = co_await conn->query_one(named_sql, account_id, db_name);
  if (!row) co_return std::unexpected(row.error());
  co_return row->get<bool>(0);
}

bool snapshot_id_shape(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace halvenord::jobs::kinds::backups
