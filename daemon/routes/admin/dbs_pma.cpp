/*
 * Makes a short-lived phpMyAdmin sign-on link for a database of any hosting account. read_sign_on
 * gathers the database's name, the one user to sign on as, the sealed password and the host's
 * name; pma_sso then opens the password, mints a token from these and builds the link. The audit
 * row is written before the link is returned. Two separate keys are needed, one to open the stored
 * password and one to mint the token, and the lack of either ends the request.
 */
#include "daemon/routes/admin/dbs_pma.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/dbs_pma.hpp"
#include "daemon/secretbox.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/json/object.hpp>
#include <boost/describe/class.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::dbs_pma {

// The answer: where the browser goes to sign on, and for how long the link holds.
struct SignOnLink {
  std::string redirect_url;
  // Filled from the same lifetime_secs that sets the token's expiry, so the answer and the token
  // agree.
  std::int64_t expires_in_secs = 0;
};
// The described names are the keys of the JSON answer, so renaming a member changes what clients
// see.
BOOST_DESCRIBE_STRUCT(SignOnLink, (), (redirect_url, expires_in_secs))

namespace {

using boost::json::object;

constexpr std::string_view scope = "accounts.dbs.write";

// A row of named_user_sql / granted_users_sql.
struct GrantedUser {
  std::string db_username;
  pg::Bytes encrypted_password;
};
// pg::as fills these members from a row, so both queries below have to select the columns that the
// struct describes.
BOOST_DESCRIBE_STRUCT(GrantedUser, (), (db_username, encrypted_password))

constexpr std::string_view db_sql = "SELECT mdb.db_name FROM mariadb_dbs mdb WHERE mdb.id = $1 AND mdb.account_id = $2 LIMIT 1";
// The grant, the user and the account must all match. A user of another account, or one without a
// grant on this database, gives no row.
constexpr std::string_view named_user_sql = "SELECT u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.id = $2 AND u.account_id = $3 LIMIT 1";
// There is no LIMIT here, because the caller has to notice when more than one user qualifies.
constexpr std::string_view granted_users_sql = "SELECT u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.account_id = $2";
// The LEFT JOIN keeps the account's row when it has no host; the hostname is then null.
constexpr std::string_view host_name_sql = "SELECT h.hostname FROM hosting_accounts ha LEFT JOIN hosts h ON h.id = ha.host_id WHERE ha.id = $1";

// ?user_id=: the database user to sign on as, when more than one may use the database.
struct UserQuery {
  std::optional<Uuid> user_id;

  // An absent user_id leaves the field empty and is no error, while one that is present but
  // malformed is refused with the parser's reason.
  static Taken<UserQuery> from_request(const http::Request& req) {
    auto text = query_text(req, "user_id");
    if (!text) return std::unexpected(std::move(text).error());
    UserQuery out;
    if (*text) {
      std::string why;
      out.user_id = hv::json::parse_uuid(**text, &why);
      if (!out.user_id) return std::unexpected(query_refusal("user_id: UUID parsing failed: " + why));
    }
    return out;
  }
};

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
  if (!conn) co_return std::unexpected(db_problem("select db: ", conn.error()));
  SignOn out;
  // A database that exists under another account finds no row either, so it gets the same 404 as
  // one that does not exist.
  auto found = co_await conn->query_opt(db_sql, db, account);
  if (!found) co_return std::unexpected(db_problem("select db: ", found.error()));
  if (!*found) co_return std::unexpected(problem(ApiError::not_found()));
  auto name = (*found)->get<std::string>(0);
  if (!name) co_return std::unexpected(db_problem("select db: ", name.error()));
  out.db_name = std::move(*name);

  // The prefix follows the query chosen below and serves both its failure and that of decoding its
  // row.
  const std::string_view failed = named ? "select db user: " : "select db users: ";
  auto rows = named ? co_await conn->query(named_user_sql, db, *named, account)
                    : co_await conn->query(granted_users_sql, db, account);
  if (!rows) co_return std::unexpected(db_problem(failed, rows.error()));
  // A named user who does not qualify is not found. Without a name the database itself does exist,
  // so the lack of users is a conflict that the administrator can resolve.
  if (rows->empty()) {
    if (named) co_return std::unexpected(problem(ApiError::not_found()));
    co_return std::unexpected(problem(ApiError::conflict("this database has no users; create a user and grant access first")));
  }
  // Only the query without a name can get here, since the named one stops at a single row.
  if (rows->size() > 1)
    co_return std::unexpected(problem(ApiError::conflict("multiple users can access this database; specify ?user_id=")));
  auto user = pg::as<GrantedUser>((*rows)[0]);
  if (!user) co_return std::unexpected(db_problem(failed, user.error()));
  out.db_username = std::move(user->db_username);
  out.encrypted_password = std::move(user->encrypted_password);

  auto host = co_await conn->query_opt(host_name_sql, account);
  if (!host) co_return std::unexpected(db_problem("select host: ", host.error()));
  if (*host) {
    // The column is read as an optional because the join can leave it null. An absent host is
    // carried on as an empty value and is not an error here.
    auto h = (*host)->get<std::optional<std::string>>(0);
    if (!h) co_return std::unexpected(db_problem("select host: ", h.error()));
    out.hostname = std::move(*h);
  }
  co_return out;
}

// ---- POST /accounts/{aid}/dbs/{id}/pma_sso ----

asio::awaitable<http::Response> pma_sso(const AppState& state, http::Request req) {
  // The names cross over: the account comes from {aid} and arrives as call->id, while the database
  // comes from {id} and arrives as call->at.
  auto call = co_await frame<NoBody, UserQuery>(req, state, {.scope = scope, .path_id = "aid", .path_at = "id"});
  if (!call) co_return std::move(call).error();
  const Uuid account = call->id;
  const Uuid db = call->at;

  auto sign_on = co_await read_sign_on(state, account, db, call->query.user_id);
  if (!sign_on) co_return std::move(sign_on).error();

  if (!state.master_key) co_return problem(ApiError::internal("open: no master key"));
  auto opened = secretbox::open(*state.master_key, sign_on->encrypted_password);
  if (!opened) co_return problem(ApiError::internal("open: " + opened.error().to_string()));
  std::string password(opened->begin(), opened->end());
  // The token takes the password as text, so bytes that are not UTF-8 stop here, before anything
  // is minted.
  if (!hv::text::is_valid_utf8(password)) co_return problem(ApiError::internal("password utf8: invalid utf-8 sequence"));

  if (!state.pma_signon_key) co_return problem(ApiError::internal("hmac init: no sign-on key"));
  namespace sso = user::dbs_pma;
  // The time is cut to whole seconds and the lifetime added: with 60 seconds, a clock at 1000.9
  // gives an expiry of 1060, a little under a full minute away.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch()).count();
  const std::string token = sso::mint_token(*state.pma_signon_key, sign_on->db_name, password, sign_on->db_username,
                                            now + sso::lifetime_secs);
  // The host is worked out once, so the audit row and the link name the same one.
  const std::string host = sso::link_host(state, sign_on->hostname);

  object details;
  details["account_id"] = ids::to_string(account);
  details["db_user"] = sign_on->db_username;
  details["host"] = host;
  // If the audit row cannot be written, the token already minted is not handed out.
  auto written =
      co_await audit(state, audit_entry(call->caller.user_id, "admin.db.pma_sso.mint", "db", db, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_return answer(200, SignOnLink{.redirect_url = "https://" + host + "/pma/?token=" + token,
                                   .expires_in_secs = sso::lifetime_secs});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/accounts/{aid}/dbs/{id}/pma_sso", bind(state, &pma_sso));
  return r;
}

}  // namespace halvenord::routes::admin::dbs_pma
