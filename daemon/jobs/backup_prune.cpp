#include "daemon/jobs/backup_prune.hpp"

#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "daemon/config.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/restic_check.hpp"
#include "daemon/jobs/restic_lock.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;
namespace hc = helper_client;

constexpr std::string_view log_target = "halvenord::scheduler";

constexpr std::string_view destinations_sql =
    "SELECT DISTINCT ha.host_id, bc.destination_url FROM backups_config bc JOIN hosting_accounts ha ON ha.id = "
    "bc.account_id WHERE bc.account_id IS NOT NULL ORDER BY 1, 2";
// The repository's lock, refused while a backup holds the repository's key (schema:
// job_keys_try_lock).
constexpr std::string_view try_lock_sql = "SELECT job_keys_try_lock($1, false)";
constexpr std::string_view unlock_sql = "SELECT pg_advisory_unlock_all()";
// Held by a weekly run from its start to its end, across the daemons on the database.
constexpr std::string_view run_lock_name = "backup_prune";

// How many hosts are pruned at once (each holds a connection of the pool's companion).
constexpr std::size_t hosts_at_once = 4;

DaemonError select_error(const pg::Error& e) { return DaemonError::db(fmt::format("backup_prune select: {}", e.message())); }

// A session advisory lock on a connection of the pool's companion, given back (with the
// connection closed, which ends the lock, when the unlock fails) when it goes.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (conn_) conn_->discard();
  }
  // True when taken; false when another session holds it.
  asio::awaitable<hv::Result<bool, std::string>> take(pg::Pool pool, std::string name) {
    auto conn = co_await pool.companion().acquire();
    if (!conn) co_return std::unexpected(conn.error().message());
    auto row = co_await conn->query_one(try_lock_sql, name);
    hv::Result<bool, pg::Error> got = row ? row->get<bool>(0) : hv::Result<bool, pg::Error>(std::unexpected(row.error()));
    if (!got) {
      conn->discard();
      co_return std::unexpected(got.error().message());
    }
    if (*got) conn_ = std::move(*conn);
    co_return *got;
  }
  asio::awaitable<void> release() {
    if (!conn_) co_return;
    if (auto r = co_await conn_->query(unlock_sql); !r) conn_->discard();
    conn_.reset();
  }

 private:
  std::optional<pg::Conn> conn_;
};

// Takes the repository's turn, waiting (within the back-off's bound) while a backup holds it;
// false, logged, when it could not be had.
asio::awaitable<bool> take_turn(AppState state, HeldLock& turn, std::string url, std::string repo) {
  const auto backoff = restic_lock::backoff(state);
  for (int attempt = 1;; ++attempt) {
    auto taken = co_await turn.take(*state.db, restic_lock::repository_lock_name(url));
    if (!taken) {
      hv::log::error(log_target, "helper call for prune failed",
                     {{"repo", repo.c_str()}, {"error", fmt::format("repository lock: {}", taken.error()).c_str()}});
      co_return false;
    }
    if (*taken) co_return true;
    const auto pause = restic_lock::pause_before(backoff, attempt);
    if (!pause) {
      hv::log::error(log_target, "helper call for prune failed",
                     {{"repo", repo.c_str()}, {"error", "repository lock: still held by a backup"}});
      co_return false;
    }
    co_await restic_lock::pause(*pause);
  }
}

asio::awaitable<void> prune_one(AppState state, std::shared_ptr<hc::HelperClient> helper, std::string url) {
  const std::string repo = config::redact_url(url);
  // The repository's turn: a backup that holds it ends first.
  HeldLock turn;
  if (!co_await take_turn(state, turn, url, repo)) co_return;
  const auto backoff = restic_lock::backoff(state);
  bool answered = false;  // restic ran: its check follows
  for (int attempt = 1;; ++attempt) {
    hc::ResticArgs args;
    args.repo = url;
    args.action = hc::ResticAction::Prune;
    auto reply = co_await restic_lock::run_unlocking(helper, std::move(args));
    if (!reply) {
      hv::log::error(log_target, "helper call for prune failed", {{"repo", repo.c_str()}, {"error", reply.error().text().c_str()}});
      break;
    }
    const auto* ran = reply->get_if<hc::resp::ResticRan>();
    if (ran == nullptr) {
      hv::log::error(log_target, fmt::format("unexpected response: {}", reply->fmt()), {{"repo", repo.c_str()}});
      break;
    }
    answered = true;
    if (ran->exit_code == 0) {
      hv::log::info(log_target, "restic prune ok", {{"repo", repo.c_str()}});
      break;
    }
    // Another command holds restic's own lock: the prune waits for it, and gives the
    // repository's turn back meanwhile, so that backups of the repository are not held up.
    const auto pause = restic_lock::repository_locked(ran->stderr) ? restic_lock::pause_before(backoff, attempt)
                                                                    : std::nullopt;
    if (!pause) {
      hv::log::error(log_target, "restic prune non-zero",
                     {{"repo", repo.c_str()}, {"exit_code", ran->exit_code}, {"stderr", ran->stderr.c_str()}});
      break;
    }
    const std::string owner = restic_lock::lock_owner(ran->stderr);
    hv::log::warn(log_target, "restic repository locked",
                  {{"repo", repo.c_str()}, {"owner", owner.c_str()}, {"retry_in_ms", static_cast<std::int64_t>(pause->count())}});
    co_await turn.release();
    co_await restic_lock::pause(*pause);
    if (!co_await take_turn(state, turn, url, repo)) co_return;
  }
  // Each repository is checked after its prune, in the same turn.
  if (answered) co_await restic_check::check(state, helper, url);
  co_await turn.release();
}

// One host's repositories, one after the other.
asio::awaitable<void> prune_host(AppState state, std::optional<Uuid> host_id, std::vector<std::string> urls) {
  auto client = co_await state.host_router->client_for_host(host_id);
  if (!client) {
    const std::string error = fmt::format("router: {}", client.error().to_string());
    for (const auto& url : urls) {
      const std::string repo = config::redact_url(url);
      hv::log::error(log_target, "helper call for prune failed", {{"repo", repo.c_str()}, {"error", error.c_str()}});
    }
    co_return;
  }
  for (auto& url : urls) co_await prune_one(state, *client, std::move(url));
}

}  // namespace

asio::awaitable<hv::Result<void, DaemonError>> backup_prune(AppState state) {
  if (!state.host_router) co_return std::unexpected(DaemonError::internal("router: no host router"));
  HeldLock run;
  {
    auto taken = co_await run.take(*state.db, std::string(run_lock_name));
    if (!taken) co_return std::unexpected(DaemonError::db(fmt::format("backup_prune lock: {}", taken.error())));
    if (!*taken) {
      hv::log::warn(log_target, "backup_prune skipped: the previous run is still under way");
      co_return hv::Result<void, DaemonError>{};
    }
  }
  std::map<std::optional<Uuid>, std::vector<std::string>> by_host;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(select_error(conn.error()));
    auto rows = co_await conn->query(destinations_sql);
    if (!rows) co_return std::unexpected(select_error(rows.error()));
    for (const auto& r : *rows) {
      auto host = r.get<std::optional<Uuid>>(0);
      auto url = r.get<std::string>(1);
      if (!host) co_return std::unexpected(select_error(host.error()));
      if (!url) co_return std::unexpected(select_error(url.error()));
      by_host[*host].push_back(std::move(*url));
    }
  }
  auto local = co_await state.host_router->client_for_host(std::nullopt);
  if (!local) co_return std::unexpected(DaemonError::internal(fmt::format("router: {}", local.error().to_string())));

  // Each host on a task of its own, a few hosts at a time; the run ends with the last of them.
  struct Hosts {
    std::vector<std::pair<std::optional<Uuid>, std::vector<std::string>>> queue;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    std::shared_ptr<hv::ShutdownSignal> done = hv::ShutdownSignal::create();
  };
  auto hosts = std::make_shared<Hosts>();
  for (auto& entry : by_host) hosts->queue.emplace_back(entry.first, std::move(entry.second));
  if (!hosts->queue.empty()) {
    const auto executor = co_await asio::this_coro::executor;
    const std::size_t lanes = std::min(hosts_at_once, hosts->queue.size());
    hosts->running = lanes;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      asio::co_spawn(
          executor,
          [](AppState state, std::shared_ptr<Hosts> hosts) -> asio::awaitable<void> {
            for (std::size_t i = hosts->next++; i < hosts->queue.size(); i = hosts->next++) {
              co_await prune_host(state, hosts->queue[i].first, std::move(hosts->queue[i].second));
            }
          }(state, hosts),
          [hosts](std::exception_ptr e) {
            if (e) hv::log::error(log_target, "backup_prune failed", {{"error", "a host's prune task failed"}});
            if (--hosts->running == 0) hosts->done->raise();
          });
    }
    co_await hosts->done->wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await run.release();
  co_return hv::Result<void, DaemonError>{};
}

asio::awaitable<void> backup_prune_task(AppState state) {
  auto done = co_await backup_prune(std::move(state));
  if (!done) hv::log::error(log_target, "backup_prune failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
