#pragma once
// The helper calls that work on a Node or Python application of a site: its build commands,
// its unit's control and its status, and the observation of an application coming up after a
// restart. Each call answers the reply it expects, or the text of what went wrong: the helper
// client's own text when the call failed, the expected reply's context with the debug form of a
// reply of another kind, or the exit code and error output of a command that failed. Callers
// put the text into their own error ("helper: {}" in a job).
#include "common/clock.hpp"
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace helper_client {
class HelperClient;
}

namespace halvenord::apps {

namespace hc = helper_client;

// How long a build command may run (the helper stops it then).
inline constexpr std::uint64_t build_timeout_secs = 600;

// The build of a site of `app_type` ("python" or "node") whose runtime executable is
// `bin_path`, in its application directory `app_dir`, as commands (each its argv, program
// first): python makes a virtual environment and installs requirements.txt into it, node runs
// `npm ci` with the npm beside the runtime.
std::vector<std::vector<std::string>> build_commands(std::string_view app_type, const std::filesystem::path& bin_path,
                                                     const std::filesystem::path& app_dir);

// Runs one build command as `account_uid` in `app_dir` with run_app_build. Failures:
// "unexpected response to RunAppBuild: {}", "app build `{}` exit {}: {}" (the command's texts
// joined with blanks, the exit code, the error output's tail as received).
boost::asio::awaitable<hv::Result<hc::resp::AppBuildResult, std::string>> run_app_build(
    std::shared_ptr<hc::HelperClient> helper, std::uint32_t account_uid, std::string app_dir,
    std::vector<std::string> argv, std::uint64_t timeout_secs = build_timeout_secs);

// Starts, stops or restarts the application of `site_id` (its lower-case hyphenated text).
// Failure on another reply: "unexpected response to AppControl(Restart): {}" (the action's name).
boost::asio::awaitable<hv::Result<hc::resp::AppControlled, std::string>> app_control(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id, hc::AppAction action);

// The application's state. Failure on another reply: "unexpected response to ReadAppStatus: {}".
boost::asio::awaitable<hv::Result<hc::resp::AppStatusReport, std::string>> read_app_status(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id);

// What an application became after a restart: read at once, then every `pause` until it is
// active ("running") or `window` has passed on `clock` since the call began ("crashed" when the
// last state was "failed", "starting" for any other). The pauses are timer waits.
struct Observation {
  std::chrono::milliseconds window{20'000};
  std::chrono::milliseconds pause{500};
};
boost::asio::awaitable<hv::Result<std::string, std::string>> observe_after_restart(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id, std::shared_ptr<const hv::Clock> clock,
    Observation timing = {});

}  // namespace halvenord::apps
