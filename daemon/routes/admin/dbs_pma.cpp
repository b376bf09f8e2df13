#include "daemon/routes/admin/dbs_pma.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/user/me/dbs_pma.hpp"
#include "daemon/secretbox.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::dbs_pma {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using Uuid = boost::uuids::uuid;

constexpr std::string_view scope = "accounts.dbs.write";

constexpr std::string_view db_sql = "SELECT mdb.db_name FROM mariadb_dbs mdb WHERE mdb.id = $1 AND mdb.account_id = $2 LIMIT 1";
constexpr std::string_view named_user_sql = "SELECT u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.id = $2 AND u.account_id = $3 LIMIT 1";
constexpr std::string_view granted_users_sql = "SELECT u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.account_id = $2";
constexpr std::string_view host_name_sql = "SELECT h.hostname FROM hosting_accounts ha LEFT JOIN hosts h ON h.id = ha.host_id WHERE ha.id = $1";

http::Response db_error(std::string_view context, const pg::Error& e) {
  return problem(ApiError::db(std::string(context) + std::string(e.message())));
}

// What the database answers for a sign-on: the database's name, the user and its sealed
// password, and the name of the account's host (none: no host row).
struct SignOn {
  std::string db_name;
  std::string db_username;
  pg::Bytes encrypted_password;
  std::optional<std::string> hostname;
};

// One connection for the four reads, given back before anything else happens.
asio::awaitable<hv::Result<SignOn, http::Response>> read_sign_on(const AppState& state, Uuid account, Uuid db,
                                                                 std::optional<Uuid> named) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error("select db: ", conn.error()));
  SignOn out;
  auto found = co_await conn->query_opt(db_sql, db, account);
  if (!found) co_return std::unexpected(db_error("select db: ", found.error()));
  if (!*found) co_return std::unexpected(problem(ApiError::not_found()));
  auto name = (*found)->get<std::string>(0);
  if (!name) co_return std::unexpected(db_error("select db: ", name.error()));
  out.db_name = std::move(*name);

  const std::string_view failed = named ? "select db user: " : "select db users: ";
  auto rows = named ? co_await conn->query(named_user_sql, db, *named, account)
                    : co_await conn->query(granted_users_sql, db, account);
  if (!rows) co_return std::unexpected(db_error(failed, rows.error()));
  if (rows->empty()) {
    if (named) co_return std::unexpected(problem(ApiError::not_found()));
    co_return std::unexpected(problem(ApiError::conflict("this database has no users; create a user and grant access first")));
  }
  if (rows->size() > 1)
    co_return std::unexpected(problem(ApiError::conflict("multiple users can access this database; specify ?user_id=")));
  auto user = (*rows)[0].get<std::string>(0);
  auto sealed = (*rows)[0].get<pg::Bytes>(1);
  if (!user) co_return std::unexpected(db_error(failed, user.error()));
  if (!sealed) co_return std::unexpected(db_error(failed, sealed.error()));
  out.db_username = std::move(*user);
  out.encrypted_password = std::move(*sealed);

  auto host = co_await conn->query_opt(host_name_sql, account);
  if (!host) co_return std::unexpected(db_error("select host: ", host.error()));
  if (*host) {
    auto h = (*host)->get<std::optional<std::string>>(0);
    if (!h) co_return std::unexpected(db_error("select host: ", h.error()));
    out.hostname = std::move(*h);
  }
  co_return out;
}

// ---- POST /accounts/{aid}/dbs/{id}/pma_sso ----

asio::awaitable<http::Response> pma_sso(const AppState& state, http::Request req) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::move(caller).error();
  auto account = path_uuid(req, "aid");
  if (!account) co_return std::move(account).error();
  auto db = path_uuid(req, "id");
  if (!db) co_return std::move(db).error();
  auto named_text = query_text(req, "user_id");
  if (!named_text) co_return std::move(named_text).error();
  std::optional<Uuid> named;
  if (*named_text) {
    std::string why;
    named = hv::json::parse_uuid(**named_text, &why);
    if (!named) co_return query_refusal("user_id: UUID parsing failed: " + why);
  }
  if (auto refused = require_scope(*caller, scope)) co_return std::move(*refused);

  auto sign_on = co_await read_sign_on(state, *account, *db, named);
  if (!sign_on) co_return std::move(sign_on).error();

  if (!state.master_key) co_return problem(ApiError::internal("open: no master key"));
  auto opened = secretbox::open(*state.master_key, sign_on->encrypted_password);
  if (!opened) co_return problem(ApiError::internal("open: " + opened.error().to_string()));
  std::string password(opened->begin(), opened->end());
  if (!hv::text::is_valid_utf8(password)) co_return problem(ApiError::internal("password utf8: invalid utf-8 sequence"));

  if (!state.pma_signon_key) co_return problem(ApiError::internal("hmac init: no sign-on key"));
  namespace sso = user::dbs_pma;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch()).count();
  const std::string token = sso::mint_token(*state.pma_signon_key, sign_on->db_name, password, sign_on->db_username,
                                            now + sso::lifetime_secs);
  const std::string host = sso::link_host(state, sign_on->hostname);

  object details;
  details["account_id"] = ids::to_string(*account);
  details["db_user"] = sign_on->db_username;
  details["host"] = host;
  auto written = co_await audit(state, {.actor = caller->user_id,
                                        .action = "admin.db.pma_sso.mint",
                                        .target_kind = "db",
                                        .target_id = *db,
                                        .details = std::move(details)});
  if (!written) co_return problem(std::move(written).error());
  object out;
  out["redirect_url"] = "https://" + host + "/pma/?token=" + token;
  out["expires_in_secs"] = sso::lifetime_secs;
  co_return http::Response::json(200, boost::json::serialize(out));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/accounts/{aid}/dbs/{id}/pma_sso", bind(state, &pma_sso));
  return r;
}

}  // namespace halvenord::routes::admin::dbs_pma
