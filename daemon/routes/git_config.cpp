/*
 * Validates a partial change of a site's Git settings and writes it with its audit row. check
 * looks at the text alone and touches no database; apply does not call it, so the handler must run
 * it first. apply splits and seals the remote, then updates the site and records the change in one
 * transaction, so neither is kept without the other.
 */
#include "daemon/routes/git_config.hpp"

#include "auth/token.hpp"
#include "daemon/audit.hpp"
#include "daemon/config.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/sites/git_remote.hpp"
#include "daemon/validate/git.hpp"
#include "pg/pool.hpp"

namespace halvenord::routes::git_config {

namespace {

// A remote given replaces the stored URL and its sealed credentials together ($6: the user
// information sealed, NULL for a remote without any).
// clang-format off
constexpr std::string_view update_sql = "UPDATE sites SET git_remote_url = COALESCE($1, git_remote_url), git_remote_credentials = CASE WHEN $1::text IS NULL THEN git_remote_credentials ELSE $6 END, deploy_branch = COALESCE($2, deploy_branch), deploy_post_hook = COALESCE($3, deploy_post_hook) WHERE id = $4 AND account_id = $5";
// clang-format on

ApiError refused(validate::FieldError e) { return ApiError::input_validation(std::move(e.field), std::move(e.message)); }

}  // namespace

std::optional<ApiError> check(const PatchBody& body) {
  if (body.git_remote_url) {
    if (auto ok = validate::git_remote("git_remote_url", *body.git_remote_url); !ok) return refused(ok.error());
  }
  if (body.deploy_branch) {
    if (auto ok = validate::git_branch("deploy_branch", *body.deploy_branch); !ok) return refused(ok.error());
  }
  // size() counts bytes, not characters: 1024 pass and 1025 are refused, and 600 two-byte
  // characters (1200 bytes) are too many.
  if (body.deploy_post_hook && body.deploy_post_hook->size() > post_hook_max)
    return ApiError::input_validation("deploy_post_hook", "too long");
  return std::nullopt;
}

boost::asio::awaitable<http::Response> apply(AppState state, boost::uuids::uuid actor, boost::uuids::uuid site,
                                             boost::uuids::uuid account, PatchBody body, std::string action,
                                             boost::json::object details) {
  // The remote's user information is kept apart from its URL, sealed.
  std::optional<std::string> url;
  // Left null both when no remote is given and when the remote has no user information. The
  // statement tells the two apart by $1: null keeps the stored credentials, a URL with null
  // credentials clears them.
  std::optional<pg::Bytes> credentials;
  if (body.git_remote_url) {
    auto parts = git_remote::split(*body.git_remote_url);
    url = std::move(parts.url);
    if (parts.user_info) {
      // The key is needed only here, so a patch whose remote has no user information works without
      // one.
      if (!state.master_key) co_return problem(ApiError::internal("seal the remote's credentials: no master key"));
      auto sealed = secretbox::seal(*state.master_key, *parts.user_info);
      if (!sealed) co_return problem(ApiError::internal("seal the remote's credentials: " + sealed.error().to_string()));
      credentials = pg::Bytes(sealed->begin(), sealed->end());
    }
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("update site: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("update site: ", tx.error());
  auto updated =
      co_await tx->execute(update_sql, url, body.deploy_branch, body.deploy_post_hook, site, account, credentials);
  if (!updated) co_return db_problem("update site: ", updated.error());
  // The account is part of the WHERE, so a site of another account matches no row and gets the
  // same 404 as a missing one. PostgreSQL counts matched rows, not changed values, so an empty
  // patch still counts 1, is audited and answers 204.
  if (*updated == 0) co_return problem(ApiError::not_found());
  details["git_remote_url"] =
      body.git_remote_url ? boost::json::value(config::redact_url(*body.git_remote_url)) : boost::json::value(nullptr);
  details["deploy_branch"] = or_null(body.deploy_branch);
  // The hook may hold a token of the tenant's: its digest tells a change and which text it was.
  details["deploy_post_hook_sha256"] = body.deploy_post_hook
                                           ? boost::json::value(::auth::sha256_hex(*body.deploy_post_hook))
                                           : boost::json::value(nullptr);
  if (auto done = co_await commit_audited(*tx, state,
                                          audit_entry(actor, std::move(action), "site", site, std::move(details)));
      !done)
    co_return problem(std::move(done).error());
  co_return http::Response(204);
}

}  // namespace halvenord::routes::git_config
