#include "daemon/routes/admin/backups/snapshots.hpp"

#include "daemon/ids.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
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

std::string string_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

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
  const boost::json::value doc = boost::json::parse(stdout_text, ec);
  if (ec) return std::unexpected(ApiError::internal("parse restic JSON: " + ec.message()));
  std::vector<ResticSnapshot> out;
  if (!doc.is_array()) return out;
  for (const auto& e : doc.get_array()) {
    if (!e.is_object()) {
      out.push_back({});
      continue;
    }
    const auto& o = e.get_object();
    out.push_back({string_member(o, "id"), string_member(o, "time"), strings_member(o, "paths"),
                   strings_member(o, "tags")});
  }
  return out;
}

asio::awaitable<hv::Result<std::vector<ResticSnapshot>, ApiError>> list_snapshots(AppState state, Uuid account_id) {
  std::string repo;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(ApiError::db("select backups_config: " + conn.error().message()));
    auto row = co_await conn->query_opt(config_sql, account_id);
    if (!row) co_return std::unexpected(ApiError::db("select backups_config: " + row.error().message()));
    if (!*row) co_return std::unexpected(ApiError::not_found());
    auto url = (*row)->get<std::string>(0);
    if (!url) co_return std::unexpected(ApiError::db("select backups_config: " + url.error().message()));
    repo = std::move(*url);
  }
  // The repository is the one the account's backups write to, on the account's own host.
  if (!state.host_router) co_return std::unexpected(ApiError::internal("host router: not configured"));
  auto helper = co_await state.host_router->host_for_account(account_id);
  if (!helper) co_return std::unexpected(ApiError::internal("host router: " + helper.error().to_string()));
  hc::ResticArgs args;
  args.repo = std::move(repo);
  args.action = hc::ResticAction::Snapshots;
  args.tags = {ids::to_string(account_id)};
  auto reply = co_await (*helper)->call(hc::req::ResticRun{std::move(args)});
  if (!reply) co_return std::unexpected(ApiError::internal("helper: " + reply.error()));
  const auto* ran = reply->get_if<hc::resp::ResticRan>();
  if (ran == nullptr) co_return std::unexpected(ApiError::internal("helper: unexpected response: " + reply->fmt()));
  if (ran->exit_code != 0)
    co_return std::unexpected(
        ApiError::internal("restic snapshots exit " + std::to_string(ran->exit_code) + ": " + ran->stderr));
  co_return parse_snapshots(ran->stdout);
}

}  // namespace halvenord::routes::admin::backups
