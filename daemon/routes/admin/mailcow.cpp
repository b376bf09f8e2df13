#include "daemon/routes/admin/mailcow.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::mailcow {

// The host's mail-service settings as read back: whether a token is set, never the token.
struct Settings {
  std::string host_id;
  std::optional<std::string> mailcow_api_url;
  std::optional<std::string> mailcow_ca_path;
  bool token_set = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (host_id, mailcow_api_url, mailcow_ca_path, token_set))

struct SetMailcowBody {
  std::string mailcow_api_url;
  std::optional<std::string> mailcow_ca_path;
  std::string api_token;
};
BOOST_DESCRIBE_STRUCT(SetMailcowBody, (), (mailcow_api_url, mailcow_ca_path, api_token))

}  // namespace halvenord::routes::admin::mailcow

template <>
struct hv::json::Traits<halvenord::routes::admin::mailcow::SetMailcowBody> {
  static constexpr std::string_view name = "SetMailcowBody";
};

namespace halvenord::routes::admin::mailcow {

namespace {

using boost::json::object;

constexpr std::string_view read_scope = "hosts.read";
constexpr std::string_view write_scope = "hosts.write";

// A row of settings_sql.
struct SettingsRow {
  std::optional<std::string> mailcow_api_url;
  std::optional<std::string> mailcow_ca_path;
};
BOOST_DESCRIBE_STRUCT(SettingsRow, (), (mailcow_api_url, mailcow_ca_path))

constexpr std::string_view settings_sql = "SELECT mailcow_api_url, mailcow_ca_path FROM hosts WHERE id = $1";
constexpr std::string_view exists_sql = "SELECT id FROM hosts WHERE id = $1";
constexpr std::string_view update_sql =
    "UPDATE hosts SET mailcow_api_url = $1, mailcow_ca_path = $2, mailcow_settings_version = mailcow_settings_version + 1 "
    "WHERE id = $3";

constexpr std::size_t max_token_bytes = 4096;

// The first failing check of a body: the URL's scheme, then the token.
std::optional<ApiError> validate(const SetMailcowBody& body) {
  if (!body.mailcow_api_url.starts_with("https://"))
    return ApiError::input_validation("mailcow_api_url", "must start with https://");
  if (body.api_token.empty() || body.api_token.size() > max_token_bytes)
    return ApiError::input_validation("api_token", "must be 1..=4096 chars");
  const auto header_safe = [](char c) { return c >= 0x21 && c <= 0x7e; };
  if (!std::ranges::all_of(body.api_token, header_safe))
    return ApiError::input_validation("api_token", "must be printable ASCII without blanks");
  return std::nullopt;
}

// ---- GET /hosts/{hid}/mailcow ----

asio::awaitable<http::Response> get_settings(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "hid"});
  if (!call) co_return std::move(call).error();
  std::optional<std::string> url, ca_path;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select host: ", conn.error());
    auto row = co_await conn->query_opt(settings_sql, call->id);
    if (!row) co_return db_problem("select host: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto settings = pg::as<SettingsRow>(**row);
    if (!settings) co_return db_problem("select host: ", settings.error());
    url = std::move(settings->mailcow_api_url);
    ca_path = std::move(settings->mailcow_ca_path);
  }
  const bool token_set = url.has_value();
  co_return answer(200, Settings{.host_id = ids::to_string(call->id),
                                 .mailcow_api_url = std::move(url),
                                 .mailcow_ca_path = std::move(ca_path),
                                 .token_set = token_set});
}

// ---- POST /hosts/{hid}/mailcow ----

// Hands the token to the host's helper: nothing on success, else the answer.
asio::awaitable<std::optional<http::Response>> write_token(const AppState& state, const boost::uuids::uuid& host,
                                                           std::string token) {
  auto helper = co_await host_helper(state, host, "router: {}");
  if (!helper) co_return problem(std::move(helper).error());
  auto written = co_await call_expect<hc::resp::MailcowApiTokenWritten>(
      std::move(*helper), hc::req::MailcowApiTokenWrite{std::move(token)}, "helper: {}",
      "unexpected response to MailcowApiTokenWrite: {}");
  if (!written) co_return problem(std::move(written).error());
  co_return std::nullopt;
}

asio::awaitable<http::Response> set_settings(const AppState& state, http::Request req) {
  auto call = co_await frame<SetMailcowBody>(req, state, {.scope = write_scope, .path_id = "hid"});
  if (!call) co_return std::move(call).error();
  SetMailcowBody& body = call->body;
  if (auto bad = validate(body)) co_return problem(std::move(*bad));
  // Every mail client of the host reads this file: it must be a small file of certificates,
  // never a device, a FIFO or a large file.
  if (body.mailcow_ca_path) {
    if (auto bad = co_await jobs::kinds::mail_common::ca_path_error(*body.mailcow_ca_path))
      co_return problem(ApiError::input_validation("mailcow_ca_path", std::move(*bad)));
  }
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select host: ", conn.error());
    auto row = co_await conn->query_opt(exists_sql, call->id);
    if (!row) co_return db_problem("select host: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
  }
  // No connection is held while the helper is asked.
  auto refused = co_await write_token(state, call->id, std::move(body.api_token));
  // Whatever the helper answered, the host may now hold a new token: the next mail operation
  // on it, on any daemon, builds its client anew.
  if (auto bumped = co_await jobs::kinds::mail_common::settings_changed(state, call->id); !bumped && !refused)
    co_return problem(ApiError::db(bumped.error().message));
  if (refused) co_return std::move(*refused);

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("update host mailcow cols: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("update host mailcow cols: ", tx.error());
  auto updated = co_await tx->execute(update_sql, body.mailcow_api_url, body.mailcow_ca_path, call->id);
  if (!updated) co_return db_problem("update host mailcow cols: ", updated.error());
  if (*updated == 0) co_return problem(ApiError::not_found());
  object details;
  details["api_url"] = body.mailcow_api_url;
  audit::Entry row = audit_entry(call->caller.user_id, "host.mailcow.set", "host", call->id, std::move(details));
  auto done = co_await commit_audited(*tx, state, std::move(row));
  // Committed, the row's version moved on with the settings; a client built meanwhile from the
  // row as it was goes from this daemon's cache.
  jobs::kinds::mail_common::evict_host(state, call->id);
  if (!done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/hosts/{hid}/mailcow", bind(state, &get_settings));
  r.post("/hosts/{hid}/mailcow", bind(state, &set_settings));
  return r;
}

}  // namespace halvenord::routes::admin::mailcow
