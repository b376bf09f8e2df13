/*
 * Serves the list, create, patch and delete requests for rows of rate_limit_policies. Each handler
 * starts with frame, which yields the caller together with the parsed body or path id, or else the
 * response to send back at once. Submitted settings pass the field rules before a connection is
 * taken, and a single SQL statement then does the work. Creation writes its audit entry between
 * those two steps. Name clashes are not looked up beforehand: they surface as a duplicate-key
 * error from the statement and become a conflict answer.
 */
#include "daemon/routes/admin/rate_limits.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace halvenord::routes::admin::rate_limits {

// The description has to name each member that JSON decoding should see, so a setting added to the
// struct must be added here too.
BOOST_DESCRIBE_STRUCT(CreatePolicyBody, (), (name, zone_size_mb, requests_per_sec, burst, scope, enabled))

struct PatchPolicyBody {
  // A member left out of the body stays nullopt, is bound as NULL and so keeps its column's stored
  // value through kPatch.
  std::optional<std::string> name;
  std::optional<std::int32_t> zone_size_mb;
  std::optional<std::int32_t> requests_per_sec;
  std::optional<std::int32_t> burst;
  std::optional<std::string> scope;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(PatchPolicyBody, (), (name, zone_size_mb, requests_per_sec, burst, scope, enabled))

}  // namespace halvenord::routes::admin::rate_limits

// A new policy is enabled unless the body says otherwise.
template <>
struct hv::json::Traits<halvenord::routes::admin::rate_limits::CreatePolicyBody> {
  static constexpr std::string_view name = "CreatePolicyBody";
  // This specialization must be visible before frame<CreatePolicyBody> is instantiated, which is
  // why the namespace is closed above and reopened below.
  static constexpr bool defaulted(std::string_view member) { return member == "enabled"; }
};

namespace halvenord::routes::admin::rate_limits {

namespace {

using boost::json::object;
using ids::Uuid;

constexpr std::string_view read_scope = "admin.read";
constexpr std::string_view write_scope = "admin.write";

// A row of kList.
struct PolicyRow {
  // Keep the members in step with the column list of kList.
  Uuid id{};
  std::string name;
  std::int32_t zone_size_mb = 0;
  std::int32_t requests_per_sec = 0;
  std::int32_t burst = 0;
  std::string scope;
  bool enabled = false;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(PolicyRow, (), (id, name, zone_size_mb, requests_per_sec, burst, scope, enabled, created_at))

constexpr std::string_view kList =
    "SELECT id, name, zone_size_mb, requests_per_sec, burst, scope, enabled, created_at FROM rate_limit_policies "
    "ORDER BY created_at ASC";
// created_at is not supplied here, so the table has to fill it; kList sorts by it.
constexpr std::string_view kInsert =
    "INSERT INTO rate_limit_policies (id, name, zone_size_mb, requests_per_sec, burst, scope, enabled) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// COALESCE turns a NULL parameter into "keep the column". A body of only burst 50 binds $5 = 50
// and NULL for $2 to $4, $6 and $7, so just burst changes. An empty body rewrites the row with its
// own values and still counts as one row.
constexpr std::string_view kPatch =
    "UPDATE rate_limit_policies SET name = COALESCE($2, name), zone_size_mb = COALESCE($3, zone_size_mb), "
    "requests_per_sec = COALESCE($4, requests_per_sec), burst = COALESCE($5, burst), scope = COALESCE($6, scope), "
    "enabled = COALESCE($7, enabled) WHERE id = $1";
constexpr std::string_view kDelete = "DELETE FROM rate_limit_policies WHERE id = $1";

// Returns an optional so that a rule can return it directly; in all the rules nullopt means the
// value is accepted.
std::optional<ApiError> invalid(std::string_view field, std::string_view message) {
  return ApiError::input_validation(std::string(field), std::string(message));
}

// Both bounds are allowed: 1 and 1024 pass, 0 and 1025 are refused.
std::optional<ApiError> validate_zone_size(std::int32_t v) {
  if (v < 1 || v > 1024) return invalid("zone_size_mb", "must be 1-1024");
  return std::nullopt;
}

std::optional<ApiError> validate_rate(std::int32_t v) {
  if (v < 1 || v > 1000) return invalid("requests_per_sec", "must be 1-1000");
  return std::nullopt;
}

// Shared by create and patch, so a clash reads the same from either.
ApiError taken(std::string_view name) { return ApiError::conflict(fmt::format("policy '{}' already exists", name)); }

// ---- GET /rate-limits/policies ----

asio::awaitable<http::Response> list_policies(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  boost::json::array items;
  {
    // The connection lives only inside this block and is let go before the answer is assembled.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto rows = co_await conn->query(kList);
    if (!rows) co_return db_problem(rows.error());
    auto policies = pg::all_as<PolicyRow>(*rows);
    if (!policies) co_return problem(ApiError::db("decode rate-limit policy"));
    for (auto& row : *policies) {
      object p;
      // Boost.JSON objects keep insertion order, so the keys go out in the alphabetical order they
      // are set in here.
      p["burst"] = row.burst;
      // A timestamp that cannot be formatted becomes an empty string instead of failing the whole
      // list.
      p["created_at"] = rfc3339(row.created_at).value_or(std::string());
      p["enabled"] = row.enabled;
      p["id"] = ids::to_string(row.id);
      p["name"] = std::move(row.name);
      p["requests_per_sec"] = row.requests_per_sec;
      p["scope"] = std::move(row.scope);
      p["zone_size_mb"] = row.zone_size_mb;
      items.emplace_back(std::move(p));
    }
  }
  object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// ---- POST /rate-limits/policies ----

asio::awaitable<http::Response> create_policy(const AppState& state, http::Request req) {
  auto call = co_await frame<CreatePolicyBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreatePolicyBody& b = call->body;
  if (auto refused = validate_create(b)) co_return problem(std::move(*refused));

  object details;
  details["burst"] = b.burst;
  details["name"] = b.name;
  details["requests_per_sec"] = b.requests_per_sec;
  details["scope"] = b.scope;
  details["zone_size_mb"] = b.zone_size_mb;
  // The entry identifies the policy by name because its id is not drawn until later. It records a
  // request: nothing here takes it back if the insert then fails, for instance on a duplicate
  // name.
  auto entry = audit_entry(call->caller.user_id, "rate_limit.policy_created_requested", "rate_limit_policy", b.name, std::move(details));
  // A failed audit write ends the request, so no policy is stored without its entry.
  if (auto audited = co_await audit(state, std::move(entry)); !audited) co_return problem(std::move(audited).error());

  const Uuid id = random_uuid();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto inserted = co_await conn->execute(kInsert, id, b.name, b.zone_size_mb, b.requests_per_sec, b.burst, b.scope, b.enabled);
  if (!inserted) {
    // Reading the clash from the failed insert leaves no gap between a check and the write in
    // which another request could take the name.
    if (duplicate_key(inserted.error())) co_return problem(taken(b.name));
    co_return db_problem(inserted.error());
  }
  object answer;
  answer["id"] = ids::to_string(id);
  co_return json(201, answer);
}

// ---- PATCH /rate-limits/policies/{id} ----

asio::awaitable<http::Response> patch_policy(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchPolicyBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchPolicyBody& b = call->body;
  // Every member given is checked before anything changes.
  std::optional<ApiError> refused;
  // Each rule runs only while none has failed, in the same order as validate_create. A body with
  // name "a b" and burst 0 is therefore answered with the name error alone.
  if (b.name) refused = validate_name(*b.name);
  if (!refused && b.zone_size_mb) refused = validate_zone_size(*b.zone_size_mb);
  if (!refused && b.requests_per_sec) refused = validate_rate(*b.requests_per_sec);
  if (!refused && b.burst) refused = validate_burst(*b.burst);
  if (!refused && b.scope) refused = validate_scope(*b.scope);
  if (refused) co_return problem(std::move(*refused));

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto changed = co_await conn->execute(kPatch, call->id, b.name, b.zone_size_mb, b.requests_per_sec, b.burst, b.scope,
                                        b.enabled);
  if (!changed) {
    // The test of b.name comes first because the conflict message dereferences it.
    if (b.name && duplicate_key(changed.error())) co_return problem(taken(*b.name));
    co_return db_problem(changed.error());
  }
  // The count is of rows matched, not of values altered, so zero means no policy has this id.
  if (*changed == 0) co_return problem(ApiError::not_found());
  co_return http::Response(204);
}

// ---- DELETE /rate-limits/policies/{id} ----

asio::awaitable<http::Response> delete_policy(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto deleted = co_await conn->execute(kDelete, call->id);
  if (!deleted) co_return db_problem(deleted.error());
  // Deleting the same id a second time ends here with 404.
  if (*deleted == 0) co_return problem(ApiError::not_found());
  co_return http::Response(204);
}

}  // namespace

std::optional<ApiError> validate_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return invalid("name", "must be 1-64 characters");
  for (char c : name) {
    // Explicit ranges avoid the locale and the negative-char trouble of isalnum. Bytes of a
    // multi-byte character fall outside all of them, so "api_v1-x" passes while "api v1" stops at
    // the space.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return invalid("name", "must be alphanumeric + underscore + hyphen only");
  }
  return std::nullopt;
}

std::optional<ApiError> validate_burst(std::int32_t burst) {
  if (burst < 1 || burst > 10000) return invalid("burst", "must be 1-10000");
  return std::nullopt;
}

std::optional<ApiError> validate_scope(std::string_view scope) {
  // The comparison is exact and case-sensitive: "Global" is refused.
  if (scope == "global" || scope == "per_account" || scope == "per_site") return std::nullopt;
  return invalid("scope", "must be 'global', 'per_account', or 'per_site'");
}

// enabled has no rule, since either value is acceptable.
std::optional<ApiError> validate_create(const CreatePolicyBody& b) {
  if (auto refused = validate_name(b.name)) return refused;
  if (auto refused = validate_zone_size(b.zone_size_mb)) return refused;
  if (auto refused = validate_rate(b.requests_per_sec)) return refused;
  if (auto refused = validate_burst(b.burst)) return refused;
  return validate_scope(b.scope);
}

// The {id} placeholder must keep the name that patch_policy and delete_policy pass to frame as
// path_id.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/rate-limits/policies", bind(state, &list_policies));
  r.post("/rate-limits/policies", bind(state, &create_policy));
  r.patch("/rate-limits/policies/{id}", bind(state, &patch_policy));
  r.delete_("/rate-limits/policies/{id}", bind(state, &delete_policy));
  return r;
}

}  // namespace halvenord::routes::admin::rate_limits
