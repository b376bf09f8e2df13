/*
 * Serves the alert routing table and the list of fired alerts as JSON, read from alerts_config and
 * alerts_fired. A handler frames the request, checks the body where there is one, runs one
 * statement of its own and, where an id was given, turns a missing row into a 404. Configurations
 * are built as Boost.JSON values, while fired alerts are written straight into one string by
 * append_fired. list_fired can fetch the caller and the alerts in a single statement; both of its
 * paths end in fired_answer, with a different column prefix.
 */
#include "daemon/routes/admin/alerts.hpp"

#include "daemon/routes/answer_text.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "common/json.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace halvenord::routes::admin::alerts {

// The answer of ack_fired. `acknowledged` keeps its default, since an unknown alert is answered
// with a 404 and not with false.
struct Acknowledged {
  bool acknowledged = true;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(Acknowledged, (), (acknowledged, id))

namespace {

using boost::json::object;

constexpr std::string_view read_scope = "alerts.read";
constexpr std::string_view write_scope = "alerts.write";

constexpr std::string_view kListConfig =
    "SELECT id, alert_type, severity, threshold_json, channel_ids, enabled FROM alerts_config ORDER BY alert_type";
constexpr std::string_view kInsertConfig =
    "INSERT INTO alerts_config (id, alert_type, severity, threshold_json, channel_ids, enabled) VALUES ($1, $2, $3, "
    "$4::jsonb, $5, $6)";
// One statement: a row deleted meanwhile is told as missing, never as changed.
constexpr std::string_view kPatchConfig =
    "UPDATE alerts_config SET alert_type = COALESCE($2, alert_type), severity = COALESCE($3, severity), "
    "threshold_json = COALESCE($4::jsonb, threshold_json), channel_ids = COALESCE($5, channel_ids), "
    "enabled = COALESCE($6, enabled) WHERE id = $1 RETURNING id";
// RETURNING makes the DELETE yield a row, which is how delete_config tells a deletion from an
// unknown id.
constexpr std::string_view kDeleteConfig = "DELETE FROM alerts_config WHERE id = $1 RETURNING id";

// The limit and the order are repeated in kFiredJoin; the two must stay alike, or the list would
// depend on which path list_fired takes.
constexpr std::string_view kListFired =
    "SELECT id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, acknowledged_by FROM "
    "alerts_fired ORDER BY fired_at DESC LIMIT 200";
// The same list joined to the caller's lookup, its columns named "f_" + column; the caller's
// columns on the first row (f.rn 1, or none: the row of an empty list) alone.
constexpr std::string_view kFiredColumns =
    ", f.id AS f_id, f.alert_type AS f_alert_type, f.severity AS f_severity, f.fingerprint AS f_fingerprint, "
    "f.payload AS f_payload, f.fired_at AS f_fired_at, f.acknowledged_at AS f_acknowledged_at, "
    "f.acknowledged_by AS f_acknowledged_by";
// LEFT JOIN with ON true keeps the caller's row even when there are no alerts; an inner join would
// drop it and the caller would look unknown. rn carries the position out of the subquery, because
// a join does not promise to keep the subquery's order.
constexpr std::string_view kFiredJoin =
    " LEFT JOIN LATERAL (SELECT id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, "
    "acknowledged_by, row_number() OVER (ORDER BY fired_at DESC) AS rn FROM alerts_fired ORDER BY fired_at DESC "
    "LIMIT 200) f ON true";
constexpr std::string_view kFiredOrder = " ORDER BY f.rn";
// With alerts, only the row with rn 1 matches. With none, rn is null, COALESCE turns it into 1 and
// the lone row matches too.
constexpr std::string_view kFiredCallerRow = "COALESCE(f.rn, 1) = 1";
// $1 is the user and $2 the alert, unlike the config statements, whose $1 is the row's id.
constexpr std::string_view kAckFired =
    "UPDATE alerts_fired SET acknowledged_at = now(), acknowledged_by = $1 WHERE id = $2 RETURNING id";

// An alert configuration as it reads and answers (members in byte order of their names).
struct ConfigRow {
  Uuid id{};
  std::string alert_type;
  std::string severity;
  boost::json::value threshold_json;
  std::vector<Uuid> channel_ids;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ConfigRow, (), (id, alert_type, severity, threshold_json, channel_ids, enabled))

hv::Result<object, pg::Error> config_json(const pg::Row& row) {
  auto config = HV_TRY(pg::as<ConfigRow>(row));
  // as_object relies on a described struct converting to a JSON object; it throws for any other
  // kind of value.
  return std::move(hv::json::to_value(config).as_object());
}

// A fired alert's columns (each named `prefix` + column), in the order they are read: the
// first that does not read is the row's error.
constexpr std::array<std::string_view, 8> kFiredNames = {
    "id", "alert_type", "severity", "fingerprint", "payload", "fired_at", "acknowledged_at", "acknowledged_by"};
// The enumerators are indexes into kFiredNames, so both lists must keep the same order: f_acked_at
// is 6, the position of "acknowledged_at". The enum is unscoped so that its values convert to
// std::size_t without a cast.
enum FiredColumn : std::size_t {
  f_id, f_alert_type, f_severity, f_fingerprint, f_payload, f_fired_at, f_acked_at, f_acked_by
};
using FiredColumns = ColumnsByName<kFiredNames.size()>;
// The answer's members, in byte order of their names, and the column of each.
constexpr std::array<std::pair<std::string_view, FiredColumn>, kFiredNames.size()> kFiredAnswerOrder = {{
    {"acknowledged_at", f_acked_at},
    {"acknowledged_by", f_acked_by},
    {"alert_type", f_alert_type},
    {"fingerprint", f_fingerprint},
    {"fired_at", f_fired_at},
    {"id", f_id},
    {"payload", f_payload},
    {"severity", f_severity},
}};

// A fired alert appended to `out`, members in byte order of their names. Its columns are written
// first into `cells` (scratch space kept from row to row), in the order they are read.
hv::Result<void, pg::Error> append_fired(std::string& out, const pg::Row& row, FiredColumns& at, std::string& cells) {
  // clear() empties the text but in practice keeps the buffer, so later rows seldom allocate.
  cells.clear();
  // Column k occupies bounds[k] up to bounds[k + 1] in `cells`. A quoted id of 38 bytes followed
  // by the alert type "cpu" with its quotes gives 0, 38, 43.
  std::array<std::size_t, kFiredNames.size() + 1> bounds{};
  for (std::size_t k = 0; k < kFiredNames.size(); ++k) {
    // HV_TRY leaves the function on an error. Nothing has been added to `out` by then, since
    // writing there starts only after the loop.
    const int column = HV_TRY(at.index(row, k));
    switch (k) {
      case f_id: HV_TRY(append_uuid_column(cells, row, column, false)); break;
      case f_payload: HV_TRY(append_json_column(cells, row, column)); break;
      case f_fired_at: HV_TRY(append_time_column(cells, row, column, false)); break;
      // The flag is true only for the two acknowledgement columns, the ones ack_fired fills in
      // after the alert exists.
      case f_acked_at: HV_TRY(append_time_column(cells, row, column, true)); break;
      case f_acked_by: HV_TRY(append_uuid_column(cells, row, column, true)); break;
      default: HV_TRY(append_text_column(cells, row, column));
    }
    bounds[k + 1] = cells.size();
  }
  // The views point into `cells`, so it must not grow once the first of them is taken.
  const auto cell = [&](std::size_t k) { return std::string_view(cells).substr(bounds[k], bounds[k + 1] - bounds[k]); };
  // Starting with the opening brace spares the loop a special case for the first member.
  char separator = '{';
  for (const auto& [name, k] : kFiredAnswerOrder) {
    out += separator;
    separator = ',';
    out += '"';
    // The names are plain ASCII constants and need no escaping; the cells were already written as
    // JSON by the append functions.
    out += name;
    out += "\":";
    out += cell(k);
  }
  out += '}';
  return {};
}

// {"items":[...]} of the fired alerts of the rows, their columns named `prefix` + column.
http::Response fired_answer(const pg::Rows& rows, std::string_view prefix) {
  // One column lookup serves all rows, which is why append_fired takes it by reference.
  FiredColumns at(prefix, kFiredNames);
  // Room for every row as its texts stand (the rest of an item is under 300 bytes).
  std::size_t size = 16;
  // The starting 16 covers the 12 bytes of the wrapper. Two rows with 100 bytes of text each give
  // 16 + 2 * (300 + 100) = 816. Escapes can make a text longer than counted; the string then
  // simply grows.
  for (const auto& row : rows) {
    size += 300;
    for (const std::size_t k : {f_alert_type, f_severity, f_fingerprint, f_payload}) {
      // A column that fails to read is passed over here, because append_fired reads it again and
      // reports the error.
      if (auto text = at.optional_text(row, k); text && *text) size += (*text)->size();
    }
  }
  std::string text;
  text.reserve(size);
  text += R"({"items":[)";
  std::string cells;
  bool first = true;
  for (const auto& row : rows) {
    if (!first) text += ',';
    first = false;
    // An unreadable row discards the text built so far, so a partial list is never sent.
    if (auto written = append_fired(text, row, at, cells); !written) return db_problem(written.error());
  }
  text += "]}";
  return http::Response::json(200, std::move(text));
}

// {"items": [...]} of the rows.
http::Response items_answer(const pg::Rows& rows, hv::Result<object, pg::Error> (*to_json)(const pg::Row&)) {
  boost::json::array items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    auto item = to_json(row);
    // One unreadable row fails the whole answer instead of being left out of the list.
    if (!item) return db_problem(item.error());
    items.emplace_back(std::move(*item));
  }
  object answer;
  answer["items"] = std::move(items);
  return json(200, answer);
}

// The answer to the rows of `sql`, written once the connection is back in the pool.
asio::awaitable<http::Response> list_rows(AppState state, std::string_view sql,
                                          http::Response (*answer)(const pg::Rows&)) {
  pg::Rows rows;
  {
    // The connection lives only in this block, so turning the rows into text does not hold it.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto read = co_await conn->query(sql);
    if (!read) co_return db_problem(read.error());
    // The rows are moved to the outer variable because `read` ends with the block.
    rows = std::move(*read);
  }
  co_return answer(rows);
}

http::Response id_answer(int status, const Uuid& id) {
  object answer;
  answer["id"] = ids::to_string(id);
  return json(status, answer);
}

// ---- GET /alerts/config ----

asio::awaitable<http::Response> list_config(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  // list_rows takes a plain function pointer, so this lambda cannot capture anything.
  co_return co_await list_rows(state, kListConfig,
                               [](const pg::Rows& rows) { return items_answer(rows, &config_json); });
}

// ---- POST /alerts/config ----

asio::awaitable<http::Response> create_config(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateAlertConfigBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  // The reference stays valid across the awaits below because `call` lives in the coroutine frame
  // until the handler ends.
  const CreateAlertConfigBody& b = call->body;
  // Severity is checked first, so a body wrong in both fields is told about the severity.
  if (auto checked = validate_severity(b.severity); !checked) co_return problem(std::move(checked).error());
  if (b.alert_type.empty()) co_return problem(ApiError::input_validation("alert_type", "must not be empty"));

  // The empty object is spelled out because a default-constructed boost::json::value is null.
  const boost::json::value threshold = b.threshold_json ? *b.threshold_json : boost::json::value(object{});
  const bool enabled = b.enabled.value_or(true);
  // The id is made here, so it can be answered without reading the inserted row back.
  const Uuid id = random_uuid();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto inserted = co_await conn->execute(kInsertConfig, id, b.alert_type, b.severity, threshold, b.channel_ids, enabled);
  if (!inserted) co_return db_problem(inserted.error());
  co_return id_answer(201, id);
}

// ---- PATCH /alerts/config/{id} ----

asio::awaitable<http::Response> patch_config(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchAlertConfigBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchAlertConfigBody& b = call->body;
  // An absent severity is not validated, since the stored one stays as it is.
  if (b.severity) {
    if (auto checked = validate_severity(*b.severity); !checked) co_return problem(std::move(checked).error());
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Absent members are bound as SQL null and COALESCE then keeps the column. If only enabled =
  // false is sent, $2 to $5 are null and only enabled changes; false is a value, not a null.
  auto row = co_await conn->query_opt(kPatchConfig, call->id, b.alert_type, b.severity, b.threshold_json,
                                      b.channel_ids, b.enabled);
  if (!row) co_return db_problem("patch alerts_config: ", row.error());
  if (!*row) co_return problem(ApiError::not_found());
  co_return id_answer(200, call->id);
}

// ---- DELETE /alerts/config/{id} ----

asio::awaitable<http::Response> delete_config(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto row = co_await conn->query_opt(kDeleteConfig, call->id);
  if (!row) co_return db_problem(row.error());
  // A second delete of the same id ends here, as does an id that never existed.
  if (!*row) co_return problem(ApiError::not_found());
  co_return http::Response(204);
}

// ---- GET /alerts/fired ----

asio::awaitable<http::Response> list_fired(const AppState& state, http::Request req) {
  if (reads_with_caller(req)) {
    // The caller and the list in one statement; a row without an alert is the caller's row of
    // an empty list.
    static const std::string session = auth::session_lookup(kFiredColumns, kFiredJoin, kFiredOrder, kFiredCallerRow);
    // Both texts are put together from constants, so building them on first use is enough for
    // later requests. C++ makes the initialization of such statics thread-safe.
    static const std::string token = auth::token_lookup(kFiredColumns, kFiredJoin, kFiredOrder, kFiredCallerRow);
    auto call = co_await frame_reading(req, state, {.scope = read_scope}, {{session}, {token}});
    if (!call) co_return std::move(call).error();
    // A found caller brings at least one row, thanks to the LEFT JOIN, so rows[0] exists.
    const pg::Rows rows = call->row.rows();
    auto empty = rows[0].is_null("f_id");
    if (!empty) co_return db_problem(empty.error());
    // The row of an empty list is swapped for no rows at all; otherwise append_fired would try to
    // read an alert from its null columns.
    co_return fired_answer(*empty ? pg::Rows() : rows, "f_");
  }
  // Otherwise the caller is checked first and the list is read by a second statement, whose
  // columns have plain names and so take an empty prefix.
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  co_return co_await list_rows(state, kListFired, [](const pg::Rows& rows) { return fired_answer(rows, ""); });
}

// ---- POST /alerts/fired/{id}/ack ----

asio::awaitable<http::Response> ack_fired(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // The acknowledging user is the authenticated caller; nothing in the request can name another
  // one.
  auto row = co_await conn->query_opt(kAckFired, call->caller.user_id, call->id);
  if (!row) co_return db_problem(row.error());
  if (!*row) co_return problem(ApiError::not_found());
  co_return answer(200, Acknowledged{.id = ids::to_string(call->id)});
}

}  // namespace

// create_config runs this on every body, patch_config only when a severity was sent.
hv::Result<void, ApiError> validate_severity(std::string_view severity) {
  if (severity == "info" || severity == "warning" || severity == "critical") return {};
  return std::unexpected(ApiError::input_validation("severity", "must be one of: info, warning, critical"));
}

// The {id} segment must keep its name, because the handlers ask frame for it with .path_id = "id".
http::Router routes(AppState state) {
  http::Router r;
  r.get("/alerts/config", bind(state, &list_config));
  r.post("/alerts/config", bind(state, &create_config));
  r.patch("/alerts/config/{id}", bind(state, &patch_config));
  r.delete_("/alerts/config/{id}", bind(state, &delete_config));
  r.get("/alerts/fired", bind(state, &list_fired));
  r.post("/alerts/fired/{id}/ack", bind(state, &ack_fired));
  return r;
}

}  // namespace halvenord::routes::admin::alerts
