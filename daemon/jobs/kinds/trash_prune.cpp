/*
 * Deletes expired entries from the trash of active hosting accounts through the helper on each
 * account's host. The run lists the accounts, drops those an earlier attempt journalled, groups
 * the rest by host and prunes them one after another. For one account, prune lists the trash, lets
 * trashed_at read the deletion time out of an entry's name and deletes what lies before the
 * cutoff. One Sweep is shared by the whole run: it judges whether a failed call means the host is
 * unreachable, which ends the work on that host but not on the others.
 */
#include "daemon/jobs/kinds/trash_prune.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>

#include <charconv>
#include <unordered_set>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::trash_prune::Kind>;

namespace halvenord::jobs::kinds::trash_prune {


namespace {

constexpr std::string_view log_target = "halvenord::jobs::kinds::trash_prune";

constexpr std::string_view list_sql = "SELECT id, home_dir, os_uid, host_id FROM hosting_accounts WHERE status = 'active'";
constexpr std::string_view trash_dir = ".trash";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What pruning one account came to.
struct Pruned {
  std::uint64_t removed = 0;  // deletions confirmed
  bool reached = true;        // false: the host could not be reached
};

// Empties one account's trash of expired entries.
asio::awaitable<Pruned> prune(std::shared_ptr<hc::HelperClient> helper, HomeRow account, std::int64_t cutoff,
                              Sweep& sweep, std::size_t remaining) {
  const auto account_text = ids::to_string(account.id);
  // Without a home or uid there is no trash to address. The sign is tested before the cast below,
  // which would turn -1 into 4294967295.
  if (!account.home_dir || !account.os_uid || *account.os_uid < 0) co_return Pruned{};
  const auto uid = static_cast<std::uint32_t>(*account.os_uid);
  hc::Request list = hc::req::FsReadDir{uid, *account.home_dir, std::string(trash_dir)};
  auto reply = co_await helper->call(std::move(list));
  // An account without a trash (or whose trash cannot be read) has nothing to prune.
  if (!reply) {
    // `remaining` counts this account and those after it on the same host, so the sweep can
    // account for them all when the host is given up.
    if (sweep.unreachable(account.host_id, reply.error(), remaining)) co_return Pruned{0, false};
    co_return Pruned{};
  }
  const auto* listed = reply->get_if<hc::resp::FsDirListed>();
  if (listed == nullptr) {
    const auto shown = reply->fmt();
    hv::log::warn(log_target, fmt::format("trash_prune: unexpected readdir response: {}", shown),
                  {{"account_id", account_text.c_str()}});
    sweep.skip("account_id", account.id, fmt::format("unexpected readdir response: {}", shown));
    co_return Pruned{};
  }
  Pruned out;
  for (const auto& entry : listed->listing.entries) {
    const auto at = trashed_at(entry.name);
    // An entry stamped exactly at the cutoff stays. With now at 10000000 the cutoff is 7408000: a
    // stamp of 7407999 goes, 7408000 is kept.
    if (!at || *at >= cutoff) continue;
    hc::Request remove = hc::req::FsDelete{uid, *account.home_dir, fmt::format("{}/{}", trash_dir, entry.name), true};
    auto deleted = co_await helper->call(std::move(remove));
    if (!deleted) {
      hv::log::error(log_target, "trash_prune: delete failed",
                     {{"account_id", account_text.c_str()}, {"entry", entry.name.c_str()}, {"error", deleted.error().text().c_str()}});
      if (sweep.unreachable(account.host_id, deleted.error(), remaining)) {
        // The count so far is returned along with the flag, so that deletions already confirmed
        // still reach the journal.
        out.reached = false;
        co_return out;
      }
    } else if (deleted->kind() != hc::ResponseKind::FsDeleted) {
      hv::log::warn(log_target, fmt::format("trash_prune: unexpected delete response: {}", deleted->fmt()),
                    {{"account_id", account_text.c_str()}, {"entry", entry.name.c_str()}});
    } else {
      ++out.removed;
      hv::log::info(log_target, "trash_prune: removed expired entry",
                    {{"account_id", account_text.c_str()}, {"entry", entry.name.c_str()}});
    }
  }
  co_return out;
}

}  // namespace

// "1700000000__0a1b2c3d__a.txt" gives 1700000000. The first "__" ends the stamp, so a name that
// starts with "__" has none. The digit test runs before from_chars because that would accept a
// leading minus sign.
std::optional<std::int64_t> trashed_at(std::string_view name) {
  const auto first = name.find("__");
  if (first == 0 || first == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = name.substr(0, first);
  for (char c : stamp)
    if (c < '0' || c > '9') return std::nullopt;
  const std::string_view rest = name.substr(first + 2);
  if (rest.size() < 8 + 2 + 1 || rest.substr(8, 2) != "__") return std::nullopt;
  for (char c : rest.substr(0, 8))
    if (!is_lower_hex(c)) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  return seconds;
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  SweepJournal<Step> progress(steps, journal);
  std::unordered_set<Uuid, boost::hash<Uuid>> done;
  for (const auto& step : HV_CO_TRY(co_await progress.resume())) done.insert(std::get<AccountPruned>(step).account_id.value);
  auto accounts = HV_CO_TRY(co_await list_homes(*state.db, list_sql, "list accounts: {}"));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch()).count();
  const std::int64_t cutoff = now - retention_secs;

  // Each account's trash is pruned on its own host.
  Sweep sweep(state, log_target, "accounts");
  // An account from which nothing was removed leaves no step, so a resumed run looks at it again.
  std::erase_if(accounts, [&](const HomeRow& a) { return done.contains(a.id); });
  auto groups = group_by_host(std::move(accounts), [](const HomeRow& a) { return a.host_id; });
  for (auto& [host, rows] : groups) {
    auto helper = co_await sweep.helper(host, rows.size());
    if (!helper) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The id is copied first, since the row is moved into prune on the next line.
      const AccountId id(rows[i].id);
      const auto pruned = co_await prune(helper, std::move(rows[i]), cutoff, sweep, rows.size() - i);
      // Recorded before the check for an unreachable host, or a partly pruned account would lose
      // its entry.
      if (pruned.removed > 0) steps.push_back(AccountPruned{id, pruned.removed});
      if (!pruned.reached) break;
      HV_CO_TRY(co_await progress.row_done());
    }
  }
  HV_CO_TRY(co_await progress.finish(sweep.skipped()));
  hv::log::info(log_target, "trash_prune: done");
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::trash_prune
