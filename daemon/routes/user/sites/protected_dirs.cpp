/*
 * Lists, adds and removes the password-protected locations of a site. Listing and removal are
 * handed whole to web_rules with their SQL. Adding runs from cheap to costly steps: check the
 * fields, look for an existing entry, hash the password, then give the insert and its audit change
 * to web_rules::accept. The plain password is moved into the hashing, and only the hash reaches
 * the insert.
 */
#include "daemon/routes/user/sites/protected_dirs.hpp"

#include "common/json.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <string>

namespace halvenord::routes::user::sites::protected_dirs {

struct CreateBody {
  std::string location;
  std::string username;
  std::string password;
  std::string realm = "Restricted";  // may be left out, but not sent as null
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (location, username, password, realm))

}  // namespace halvenord::routes::user::sites::protected_dirs

template <>
struct hv::json::Traits<halvenord::routes::user::sites::protected_dirs::CreateBody> {
  // The member's initial value "Restricted" stands in when realm is absent. An empty string that
  // is sent does not count as absent and goes to validate::realm as it is.
  static constexpr bool defaulted(std::string_view member) { return member == "realm"; }
};

namespace halvenord::routes::user::sites::protected_dirs {

namespace {

using boost::json::object;

constexpr std::string_view write_scope = "sites.write";

// A listed location, as it is answered. The hash is never selected here.
struct Dir {
  Uuid id{};
  std::string location;
  std::string username;
  std::string realm;
};
BOOST_DESCRIBE_STRUCT(Dir, (), (id, location, username, realm))

constexpr std::string_view list_sql =
    "SELECT id, location, username, realm FROM site_protected_dirs WHERE site_id = $1 ORDER BY location ASC";
constexpr std::string_view insert_sql =
    "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES ($1, $2, $3, $4, $5, $6)";
// The site condition keeps a removal within the site: the id of another site's entry matches no
// row.
constexpr std::string_view delete_sql = "DELETE FROM site_protected_dirs WHERE id = $1 AND site_id = $2";
// Whether the site protects the location already: asked before the password is hashed, so
// that a repeated request is refused for one statement.
constexpr std::string_view taken_sql =
    "SELECT EXISTS (SELECT 1 FROM site_protected_dirs WHERE site_id = $1 AND location = $2)";

// ---- GET /sites/{id}/protected-dirs ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  // Not a coroutine itself: it returns the awaitable of web_rules::list, with Dir as the type of
  // each row.
  return web_rules::list<Dir>(state, std::move(req), list_sql);
}

// ---- POST /sites/{id}/protected-dirs ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<CreateBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Not const, unlike in the other handlers of this kind, because the password is moved out of the
  // body below.
  auto* body = &call->body;
  if (auto r = web_rules::refusal(validate::location(body->location))) co_return std::move(*r);
  if (auto r = web_rules::refusal(validate::basic_auth_username(body->username))) co_return std::move(*r);
  if (auto r = web_rules::refusal(validate::realm(body->realm))) co_return std::move(*r);
  if (auto r = web_rules::refusal(validate::basic_auth_password(body->password))) co_return std::move(*r);

  const std::string conflict = fmt::format("a protected dir for '{}' already exists", body->location);
  {
    // The enclosing block ends the connection's life before the hashing starts, so none is held
    // through the slow step.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto taken = co_await conn->query_one(taken_sql, site->id, body->location);
    if (!taken) co_return db_problem(taken.error());
    // This look only saves work. Two requests for one location can both get past it before either
    // inserts, which is why the insert below carries the same conflict text.
    if (taken->get<bool>(0).value_or(false)) co_return problem(ApiError::conflict(conflict));
  }
  // Hashing takes tens of milliseconds of CPU: it runs off the threads that serve requests.
  auto hashed = co_await auth::hash_bcrypt(std::move(body->password));
  if (!hashed) co_return problem(bcrypt_error(hashed.error()));

  // The id is made here and not by the database, so the answer can name it before the row is
  // written.
  const Uuid dir_id = random_uuid();
  // The audit entry names the location and the user; the password and its hash stay out of it.
  object details;
  details["site_id"] = ids::to_string(site->id);
  details["location"] = body->location;
  details["username"] = body->username;
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.protected_dir.created_requested",
                           .details = std::move(details)};
  // The values follow $1 to $6 of insert_sql in order, with the hash in fifth place.
  auto insert = web_rules::statement(
      insert_sql, pg::make_params(dir_id, site->id, body->location, body->username, *hashed, body->realm), conflict);
  object answer;
  answer["id"] = ids::to_string(dir_id);
  co_return co_await web_rules::accept(state, std::move(change), nullptr, std::move(insert), std::move(answer));
}

// ---- DELETE /sites/{id}/protected-dirs/{pid} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  // path_at names the route's second path parameter, so "pid" must stay the same here and in
  // routes.
  return web_rules::remove(state, std::move(req),
                           {.path_at = "pid", .id_key = "protected_dir_id",
                            .action = "site.protected_dir.deleted_requested", .sql = delete_sql});
}

}  // namespace

// A failed hashing is reported as an internal error, not as a fault of the input, since the
// password has passed its check by then.
ApiError bcrypt_error(const ::auth::AuthError& error) { return ApiError::internal("bcrypt: " + error.text); }

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/protected-dirs", bind(state, &list));
  r.post("/sites/{id}/protected-dirs", bind(state, &create));
  r.delete_("/sites/{id}/protected-dirs/{pid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::sites::protected_dirs
