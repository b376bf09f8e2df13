/*
 * Turns a request about one database into a short-lived phpMyAdmin link. The handler settles who
 * is asking and which database is meant, picks a single granted database user over one pooled
 * connection, opens that user's sealed password and has mint_token sign the claims. The link joins
 * link_host's answer to that token, and it is handed out only after the audit row is written.
 * link_host and mint_token stay outside the anonymous namespace because the header declares them;
 * the handler is reached through routes alone.
 */
#include "daemon/routes/user/me/dbs_pma.hpp"

#include "auth/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/secretbox.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvenord::routes::user::dbs_pma {

namespace {

using boost::json::object;

// The host name of a link when neither the account's host nor the configuration names one.
constexpr std::string_view fallback_host = "localhost";

// A row of named_user_sql / granted_users_sql.
struct GrantedUser {
  boost::uuids::uuid id{};
  std::string db_username;
  pg::Bytes encrypted_password;
};
BOOST_DESCRIBE_STRUCT(GrantedUser, (), (id, db_username, encrypted_password))

constexpr std::string_view named_user_sql = "SELECT u.id, u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.id = $2 AND u.account_id = $3 LIMIT 1";
// No LIMIT here: the handler has to see a second row to tell an ambiguous choice from a clear one.
constexpr std::string_view granted_users_sql = "SELECT u.id, u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN mariadb_db_grants g ON g.user_id = u.id WHERE g.db_id = $1 AND u.account_id = $2";
// The LEFT JOIN keeps the account's row when it has no host; the hostname then comes back as NULL.
constexpr std::string_view host_name_sql = "SELECT h.hostname FROM hosting_accounts ha LEFT JOIN hosts h ON h.id = ha.host_id WHERE ha.id = $1";

// The picked user, moved out of the row so that it outlives the connection's block. The password
// is still sealed here.
struct Chosen {
  std::string db_username;
  pg::Bytes encrypted_password;
};

// The sign-on's answer, in this order.
struct SignOn {
  std::int64_t expires_in_secs = 0;
  std::string redirect_url;
};
BOOST_DESCRIBE_STRUCT(SignOn, (), (expires_in_secs, redirect_url))

// ---- POST /me/dbs/{id}/pma_sso ----

asio::awaitable<http::Response> pma_sso(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto named_text = query_text(req, "user_id");
  if (!named_text) co_return std::move(named_text).error();
  std::optional<Uuid> named;
  // An absent user_id leaves `named` empty and lets the grants decide; one that is present but no
  // UUID is refused, not treated as absent.
  if (*named_text) {
    std::string why;
    named = hv::json::parse_uuid(**named_text, &why);
    if (!named) co_return query_refusal("user_id: UUID parsing failed: " + why);
  }
  // Both lookups come first because their ids are bound into the queries below: a user of another
  // account matches no row, even if it held a grant.
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto db = co_await authz::owned_db(*state.db, call->id, call->caller.user_id);
  if (!db) co_return problem(std::move(db).error());

  Chosen chosen;
  std::optional<std::string> hostname;
  {
    // The connection lives only in this block, so it is not held while the password is opened and
    // the audit row is awaited.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    const std::string_view failed = named ? "select db user: " : "select db users: ";
    auto rows = named ? co_await conn->query(named_user_sql, db->id, *named, account->id)
                      : co_await conn->query(granted_users_sql, db->id, account->id);
    if (!rows) co_return db_problem(failed, rows.error());
    // A named user that is unknown, belongs to another account or lacks the grant gets the same
    // 404. Without a name, no row means that nobody was granted access yet, which is a conflict
    // the caller can resolve.
    if (rows->empty()) {
      if (named) co_return problem(ApiError::not_found());
      co_return problem(ApiError::conflict("this database has no users; create a user and grant access first"));
    }
    // Reached only without user_id, since the named query stops at one row.
    if (rows->size() > 1)
      co_return problem(ApiError::conflict("multiple users can access this database; specify ?user_id="));
    auto user = pg::as<GrantedUser>((*rows)[0]);
    if (!user) co_return db_problem(failed, user.error());
    chosen = Chosen{std::move(user->db_username), std::move(user->encrypted_password)};

    auto host = co_await conn->query_opt(host_name_sql, account->id);
    if (!host) co_return db_problem("select host: ", host.error());
    // Three layers: a failed query, no row, and a NULL hostname. The last two both leave
    // `hostname` empty, and link_host then falls back.
    if (*host) {
      auto h = (*host)->get<std::optional<std::string>>(0);
      if (!h) co_return db_problem("select host: ", h.error());
      hostname = std::move(*h);
    }
  }

  if (!state.master_key) co_return problem(ApiError::internal("open db password: no master key"));
  auto opened = secretbox::open(*state.master_key, chosen.encrypted_password);
  if (!opened) co_return problem(ApiError::internal("open db password: " + opened.error().to_string()));
  std::string password(opened->begin(), opened->end());
  // The password becomes a string in the JSON claims, and JSON text carries UTF-8 only.
  if (!hv::text::is_valid_utf8(password)) co_return problem(ApiError::internal("db password utf8: invalid utf-8 sequence"));

  if (!state.pma_signon_key) co_return problem(ApiError::internal("pma sign-on key: not configured"));
  // Whole seconds, rounded down: at 1000.9 the count is 1000, the token expires at 1060, and so it
  // lives slightly less than the 60 seconds announced.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch()).count();
  const std::string token = mint_token(*state.pma_signon_key, db->db_name, password, chosen.db_username,
                                       now + lifetime_secs);
  const std::string host_name = link_host(state, hostname);

  // The row records the database user and the host; the password and the token stay out of it.
  object details;
  details["db_user"] = chosen.db_username;
  details["host"] = host_name;
  auto written =
      co_await audit(state, audit_entry(call->caller.user_id, "db.pma_sso.mint", "db", db->id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  // The token needs no escaping in the query: base64url uses only letters, digits, "-" and "_".
  co_return answer(200, SignOn{lifetime_secs, "https://" + host_name + "/pma/?token=" + token});
}

}  // namespace

std::string link_host(const AppState& state, const std::optional<std::string>& account_host) {
  if (account_host && !account_host->empty()) return *account_host;
  if (state.panel_host && !state.panel_host->empty()) return *state.panel_host;
  return std::string(fallback_host);
}

std::string mint_token(const Key32& key, std::string_view db_name, std::string_view db_password,
                       std::string_view db_user, std::int64_t expires_at_unix) {
  object claims;
  claims["db_name"] = db_name;
  claims["db_password"] = db_password;
  claims["db_user"] = db_user;
  claims["expires_at_unix"] = expires_at_unix;
  // The tag covers exactly these bytes, so a checker must verify the text as received; claims
  // serialised anew with another key order or spacing would not match.
  const std::string text = boost::json::serialize(claims);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), tag, &len);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The claims contain ":" themselves and the raw tag may too, so the separator is found by
  // position: the SHA-256 tag is the last 32 bytes and the ":" is the 33rd from the end.
  bytes.push_back(':');
  bytes.insert(bytes.end(), tag, tag + len);
  return ::auth::base64url_encode(bytes);
}

http::Router routes(AppState state) {
  http::Router r;
  r.post("/me/dbs/{id}/pma_sso", bind(state, &pma_sso));
  return r;
}

}  // namespace halvenord::routes::user::dbs_pma
