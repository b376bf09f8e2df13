/*
 * Manages the Node or Python application of a site: its settings, its start and stop, and its
 * environment variables. The handlers first resolve the site for the caller, then deal with the
 * helper of the account's host, which writes the unit and controls it. Database and host are kept
 * in step by order: new settings are stored after the host has accepted the unit, whereas
 * variables are stored first and then pushed from the stored set. Reading the state tolerates a
 * silent host; changing settings or controlling the application does not.
 */
#include "daemon/routes/user/sites/app.hpp"

#include "common/json.hpp"
#include "daemon/apps/app_env.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <map>
#include <vector>

namespace halvenord::routes::user::sites::app {

// An absent member keeps the stored value (see the merge in patch_app), so this body can replace a
// setting but not clear it.
struct PatchAppBody {
  std::optional<std::string> runtime_version;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
};
BOOST_DESCRIBE_STRUCT(PatchAppBody, (), (runtime_version, app_startup, app_server))

struct PutEnvBody {
  // The complete new set, not a list of changes: a stored name missing here is removed. The map
  // keeps names unique and in byte order.
  std::map<std::string, std::string> vars;
  bool restart = false;
};
BOOST_DESCRIBE_STRUCT(PutEnvBody, (), (vars, restart))

}  // namespace halvenord::routes::user::sites::app

// The specialisations stand outside the route's namespace because C++ wants them in a namespace
// enclosing the template, and they must be declared before the bodies are first decoded.
template <>
struct hv::json::Traits<halvenord::routes::user::sites::app::PatchAppBody> {
  static constexpr std::string_view name = "PatchAppBody";
};

template <>
struct hv::json::Traits<halvenord::routes::user::sites::app::PutEnvBody> {
  static constexpr std::string_view name = "PutEnvBody";
  // A body may leave out restart and gets the member's initial value, false; vars is not marked
  // this way.
  static constexpr bool defaulted(std::string_view member) { return member == "restart"; }
};

namespace halvenord::routes::user::sites::app {

namespace {

namespace resolve = runtime::resolve;
using boost::json::object;
using boost::uuids::uuid;

constexpr std::string_view read_scope = "sites.read";
constexpr std::string_view write_scope = "sites.write";

// The refusal text in check_vars repeats this number.
constexpr std::size_t max_env_vars = 200;
constexpr std::size_t max_env_name = 256;

// Selects by site id alone, without regard to the owner; the handlers that use it call owned_site
// beforehand.
constexpr std::string_view load_sql =
    "SELECT s.app_type, s.runtime_version, s.app_port, s.app_startup, s.app_server, s.app_status, a.os_uid, "
    "a.os_username, s.document_root FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
constexpr std::string_view settings_sql =
    "UPDATE sites SET runtime_version = $1, app_startup = $2, app_server = $3 WHERE id = $4";
constexpr std::string_view status_sql = "UPDATE sites SET app_status = $1 WHERE id = $2";
// The "C" collation sorts by bytes whatever the database's locale, the same order in which
// std::map holds the names on the way in. The value column is left out, so get_env has no value to
// show.
constexpr std::string_view env_keys_sql = "SELECT key FROM site_app_env WHERE site_id = $1 ORDER BY key COLLATE \"C\"";
// Replacements of one site's set take turns: a second waits for the first to commit, then
// deletes what it stored (its own delete would not see rows inserted after it began).
constexpr std::string_view env_serialise_sql =
    "SELECT pg_advisory_xact_lock(hashtextextended('site_app_env:' || $1::text, 0))";
constexpr std::string_view env_delete_sql = "DELETE FROM site_app_env WHERE site_id = $1";
constexpr std::string_view env_insert_sql =
    "INSERT INTO site_app_env (id, site_id, key, value) VALUES ($1, $2, $3, $4)";

// A variable of the list: its name, and its value never shown.
struct EnvKey {
  std::string key;
};
BOOST_DESCRIBE_STRUCT(EnvKey, (), (key))
struct EnvItem {
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(EnvItem, (), (key, value))

ApiError from_push(apps::PushError e) {
  // Keeps a database failure recognisable as one; the other kinds of push failure become internal
  // errors.
  return e.kind == apps::PushError::Kind::Db ? ApiError::db(std::move(e.text)) : ApiError::internal(std::move(e.text));
}

// One statement on a connection of its own.
template <class... A>
asio::awaitable<hv::Result<void, ApiError>> write(const AppState& state, std::string_view sql, A... args) {
  // The statement commits by itself and is not tied to an audit row or to a later step. The
  // arguments are taken by value, so the coroutine holds its own copies while it is suspended.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto done = co_await conn->execute(sql, args...);
  if (!done) co_return std::unexpected(db_error({}, done.error()));
  co_return hv::Result<void, ApiError>{};
}

// The answers, members in the order written.
struct SettingsAnswer {
  std::optional<std::string> app_server;
  std::string app_startup;
  std::string note;
  std::string runtime_version;
  std::string site_id;
};
BOOST_DESCRIBE_STRUCT(SettingsAnswer, (), (app_server, app_startup, note, runtime_version, site_id))

struct ControlAnswer {
  bool active = false;
  std::string app_status;
  std::string site_id;
};
BOOST_DESCRIBE_STRUCT(ControlAnswer, (), (active, app_status, site_id))

struct EnvAnswer {
  std::size_t count = 0;
  bool restarted = false;
  std::string site_id;
};
BOOST_DESCRIBE_STRUCT(EnvAnswer, (), (count, restarted, site_id))

// The name as a string literal, escaped: "\"a\\tb\"".
std::string escaped_name(std::string_view name) {
  std::string out = "\"";
  for (const char ch : name) {
    // Needed for the range test below: where char is signed, a byte from 0x80 up would be negative
    // and count as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

// ---- GET /sites/{id}/app ----

asio::awaitable<http::Response> get_app(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  auto app = co_await load_site_app(*state.db, site->id);
  if (!app) co_return problem(std::move(app).error());

  const std::string site_text = ids::to_string(site->id);
  // Stays null when the host has no reachable helper, the call fails or another kind of reply
  // arrives. The stored settings are still answered with 200, so the page works while the host is
  // away.
  boost::json::value live = nullptr;
  if (auto helper = co_await account_helper(state, site->account_id)) {
    auto reply = co_await (*helper)->call(hc::req::ReadAppStatus{site_text});
    if (reply) {
      if (const auto* report = reply->get_if<hc::resp::AppStatusReport>()) {
        object o;
        o["active"] = report->active;
        o["exec_main_status"] = report->exec_main_status;
        o["sub_state"] = report->sub_state;
        live = std::move(o);
      }
    }
  }
  object answer;
  answer["app_port"] = or_null(app->app_port);
  answer["app_server"] = or_null(app->app_server);
  answer["app_startup"] = or_null(app->app_startup);
  // The status last stored by a control action or a restart after an environment change;
  // live_status beside it is what the host reports now, and the two may differ.
  answer["app_status"] = app->app_status;
  answer["app_type"] = site->app_type;
  answer["live_status"] = std::move(live);
  answer["runtime"] = kind_text(app->kind());
  answer["runtime_version"] = or_null(app->runtime_version);
  answer["site_id"] = site_text;
  co_return json(200, answer);
}

// ---- PATCH /sites/{id}/app ----

asio::awaitable<http::Response> patch_app(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<PatchAppBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  auto app = co_await load_site_app(*state.db, site->id);
  if (!app) co_return problem(std::move(app).error());
  auto& body = call->body;

  // Merges the request over the stored settings. All later checks see the merged values, so
  // changing app_startup alone also tests the stored version and server again.
  const auto runtime_version = body.runtime_version ? body.runtime_version : app->runtime_version;
  const auto app_startup = body.app_startup ? body.app_startup : app->app_startup;
  const auto app_server = body.app_server ? body.app_server : app->app_server;
  // Reached when neither the request nor the row has a value, for example on the first
  // configuration of a site.
  if (!runtime_version) co_return problem(ApiError::input_validation("runtime_version", "no runtime_version set"));
  if (!app_startup) co_return problem(ApiError::input_validation("app_startup", "no app_startup set"));

  const auto kind = app->kind() == ManagedApp::Python ? resolve::AppKind::Python : resolve::AppKind::Node;
  if (auto enabled = co_await validate::runtime_enabled(*state.db, std::string(kind_text(app->kind())), *runtime_version);
      !enabled) {
    co_return problem(std::move(enabled).error());
  }
  // A view into app_server, which lives in this coroutine until the end; the empty case is passed
  // on as empty.
  std::optional<std::string_view> server_view;
  if (app_server) server_view = *app_server;
  if (auto checked = validate::python_app(app->kind() == ManagedApp::Python, *app_startup, server_view); !checked) {
    co_return problem(ApiError::input_validation(checked.error().field, checked.error().message));
  }
  // The port becomes part of the unit and is dereferenced below, so a site without one stops here,
  // before anything is written.
  if (!app->app_port) co_return problem(ApiError::conflict("app has no allocated port — provision incomplete"));

  resolve::SiteRuntimeInput input;
  input.kind = kind;
  input.runtime_version = *runtime_version;
  input.app_startup = *app_startup;
  input.user = app->os_username;
  input.app_dir = app->document_root;
  input.app_server = app_server;
  input.site_id = SiteId{site->id};
  input.app_port = *app->app_port;
  // The application state may name another root directory for the runtimes; otherwise the built-in
  // one applies.
  const std::string root = state.runtimes_root ? *state.runtimes_root : std::string(resolve::runtimes_root);
  auto descriptor = co_await resolve::descriptor(*state.db, std::move(input), root);
  if (!descriptor) {
    co_return problem(ApiError::internal(fmt::format("resolve descriptor: {}", descriptor.error().to_string())));
  }

  const std::string site_text = ids::to_string(site->id);
  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  const std::string& drop_in = descriptor->drop_in;
  // The host goes first: when it refuses the unit, the handler returns and the stored settings
  // remain as they were.
  auto reply =
      co_await call_helper(*helper, hc::req::WriteAppUnit{site_text, hc::Bytes(drop_in.begin(), drop_in.end())});
  if (!reply) co_return problem(std::move(reply).error());
  // A reply of another type is treated as a failure, since it does not confirm that the unit was
  // written.
  if (reply->get_if<hc::resp::AppUnitWritten>() == nullptr)
    co_return problem(ApiError::internal("unexpected WriteAppUnit response: " + reply->fmt()));

  // Writes the merged values, so members absent from the request are stored again unchanged.
  if (auto saved = co_await write(state, settings_sql, *runtime_version, *app_startup, app_server, site->id);
      !saved) {
    co_return problem(std::move(saved).error());
  }

  object details;
  details["app_server"] = or_null(app_server);
  details["app_startup"] = *app_startup;
  details["runtime_version"] = *runtime_version;
  if (auto audited = co_await audit(
          state, audit_entry(call->caller.user_id, "site.app.config_changed", "site", site->id, std::move(details)));
      !audited) {
    co_return problem(std::move(audited).error());
  }

  // Nothing is restarted here. A running application goes on with its old unit until the restart
  // route is called, which the note tells the user.
  co_return answer(200, SettingsAnswer{.app_server = app_server,
                                        .app_startup = *app_startup,
                                        .note = "restart required for changes to take effect",
                                        .runtime_version = *runtime_version,
                                        .site_id = site_text});
}

// ---- POST /sites/{id}/app/start, /stop, /restart ----

asio::awaitable<http::Response> control_app(AppState state, http::Request req, std::string_view audit_action,
                                            hc::AppAction action) {
  // The shared body of start, stop and restart. The order is ownership, application type,
  // environment, action, stored status, audit row; a failure at one step ends the request with the
  // later ones undone.
  auto call = co_await routes::frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Called for its refusals alone: an unknown site or one that is not Node or Python ends here,
  // before the host is asked.
  if (auto app = co_await load_site_app(*state.db, site->id); !app) co_return problem(std::move(app).error());

  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  // The variables are sent ahead of a start or restart so that the application comes up with the
  // stored set; if that fails, it is not started. Stopping needs no environment and so still works
  // when the push would fail.
  if (action != hc::AppAction::Stop) {
    if (auto pushed = co_await apps::push_app_env(state, site->id, *helper); !pushed)
      co_return problem(from_push(std::move(pushed).error()));
  }
  const std::string site_text = ids::to_string(site->id);
  auto reply = co_await call_helper(*helper, hc::req::AppControl{site_text, action});
  if (!reply) co_return problem(std::move(reply).error());
  const auto* controlled = reply->get_if<hc::resp::AppControlled>();
  if (controlled == nullptr) co_return problem(ApiError::internal("unexpected AppControl response: " + reply->fmt()));
  const bool active = controlled->active;

  // What the unit is after the action, whatever was asked.
  const std::string status = active ? "running" : action == hc::AppAction::Stop ? "stopped" : "starting";
  // The host's report decides: an active unit is stored as "running", even after a stop. An
  // inactive one is "stopped" after a stop and "starting" after a start or restart, as it may need
  // more time to come up.
  if (auto saved = co_await write(state, status_sql, status, site->id); !saved)
    co_return problem(std::move(saved).error());
  object details;
  details["active"] = active;
  if (auto audited = co_await audit(state, audit_entry(call->caller.user_id, std::string(audit_action), "site",
                                                     site->id, std::move(details)));
      !audited) {
    co_return problem(std::move(audited).error());
  }
  co_return answer(200, ControlAnswer{.active = active, .app_status = status, .site_id = site_text});
}

// The audit action is a string literal here and in the two handlers below, so the string_view that
// control_app keeps across its suspensions stays valid.
asio::awaitable<http::Response> start_app(const AppState& state, http::Request req) {
  co_return co_await control_app(std::move(state), std::move(req), "site.app.start", hc::AppAction::Start);
}
asio::awaitable<http::Response> stop_app(const AppState& state, http::Request req) {
  co_return co_await control_app(std::move(state), std::move(req), "site.app.stop", hc::AppAction::Stop);
}
asio::awaitable<http::Response> restart_app(const AppState& state, http::Request req) {
  co_return co_await control_app(std::move(state), std::move(req), "site.app.restart", hc::AppAction::Restart);
}

// ---- GET /sites/{id}/app/env ----

asio::awaitable<http::Response> get_env(const AppState& state, http::Request req) {
  // Not a coroutine itself: it returns the awaitable of web_rules::list, which runs after this
  // function has ended, so nothing local may be passed by reference. The mask is a constant and
  // does not reveal a value's length.
  return web_rules::list<EnvKey>(state, std::move(req), env_keys_sql,
                                 [](const EnvKey& row) { return EnvItem{row.key, "********"}; });
}

// ---- PUT /sites/{id}/app/env ----

std::optional<ApiError> check_vars(const std::map<std::string, std::string>& vars) {
  // Exactly 200 variables pass. An empty set passes as well and clears the stored one. The first
  // offending name in byte order is the one reported.
  if (vars.size() > max_env_vars) return ApiError::input_validation("vars", "too many env vars (max 200)");
  for (const auto& [name, value] : vars) {
    // The name is escaped in this message because it may hold anything; once past this test it
    // consists of letters, digits and underscores, so the message for a bad value can print it as
    // it is.
    if (!validate_env_name(name)) return ApiError::input_validation("env.key", "invalid env var name: " + escaped_name(name));
    // The application listens where the panel's proxy sends: the port it was given, which the
    // unit's environment sets after these.
    if (name == "PORT") return ApiError::input_validation("env.key", "PORT is set by the panel");
    // The explicit length is required: the literal begins with NUL, and without the 3 the view
    // would be empty and find nothing.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return ApiError::input_validation("vars", fmt::format("value for {} contains NUL/newline", name));
  }
  return std::nullopt;
}

// The sealed set replaces the stored one in one transaction with its audit row, one replacement
// of a site at a time.
asio::awaitable<hv::Result<void, ApiError>> store_vars(const AppState& state, uuid site_id,
                                                       const std::map<std::string, std::string>& vars,
                                                       audit::Entry announced) {
  // Tested before the loop, so an empty set needs the key too.
  if (!state.master_key) co_return std::unexpected(ApiError::internal("seal env value: no master key"));
  std::vector<std::pair<std::string, std::string>> sealed;
  sealed.reserve(vars.size());
  // All values are sealed before a connection is taken. A sealing failure thus leaves the stored
  // set untouched and holds no database resources.
  for (const auto& [name, value] : vars) {
    auto s = secretbox::seal(*state.master_key, value);
    if (!s) co_return std::unexpected(ApiError::internal("seal env value: " + s.error().to_string()));
    // Sealed bytes are binary, so they are stored as hexadecimal text.
    sealed.emplace_back(name, to_hex(*s));
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error({}, tx.error()));
  // Has to precede the delete. The lock belongs to the transaction and is released by its end, so
  // no unlock is needed on the error paths.
  if (auto turn = co_await tx->query(env_serialise_sql, site_id); !turn)
    co_return std::unexpected(db_error({}, turn.error()));
  // Deleting everything and inserting anew also drops names that are no longer sent. A failed
  // insert returns before the commit, so the old rows are not lost.
  if (auto deleted = co_await tx->execute(env_delete_sql, site_id); !deleted)
    co_return std::unexpected(db_error({}, deleted.error()));
  for (const auto& [name, hex] : sealed) {
    if (auto inserted = co_await tx->execute(env_insert_sql, random_uuid(), site_id, name, hex); !inserted)
      co_return std::unexpected(db_error({}, inserted.error()));
  }
  // Commits the delete, the inserts and the audit row together; until then other connections still
  // see the old set.
  co_return co_await commit_audited(*tx, state, std::move(announced));
}

// The body, read as the JSON extraction reads one but with NUL allowed in strings: a NUL in a
// value is this route's own refusal (on "vars"), and a name holding one fails the name rule.
asio::awaitable<Taken<PutEnvBody>> env_body(const http::Request& req) {
  // The content type is judged before the body is read, so a wrong type is refused as such and not
  // as broken JSON.
  if (!req.has_json_content_type()) co_return std::unexpected(extraction::not_json());
  auto text = co_await req.take_body();
  if (!text) co_return std::unexpected(extraction::body_refusal(text.error()));
  auto value = hv::json::from_str<PutEnvBody>(text->text);
  if (!value) co_return std::unexpected(extraction::decode_refusal(value.error()));
  co_return std::move(*value);
}

asio::awaitable<http::Response> put_env(const AppState& state, http::Request req) {
  // The body is read by env_body, not by the frame: the scope is tested after it, as the
  // frame would.
  auto call = co_await routes::frame(req, state, {.path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto body = co_await env_body(req);
  if (!body) co_return std::move(body).error();
  // The frame was given no scope, so without this line a token lacking sites.write would get
  // through. It stands after the body and before the site lookup.
  if (auto refused = require_scope(call->caller, write_scope)) co_return std::move(*refused);
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();

  auto app = co_await load_site_app(*state.db, site->id);
  if (!app) co_return problem(std::move(app).error());
  // A host account with a negative uid is treated as an internal inconsistency and refused before
  // anything is stored.
  if (app->os_uid < 0) co_return problem(ApiError::internal("os_uid negative"));
  if (auto refused = check_vars(body->vars)) co_return problem(std::move(*refused));

  boost::json::array keys;
  // The audit row records the names and leaves the values out.
  for (const auto& [name, value] : body->vars) keys.emplace_back(name);
  object details;
  details["keys"] = std::move(keys);
  // Must be complete before the push: push_app_env is given the site's id and not the variables,
  // so it depends on what has been committed.
  if (auto stored = co_await store_vars(state, site->id, body->vars,
                                        audit_entry(call->caller.user_id, "site.app.env_changed", "site", site->id,
                                                    std::move(details)));
      !stored) {
    co_return problem(std::move(stored).error());
  }

  // From here on the new set is stored. If the host cannot be reached, the caller gets an error
  // although the change is kept; the next start or restart pushes it again through control_app.
  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  if (auto pushed = co_await apps::push_app_env(state, site->id, *helper); !pushed)
    co_return problem(from_push(std::move(pushed).error()));

  const std::string site_text = ids::to_string(site->id);
  bool restarted = false;
  if (body->restart) {
    // Calls the helper directly and not through call_helper, because a restart that fails is no
    // error here: the variables are in place, and the answer says restarted: false.
    auto reply = co_await (*helper)->call(hc::req::AppControl{site_text, hc::AppAction::Restart});
    const auto* controlled = reply ? reply->get_if<hc::resp::AppControlled>() : nullptr;
    if (controlled != nullptr) {
      if (auto saved = co_await write(state, status_sql, std::string(controlled->active ? "running" : "starting"),
                                      site->id);
          !saved) {
        co_return problem(std::move(saved).error());
      }
      // Means that the host carried out the action, not that the application is up: an inactive
      // unit is stored as "starting" and still counts as restarted.
      restarted = true;
    }
  }
  co_return answer(200, EnvAnswer{.count = body->vars.size(), .restarted = restarted, .site_id = site_text});
}

}  // namespace

// The words double as data: patch_app looks the runtime version up under them, so they must match
// the names in the runtime table.
std::string_view kind_text(ManagedApp kind) noexcept { return kind == ManagedApp::Python ? "python" : "node"; }

// Answers NotFound for an unknown site and Conflict for a site of another type, such as a static
// one. After success app_type is "node" or "python", which the two-way choices on kind() rely on.
asio::awaitable<hv::Result<SiteApp, ApiError>> load_site_app(pg::Pool db, uuid site_id) {
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto row = co_await conn->query_opt(load_sql, site_id);
  if (!row) co_return std::unexpected(db_error({}, row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto app = pg::as<SiteApp>(**row);
  if (!app) co_return std::unexpected(db_error({}, app.error()));
  if (app->app_type != "node" && app->app_type != "python")
    co_return std::unexpected(
        ApiError::conflict(fmt::format("site app_type '{}' is not a managed app (node/python)", app->app_type)));
  co_return std::move(*app);
}

// Accepts names of 1 to 256 characters: a letter or underscore first, then digits too. "_A1"
// passes, "1A" and "A-B" fail. The explicit ASCII ranges keep the locale out of it and refuse NUL
// and non-ASCII bytes.
bool validate_env_name(std::string_view name) {
  if (name.empty() || name.size() > max_env_name) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (const char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two digits for a byte, high half first and leading zeros kept: 0x0f 0xa0 becomes "0fa0", so
  // the length is twice the input's and the text can be converted back without separators.
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/app", bind(state, &get_app));
  r.patch("/sites/{id}/app", bind(state, &patch_app));
  r.post("/sites/{id}/app/start", bind(state, &start_app));
  r.post("/sites/{id}/app/stop", bind(state, &stop_app));
  r.post("/sites/{id}/app/restart", bind(state, &restart_app));
  r.get("/sites/{id}/app/env", bind(state, &get_env));
  r.put("/sites/{id}/app/env", bind(state, &put_env));
  return r;
}

}  // namespace halvenord::routes::user::sites::app
