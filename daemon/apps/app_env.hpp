#pragma once
// The environment of a Node or Python application: its variables are kept sealed in
// site_app_env and written whole, as the file its unit reads, by the helper of the account's
// host. The file lives under /run and is lost when the host restarts, so it is pushed again
// from the stored set before every start and restart (an empty set writes an empty file, so
// the unit can start).
#include "common/result.hpp"
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}

namespace halvenord::apps {

// The file's bytes: one `NAME="value"` line per variable in the map's (byte) order, with `\`
// and `"` of the value escaped by a backslash; nothing for an empty set. Values hold no line
// breaks (the routes refuse them), so a line is a variable.
std::string render_env(const std::map<std::string, std::string>& vars);

struct PushError {
  enum class Kind : std::uint8_t {
    Db,        // the database's text
    Internal,  // "host router: {}", "helper: {}", "unexpected WriteAppEnv response: {}",
               // "open env value {name}: {}", "os_uid negative", "site not found"
  };
  Kind kind = Kind::Internal;
  std::string text;
};

// Reads the site's stored variables, opens them with the master key, renders the file and
// sends write_app_env to the helper of the site's account (through the host router). The
// connection goes back before the helper is asked.
boost::asio::awaitable<hv::Result<void, PushError>> push_app_env(AppState state, boost::uuids::uuid site_id);
// The same through a helper client the caller already has for the site's account.
boost::asio::awaitable<hv::Result<void, PushError>> push_app_env(AppState state, boost::uuids::uuid site_id,
                                                                 std::shared_ptr<helper_client::HelperClient> helper);

}  // namespace halvenord::apps
