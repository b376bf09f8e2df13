/*
 * Finds the restic snapshots of one hosting account that may be offered for restore.
 * list_snapshots reads the repository's URL from the database, has the helper of the account's
 * host run restic on it, parses the output with parse_snapshots and drops the entries that
 * offered_for_restore turns down. A failure at any step ends the listing with an error, so a
 * caller is not given a partial list. The parser works on text alone and needs neither database
 * nor host.
 */
#include "daemon/routes/admin/backups/snapshots.hpp"

#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/host_helper.hpp"
#include "pg/pool.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>

namespace halvenord::routes::admin::backups {

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;

constexpr std::string_view config_sql = "SELECT destination_url FROM backups_config WHERE account_id = $1";

// An absent member, one of another type and an empty string all come back as "", so callers cannot
// tell them apart.
std::string string_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Elements that are not strings are skipped and the rest keep their order: ["a", 1, "b"] gives a
// and b.
std::vector<std::string> strings_member(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

}  // namespace

hv::Result<std::vector<ResticSnapshot>, ApiError> parse_snapshots(std::string_view stdout_text) {
  boost::system::error_code ec;
  // This overload reports malformed text through ec instead of throwing, so ec has to be tested
  // before doc is used.
  const boost::json::value doc = boost::json::parse(stdout_text, ec);
  if (ec) return std::unexpected(ApiError::internal("parse restic JSON: " + ec.message()));
  std::vector<ResticSnapshot> out;
  // Valid JSON such as null or an object ends here as an empty list, not as an error.
  if (!doc.is_array()) return out;
  for (const auto& e : doc.get_array()) {
    if (!e.is_object()) {
      // An empty snapshot holds the place of an element that is no object, so the result has as
      // many entries as the array.
      out.push_back({});
      continue;
    }
    const auto& o = e.get_object();
    // The values follow the declaration order of ResticSnapshot. id and time are both strings, so
    // swapping them would still compile.
    out.push_back({string_member(o, "id"), string_member(o, "time"), strings_member(o, "paths"),
                   strings_member(o, "tags")});
  }
  return out;
}

asio::awaitable<hv::Result<std::vector<ResticSnapshot>, ApiError>> list_snapshots(AppState state, Uuid account_id) {
  std::string repo;
  {
    // The connection is confined to this block, so it is not held while restic runs on the host.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(db_error("select backups_config: ", conn.error()));
    auto row = co_await conn->query_opt(config_sql, account_id);
    if (!row) co_return std::unexpected(db_error("select backups_config: ", row.error()));
    if (!*row) co_return std::unexpected(ApiError::not_found());
    auto url = (*row)->get<std::string>(0);
    if (!url) co_return std::unexpected(db_error("select backups_config: ", url.error()));
    repo = std::move(*url);
  }
  // The repository is the one the account's backups write to, on the account's own host.
  auto helper = co_await account_helper(state, account_id);
  if (!helper) co_return std::unexpected(std::move(helper).error());
  hc::ResticArgs args;
  args.repo = std::move(repo);
  args.action = hc::ResticAction::Snapshots;
  args.tags = {ids::to_string(account_id)};
  auto ran = co_await call_expect<hc::resp::ResticRan>(std::move(*helper), hc::req::ResticRun{std::move(args)},
                                                       "helper: {}", "helper: unexpected response: {}");
  if (!ran) co_return std::unexpected(std::move(ran).error());
  // The helper call can succeed while restic itself fails; the exit code is the second thing to
  // check, and stderr carries the reason.
  if (ran->exit_code != 0)
    co_return std::unexpected(
        ApiError::internal("restic snapshots exit " + std::to_string(ran->exit_code) + ": " + ran->stderr));
  auto listed = parse_snapshots(ran->stdout);
  if (!listed) co_return listed;
  // A snapshot whose run did not succeed (cut off mid-snapshot, failed after it) is not
  // offered: what it holds is not known to be whole.
  std::vector<std::vector<std::string>> tags;
  // The tags are copied, not moved, since the snapshots are still to be returned. They keep the
  // order of the list, so (*offered)[i] below speaks for (*listed)[i].
  for (const auto& s : *listed) tags.push_back(s.tags);
  auto offered = co_await halvenord::jobs::kinds::backups::offered_for_restore(*state.db, account_id, std::move(tags));
  if (!offered) co_return std::unexpected(db_error("select backups_runs: ", offered.error()));
  std::vector<ResticSnapshot> out;
  for (std::size_t i = 0; i < listed->size(); ++i)
    if ((*offered)[i]) out.push_back(std::move((*listed)[i]));
  co_return out;
}

}  // namespace halvenord::routes::admin::backups
