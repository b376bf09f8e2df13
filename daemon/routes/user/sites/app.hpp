#pragma once
// The application of a Node or Python site, under /api/user/v1/sites/{id}:
//   GET   /app          its launch settings and the unit's live state (null when the helper
//                       cannot tell)
//   PATCH /app          change runtime_version, app_startup, app_server: the unit's drop-in is
//                       rewritten, the process keeps its old settings until restarted
//   POST  /app/start, /app/stop, /app/restart
//                       the status stored follows whether the unit is active afterwards
//   GET   /app/env      the variables' names (values shown as "********")
//   PUT   /app/env      replace every variable: sealed in site_app_env, then written as the
//                       unit's environment file; {"restart": true} restarts the application
// Every helper call goes to the helper of the account's host. Start and restart write the
// environment file again first (it lives in /run). Scopes: sites.read for GET, sites.write
// otherwise.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvenord::routes::user::sites::app {

enum class ManagedApp : std::uint8_t { Node, Python };

// "node" or "python".
std::string_view kind_text(ManagedApp kind) noexcept;

// The launch settings of a managed application site and its account's Unix user, as its row is
// read (the members are the columns, in order).
struct SiteApp {
  std::string app_type;  // "node" or "python": load_site_app refuses any other
  std::optional<std::string> runtime_version;
  std::optional<std::int32_t> app_port;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
  std::string app_status;
  std::int32_t os_uid = 0;
  std::string os_username;
  std::string document_root;

  ManagedApp kind() const noexcept { return app_type == "python" ? ManagedApp::Python : ManagedApp::Node; }
};
BOOST_DESCRIBE_STRUCT(SiteApp, (),
                      (app_type, runtime_version, app_port, app_startup, app_server, app_status, os_uid, os_username,
                       document_root))

// The site's application (ownership is the caller's to check first): NotFound without a row,
// Conflict "site app_type '{}' is not a managed app (node/python)" for any other app_type, Db
// when the row cannot be read.
boost::asio::awaitable<hv::Result<SiteApp, ApiError>> load_site_app(pg::Pool db, boost::uuids::uuid site_id);

// A variable name: `_` or an ASCII letter, then `_`, ASCII digits and letters; 1-256 bytes.
bool validate_env_name(std::string_view name);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::app
