/*
 * Changes which ACME authority a site orders its certificates from. The handler checks the value,
 * finds the caller's account, then updates the site and writes the audit row in one transaction.
 * Ownership is part of the UPDATE itself, so there is no separate lookup of the site.
 */
#include "daemon/routes/user/sites/acme.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvenord::routes::user::sites::acme {

struct PatchBody {
  std::string acme_provider;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (acme_provider))

namespace {


// The account condition keeps the update to the caller's own sites; a foreign id changes no row.
constexpr std::string_view update_sql = "UPDATE sites SET acme_provider = $1 WHERE id = $2 AND account_id = $3";

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  const std::string provider = call->body.acme_provider;
  if (provider != "lets_encrypt" && provider != "zerossl")
    co_return problem(ApiError::input_validation("acme_provider", "unknown acme provider: " + provider));
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto updated = co_await tx->execute(update_sql, provider, call->id, account->id);
  if (!updated) co_return db_problem("update site acme_provider: ", updated.error());
  // PostgreSQL counts matched rows even when the new value equals the old one, so 0 means that the
  // account has no such site, not that nothing changed. The transaction is left uncommitted.
  if (*updated == 0) co_return problem(ApiError::not_found());
  boost::json::object details;
  details["acme_provider"] = provider;
  // The audit row joins the open transaction and the commit ends it, so neither the change nor its
  // record is kept without the other.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "site.acme.patch", "site", call->id,
                                                  std::move(details)));
  if (!done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.patch("/sites/{id}/acme", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::user::sites::acme
