// The trash, the directory ".trash" of the home: GET and POST /me/files/trash (list, move an
// entry in), POST /me/files/trash/restore and /empty. Its entries are named
// "{seconds}__{8 hex}__{base name}"; nothing of it is kept in the database.
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace halvenord::routes::user::files {

// The one member is a path relative to the home, which trash_move puts through check_rel_path
// before it goes into a name or a helper request.
struct TrashBody {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(TrashBody, (), (path))

struct RestoreBody {
  // One name inside the trash, as trash_list gives it in "trash_name", and not a path.
  std::string trash_name;
  // Left out, the entry's own name decides where it goes; given, it is a path relative to the home
  // that has to pass check_rel_path.
  std::optional<std::string> dest;
};
BOOST_DESCRIBE_STRUCT(RestoreBody, (), (trash_name, dest))

namespace {


// Whole seconds since the epoch, the fraction cut off. They become the leading part of an entry's
// name, from which the listing later reads "deleted_at".
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- POST /me/files/trash ----

asio::awaitable<http::Response> trash_move(const AppState& state, http::Request req) {
  auto call_ = co_await frame<TrashBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const TrashBody& body = call_->body;
  if (auto bad = refused(check_rel_path("path", body.path))) co_return std::move(*bad);
  const auto base = base_name(body.path);
  if (!base) co_return problem(ApiError::input_validation("path", "cannot derive a basename from " + body.path));
  // Only the base name goes into the entry, so the directory it came from is not in the name:
  // "docs/a.txt" leaves just "a.txt" there, and a restore without `dest` puts it at the top of the
  // home.
  std::string entry = trash_entry_path(unix_now(), *base);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  // The directory has to be there before the rename can put anything in it, and trash_empty
  // removes it whole, so every move asks for it first. If this call fails, the request ends with
  // nothing moved.
  auto make = home->verb<hc::req::FsMkdir>();
  make.rel_path = std::string(trash_dir);
  make.mode = trash_dir_mode;
  auto made = co_await call<hc::resp::FsDirCreated>(home->helper, std::move(make));
  if (!made) co_return std::move(made).error();
  auto move = home->verb<hc::req::FsRename>();
  move.src_rel_path = body.path;
  move.dst_rel_path = std::move(entry);
  boost::json::object details;
  // The full path goes into the audit details, since the entry's name keeps only its last part.
  details["path"] = body.path;
  co_return co_await call_audited<hc::resp::FsRenamed>(state, home->helper, std::move(move), call_->caller.user_id,
                                                       home->account.id, "fs.trash", std::move(details));
}

// ---- GET /me/files/trash ----

asio::awaitable<http::Response> trash_list(const AppState& state, http::Request req) {
  auto call_ = co_await frame(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto read = home->verb<hc::req::FsReadDir>();
  read.rel_path = std::string(trash_dir);
  // The plain helper call hands back the reply undecoded, so that the code below can tell a failed
  // call from a reply of the wrong kind and answer the two differently.
  auto reply = co_await routes::call_helper(home->helper, std::move(read));
  boost::json::array items;
  if (reply) {
    // Another kind is an error; a failed call (no trash yet) is an empty trash.
    auto* listed = reply->get_if<hc::resp::FsDirListed>();
    if (listed == nullptr) co_return problem(ApiError::internal("unexpected: " + reply->fmt()));
    items.reserve(listed->listing.entries.size());
    for (const auto& e : listed->listing.entries) {
      // By the name format, "1700000000__0a1b2c3d__a.txt" gives deleted_at 1700000000 and
      // original_name "a.txt". An entry whose name yields no time is still listed, with a null
      // "deleted_at".
      const auto item = split_trash_name(e.name);
      boost::json::object o;
      o["deleted_at"] = item.deleted_at ? boost::json::value(*item.deleted_at) : boost::json::value(nullptr);
      o["original_name"] = item.original_name;
      // The name goes out unchanged because it is the key that trash_restore takes back.
      o["trash_name"] = e.name;
      items.push_back(std::move(o));
    }
  }
  boost::json::object answer;
  answer["items"] = std::move(items);
  co_return json(200, answer);
}

// ---- POST /me/files/trash/restore ----

asio::awaitable<http::Response> trash_restore(const AppState& state, http::Request req) {
  auto call_ = co_await frame<RestoreBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const RestoreBody& body = call_->body;
  // The name is joined to the trash directory below, so a '/' in it could lead to a deeper or an
  // outside path, as "../x" would.
  if (body.trash_name.empty() || body.trash_name.find('/') != std::string::npos)
    co_return problem(ApiError::input_validation("trash_name", "must be a bare name (no '/')"));
  // The listing makes no such test, so it can show a stray name that is refused here.
  if (!is_trash_entry_name(body.trash_name))
    co_return problem(ApiError::input_validation("trash_name", "must be a trash entry name"));
  if (body.dest) {
    if (auto bad = refused(check_rel_path("dest", *body.dest))) co_return std::move(*bad);
  }
  // Without `dest`, the entry goes back to the top of the home under its recorded name.
  const std::string target = body.dest ? *body.dest : split_trash_name(body.trash_name).original_name;
  // The recorded name has not been through check_rel_path, which runs on `dest` alone. A base name
  // of "." or ".." would stand for the home itself or its parent, so both are refused, and the
  // error names trash_name because that is the field the caller sent.
  if (!body.dest && (target == "." || target == ".."))
    co_return problem(ApiError::input_validation("trash_name", "must be a trash entry name"));
  const std::string source = std::string(trash_dir) + "/" + body.trash_name;
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  // An entry in the way is refused; a listing that fails (no such directory) lets the rename
  // decide.
  auto [parent, leaf] = split_parent(target);
  auto read = home->verb<hc::req::FsReadDir>();
  // The parent directory is listed rather than the target itself: for "docs/a.txt" the helper
  // lists "docs" and the loop looks for "a.txt".
  read.rel_path = parent;
  auto reply = co_await routes::call_helper(home->helper, std::move(read));
  if (reply) {
    // A reply of another kind is passed over here, while trash_list answers it with an internal
    // error: this listing serves only to find a conflict.
    if (const auto* listed = reply->get_if<hc::resp::FsDirListed>()) {
      for (const auto& e : listed->listing.entries) {
        // The names are compared byte by byte, so "A.txt" does not stand in the way of "a.txt".
        if (e.name == leaf)
          co_return problem(ApiError::conflict(
              "'" + target + "' already exists; rename it or choose another destination"));
      }
    }
  }

  auto move = home->verb<hc::req::FsRename>();
  move.src_rel_path = source;
  move.dst_rel_path = target;
  boost::json::object details;
  // This is the resolved target, so the audit record shows where the entry was sent even when the
  // caller gave no `dest`.
  details["dest"] = target;
  details["trash_name"] = body.trash_name;
  co_return co_await call_audited<hc::resp::FsRenamed>(state, home->helper, std::move(move), call_->caller.user_id,
                                                       home->account.id, "fs.trash.restore", std::move(details));
}

// ---- POST /me/files/trash/empty ----

asio::awaitable<http::Response> trash_empty(const AppState& state, http::Request req) {
  auto call_ = co_await frame(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto del = home->verb<hc::req::FsDelete>();
  // The delete names the trash directory itself and not its entries one by one. Its absence
  // afterwards is expected elsewhere: trash_move makes it again and trash_list answers a failed
  // listing with no items.
  del.rel_path = std::string(trash_dir);
  del.recursive = true;
  co_return co_await call_audited<hc::resp::FsDeleted>(state, home->helper, std::move(del), call_->caller.user_id,
                                                       home->account.id, "fs.trash.empty", boost::json::object{});
}

}  // namespace

http::Router trash_routes(AppState state) {
  http::Router r;
  r.get("/me/files/trash", bind(state, &trash_list));
  r.post("/me/files/trash", bind(state, &trash_move));
  r.post("/me/files/trash/restore", bind(state, &trash_restore));
  r.post("/me/files/trash/empty", bind(state, &trash_empty));
  return r;
}

}  // namespace halvenord::routes::user::files
