/*
 * Turns a push from outside into a deploy_site job. trigger reads the digest, the branch, the hook
 * and the account's state in one query, gives the connection back and judges the request on that
 * copy; nothing is written to the database until the checks have passed. A second connection then
 * carries one transaction that marks the token used, joins or queues the job and adds the audit
 * row, so a failure at one of these steps leaves none of them behind.
 */
#include "daemon/routes/deploy_webhook.hpp"

#include "common/log.hpp"
#include "common/rate_limiter.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kinds/deploy_site.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/middleware/suspension.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/deploy_tokens.hpp"
#include "daemon/routes/extract.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::deploy_webhook {

namespace {

namespace asio = boost::asio;
using boost::json::object;

// Inner joins from the token's row: an unknown site and a site without a token both yield no row,
// and so get the same 404.
constexpr std::string_view lookup_sql =
    "SELECT t.token_hash_sha256, s.deploy_branch, s.deploy_post_hook, a.status, a.suspended_until "
    "FROM site_deploy_tokens t JOIN sites s ON s.id = t.site_id JOIN hosting_accounts a ON a.id = s.account_id "
    "WHERE t.site_id = $1";
constexpr std::string_view mark_used_sql = "UPDATE site_deploy_tokens SET last_used_at = NOW() WHERE site_id = $1";
constexpr std::string_view job_branch_sql =
    "SELECT payload->>'branch' FROM jobs WHERE kind = 'deploy_site' AND correlation_id = $1 AND status = 'pending'";

constexpr std::string_view default_branch = "main";

// Visible ASCII (0x20 to 0x7E) and tab only.
bool plain_header(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// A missing header counts as not https, and the value must match exactly: "HTTPS" or "https,http"
// is refused.
bool over_https(const http::Request& req) {
  auto v = req.header("x-forwarded-proto");
  return v && plain_header(*v) && *v == "https";
}

// The members stand in the order of the columns of lookup_sql, whose names differ from theirs;
// change both lists together.
struct TokenRow {
  pg::Bytes digest;
  std::optional<std::string> branch;
  std::optional<std::string> post_hook;
  std::string account_status;
  std::optional<hv::TimePoint> suspended_until;
};
BOOST_DESCRIBE_STRUCT(TokenRow, (), (digest, branch, post_hook, account_status, suspended_until))

// The gate's refusal of the account, if it refuses it.
std::optional<ApiError> refused_account(const TokenRow& row, hv::TimePoint now) {
  // The status is judged before the date, so an account with both gets the administrator's text. A
  // suspended_until equal to or before `now` no longer refuses.
  if (row.account_status == "suspended" || row.account_status == "terminating" ||
      row.account_status == "terminated")
    return ApiError::forbidden(std::string(middleware::suspension::suspended_by_admin));
  if (row.suspended_until && *row.suspended_until > now)
    return ApiError::forbidden(std::string(middleware::suspension::suspended_for_limit));
  return std::nullopt;
}

// The 16 raw bytes of the id, not its text. The length is passed because the bytes may include
// zeros, which would otherwise end the string early.
std::string limiter_key(const boost::uuids::uuid& site) {
  return std::string(reinterpret_cast<const char*>(site.data), 16);
}

asio::awaitable<http::Response> trigger(const AppState& state, http::Request req) {
  auto site = path_uuid(req, "id");
  if (!site) co_return std::move(site).error();
  const std::string token(req.param("token").value_or(""));
  if (!over_https(req)) co_return problem(ApiError::upgrade_required());

  // Declared outside the block so that it outlives the connection, which must not stay taken
  // during the pause for a wrong token.
  TokenRow row;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("lookup token: ", conn.error());
    auto found = co_await conn->query_opt(lookup_sql, *site);
    if (!found) co_return db_problem("lookup token: ", found.error());
    if (!*found) co_return problem(ApiError::not_found());
    auto decoded = pg::as<TokenRow>(**found);
    if (!decoded) co_return db_problem("lookup token: ", decoded.error());
    row = std::move(*decoded);
  }
  if (!verify_token(token, row.digest)) {
    // The wait suspends this coroutine alone; the thread goes on serving other requests.
    asio::steady_timer pause(co_await asio::this_coro::executor, wrong_token_pause);
    co_await pause.async_wait(asio::use_awaitable);
    co_return problem(ApiError::forbidden("invalid token"));
  }
  // Comes after the token check, so that a caller without the token does not learn the state of
  // the account.
  if (auto refused = refused_account(row, state.clock->now())) co_return problem(std::move(*refused));
  // Wrong tokens and refused accounts have returned by now, so they use up nothing of the site's
  // quota.
  if (!state.deploy_webhook_limiter->check(limiter_key(*site)).allowed)
    co_return problem(ApiError::rate_limited(limited_retry_secs));

  // The default is filled in before the payload is built and the branches are compared, so a site
  // with no branch set also joins a waiting deploy of "main".
  const std::string branch = row.branch.value_or(std::string(default_branch));
  const jobs::kinds::deploy_site::Payload payload{
      .site_id = SiteId(*site), .branch = branch, .post_hook = row.post_hook};

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("update last_used: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("update last_used: ", tx.error());
  // The update also locks the token's row until the transaction ends. A second push for the same
  // site waits here and, under PostgreSQL's default isolation, then sees the job the first one
  // committed; moving this step below the lookup would let both miss each other.
  if (auto marked = co_await tx->execute(mark_used_sql, *site); !marked)
    co_return db_problem("update last_used: ", marked.error());
  // A push while a deploy of the same branch still waits joins that deploy; once it has
  // started (or ended), a push starts another.
  Uuid correlation = random_uuid();
  auto live = co_await jobs::live_correlation(*tx, jobs::JobKind::deploy_site, jobs::PayloadKey::site_id, *site,
                                              jobs::LiveStatuses::pending);
  if (!live) co_return problem(enqueue_failed(live.error()));
  if (*live) {
    auto same = co_await tx->query_opt(job_branch_sql, **live);
    if (!same) co_return problem(ApiError::internal("enqueue: " + same.error().message()));
    // No row means the job left the pending state since the lookup above; the fresh correlation
    // then stands and a new deploy is queued.
    if (*same) {
      // Optional because ->> gives NULL when the payload has no branch, and an empty optional
      // equals no branch name.
      auto b = (*same)->get<std::optional<std::string>>(0);
      if (!b) co_return problem(ApiError::internal("enqueue: " + b.error().message()));
      // Passing on the waiting job's correlation is what makes this push join it. With "main"
      // waiting, a push for "main" takes it over, while one for "dev" keeps the random one.
      if (*b == branch) correlation = **live;
    }
  }
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::deploy_site, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  object details;
  details["job_id"] = ids::to_string(*job);
  // Written for a push that joins a waiting deploy too, under the shared correlation. The job's id
  // is answered only after this commit.
  if (auto done = co_await commit_audited(*tx, state,
                                          audit::Entry{.actor_user_id = std::nullopt,
                                                       .action = "site.deploy.webhook",
                                                       .target_kind = std::string("site"),
                                                       .target_id = ids::to_string(*site),
                                                       .details = boost::json::value(std::move(details)),
                                                       .correlation_id = correlation});
      !done)
    co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

}  // namespace

bool verify_token(std::string_view presented, std::span<const std::uint8_t> stored) {
  return deploy_tokens::verify(presented, stored);
}

http::Router routes(AppState state) {
  http::Router r;
  // The names in the pattern must be those trigger asks for, "id" and "token".
  r.post("/sites/{id}/deploy/{token}", bind(std::move(state), &trigger), middleware::file_body);
  return r;
}

}  // namespace halvenord::routes::deploy_webhook
