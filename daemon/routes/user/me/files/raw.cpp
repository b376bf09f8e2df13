// GET and PUT /me/files/raw: a whole file read or written.
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "helper_client/client.hpp"

#include <boost/json/object.hpp>

namespace halvenord::routes::user::files {

namespace {


// The largest file read or written whole.
constexpr std::uint64_t max_file_bytes = hc::max_file_read_bytes;

// The write's query: `path`, then the optional `mode`.
struct WriteQuery {
  std::string path;
  std::optional<std::string> mode;
  static Taken<WriteQuery> from_request(const http::Request& req) {
    auto path = required_query(req, "path");
    if (!path) return std::unexpected(std::move(path).error());
    auto mode = query_text(req, "mode");
    if (!mode) return std::unexpected(std::move(mode).error());
    return WriteQuery{std::move(*path), std::move(*mode)};
  }
};

// ---- GET /me/files/raw ----

asio::awaitable<http::Response> read_raw(const AppState& state, http::Request req) {
  auto call_ = co_await frame<NoBody, PathQuery>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  if (auto bad = refused(check_rel_path("path", call_->query.path))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  // The file's size from its directory first: a file listed over the limit is not asked for.
  // A listing that cannot be had (a directory too large to list) leaves it to the read, which
  // refuses a reply past the limit as it arrives, whatever the listing said.
  auto [parent, leaf] = split_parent(call_->query.path);
  auto dir = home->verb<hc::req::FsReadDir>();
  dir.rel_path = parent;
  if (auto listed = co_await send(home->helper, std::move(dir))) {
    for (const auto& e : listed->get_if<hc::resp::FsDirListed>()->listing.entries) {
      if (e.name == leaf && e.size > max_file_bytes) co_return problem(ApiError::body_too_large(max_file_bytes));
    }
  }

  auto read = home->verb<hc::req::FsReadFile>();
  read.rel_path = call_->query.path;
  co_return co_await answer_whole_file(home->helper, std::move(read));
}

// ---- PUT /me/files/raw ----

asio::awaitable<http::Response> write_raw(const AppState& state, http::Request req) {
  // The query before the body: a bad query is answered without reading it.
  auto call_ = co_await frame<NoBody, WriteQuery>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  if (auto bad = refused(check_rel_path("path", call_->query.path))) co_return std::move(*bad);
  auto body = co_await req.take_body();
  if (!body) co_return extraction::body_refusal(body.error());
  if (body->text.size() > max_file_bytes) co_return problem(ApiError::body_too_large(max_file_bytes));
  auto mode = parse_mode(call_->query.mode.value_or("0644"));
  if (!mode) co_return problem(std::move(mode).error());
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto write = home->verb<hc::req::FsWriteFile>();
  write.rel_path = call_->query.path;
  write.bytes = hc::Bytes(body->text.begin(), body->text.end());
  write.mode = *mode;
  body->text = {};  // the request carries its own copy now
  boost::json::object details;
  details["path"] = call_->query.path;
  co_return co_await call_audited<hc::resp::FsFileWritten>(state, home->helper, std::move(write), call_->caller.user_id,
                                                           home->account.id, "fs.write", std::move(details));
}

}  // namespace

http::Router raw_routes(AppState state) {
  http::Router r;
  r.get("/me/files/raw", bind(state, &read_raw));
  r.put("/me/files/raw", bind(state, &write_raw), middleware::file_body);
  return r;
}

}  // namespace halvenord::routes::user::files
