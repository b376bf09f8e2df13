/*
 * Ties each snapshot to the run that took it, and answers the database questions asked before a
 * restore, a dump or an import. run_tag writes the form that tagged_run reads back;
 * offered_for_restore puts each snapshot's tags through tagged_run, then asks once which of the
 * named runs succeeded. Each query function takes its own connection from the pool and holds it
 * only until it returns.
 */
#include "daemon/jobs/kinds/backups.hpp"

#include <boost/uuid/random_generator.hpp>

#include <set>

namespace halvenord::jobs::kinds::backups {

namespace {
constexpr std::string_view named_sql = "SELECT EXISTS (SELECT 1 FROM mariadb_dbs WHERE account_id = $1 AND db_name = $2)";
constexpr std::string_view succeeded_sql =
    "SELECT id FROM backups_runs WHERE account_id = $1 AND id = ANY($2::uuid[]) AND status = 'succeeded'";
constexpr std::string_view run_tag_prefix = "run:";
}  // namespace

std::string run_dump_dir(const Uuid& run_id) { return std::string(dump_dir_name) + "/" + ids::to_string(run_id); }

std::string run_tag(const Uuid& run_id) { return std::string(run_tag_prefix) + ids::to_string(run_id); }

std::optional<Uuid> tagged_run(const std::vector<std::string>& tags) {
  // A tag with the prefix but no readable id does not end the search; the first one that parses
  // wins.
  for (const auto& t : tags)
    if (std::string_view(t).starts_with(run_tag_prefix))
      if (auto id = ids::parse_uuid(std::string_view(t).substr(run_tag_prefix.size()))) return id;
  return std::nullopt;
}

boost::asio::awaitable<hv::Result<std::vector<bool>, pg::Error>> offered_for_restore(
    pg::Pool pool, Uuid account_id, std::vector<std::vector<std::string>> tags) {
  std::vector<std::optional<Uuid>> runs;
  std::vector<Uuid> named;
  for (const auto& t : tags) {
    runs.push_back(tagged_run(t));
    if (runs.back()) named.push_back(*runs.back());
  }
  std::set<Uuid> succeeded;
  // When no snapshot names a run, the answer needs neither a connection nor a statement.
  if (!named.empty()) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto rows = co_await conn->query(succeeded_sql, account_id, std::move(named));
    if (!rows) co_return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      auto id = r.get<Uuid>(0);
      if (!id) co_return std::unexpected(id.error());
      succeeded.insert(*id);
    }
  }
  std::vector<bool> out;
  // The answers stay in the order of `tags`: with run A succeeded and run B failed, snapshots
  // tagged A, untagged and B give true, true, false.
  for (const auto& run : runs) out.push_back(!run || succeeded.contains(*run));
  co_return out;
}

Uuid new_run_id() {
  // One generator per thread, since an instance must not be used by two threads at once.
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
