#pragma once
// The helper calls that work on a Node or Python application of a site: its build commands,
// its unit's control and its status, and the observation of an application coming up after a
// restart. Each call answers the reply it expects, or what went wrong (AppCallError): the
// helper call's failure with the client's text, or the expected reply's context with the debug
// form of a reply of another kind, or the exit code and error output of a command that failed.
// Callers put the text into their own error ("helper: {}" in a job).
#include "common/clock.hpp"
#include "common/result.hpp"
#include "helper_client/call_error.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helper_client {
class HelperClient;
}

namespace halvenord::apps {

namespace hc = helper_client;

// A failed application call: the helper call itself failed (`call`, whose kind says whether the
// helper was asked at all), or the helper answered otherwise than the call needs; `text` says
// what went wrong.
struct AppCallError {
  std::optional<hc::CallError> call;
  std::string text;
};
template <class T>
using AppResult = hv::Result<T, AppCallError>;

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
boost::asio::awaitable<AppResult<hc::resp::AppBuildResult>> run_app_build(
    std::shared_ptr<hc::HelperClient> helper, std::uint32_t account_uid, std::string app_dir,
    std::vector<std::string> argv, std::uint64_t timeout_secs = build_timeout_secs);

// Starts, stops or restarts the application of `site_id` (its lower-case hyphenated text).
// Failure on another reply: "unexpected response to AppControl(Restart): {}" (the action's name).
boost::asio::awaitable<AppResult<hc::resp::AppControlled>> app_control(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id, hc::AppAction action);

// The application's state. Failure on another reply: "unexpected response to ReadAppStatus: {}".
boost::asio::awaitable<AppResult<hc::resp::AppStatusReport>> read_app_status(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id);

// What an application became after a restart: read at once, then every `pause` until it is
// active ("running") or `window` has passed on `clock` since the call began ("crashed" when the
// last state was "failed", "starting" for any other). The pauses are timer waits.
struct Observation {
  std::chrono::milliseconds window{20'000};
  std::chrono::milliseconds pause{500};
};
boost::asio::awaitable<AppResult<std::string>> observe_after_restart(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id, std::shared_ptr<const hv::Clock> clock,
    Observation timing = {});

}  // namespace halvenord::apps
