// GET /me/files/search: entries below a directory of the home that match a pattern.
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/routes/user/me/files/names.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvenord::routes::user::files {

namespace {


// The search's query: `root` is looked for before `q`.
struct SearchQuery {
  std::string root;
  std::string pattern;
  // With both keys missing, the answer names `root`, since the first failure returns at once.
  static Taken<SearchQuery> from_request(const http::Request& req) {
    auto root = required_query(req, "root");
    if (!root) return std::unexpected(std::move(root).error());
    auto pattern = required_query(req, "q");
    if (!pattern) return std::unexpected(std::move(pattern).error());
    return SearchQuery{std::move(*root), std::move(*pattern)};
  }
};

asio::awaitable<http::Response> search(const AppState& state, http::Request req) {
  auto call_ = co_await frame<NoBody, SearchQuery>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  // Only the root is held to the path rule, before any account lookup; the pattern goes to the
  // helper as the client gave it. An empty root passes and means the home itself.
  if (auto bad = refused(check_rel_path("root", call_->query.root))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto find = home->verb<hc::req::FsSearch>();
  // Both texts can be moved out because nothing below reads the query again.
  find.root_rel_path = std::move(call_->query.root);
  find.pattern = std::move(call_->query.pattern);
  // The type named here must be the kind that answers FsSearch: send checks the reply against the
  // verb, and call then unwraps it as this type.
  auto found = co_await call<hc::resp::FsSearchResults>(home->helper, std::move(find));
  if (!found) co_return std::move(found).error();
  boost::json::array matches;
  matches.reserve(found->matches.size());
  for (const auto& e : found->matches) matches.push_back(entry_object(e));
  boost::json::object answer;
  answer["matches"] = std::move(matches);
  // Passed on from the helper, so a client can tell a cut-short list from a complete one.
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
