/*
 * Gives an administrator the file manager of any hosting account: listing, reading, writing,
 * deleting, renaming and changing modes. A handler lets frame settle the scope and the query or
 * JSON body, checks the relative paths, then calls target for the account's uid, home and host
 * helper. The file work itself is done by that helper, through requests that Target::verb fills
 * with the uid and home. Changes also leave an audit row. Most of the steps are shared with the
 * user's own file manager, so the two behave alike.
 */
#include "daemon/routes/admin/files/files.hpp"

#include "daemon/middleware/stack.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::files {

using user::files::ChmodBody;
using user::files::RenameBody;

namespace {

namespace uf = user::files;

// pg::as fills a ResolvedAccount from this row, so the columns and that struct have to stay in
// step.
constexpr std::string_view kAccount = "SELECT os_uid, home_dir FROM hosting_accounts WHERE id = $1";
constexpr std::string_view kRead = "accounts.files.read";
constexpr std::string_view kWrite = "accounts.files.write";

// The largest file read or written whole, the user's file manager's own limit.
constexpr std::uint64_t max_file_bytes = hc::max_file_read_bytes;

Route read_route() { return {.scope = kRead, .path_id = "id"}; }
Route write_route() { return {.scope = kWrite, .path_id = "id"}; }

// The account's uid, home and the helper of its host.
struct Target {
  Uuid account_id{};
  std::uint32_t uid = 0;
  std::string home;
  std::shared_ptr<hc::HelperClient> helper;

  // Starts a helper request of type V with the account already filled in; V must have the members
  // account_uid and account_home. The empty braces value-initialise the rest, and the caller sets
  // the path and whatever else the verb needs.
  template <class V>
  V verb() const {
    V v;
    v.account_uid = uid;
    v.account_home = home;
    return v;
  }
};

// NotFound / "select hosting_accounts: {}", the uid checked not to be negative, then the
// helper of the account's host ("host router: {}").
asio::awaitable<Taken<Target>> target(AppState state, Uuid account_id) {
  // The account is resolved before its host, so an unknown account is answered as not found
  // without a helper being looked up.
  auto account = co_await resolve_account(state, account_id);
  if (!account) co_return std::unexpected(problem(std::move(account).error()));
  if (auto bad = ssh_keys_shared::negative_uid(account->os_uid)) co_return std::unexpected(problem(std::move(*bad)));
  auto helper = co_await account_helper(state, account_id);
  if (!helper) co_return std::unexpected(problem(std::move(helper).error()));
  // The cast relies on the check above: a uid of -1 would otherwise turn into 4294967295.
  co_return Target{account_id, static_cast<std::uint32_t>(account->os_uid), std::move(account->home_dir),
                   std::move(*helper)};
}

// The queries: `path` alone (the reads); `path` and `mode` (a write, mode "0644" when absent);
// `path` and `recursive` (a deletion). Each is read whole before the scope is tested.
struct PathQuery {
  std::string path;

  static Taken<PathQuery> from_request(const http::Request& req) {
    auto query = uf::path_query(req);
    if (!query) return std::unexpected(std::move(query).error());
    return PathQuery{std::move(query->path)};
  }
};

struct WriteQuery {
  std::string path;
  // Kept as text here. write_raw parses it only after the path check and the body, so a malformed
  // mode is refused later than a malformed query.
  std::optional<std::string> mode;

  static Taken<WriteQuery> from_request(const http::Request& req) {
    auto path = uf::required_query(req, "path");
    if (!path) return std::unexpected(std::move(path).error());
    auto mode = query_text(req, "mode");
    if (!mode) return std::unexpected(std::move(mode).error());
    return WriteQuery{std::move(*path), std::move(*mode)};
  }
};

struct DeleteQuery {
  std::string path;
  bool recursive = false;

  static Taken<DeleteQuery> from_request(const http::Request& req) {
    auto path = uf::required_query(req, "path");
    if (!path) return std::unexpected(std::move(path).error());
    auto recursive = uf::recursive_query(req);
    // The result is a flag inside a Result: the test here is for a query that could not be read,
    // and the flag itself is taken on the next line.
    if (!recursive) return std::unexpected(std::move(recursive).error());
    return DeleteQuery{std::move(*path), *recursive};
  }
};

// ---- GET /accounts/{id}/files ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, PathQuery>(req, state, read_route());
  if (!call) co_return std::move(call).error();
  const PathQuery& query = call->query;
  // refused gives a response only when the check failed. Testing the path before target is called
  // means that a bad one costs neither a query nor a helper call.
  if (auto bad = uf::refused(uf::check_rel_path("path", query.path))) co_return std::move(*bad);
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  auto read = to->verb<hc::req::FsReadDir>();
  read.rel_path = query.path;
  // The template argument names the reply that is expected; anything else comes back as an error
  // response, ready to send.
  auto listed = co_await uf::call<hc::resp::FsDirListed>(to->helper, std::move(read));
  if (!listed) co_return std::move(listed).error();
  co_return uf::listing_response(listed->listing);
}

// ---- GET /accounts/{id}/files/raw ----

asio::awaitable<http::Response> read_raw(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, PathQuery>(req, state, read_route());
  if (!call) co_return std::move(call).error();
  const PathQuery& query = call->query;
  if (auto bad = uf::refused(uf::check_rel_path("path", query.path))) co_return std::move(*bad);
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  // The file's size from its directory first: a file listed over the limit is not asked for.
  // A listing that cannot be had (a directory too large to list) leaves it to the read, which
  // refuses a reply past the limit as it arrives, whatever the listing said.
  auto [parent, leaf] = uf::split_parent(query.path);
  auto dir = to->verb<hc::req::FsReadDir>();
  dir.rel_path = parent;
  // There is no else branch on purpose: when the listing fails, control simply goes on to the read
  // below.
  if (auto listed = co_await uf::send(to->helper, std::move(dir))) {
    for (const auto& e : listed->get_if<hc::resp::FsDirListed>()->listing.entries) {
      // A file of exactly the limit passes, and so does a name that the listing does not contain;
      // the read then gives the answer for it.
      if (e.name == leaf && e.size > max_file_bytes) co_return problem(ApiError::body_too_large(max_file_bytes));
    }
  }

  auto read = to->verb<hc::req::FsReadFile>();
  read.rel_path = query.path;
  co_return co_await uf::answer_whole_file(to->helper, std::move(read));
}

// ---- PUT /accounts/{id}/files/raw ----

asio::awaitable<http::Response> write_raw(const AppState& state, http::Request req) {
  // The query and the scope before the body: a bad query is answered without reading it.
  auto call = co_await frame<NoBody, WriteQuery>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  const std::string& path = call->query.path;
  if (auto bad = uf::refused(uf::check_rel_path("path", path))) co_return std::move(*bad);
  // The body is taken only now, after the scope and the path have passed, so a refused request
  // does not get as far as reading an upload.
  auto body = co_await req.take_body();
  if (!body) co_return extraction::body_refusal(body.error());
  if (body->text.size() > max_file_bytes) co_return problem(ApiError::body_too_large(max_file_bytes));
  // The mode is octal text: "0644" becomes the number 420. An absent mode goes through the same
  // parser as a given one.
  auto mode = parse_mode(call->query.mode.value_or("0644"));
  if (!mode) co_return problem(std::move(mode).error());
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  auto write = to->verb<hc::req::FsWriteFile>();
  write.rel_path = path;
  // This copy means that the file is held twice for a moment, which is why the text is dropped a
  // few lines further down. path is not affected, since it refers to the query and not to the
  // body.
  write.bytes = hc::Bytes(body->text.begin(), body->text.end());
  write.mode = *mode;
  body->text = {};  // the request carries its own copy now
  boost::json::object details;
  details["path"] = path;
  co_return co_await uf::call_audited<hc::resp::FsFileWritten>(state, to->helper, std::move(write), call->caller.user_id,
                                                               call->id, "admin.fs.write", std::move(details));
}

// ---- DELETE /accounts/{id}/files ----

asio::awaitable<http::Response> delete_(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, DeleteQuery>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  const std::string& path = call->query.path;
  const bool recursive = call->query.recursive;
  if (auto bad = uf::refused(uf::check_rel_path("path", path))) co_return std::move(*bad);
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  // What a recursive deletion takes away, counted before it.
  std::optional<uf::BulkDeletion> bulk;
  // Without the recursive flag bulk stays empty, so no count is made and no notice is sent.
  if (recursive) {
    auto read = to->verb<hc::req::FsReadDir>();
    read.rel_path = path;
    bulk = co_await uf::bulk_deletion(to->helper, std::move(read));
  }

  auto del = to->verb<hc::req::FsDelete>();
  del.rel_path = path;
  del.recursive = recursive;
  // Plain call is used here and not call_audited, because the notice has to go between the
  // deletion and its audit row.
  auto deleted = co_await uf::call<hc::resp::FsDeleted>(to->helper, std::move(del));
  if (!deleted) co_return std::move(deleted).error();
  // Announced once the deletion is done: a failed one alerts nobody.
  if (bulk) co_await uf::emit_bulk_delete(state, call->id, path, bulk->entries);

  boost::json::object details;
  details["path"] = path;
  details["recursive"] = recursive;
  // audit_fs returns a response only on failure, so the true case is the bad one. The files are
  // already gone by then: a failed audit row changes the answer, not the deletion.
  if (auto failed = co_await uf::audit_fs(state, call->caller.user_id, call->id, "admin.fs.delete", std::move(details)))
    co_return std::move(*failed);
  co_return uf::no_content();
}

// ---- POST /accounts/{id}/files/rename ----

asio::awaitable<http::Response> rename(const AppState& state, http::Request req) {
  auto call = co_await frame<RenameBody>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  // src is checked first, so when both paths are bad the answer names src.
  if (auto bad = uf::refused(uf::check_rel_path("src", call->body.src))) co_return std::move(*bad);
  if (auto bad = uf::refused(uf::check_rel_path("dst", call->body.dst))) co_return std::move(*bad);
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  auto move = to->verb<hc::req::FsRename>();
  // The paths are copied rather than moved, because the audit details below need them too.
  move.src_rel_path = call->body.src;
  move.dst_rel_path = call->body.dst;
  boost::json::object details;
  details["dst"] = call->body.dst;
  details["src"] = call->body.src;
  co_return co_await uf::call_audited<hc::resp::FsRenamed>(state, to->helper, std::move(move), call->caller.user_id,
                                                           call->id, "admin.fs.rename", std::move(details));
}

// ---- POST /accounts/{id}/files/chmod ----

asio::awaitable<http::Response> chmod(const AppState& state, http::Request req) {
  auto call = co_await frame<ChmodBody>(req, state, write_route());
  if (!call) co_return std::move(call).error();
  if (auto bad = uf::refused(uf::check_rel_path("path", call->body.path))) co_return std::move(*bad);
  // The helper gets the parsed number, while the audit details keep the text as the caller sent
  // it.
  auto mode = parse_mode(call->body.mode);
  if (!mode) co_return problem(std::move(mode).error());
  auto to = co_await target(state, call->id);
  if (!to) co_return std::move(to).error();

  auto change = to->verb<hc::req::FsChmod>();
  change.rel_path = call->body.path;
  change.mode = *mode;
  boost::json::object details;
  details["mode"] = call->body.mode;
  details["path"] = call->body.path;
  co_return co_await uf::call_audited<hc::resp::FsChmodApplied>(state, to->helper, std::move(change),
                                                                call->caller.user_id, call->id, "admin.fs.chmod",
                                                                std::move(details));
}

}  // namespace

asio::awaitable<hv::Result<ResolvedAccount, ApiError>> resolve_account(AppState state, Uuid account_id) {
  constexpr std::string_view ctx = "select hosting_accounts: ";
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error(ctx, conn.error()));
  auto row = co_await conn->query_opt(kAccount, account_id);
  if (!row) co_return std::unexpected(db_error(ctx, row.error()));
  // The query ran but found no row, which is a different case from the failure tested just above.
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto account = pg::as<ResolvedAccount>(**row);
  if (!account) co_return std::unexpected(db_error(ctx, account.error()));
  co_return std::move(*account);
}

// Shared by write_raw and chmod, so both accept the same modes and refuse a bad one with the same
// message, which quotes the text received.
hv::Result<std::uint16_t, ApiError> parse_mode(std::string_view text) {
  if (auto mode = uf::mode_from_text(text)) return *mode;
  return std::unexpected(ApiError::input_validation("mode", "invalid octal: " + std::string(text)));
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{id}/files", bind(state, &list));
  r.delete_("/accounts/{id}/files", bind(state, &delete_));
  r.get("/accounts/{id}/files/raw", bind(state, &read_raw));
  // This route alone is given middleware::file_body: its body is the file itself, where the other
  // routes take small JSON or no body.
  r.put("/accounts/{id}/files/raw", bind(state, &write_raw), middleware::file_body);
  r.post("/accounts/{id}/files/rename", bind(state, &rename));
  r.post("/accounts/{id}/files/chmod", bind(state, &chmod));
  return r;
}

}  // namespace halvenord::routes::admin::files
