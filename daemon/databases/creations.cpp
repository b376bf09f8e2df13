#include "daemon/databases/creations.hpp"

#include "common/log.hpp"
#include "daemon/audit_tx.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/ids.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/refusal.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenord::databases {

namespace asio = boost::asio;
namespace hc = helper_client;

namespace {

constexpr std::string_view log_target = "halvenord::databases::creations";

// The rows a pass takes up, with their account's user (the only one who creates the account's
// databases: the actor of the audit row of one found made).
constexpr std::string_view pending_sql =
    "SELECT m.id, m.account_id, m.db_name, m.pending, a.user_id FROM mariadb_dbs m "
    "JOIN hosting_accounts a ON a.id = m.account_id "
    "WHERE m.pending IN ('create', 'drop') AND m.pending_since < now() - make_interval(secs => $1) "
    "ORDER BY m.pending_since LIMIT 100";
// The row as it is now, read under its account's key.
constexpr std::string_view current_sql =
    "SELECT db_name, pending FROM mariadb_dbs WHERE id = $1 AND account_id = $2 AND pending IN ('create', 'drop')";
// Found made: the account's database, its request still to be answered.
constexpr std::string_view made_sql =
    "UPDATE mariadb_dbs SET pending = 'created', pending_since = now() WHERE id = $1 AND pending = 'create'";
constexpr std::string_view drop_wanted_sql =
    "UPDATE mariadb_dbs SET pending = 'drop', pending_since = now() WHERE id = $1 AND pending IN ('create', 'drop')";
constexpr std::string_view dropped_sql = "DELETE FROM mariadb_dbs WHERE id = $1 AND pending IN ('create', 'drop')";
// The key that keeps passes apart, whichever daemon runs them.
constexpr std::string_view pass_key = "db_creations_settle";

struct PendingRow {
  boost::uuids::uuid id{};
  boost::uuids::uuid account_id{};
  std::string name;
  std::string pending;
  std::optional<boost::uuids::uuid> user_id;
};

// What a row's turn did: `unchanged` when the row was no longer waiting as the pass read it
// (its owner deleted it, a request or another pass settled it).
enum class Outcome { made, taken_back, left, unchanged };

// The row of a database found made, with its audit row, in one transaction; whether it was
// still waiting (the request repeated may have confirmed it meanwhile). The error is the
// database's text.
asio::awaitable<hv::Result<bool, std::string>> record_made(AppState state, PendingRow row) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(conn.error().message());
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(tx.error().message());
  auto changed = co_await tx->execute(made_sql, row.id);
  if (!changed) co_return std::unexpected(changed.error().message());
  if (*changed == 0) co_return false;
  boost::json::object details;
  details["account_id"] = ids::to_string(row.account_id);
  details["db_name"] = row.name;
  audit::Entry entry{row.user_id, "db.created", std::string("mariadb_db"), ids::to_string(row.id),
                     boost::json::value(std::move(details)), std::nullopt};
  if (auto appended = co_await audit::append(*tx, state.clock, std::move(entry));
      !appended)
    co_return std::unexpected(appended.error().to_string());
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(committed.error().message());
  co_return true;
}

// Settles the row with its account's key held: read again first, as it is now, and acted on
// only while it still waits. Under the key no route or job of the account changes it, so the
// name the helper is asked about is the row's own until the row is settled.
asio::awaitable<Outcome> settle_held(AppState state, PendingRow row) {
  const std::string id_text = ids::to_string(row.id);
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return Outcome::left;
    auto now = co_await conn->query_opt(current_sql, row.id, row.account_id);
    if (!now) {
      hv::log::warn(log_target, "database not settled: its row cannot be read",
                    {{"db_id", id_text.c_str()}, {"error", now.error().message().c_str()}});
      co_return Outcome::left;
    }
    if (!*now) co_return Outcome::unchanged;
    auto name = (*now)->get<std::string>(0);
    auto pending = (*now)->get<std::string>(1);
    if (!name || !pending) co_return Outcome::left;
    row.name = std::move(*name);
    row.pending = std::move(*pending);
  }
  auto routed = co_await state.host_router->host_for_account(row.account_id);
  if (!routed) {
    hv::log::warn(log_target, "database not settled: its host cannot be asked",
                  {{"db_id", id_text.c_str()}, {"error", routed.error().to_string().c_str()}});
    co_return Outcome::left;
  }
  auto helper = std::move(*routed);
  if (row.pending == "create") {
    hc::Request create = hc::req::MariadbCreateDb{row.name};
    auto made = co_await helper->call(std::move(create));
    const bool found = made ? made->get_if<hc::resp::MariadbDbCreated>() != nullptr : exists_already(made.error());
    if (found) {
      auto recorded = co_await record_made(state, row);
      if (!recorded) {
        hv::log::warn(log_target, "database made; its row not confirmed",
                      {{"db_id", id_text.c_str()}, {"error", recorded.error().c_str()}});
        co_return Outcome::left;
      }
      if (!*recorded) co_return Outcome::unchanged;
      hv::log::info(log_target, "database whose creation went unanswered found made",
                    {{"db_id", id_text.c_str()}, {"db_name", row.name.c_str()}});
      co_return Outcome::made;
    }
    if (made || !made.error().refused()) {
      // No answer again (or one of another kind): the next pass asks again.
      const std::string why = made ? "unexpected response to MariadbCreateDb: " + made->fmt() : made.error().text();
      hv::log::warn(log_target, "database not settled: the helper did not answer",
                    {{"db_id", id_text.c_str()}, {"error", why.c_str()}});
      co_return Outcome::left;
    }
    hv::log::warn(log_target, "database creation refused on a second asking; taken back",
                  {{"db_id", id_text.c_str()}, {"error", made.error().text().c_str()}});
  }
  co_return co_await take_back(state, helper, row.id, row.name) ? Outcome::taken_back : Outcome::left;
}

// A row's turn: its account's key taken on the pass's session (a route or job of the account
// at work leaves the row for the next pass), the row settled, the key given back.
asio::awaitable<Outcome> settle(AppState state, KeysHeld& keys, PendingRow row) {
  const std::string key = account_key(row.account_id);
  const std::string id_text = ids::to_string(row.id);
  auto got = co_await keys.also(key, false);
  if (!got) {
    hv::log::warn(log_target, "database not settled: its account's key cannot be taken",
                  {{"db_id", id_text.c_str()}, {"error", got.error().message().c_str()}});
    co_return Outcome::left;
  }
  if (!*got) co_return Outcome::left;
  const Outcome outcome = co_await settle_held(std::move(state), std::move(row));
  if (auto given = co_await keys.let_go(key, false); !given) {
    // The session is broken: its locks went with it, and the next row's key cannot be taken.
    hv::log::warn(log_target, "an account's key not given back after its database was settled",
                  {{"db_id", id_text.c_str()}, {"error", given.error().message().c_str()}});
  }
  co_return outcome;
}

}  // namespace

bool exists_already(const hc::CallError& call_error) { return call_error.code() == hc::refusal::entry_exists; }

asio::awaitable<bool> take_back(AppState state, std::shared_ptr<hc::HelperClient> helper, boost::uuids::uuid id,
                                std::string name) {
  const std::string id_text = ids::to_string(id);
  hc::Request drop = hc::req::MariadbDeleteDb{name};
  auto dropped = co_await helper->call(std::move(drop));
  const bool gone = dropped && dropped->get_if<hc::resp::MariadbDbDeleted>() != nullptr;
  auto conn = co_await state.db->acquire();
  if (gone) {
    auto deleted = conn ? co_await conn->execute(dropped_sql, id) : hv::Result<std::uint64_t, pg::Error>(std::unexpected(conn.error()));
    if (!deleted) {
      hv::log::error(log_target, "database dropped; its row not deleted",
                     {{"db_id", id_text.c_str()}, {"error", deleted.error().message().c_str()}});
      co_return false;
    }
    co_return *deleted > 0;
  }
  const std::string why = dropped ? "unexpected response to MariadbDeleteDb: " + dropped->fmt() : dropped.error().text();
  auto marked = conn ? co_await conn->execute(drop_wanted_sql, id) : hv::Result<std::uint64_t, pg::Error>(std::unexpected(conn.error()));
  hv::log::error(log_target, "database created without its row could not be dropped again; the drop is tried again",
                 {{"db_id", id_text.c_str()},
                  {"db_name", name.c_str()},
                  {"error", why.c_str()},
                  {"recorded", marked.has_value()}});
  co_return false;
}

asio::awaitable<hv::Result<Settled, pg::Error>> settle_pending(AppState state, std::chrono::seconds older_than) {
  // The pass's session: it keeps other passes out, and takes each row's account key in turn.
  auto pass = co_await hold(*state.db, {{std::string(pass_key), false}});
  if (!pass) co_return std::unexpected(pass.error());
  if (!*pass) co_return Settled{};
  KeysHeld keys = std::move(**pass);
  std::vector<PendingRow> rows;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto found = co_await conn->query(pending_sql, static_cast<std::int64_t>(older_than.count()));
    if (!found) co_return std::unexpected(found.error());
    for (const auto& r : *found) {
      PendingRow row;
      auto id = r.get<boost::uuids::uuid>(0);
      auto account = r.get<boost::uuids::uuid>(1);
      auto name = r.get<std::string>(2);
      auto pending = r.get<std::string>(3);
      auto user = r.get<std::optional<boost::uuids::uuid>>(4);
      if (!id) co_return std::unexpected(id.error());
      if (!account) co_return std::unexpected(account.error());
      if (!name) co_return std::unexpected(name.error());
      if (!pending) co_return std::unexpected(pending.error());
      if (!user) co_return std::unexpected(user.error());
      rows.push_back(PendingRow{*id, *account, std::move(*name), std::move(*pending), *user});
    }
  }
  Settled out;
  for (auto& row : rows) {
    switch (co_await settle(state, keys, std::move(row))) {
      case Outcome::made: ++out.made; break;
      case Outcome::taken_back: ++out.taken_back; break;
      case Outcome::left: ++out.left; break;
      case Outcome::unchanged: break;
    }
  }
  co_await keys.release();
  co_return out;
}

asio::awaitable<void> settle_pending_task(AppState state) {
  auto done = co_await settle_pending(std::move(state));
  if (!done) {
    hv::log::error(log_target, "db_creations_settle failed", {{"error", done.error().message().c_str()}});
    co_return;
  }
  if (done->made + done->taken_back > 0) {
    hv::log::info(log_target, "databases settled",
                  {{"made", done->made}, {"taken_back", done->taken_back}, {"left", done->left}});
  }
}

}  // namespace halvenord::databases
