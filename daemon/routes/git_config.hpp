#pragma once
// The Git settings of a site (remote, branch, post-deploy hook), shared by the owner's route and
// the administrator's: the body, its checks, and the partial update with its audit row.
//
// A member that is absent or null leaves its column as it is; nothing can be set back to
// NULL. The remote and the branch are held to the rules Git is later handed them under
// (daemon/validate/git.hpp); the post hook to 1024 bytes. A remote's user information is stored
// apart from its URL, sealed (daemon/sites/git_remote.hpp). Audit rows carry the remote with its
// user information hidden and without its query, and the post hook's SHA-256 in hexadecimal
// (`deploy_post_hook_sha256`, null when it is not changed), never the hook itself.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::git_config {

struct PatchBody {
  std::optional<std::string> git_remote_url;
  std::optional<std::string> deploy_branch;
  std::optional<std::string> deploy_post_hook;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (git_remote_url, deploy_branch, deploy_post_hook))

inline constexpr std::size_t post_hook_max = 1024;

// The first rule the body breaks (remote, then branch, then post hook), as InputValidation.
std::optional<ApiError> check(const PatchBody& body);

// Updates the site of `account` (NotFound when there is none) and records `action` with
// `details` plus `git_remote_url` and `deploy_branch`, in one transaction: 204.
boost::asio::awaitable<http::Response> apply(AppState state, boost::uuids::uuid actor, boost::uuids::uuid site,
                                             boost::uuids::uuid account, PatchBody body, std::string action,
                                             boost::json::object details);

}  // namespace halvenord::routes::git_config

template <>
struct hv::json::Traits<halvenord::routes::git_config::PatchBody> {
  static constexpr std::string_view name = "PatchBody";
};
