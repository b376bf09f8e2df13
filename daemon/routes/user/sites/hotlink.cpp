/*
 * Reads and replaces the hotlink settings of one site. Both handlers start alike: the frame call
 * checks the scope and takes the path id, owned_site looks the site up for the caller, and a step
 * that fails ends the request with its own response. The read turns the stored row, or its
 * absence, into Settings. The write checks the body, then hands an audit change and one upsert to
 * web_rules::accept, whose answer it returns.
 */
#include "daemon/routes/user/sites/hotlink.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>

#include <string>
#include <vector>

namespace halvenord::routes::user::sites::hotlink {

struct PutBody {
  bool enabled = false;
  std::vector<std::string> allowed_domains;  // may be left out (empty), but not sent as null
  std::vector<std::string> file_extensions;
};
BOOST_DESCRIBE_STRUCT(PutBody, (), (enabled, allowed_domains, file_extensions))

}  // namespace halvenord::routes::user::sites::hotlink

template <>
struct hv::json::Traits<halvenord::routes::user::sites::hotlink::PutBody> {
  // Since a PUT replaces the whole row, a list that is left out is stored as empty; it does not
  // keep its earlier entries.
  static constexpr bool defaulted(std::string_view member) {
    return member == "allowed_domains" || member == "file_extensions";
  }
};

namespace halvenord::routes::user::sites::hotlink {

namespace {

using boost::json::object;

constexpr std::string_view read_scope = "sites.read";
constexpr std::string_view write_scope = "sites.write";

// Applies to each list on its own: 50 domains with 50 extensions pass, 51 of either are refused.
// The refusal text in check spells the number out, so the two must change together.
constexpr std::size_t max_entries = 50;

// The stored settings, members in the order the answer writes them; as default-constructed, those
// of a site that has none.
struct Settings {
  std::vector<std::string> allowed_domains;
  bool enabled = false;
  std::vector<std::string> file_extensions;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (allowed_domains, enabled, file_extensions))

// The stored row, as get_sql reads it.
struct StoredRow {
  bool enabled = false;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> file_extensions;
};
BOOST_DESCRIBE_STRUCT(StoredRow, (), (enabled, allowed_domains, file_extensions))

constexpr std::string_view get_sql =
    "SELECT enabled, allowed_domains, file_extensions FROM site_hotlink_protection WHERE site_id = $1";
// Keeps one row per site: the first PUT inserts it, a later one overwrites all three columns. ON
// CONFLICT needs a unique constraint on site_id.
constexpr std::string_view upsert_sql =
    "INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (site_id) DO UPDATE SET enabled = EXCLUDED.enabled, "
    "allowed_domains = EXCLUDED.allowed_domains, file_extensions = EXCLUDED.file_extensions";

// ---- GET /sites/{id}/hotlink ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // The result has two levels: the outer one holds a failed query, the inner one is empty when the
  // site has no row.
  auto stored = co_await query_opt<StoredRow>(state, get_sql, site->id);
  if (!stored) co_return std::move(stored).error();
  Settings settings;
  // The braces fill Settings by position, domains before the flag, while StoredRow has the flag
  // first; reordering the members of Settings must be matched here.
  if (auto& row = *stored) settings = {std::move(row->allowed_domains), row->enabled, std::move(row->file_extensions)};
  co_return answer(200, settings);
}

// ---- PUT /sites/{id}/hotlink ----

std::optional<http::Response> check(const PutBody& body) {
  // The sizes come first, so an overlong list is refused before its entries are looked at.
  if (body.allowed_domains.size() > max_entries || body.file_extensions.size() > max_entries)
    return web_rules::refused({"hotlink", "at most 50 domains and 50 extensions"});
  for (const auto& domain : body.allowed_domains) {
    // Only a failure counts here. The name that hostname returns is dropped, and the domain is
    // stored as it was sent.
    if (auto name = validate::hostname(domain); !name) return web_rules::refused(std::move(name).error());
  }
  for (const auto& ext : body.file_extensions) {
    if (auto r = web_rules::refusal(validate::file_extension(ext))) return r;
  }
  return std::nullopt;
}

asio::awaitable<http::Response> put(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<PutBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* body = &call->body;
  if (auto refused = check(*body)) co_return std::move(*refused);

  object details;
  details["site_id"] = ids::to_string(site->id);
  // The audit entry records the switch but not the two lists.
  details["enabled"] = body->enabled;
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.hotlink.replaced_requested",
                           .details = std::move(details)};
  auto store = web_rules::statement(
      upsert_sql, pg::make_params(site->id, body->enabled, body->allowed_domains, body->file_extensions));
  co_return co_await web_rules::accept(state, std::move(change), nullptr, std::move(store));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/hotlink", bind(state, &get));
  r.put("/sites/{id}/hotlink", bind(state, &put));
  return r;
}

}  // namespace halvenord::routes::user::sites::hotlink
