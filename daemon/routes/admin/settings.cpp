/*
 * Reads and partly updates the panel-wide settings. The read answers two constants and runs no
 * query of its own. The update passes frame for scope and body, checks the members that are
 * present, and only then takes a connection, so a refused value never reaches the pool. One upsert
 * writes both columns of the single panel_settings row.
 */
#include "daemon/routes/admin/settings.hpp"

#include "daemon/routes/frame.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::admin::settings {

struct PatchBody {
  std::optional<std::string> default_acme_provider;
  std::optional<std::string> panel_hostname;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (default_acme_provider, panel_hostname))

namespace {


// A member left out arrives as NULL, and COALESCE then picks the stored column, so NULL can never
// clear a value. With 'zerossl' stored, a body holding only panel_hostname changes the host name
// and keeps 'zerossl'. The fixed id 1 sends every write to the same row.
constexpr std::string_view kUpsert =
    "INSERT INTO panel_settings (id, default_acme_provider, panel_hostname, updated_at) VALUES (1, $1, $2, NOW()) "
    "ON CONFLICT (id) DO UPDATE SET "
    "default_acme_provider = COALESCE(EXCLUDED.default_acme_provider, panel_settings.default_acme_provider), "
    "panel_hostname = COALESCE(EXCLUDED.panel_hostname, panel_settings.panel_hostname), updated_at = NOW()";

constexpr std::string_view panel_version = "0.4.0";
constexpr std::string_view config_note =
    "Full config read-back is post-MVP. Edit /etc/halvenore/halvenore.toml and restart.";

http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = "settings.read"});
  if (!call) co_return std::move(call).error();
  boost::json::object answer;
  answer["panel_version"] = panel_version;
  answer["note"] = config_note;
  co_return json(200, answer);
}

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, {.scope = "settings.write"});
  if (!call) co_return std::move(call).error();
  const PatchBody& b = call->body;
  // The match is exact, so 'ZeroSSL' is refused; an absent member skips the check and reaches the
  // upsert as NULL.
  if (b.default_acme_provider && *b.default_acme_provider != "letsencrypt" && *b.default_acme_provider != "zerossl")
    co_return refuse("default_acme_provider", "must be 'letsencrypt' or 'zerossl'");
  // An empty string is a present member, not an absent one, and is refused here; otherwise
  // COALESCE would store it over the current name.
  if (b.panel_hostname) {
    if (b.panel_hostname->empty() || b.panel_hostname->size() > 253)
      co_return refuse("panel_hostname", "1..=253 characters");
    // The panel's name ends up in links and certificates: the host-name characters only.
    if (auto checked = validate::host_name(*b.panel_hostname); !checked)
      co_return refuse("panel_hostname", checked.error().message);
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("settings update: ", conn.error());
  auto written = co_await conn->execute(kUpsert, b.default_acme_provider, b.panel_hostname);
  if (!written) co_return db_problem("settings update: ", written.error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/settings", bind(state, &get));
  r.patch("/settings", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::admin::settings
