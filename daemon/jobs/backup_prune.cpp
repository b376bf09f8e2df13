#include "daemon/jobs/backup_prune.hpp"

#include "common/log.hpp"
#include "daemon/config.hpp"
#include "daemon/ids.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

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

struct Destination {
  std::optional<Uuid> host_id;
  std::string url;
};

DaemonError select_error(const pg::Error& e) { return DaemonError::db(fmt::format("backup_prune select: {}", e.message())); }

asio::awaitable<void> prune_one(hc::HelperClient& helper, const std::string& url) {
  const std::string repo = config::redact_url(url);
  hc::ResticArgs args;
  args.repo = url;
  args.action = hc::ResticAction::Prune;
  auto reply = co_await helper.call(hc::req::ResticRun{std::move(args)});
  if (!reply) {
    hv::log::error(log_target, "helper call for prune failed", {{"repo", repo.c_str()}, {"error", reply.error().c_str()}});
    co_return;
  }
  const auto* ran = reply->get_if<hc::resp::ResticRan>();
  if (ran == nullptr) {
    hv::log::error(log_target, fmt::format("unexpected response: {}", reply->fmt()), {{"repo", repo.c_str()}});
  } else if (ran->exit_code == 0) {
    hv::log::info(log_target, "restic prune ok", {{"repo", repo.c_str()}});
  } else {
    hv::log::error(log_target, "restic prune non-zero",
                   {{"repo", repo.c_str()}, {"exit_code", ran->exit_code}, {"stderr", ran->stderr.c_str()}});
  }
}

}  // namespace

asio::awaitable<hv::Result<void, DaemonError>> backup_prune(AppState state) {
  std::vector<Destination> destinations;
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
      destinations.push_back({*host, std::move(*url)});
    }
  }
  if (!state.host_router) co_return std::unexpected(DaemonError::internal("router: no host router"));
  auto local = co_await state.host_router->client_for_host(std::nullopt);
  if (!local) co_return std::unexpected(DaemonError::internal(fmt::format("router: {}", local.error().to_string())));

  // The helpers of this run by host; a host the router cannot give is remembered as its error.
  std::map<Uuid, hv::Result<std::shared_ptr<hc::HelperClient>, std::string>> remote;
  for (const auto& destination : destinations) {
    std::shared_ptr<hc::HelperClient> helper = *local;
    if (destination.host_id) {
      auto found = remote.find(*destination.host_id);
      if (found == remote.end()) {
        auto client = co_await state.host_router->client_for_host(destination.host_id);
        hv::Result<std::shared_ptr<hc::HelperClient>, std::string> entry =
            client ? hv::Result<std::shared_ptr<hc::HelperClient>, std::string>(*client)
                   : std::unexpected(fmt::format("router: {}", client.error().to_string()));
        found = remote.emplace(*destination.host_id, std::move(entry)).first;
      }
      if (!found->second) {
        const std::string repo = config::redact_url(destination.url);
        hv::log::error(log_target, "helper call for prune failed",
                       {{"repo", repo.c_str()}, {"error", found->second.error().c_str()}});
        continue;
      }
      helper = *found->second;
    }
    co_await prune_one(*helper, destination.url);
  }
  co_return hv::Result<void, DaemonError>{};
}

asio::awaitable<void> backup_prune_task(AppState state) {
  auto done = co_await backup_prune(std::move(state));
  if (!done) hv::log::error(log_target, "backup_prune failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
