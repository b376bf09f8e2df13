// POST /me/backups/restore/init and /me/backups/restore/confirm, and the restore-mode reader.
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/backups/backups.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvenord::routes::user::backups {

struct InitRestoreBody {
  std::string snapshot_id;
  // The body nests two members called mode: the outer one is this field, the inner one is the tag
  // that picks the variant, as in {"snapshot_id": "...", "mode": {"mode": "single_db", "db_name":
  // "shop"}}.
  RestoreModeBody mode;
};
BOOST_DESCRIBE_STRUCT(InitRestoreBody, (), (snapshot_id, mode))

}  // namespace halvenord::routes::user::backups

// A specialization has to stand in a namespace that encloses the template and come before the
// first use that would instantiate it. That is why the routes namespace is closed here and
// reopened before init_restore.
template <>
struct hv::json::Traits<halvenord::routes::user::backups::InitRestoreBody> {
  static constexpr std::string_view name = "InitRestoreBody";
};

namespace halvenord::routes::user::backups {

namespace {

using boost::json::object;

// Both conditions are needed: a database of that name under another account must not match.
constexpr std::string_view account_db_sql = "SELECT 1 FROM mariadb_dbs WHERE account_id = $1 AND db_name = $2";

// ---- POST /me/backups/restore/init ----

asio::awaitable<http::Response> init_restore(const AppState& state, http::Request req) {
  auto call = co_await frame<InitRestoreBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const std::string& snapshot = call->body.snapshot_id;
  // An empty id and one of 129 bytes are both refused here, before the shape test sees them.
  if (snapshot.empty() || snapshot.size() > 128)
    co_return problem(ApiError::input_validation("snapshot_id", "1..=128 chars"));
  // restic is handed the id: nothing but a snapshot id may reach its arguments.
  if (!halvenord::jobs::kinds::backups::snapshot_id_shape(snapshot))
    co_return problem(ApiError::input_validation("snapshot_id", "must be a restic snapshot id"));

  // The intent starts as a full restore, and the branch below changes mode and db_name together. A
  // name is therefore set only along with single_db.
  confirm::Restore intent{.account_id = account->id, .snapshot_id = snapshot, .mode = "full_account", .db_name = {}};
  // For a full restore get_if gives null and no database lookup is made.
  if (const auto* single = std::get_if<SingleDb>(&call->body.mode)) {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select mariadb_dbs: ", conn.error());
    auto row = co_await conn->query_opt(account_db_sql, account->id, single->db_name);
    if (!row) co_return db_problem("select mariadb_dbs: ", row.error());
    if (!*row) co_return problem(ApiError::input_validation("db_name", "no such database in this account"));
    intent.mode = "single_db";
    intent.db_name = single->db_name;
  }
  if (!state.confirms) co_return problem(ApiError::internal("confirm_tokens.mint: no confirmation store"));
  // The token stands for the values checked above. The confirming request sends only the token, so
  // it cannot swap in another snapshot or database.
  auto token = co_await state.confirms->issue(call->caller.user_id, std::move(intent));
  if (!token) co_return problem(confirm_store_failure("confirm_tokens.mint", token.error()));
  co_return confirm_token_answer(std::move(*token));
}

// ---- POST /me/backups/restore/confirm ----

asio::awaitable<http::Response> confirm_restore(const AppState& state, http::Request req) {
  auto call = co_await frame<ConfirmBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // The token is spent before its kind is known. One issued for a backup run is refused just below
  // as the wrong intent, and the client has to start again with a new one.
  auto intent = co_await detail::consume_own(state, call->caller.user_id, std::move(call->body.token));
  if (!intent) co_return std::move(intent).error();
  const auto* restore = std::get_if<confirm::Restore>(&*intent);
  if (restore == nullptr) co_return problem(ApiError::input_validation("token", "wrong intent"));

  object mode;
  // Rebuilds the tagged form that the init body used: a single database gives {"db_name": "shop",
  // "mode": "single_db"}, a full restore only {"mode": "full_account"}.
  if (restore->mode == "single_db") {
    mode["db_name"] = restore->db_name ? boost::json::value(*restore->db_name) : boost::json::value(nullptr);
    mode["mode"] = "single_db";
  } else {
    mode["mode"] = "full_account";
  }
  object payload;
  payload["account_id"] = ids::to_string(restore->account_id);
  payload["mode"] = std::move(mode);
  payload["requested_by"] = ids::to_string(call->caller.user_id);
  payload["snapshot_id"] = restore->snapshot_id;
  // The account comes from the stored intent. The pointer restore looks into intent, which
  // therefore has to stay alive until the call has taken its arguments.
  co_return co_await detail::enqueue_audited(state, call->caller.user_id, restore->account_id,
                                             halvenord::jobs::JobKind::restore_run, std::move(payload), "backups.restore.user");
}

}  // namespace

// The JSON reader picks the alternative by the tag declared in the Traits of RestoreModeBody,
// whose names stand in the order of the variant's types. Adding a mode means extending both in the
// same position.
hv::Result<RestoreModeBody, hv::json::DecodeError> deserialize_restore_mode(const boost::json::value& v) {
  return hv::json::from_value<RestoreModeBody>(v);
}

http::Router detail::restore_routes(AppState state) {
  http::Router r;
  r.post("/me/backups/restore/init", bind(state, &init_restore));
  r.post("/me/backups/restore/confirm", bind(state, &confirm_restore));
  return r;
}

}  // namespace halvenord::routes::user::backups
