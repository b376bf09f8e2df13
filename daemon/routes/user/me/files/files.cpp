// GET and DELETE /me/files: the listing of a directory, and deletions with the announcement of
// large recursive ones.
#include "daemon/routes/user/me/files/files.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace halvenord::routes::user::files {

namespace {

using boost::uuids::uuid;

constexpr std::string_view log_target = "halvenord::routes::user::files";
constexpr std::string_view kHost = "SELECT host_id FROM hosting_accounts WHERE id = $1";

// The account's host; none for the local host, a vanished row or a failed lookup.
asio::awaitable<std::optional<uuid>> host_of(pg::Pool db, uuid account_id) {
  auto conn = co_await db.acquire();
  if (!conn) co_return std::nullopt;
  auto row = co_await conn->query_opt(kHost, account_id);
  if (!row || !*row) co_return std::nullopt;
  // Two layers again: the outer one fails when the column cannot be read, the inner one is empty
  // when host_id is NULL and is returned as it is.
  auto host = (*row)->get<std::optional<uuid>>("host_id");
  if (!host) co_return std::nullopt;
  co_return *host;
}

// The deletion's query: `path`, then `recursive`.
struct DeleteQuery {
  std::string path;
  bool recursive = false;
  // The path is taken first, so a request with both parameters wrong is answered for the path.
  static Taken<DeleteQuery> from_request(const http::Request& req) {
    auto path = required_query(req, "path");
    if (!path) return std::unexpected(std::move(path).error());
    auto recursive = recursive_query(req);
    if (!recursive) return std::unexpected(std::move(recursive).error());
    return DeleteQuery{std::move(*path), *recursive};
  }
};

// ---- GET /me/files ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call_ = co_await frame<NoBody, PathQuery>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  if (auto bad = refused(check_rel_path("path", call_->query.path))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto read = home->verb<hc::req::FsReadDir>();
  read.rel_path = call_->query.path;
  // A plain call without an audit row, since a listing changes nothing.
  auto listed = co_await call<hc::resp::FsDirListed>(home->helper, std::move(read));
  if (!listed) co_return std::move(listed).error();
  co_return listing_response(listed->listing);
}

// ---- DELETE /me/files ----

asio::awaitable<http::Response> delete_(const AppState& state, http::Request req) {
  auto call_ = co_await frame<NoBody, DeleteQuery>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  if (auto bad = refused(check_rel_path("path", call_->query.path))) co_return std::move(*bad);
  // Refused for every deletion, recursive or not: the home itself must outlive its contents.
  if (auto bad = refused(check_not_home("path", call_->query.path))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  // What a recursive deletion takes away, counted before it.
  std::optional<BulkDeletion> bulk;
  // The count has to come first, because afterwards there is nothing left to list. It costs a
  // second helper call, so a plain deletion skips it. A count that fails leaves `bulk` empty and
  // does not stop the deletion.
  if (call_->query.recursive) {
    auto read = home->verb<hc::req::FsReadDir>();
    read.rel_path = call_->query.path;
    bulk = co_await bulk_deletion(home->helper, std::move(read));
  }

  auto del = home->verb<hc::req::FsDelete>();
  del.rel_path = call_->query.path;
  del.recursive = call_->query.recursive;
  auto deleted = co_await call<hc::resp::FsDeleted>(home->helper, std::move(del));
  if (!deleted) co_return std::move(deleted).error();
  // Announced once the deletion is done: a failed one alerts nobody.
  if (bulk) co_await emit_bulk_delete(state, home->account.id, call_->query.path, bulk->entries);

  boost::json::object details;
  details["path"] = call_->query.path;
  details["recursive"] = call_->query.recursive;
  // The entries are already gone at this point, so an error from the audit does not mean that the
  // deletion failed.
  if (auto failed = co_await audit_fs(state, call_->caller.user_id, home->account.id, "fs.delete", std::move(details)))
    co_return std::move(*failed);
  co_return no_content();
}

}  // namespace

asio::awaitable<std::optional<BulkDeletion>> bulk_deletion(std::shared_ptr<hc::HelperClient> helper,
                                                           hc::req::FsReadDir read) {
  // The client is asked directly, not through call<>, which turns a failure into a finished
  // response: the kind of the error decides the result here.
  hc::Request request = std::move(read);
  auto listed = co_await helper->call(std::move(request));
  // A directory whose listing does not fit in a reply holds more entries than can be counted.
  if (!listed) {
    // An empty BulkDeletion means "announce, count unknown"; nullopt on the next line means "do
    // not announce".
    if (listed.error().kind() == hc::CallError::Kind::reply_too_long) co_return BulkDeletion{};
    co_return std::nullopt;
  }
  // get_if gives null when the reply is of another type. The threshold itself does not count as
  // large: 100 entries announce nothing, 101 do.
  const auto* dir = listed->get_if<hc::resp::FsDirListed>();
  if (dir == nullptr || dir->listing.entries.size() <= bulk_delete_threshold) co_return std::nullopt;
  co_return BulkDeletion{dir->listing.entries.size()};
}

// The arguments are taken by value, so the coroutine owns them across its suspensions, whatever
// the caller does with its own.
asio::awaitable<void> emit_bulk_delete(AppState state, uuid account_id, std::string root_rel_path,
                                       std::optional<std::uint64_t> entry_count) {
  const auto host = co_await host_of(*state.db, account_id);
  // A JSON text carries UTF-8 only: a path of other bytes cannot be announced as it is.
  if (!hv::text::is_valid_utf8(root_rel_path)) {
    hv::log::warn(log_target, "fs.bulk_delete: serialise payload",
                  {{"error", "root_rel_path is not valid UTF-8"}});
    co_return;
  }
  boost::json::object payload;
  payload["account_id"] = ids::to_string(account_id);
  // The key is present even without a count, as null, whereas host_id below is left out when no
  // host is known.
  payload["entry_count"] = entry_count ? boost::json::value(*entry_count) : boost::json::value(nullptr);
  if (host) ids::insert_host_id(payload, host);
  // A constant, because only recursive deletions are ever counted and announced.
  payload["recursive"] = true;
  payload["root_rel_path"] = root_rel_path;
  // This only queues the event, so the deletion's answer does not wait for any delivery.
  auto queued = co_await jobs::kinds::webhook_dispatch::enqueue(state.db, "fs.bulk_delete",
                                                               boost::json::value(std::move(payload)));
  // A failure ends in the log and not in a result, so the deletion carries on to its audit row.
  if (!queued) {
    // Kept in a local because the log field receives a bare pointer into it, which must stay valid
    // during the call.
    const auto error = queued.error().to_string();
    hv::log::warn(log_target, "fs.bulk_delete: webhook insert failed", {{"error", error.c_str()}});
  }
}

// Serves the listing and the deletion itself and merges the five other parts, so a caller mounts
// the whole /me/files tree with this one router. A new part has to be merged here to be reachable
// through it.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/files", bind(state, &list));
  r.delete_("/me/files", bind(state, &delete_));
  r.merge(raw_routes(state));
  r.merge(entry_routes(state));
  r.merge(archive_routes(state));
  r.merge(search_routes(state));
  r.merge(trash_routes(state));
  return r;
}

}  // namespace halvenord::routes::user::files
