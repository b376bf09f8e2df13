/*
 * Lists, registers and removes the interpreter versions held in runtime_versions. A registration
 * resolves the submitted path and inspects the file on disk before a connection is taken, and the
 * canonical path that results is what gets stored, audited and answered. Both writes run in a
 * transaction that is handed to commit_audited along with the audit entry, so a return before that
 * call leaves the change uncommitted. There is no update route: changing an entry means removing
 * it and registering it again.
 */
#include "daemon/routes/admin/runtimes.hpp"

#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/runtime/resolve.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvenord::routes::admin::runtimes {

struct CreateBody {
  std::string runtime;
  std::string version;
  // The path as submitted; only its canonical form from interpreter goes further than the checks.
  std::string bin_path;
  bool enabled = true;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (runtime, version, bin_path, enabled))

}  // namespace halvenord::routes::admin::runtimes

// A runtime is registered enabled unless the body says otherwise.
template <>
struct hv::json::Traits<halvenord::routes::admin::runtimes::CreateBody> {
  static constexpr std::string_view name = "CreateBody";
  // Members other than enabled get no default here, so adding an optional one means extending this
  // test.
  static constexpr bool defaulted(std::string_view member) { return member == "enabled"; }
};

namespace halvenord::routes::admin::runtimes {

namespace {

namespace fs = std::filesystem;
using boost::json::object;
using ids::Uuid;

constexpr std::string_view read_scope = "admin.read";
constexpr std::string_view write_scope = "admin.write";

constexpr std::string_view kList =
    "SELECT id, runtime, version, bin_path, enabled FROM runtime_versions ORDER BY runtime, version";
// The filter is bound as $1 and never spliced into the text. Its columns must match those of
// kList, because both results are decoded as VersionRow.
constexpr std::string_view kListOf =
    "SELECT id, runtime, version, bin_path, enabled FROM runtime_versions WHERE runtime = $1 ORDER BY runtime, version";
constexpr std::string_view kInsert =
    "INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kDelete = "DELETE FROM runtime_versions WHERE id = $1";

// Gives a finished response, so create can return it directly at whichever check fails.
http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A row of kList / kListOf.
struct VersionRow {
  Uuid id{};
  std::string runtime;
  std::string version;
  std::string bin_path;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(VersionRow, (), (id, runtime, version, bin_path, enabled))

object row_json(std::string bin_path, bool enabled, const Uuid& id, std::string runtime, std::string version) {
  // Used by both list and create, so a new registration is answered in the same shape as a listed
  // one.
  object r;
  r["bin_path"] = std::move(bin_path);
  r["enabled"] = enabled;
  r["id"] = ids::to_string(id);
  r["runtime"] = std::move(runtime);
  r["version"] = std::move(version);
  return r;
}

// `s` with every byte that is not part of a well-formed UTF-8 sequence as U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  // Only a starting size: each replaced byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    // A length of 0 marks a malformed sequence. Stepping over just one byte then keeps the loop
    // moving and lets it pick up the next valid character: the bytes 'a', 0xFF, 'b' come out as
    // 'a', U+FFFD, 'b', five bytes from three.
    const std::size_t n = hv::text::decode_utf8(s, i, c);
    if (n == 0) {
      hv::text::append_utf8(out, U'\uFFFD');
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The canonical path of an interpreter below `root`: the root's own rule (the canonical path
// lies below it), text the table can hold (a name that is not UTF-8 is refused rather than
// stored altered), and a regular file with an execute bit, since a site's unit runs it.
hv::Result<std::string, std::string> interpreter(std::string_view path, std::string_view root) {
  auto canonical = runtime::resolve::check_bin_path(path, root);
  // The error text may quote the path, whose bytes need not be UTF-8, so it is cleaned before it
  // goes into a JSON answer.
  if (!canonical) return std::unexpected(lossy(canonical.error().to_string()));
  // Has to come before the file check, whose message prints the path unaltered.
  if (!hv::text::is_valid_utf8(*canonical))
    return std::unexpected(fmt::format("runtime bin_path {} is not valid UTF-8", lossy(*canonical)));
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and the condition
  // below turns that into a refusal.
  const auto st = fs::status(fs::path(*canonical), ec);
  constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // One execute bit of the three is enough: mode 0700 passes, 0644 leaves nothing after the mask
  // and is refused. The result holds for the moment of registration only.
  if (ec || !fs::is_regular_file(st) || (st.permissions() & any_exec) == fs::perms::none)
    return std::unexpected(fmt::format("runtime bin_path {} is not an executable file", *canonical));
  return std::move(*canonical);
}

// ---- GET /runtimes ----

// ?runtime=: only the versions of that runtime.
struct ListQuery {
  // Unset means no filter.
  std::optional<std::string> runtime;

  static Taken<ListQuery> from_request(const http::Request& req) {
    auto runtime = query_text(req, "runtime");
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return ListQuery{std::move(*runtime)};
  }
};

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, ListQuery>(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  const std::optional<std::string>& runtime = call->query.runtime;

  boost::json::array items;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    // The filter is not compared with the known runtimes; a name without rows gives an empty items
    // array and 200.
    auto rows = runtime ? co_await conn->query(kListOf, *runtime) : co_await conn->query(kList);
    if (!rows) co_return db_problem(rows.error());
    auto versions = pg::all_as<VersionRow>(*rows);
    if (!versions) co_return problem(ApiError::db("decode runtime_versions row"));
    for (auto& v : *versions)
      items.emplace_back(row_json(std::move(v.bin_path), v.enabled, v.id, std::move(v.runtime), std::move(v.version)));
  }
  object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// ---- POST /runtimes ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreateBody& b = call->body;
  // These cheap checks run before interpreter touches the filesystem. The match is exact, so
  // "Node" is refused.
  if (b.runtime != "node" && b.runtime != "python") co_return refuse("runtime", "must be 'node' or 'python'");
  if (b.version.empty() || b.version.size() > 64) co_return refuse("version", "1-64 chars");
  // A root set in the state takes the place of the built-in one.
  const std::string root = state.runtimes_root ? *state.runtimes_root : std::string(runtime::resolve::runtimes_root);
  auto bin_path = interpreter(b.bin_path, root);
  if (!bin_path) co_return refuse("bin_path", std::move(bin_path).error());

  // Drawn up front because the audit entry, the insert and the answer all carry it.
  const Uuid id = random_uuid();
  object details;
  details["bin_path"] = *bin_path;
  details["enabled"] = b.enabled;
  details["runtime"] = b.runtime;
  details["version"] = b.version;
  audit::Entry row =
      audit_entry(call->caller.user_id, "admin.runtime.registered", "runtime_version", id, std::move(details));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // Stores the canonical path, so a symlink in the submitted path that is later pointed elsewhere
  // does not redirect this entry.
  auto inserted = co_await tx->execute(kInsert, id, b.runtime, b.version, *bin_path, b.enabled);
  if (!inserted) {
    if (duplicate_key(inserted.error()))
      co_return problem(ApiError::conflict(fmt::format("{} version '{}' already registered", b.runtime, b.version)));
    co_return db_problem(inserted.error());
  }
  // 201 is sent only after this succeeds; on failure the caller gets the problem instead.
  if (auto done = co_await commit_audited(*tx, state, std::move(row)); !done) co_return problem(std::move(done).error());
  // The last use of bin_path, which is why it can be moved from here and not earlier.
  co_return json(201, row_json(std::move(*bin_path), b.enabled, id, b.runtime, b.version));
}

// ---- DELETE /runtimes/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  object details;
  // The id is all that is known of the version at this point, as the row is not read before it is
  // deleted.
  details["id"] = ids::to_string(call->id);
  audit::Entry row =
      audit_entry(call->caller.user_id, "admin.runtime.removed", "runtime_version", call->id, std::move(details));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto deleted = co_await tx->execute(kDelete, call->id);
  if (!deleted) co_return db_problem(deleted.error());
  // Returning ahead of commit_audited means an unknown id leaves no audit entry.
  if (*deleted == 0) co_return problem(ApiError::not_found());
  if (auto done = co_await commit_audited(*tx, state, std::move(row)); !done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

}  // namespace

// The {id} placeholder must match the path_id that remove gives to frame.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/runtimes", bind(state, &list));
  r.post("/runtimes", bind(state, &create));
  r.delete_("/runtimes/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::admin::runtimes
