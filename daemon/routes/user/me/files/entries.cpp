// POST /me/files/mkdir, /rename, /copy and /chmod: one entry of the home created, moved, copied
// or given a mode.
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::user::files {

struct MkdirBody {
  std::string path;
  // Left out, the directory gets "0755".
  std::optional<std::string> mode;
};
BOOST_DESCRIBE_STRUCT(MkdirBody, (), (path, mode))

struct CopyBody {
  // Declared here because only this file's copy route reads it; the bodies of rename and chmod are
  // in files.hpp, shared with the administrator's routes.
  std::string src;
  std::string dst;
};
BOOST_DESCRIBE_STRUCT(CopyBody, (), (src, dst))

namespace {


// Both paths of a rename or copy, checked in that order.
std::optional<http::Response> check_pair(std::string_view src, std::string_view dst) {
  // An empty result lets the handler go on. When both paths are bad, the answer speaks of src
  // alone.
  if (auto bad = refused(check_rel_path("src", src))) return bad;
  return refused(check_rel_path("dst", dst));
}

boost::json::object pair_details(const std::string& src, const std::string& dst) {
  // Used by rename and copy alike, so the audit rows of both have the same keys.
  boost::json::object details;
  details["dst"] = dst;
  details["src"] = src;
  return details;
}

// ---- POST /me/files/mkdir ----

asio::awaitable<http::Response> make_dir(const AppState& state, http::Request req) {
  auto call_ = co_await frame<MkdirBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const MkdirBody& body = call_->body;
  if (auto bad = refused(check_rel_path("path", body.path))) co_return std::move(*bad);
  // The default runs through the same parser as a given mode, so the helper receives one kind of
  // value either way. A bad mode is refused here, before the account is looked up.
  auto mode = parse_mode(body.mode.value_or("0755"));
  if (!mode) co_return problem(std::move(mode).error());
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto make = home->verb<hc::req::FsMkdir>();
  make.rel_path = body.path;
  make.mode = *mode;
  boost::json::object details;
  // The row names the directory only; the mode is recorded by chmod, not here.
  details["path"] = body.path;
  // call_audited yields the finished response, success or failure, so nothing is left to do here;
  // it fits operations whose reply has nothing to pass on to the caller.
  co_return co_await call_audited<hc::resp::FsDirCreated>(state, home->helper, std::move(make), call_->caller.user_id,
                                                          home->account.id, "fs.mkdir", std::move(details));
}

// ---- POST /me/files/rename ----

asio::awaitable<http::Response> rename(const AppState& state, http::Request req) {
  auto call_ = co_await frame<RenameBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const RenameBody& body = call_->body;
  if (auto bad = check_pair(body.src, body.dst)) co_return std::move(*bad);
  // The home itself may be neither moved away nor replaced, so both ends get this check on top of
  // the one for their form.
  if (auto bad = refused(check_not_home("src", body.src))) co_return std::move(*bad);
  if (auto bad = refused(check_not_home("dst", body.dst))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto move = home->verb<hc::req::FsRename>();
  move.src_rel_path = body.src;
  move.dst_rel_path = body.dst;
  // The details are built from body and not from `move`, which is given away in the same call;
  // body still holds its own copies of both paths.
  co_return co_await call_audited<hc::resp::FsRenamed>(state, home->helper, std::move(move), call_->caller.user_id,
                                                       home->account.id, "fs.rename", pair_details(body.src, body.dst));
}

// ---- POST /me/files/copy ----

asio::awaitable<http::Response> copy(const AppState& state, http::Request req) {
  auto call_ = co_await frame<CopyBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const CopyBody& body = call_->body;
  if (auto bad = check_pair(body.src, body.dst)) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto dup = home->verb<hc::req::FsCopy>();
  dup.src_rel_path = body.src;
  dup.dst_rel_path = body.dst;
  // change_audited is used in place of call_audited because the answer carries a number from the
  // helper's reply, so the reply itself is needed.
  auto copied = co_await change_audited<hc::resp::FsCopied>(state, home->helper, std::move(dup), call_->caller.user_id,
                                                            home->account.id, "fs.copy", pair_details(body.src, body.dst));
  if (!copied) co_return std::move(copied).error();
  boost::json::object answer;
  answer["bytes_copied"] = copied->bytes_copied;
  co_return json(200, answer);
}

// ---- POST /me/files/chmod ----

asio::awaitable<http::Response> chmod(const AppState& state, http::Request req) {
  auto call_ = co_await frame<ChmodBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const ChmodBody& body = call_->body;
  if (auto bad = refused(check_rel_path("path", body.path))) co_return std::move(*bad);
  // Unlike mkdir there is no default: a mode change without a mode has no meaning.
  auto mode = parse_mode(body.mode);
  if (!mode) co_return problem(std::move(mode).error());
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto change = home->verb<hc::req::FsChmod>();
  change.rel_path = body.path;
  change.mode = *mode;
  boost::json::object details;
  // The audit row keeps the mode as the caller wrote it, while the helper gets the parsed value.
  details["mode"] = body.mode;
  details["path"] = body.path;
  co_return co_await call_audited<hc::resp::FsChmodApplied>(state, home->helper, std::move(change),
                                                            call_->caller.user_id, home->account.id, "fs.chmod",
                                                            std::move(details));
}

}  // namespace

// The names rename and chmod below mean the handlers above: a name found in this namespace hides
// the C library's function of the same name. Moving this function to another namespace could
// change what they refer to.
http::Router entry_routes(AppState state) {
  http::Router r;
  r.post("/me/files/mkdir", bind(state, &make_dir));
  r.post("/me/files/rename", bind(state, &rename));
  r.post("/me/files/copy", bind(state, &copy));
  r.post("/me/files/chmod", bind(state, &chmod));
  return r;
}

}  // namespace halvenord::routes::user::files
