#pragma once
// The `deploy_site` job: brings the Git working tree at a site's document root to the head of a
// branch of the site's remote, runs the site's post-deploy hook, builds and restarts a Node or
// Python application (and records what it became), stamps the deployed commit on the site and
// announces the deploy. Every command runs on the host of the site's account, as the account's
// user, through its helper. A failed deploy is announced too and leaves everything as it was
// left: the rollback does nothing.
//
// Before the fetch the working tree's `origin` is pointed at the site's git_remote_url (the
// tree is made a repository first when it is none), so a new site deploys and a changed remote
// takes effect at the next deploy. The branch and the remote are checked again before Git sees
// them (daemon/validate/git.hpp), and URL credentials in Git's error output are shown as "***".

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::deploy_site {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// `post_hook` may be absent or null, and may be left off the end of the array form.
struct Payload {
  SiteId site_id;
  std::string branch;  // any text decodes; the run refuses what is no branch name
  std::optional<std::string> post_hook;  // shell command line run after the reset; none: no hook
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, branch, post_hook))

// The journal, in the order of the variants.
struct GitFetched {
  friend bool operator==(const GitFetched&, const GitFetched&) = default;
};
BOOST_DESCRIBE_STRUCT(GitFetched, (), ())
struct GitReset {
  std::string sha;  // the head commit after the reset
  friend bool operator==(const GitReset&, const GitReset&) = default;
};
BOOST_DESCRIBE_STRUCT(GitReset, (), (sha))
struct PostHookRan {
  friend bool operator==(const PostHookRan&, const PostHookRan&) = default;
};
BOOST_DESCRIBE_STRUCT(PostHookRan, (), ())
struct AppBuilt {
  friend bool operator==(const AppBuilt&, const AppBuilt&) = default;
};
BOOST_DESCRIBE_STRUCT(AppBuilt, (), ())
struct AppRestarted {
  friend bool operator==(const AppRestarted&, const AppRestarted&) = default;
};
BOOST_DESCRIBE_STRUCT(AppRestarted, (), ())
struct DbUpdated {
  friend bool operator==(const DbUpdated&, const DbUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(DbUpdated, (), ())
using kinds::WebhookFannedOut;

using Step = std::variant<GitFetched, GitReset, PostHookRan, AppBuilt, AppRestarted, DbUpdated, WebhookFannedOut>;

// The commands' time-outs, handed to the helper (which stops a command then).
inline constexpr std::uint32_t fetch_timeout_secs = 300;
inline constexpr std::uint32_t reset_timeout_secs = 60;
inline constexpr std::uint32_t head_timeout_secs = 5;
inline constexpr std::uint32_t hook_timeout_secs = 600;
// How much of a failure's text the failure announcement carries as `stderr_excerpt`.
inline constexpr std::size_t stderr_excerpt_chars = 1024;

// `text` with the user information of every URL in it replaced by "***": everything between
// "://" and the last '@' before the next '/' ("https://user:pass@host/x" -> "https://***@host/x"),
// whatever quotes or brackets it holds.
std::string redact_urls(std::string_view text);

// SiteKeyed: two deploys of a site never overlap.
struct Kind : SiteKeyed, UndoesNothing {
  static constexpr JobKind kind = JobKind::deploy_site;
  using Payload = deploy_site::Payload;
  using Step = deploy_site::Step;

  // The deploy, then, when it failed, the failure announcement; the deploy's error unchanged.
  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static std::string describe(const Step& step);
};

}  // namespace halvenord::jobs::kinds::deploy_site

template <>
struct hv::json::Traits<halvenord::jobs::kinds::deploy_site::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "post_hook"; }
};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::deploy_site::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::deploy_site::Kind>;
