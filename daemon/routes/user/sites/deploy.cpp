/*
 * Turns a deploy request into a queued job and answers before any deployment has run. The handler
 * settles who the caller is and that the site is theirs, then reads the site's Git settings,
 * queues the job and writes the audit row through one transaction. The settings travel inside the
 * job's payload, so the job carries the values as they stood at the request.
 */
#include "daemon/routes/user/sites/deploy.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kinds/deploy_site.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::user::sites::deploy {

namespace {

using boost::json::object;

struct Settings {
  std::optional<std::string> git_remote_url;
  std::optional<std::string> deploy_branch;
  std::optional<std::string> deploy_post_hook;
};
// These members match the select list of settings_sql in name and order; change the two together.
BOOST_DESCRIBE_STRUCT(Settings, (), (git_remote_url, deploy_branch, deploy_post_hook))

constexpr std::string_view settings_sql =
    "SELECT git_remote_url, deploy_branch, deploy_post_hook FROM sites WHERE id = $1";

asio::awaitable<http::Response> request_deploy(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = "sites.write", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto owned = co_await owned_site(state, call->caller, call->id);
  if (!owned) co_return std::move(owned).error();
  const Uuid site = owned->id;

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto row = co_await tx->query_opt(settings_sql, site);
  if (!row) co_return db_problem(row.error());
  // The ownership check ran before this transaction, so the site can have been deleted in between;
  // that is a 404 too.
  if (!*row) co_return problem(ApiError::not_found());
  auto settings = pg::as<Settings>(**row);
  if (!settings) co_return db_problem(settings.error());
  if (!settings->git_remote_url)
    co_return problem(ApiError::input_validation("git_remote_url", "no git remote configured for this site"));

  // The branch and hook are moved out of settings here, so read them from payload afterwards. A
  // NULL branch becomes "main", while a NULL hook stays absent.
  const jobs::kinds::deploy_site::Payload payload{.site_id = SiteId(site),
                                                  .branch = branch_or_default(std::move(settings->deploy_branch)),
                                                  .post_hook = std::move(settings->deploy_post_hook)};
  // The job and its audit row share this id, which ties one to the other.
  const Uuid correlation = random_uuid();
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::deploy_site, payload, correlation);
  if (!job) co_return problem(ApiError::internal("enqueue deploy: " + job.error().to_string()));
  object details;
  details["site_id"] = ids::to_string(site);
  details["branch"] = payload.branch;
  // The job was queued on this same transaction, so it is stored with its audit row or not at all.
  if (auto done = co_await commit_audited(*tx, state,
                                          audit_entry(call->caller.user_id, "site.deploy.requested", "site", site,
                                                      std::move(details), correlation));
      !done)
    co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

}  // namespace

std::string branch_or_default(std::optional<std::string> branch) {
  // Only an absent value falls back: nullopt gives "main", "release" stays "release".
  return branch ? std::move(*branch) : std::string("main");
}

http::Router routes(AppState state) {
  http::Router r;
  r.post("/sites/{id}/deploy", bind(state, &request_deploy));
  return r;
}

}  // namespace halvenord::routes::user::sites::deploy
