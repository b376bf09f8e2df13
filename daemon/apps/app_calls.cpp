/*
 * Turns operations on an application into requests to the helper and narrows each reply to the one
 * type that fits. The three request coroutines follow the same path: build the request, await the
 * helper, pass on a failed call, then check the reply's type before copying it out. The
 * observation after a restart repeats the status call on a timer until it can name an outcome. The
 * build commands are only computed here; a caller hands them to the build call one at a time, in
 * the order given.
 */
#include "daemon/apps/app_calls.hpp"

#include "helper_client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace halvenord::apps {

namespace asio = boost::asio;

namespace {

std::string_view action_name(hc::AppAction action) {
  switch (action) {
    case hc::AppAction::Start: return "Start";
    case hc::AppAction::Stop: return "Stop";
    case hc::AppAction::Restart: return "Restart";
  }
  // Reached only by a value outside the named enumerators, which an enum class can still hold.
  return "Restart";
}

// The helper call failed.
std::unexpected<AppCallError> failed(hc::CallError e) {
  // The text is taken first because the next line moves `e` into the error.
  std::string text = e.text();
  return std::unexpected(AppCallError{std::move(e), std::move(text)});
}
// The helper answered otherwise than the call needs.
std::unexpected<AppCallError> answered(std::string text) { return std::unexpected(AppCallError{std::nullopt, std::move(text)}); }

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  // The separator depends on `out` still being empty, so {"npm", "ci"} becomes "npm ci". Arguments
  // with blanks are not quoted, so the result suits messages and not execution.
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> build_commands(std::string_view app_type, const std::filesystem::path& bin_path,
                                                     const std::filesystem::path& app_dir) {
  if (app_type == "python") {
    // The order matters: the second command runs the pip that the first one puts in place. The
    // first names "venv" relatively, so it has to run in `app_dir` for the two paths to meet.
    return {{bin_path.string(), "-m", "venv", "venv"},
            {(app_dir / "venv" / "bin" / "pip").string(), "install", "-r", "requirements.txt"}};
  }
  if (app_type == "node") {
    // "/opt/node/bin/node" gives "/opt/node/bin/npm". A bare "node" has no parent path, so plain
    // "npm" is left to the lookup of whoever runs it.
    const auto dir = bin_path.parent_path();
    return {{dir.empty() ? std::string("npm") : (dir / "npm").string(), "ci"}};
  }
  // Another type gives an empty list, not an error.
  return {};
}

asio::awaitable<AppResult<hc::resp::AppBuildResult>> run_app_build(
    std::shared_ptr<hc::HelperClient> helper, std::uint32_t account_uid, std::string app_dir,
    std::vector<std::string> argv, std::uint64_t timeout_secs) {
  // Built before `argv` is moved into the request, since the failure message needs it afterwards.
  const std::string shown = joined(argv);
  hc::Request request = hc::req::RunAppBuild{account_uid, hc::Path(std::move(app_dir)), std::move(argv), timeout_secs};
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return failed(std::move(reply).error());
  const auto* built = reply->get_if<hc::resp::AppBuildResult>();
  if (built == nullptr) co_return answered(fmt::format("unexpected response to RunAppBuild: {}", reply->fmt()));
  // The helper call itself succeeded here, so the error leaves `call` empty; that is how a caller
  // tells a failed command from a failed call.
  if (built->exit_code != 0) {
    co_return answered(fmt::format("app build `{}` exit {}: {}", shown, built->exit_code, built->stderr_tail));
  }
  // `built` points into the local `reply`, so the result is copied out.
  co_return *built;
}

asio::awaitable<AppResult<hc::resp::AppControlled>> app_control(std::shared_ptr<hc::HelperClient> helper,
                                                                             std::string site_id,
                                                                             hc::AppAction action) {
  hc::Request request = hc::req::AppControl{std::move(site_id), action};
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return failed(std::move(reply).error());
  const auto* controlled = reply->get_if<hc::resp::AppControlled>();
  if (controlled == nullptr) {
    co_return answered(fmt::format("unexpected response to AppControl({}): {}", action_name(action), reply->fmt()));
  }
  co_return *controlled;
}

asio::awaitable<AppResult<hc::resp::AppStatusReport>> read_app_status(
    std::shared_ptr<hc::HelperClient> helper, std::string site_id) {
  hc::Request request = hc::req::ReadAppStatus{std::move(site_id)};
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return failed(std::move(reply).error());
  const auto* report = reply->get_if<hc::resp::AppStatusReport>();
  if (report == nullptr) co_return answered(fmt::format("unexpected response to ReadAppStatus: {}", reply->fmt()));
  co_return *report;
}

asio::awaitable<AppResult<std::string>> observe_after_restart(std::shared_ptr<hc::HelperClient> helper,
                                                                           std::string site_id,
                                                                           std::shared_ptr<const hv::Clock> clock,
                                                                           Observation timing) {
  // Taken before the first read, so time spent in the helper calls counts against the window. The
  // window ends only as `clock` advances, while the pauses run on the steady timer.
  const auto deadline = clock->now() + std::chrono::duration_cast<std::chrono::microseconds>(timing.window);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto report = co_await read_app_status(helper, site_id);
    // A failed read ends the observation at once; it is not retried.
    if (!report) co_return std::unexpected(std::move(report).error());
    if (report->active) co_return std::string("running");
    // Tested after the read, so even a zero window gets one look. A "failed" state before the
    // deadline does not end the loop, because a later read may still find the application active.
    if (clock->now() >= deadline) co_return std::string(report->sub_state == "failed" ? "crashed" : "starting");
    pause.expires_after(timing.pause);
    // With as_tuple an interrupted wait yields an error code instead of throwing; the code is
    // ignored and the loop reads again.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace halvenord::apps
