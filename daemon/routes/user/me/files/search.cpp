// GET /me/files/search: entries below a directory of the home that match a pattern.
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/me/files/names.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvenord::routes::user::files {

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;

asio::awaitable<http::Response> search(const AppState& state, http::Request req) {
  auto who = co_await caller(req, state);
  if (!who) co_return std::move(who).error();
  // `root` is looked for before `q`.
  auto root = required_query(req, "root");
  if (!root) co_return std::move(root).error();
  auto pattern = required_query(req, "q");
  if (!pattern) co_return std::move(pattern).error();
  if (auto no = scope_refusal(req, *who)) co_return std::move(*no);
  if (auto bad = refused(check_rel_path("root", *root))) co_return std::move(*bad);
  auto home = co_await account_home(state, who->user_id);
  if (!home) co_return std::move(home).error();

  auto find = home->verb<hc::req::FsSearch>();
  find.root_rel_path = std::move(*root);
  find.pattern = std::move(*pattern);
  auto found = co_await call<hc::resp::FsSearchResults>(home->helper, std::move(find));
  if (!found) co_return std::move(found).error();
  boost::json::array matches;
  matches.reserve(found->matches.size());
  for (const auto& e : found->matches) matches.push_back(entry_object(e));
  boost::json::object answer;
  answer["matches"] = std::move(matches);
  answer["truncated"] = found->truncated;
  co_return json(200, answer);
}

}  // namespace

http::Router search_routes(AppState state) {
  http::Router r;
  r.get("/me/files/search", bind(state, &search));
  return r;
}

}  // namespace halvenord::routes::user::files
