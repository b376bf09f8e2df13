// The stand-in's listeners and connections: one request line in, one reply line out, with
// the scripted faults applied.
#include "dev_helper/dev_helper.hpp"

#include "common/log.hpp"
#include "dev_helper/state.hpp"
#include "dev_helper/web.hpp"
#include "helper_client/unix_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace dev_helper {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// Makes the scripted faults, runs counted background work, and carries a helper from creation to
// stop. create() settles the sandbox path, starts again what is installed there and, with a web
// backend, arms the nightly log rotation. The state is shared: `mu` guards the faults, the
// received requests and the closers, while `records_mu` guards the reported statuses and the
// reboot count. Whatever has to end registers a closer, and stop() runs the closers once it has
// let go of the lock.
constexpr std::string_view log_target = "halvenord::dev_helper";

// Like the factories after it, sets the kind and the fields that kind uses and leaves the rest at
// their defaults. None sets `times`, so a fault meant to run out gets its count from the caller
// before script().
Fault Fault::error(std::int32_t code, std::string message, std::optional<boost::json::value> data) {
  Fault f;
  f.kind = Kind::Error;
  f.code = code;
  f.message = std::move(message);
  f.data = std::move(data);
  return f;
}
Fault Fault::wrong_kind_of(hc::ResponseKind k) {
  Fault f;
  f.kind = Kind::WrongKind;
  f.wrong_kind = k;
  return f;
}
Fault Fault::delayed(std::chrono::milliseconds d) {
  Fault f;
  f.kind = Kind::Delay;
  f.delay = d;
  return f;
}
Fault Fault::close() {
  Fault f;
  f.kind = Kind::Close;
  return f;
}
Fault Fault::lost() {
  Fault f;
  f.kind = Kind::Lost;
  return f;
}
Fault Fault::raw_line(std::string text, bool newline, bool close_after) {
  Fault f;
  f.kind = Kind::Raw;
  f.raw = std::move(text);
  f.newline = newline;
  f.close_after = close_after;
  return f;
}
Fault Fault::wrong_id(std::uint64_t id) {
  Fault f;
  f.kind = Kind::WrongId;
  f.id = id;
  return f;
}
Fault Fault::endless() {
  Fault f;
  f.kind = Kind::Endless;
  return f;
}

Fault Fault::replying(hc::Response r) {
  Fault f;
  f.kind = Kind::Reply;
  f.reply = std::move(r);
  return f;
}

Fault Fault::held() {
  Fault f;
  f.kind = Kind::Held;
  return f;
}

// Runs the work on a detached thread that only `running_` keeps track of. Once stop() has begun,
// new work is dropped without a word to the caller.
void Workers::post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Counted before the thread exists, so a stop() that comes right after post() already waits for
  // it.
  ++running_;
  std::thread([this, work = std::move(work)]() mutable {
    work();
    // Destroys what the work captured while it still counts as running, so those objects are gone
    // by the time stop() returns.
    work = nullptr;
    // The last touch of this object: stop() returns only once it has the mutex back.
    std::lock_guard done(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

// Refuses new work first, so the count can only fall, then waits for zero. Work run by post() must
// not call this: it would wait for its own count to drop.
void Workers::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.wait(lock, [&] { return running_ == 0; });
}

std::size_t Workers::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Takes the first fault that fits, in the order scripted; one without a verb fits every request.
// With `times` 2 it is handed out twice and erased on the second; with `times` 0 or less it stays
// until clear_faults().
std::optional<Fault> DevHelper::State::take_fault(hc::Verb verb) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->first && *it->first != verb) continue;
    // Copied before the count changes, because the erase below destroys the entry.
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}


// ---------------------------------------------------------------------------------------------

DevHelper::DevHelper(asio::any_io_executor ex, std::filesystem::path sandbox, DevHelperOptions options)
    : ex_(std::move(ex)), state_(std::make_shared<State>(std::move(sandbox), std::move(options))) {}

DevHelper::~DevHelper() { stop(); }

hv::Result<std::shared_ptr<DevHelper>, std::string> DevHelper::create(asio::any_io_executor ex,
                                                                      std::filesystem::path sandbox,
                                                                      DevHelperOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(sandbox, ec);
  if (ec) return std::unexpected("sandbox " + sandbox.string() + ": " + ec.message());
  // Resolved only after the directories are made, since canonical() fails on a path that does not
  // exist.
  auto canonical = std::filesystem::canonical(sandbox, ec);
  if (ec) return std::unexpected("sandbox " + sandbox.string() + ": " + ec.message());
  std::shared_ptr<DevHelper> helper(new DevHelper(std::move(ex), std::move(canonical), std::move(options)));
  helper->serve_installed();
  // Needs the shared_ptr made above, because the rotation calls shared_from_this(); a constructor
  // could not do this.
  if (helper->state_->options.web) helper->rotate_at_midnight();
  return helper;
}

// Returns an empty text on success, otherwise the reason.
std::string DevHelper::rotate_logs() {
  if (!state_->options.web) return "this helper has no web backend";
  std::string why;
  {
    // Held for the rotation alone and released before the logging, so no other holder of the web
    // configuration's turn works during the renames.
    auto turn = state_->turns.take(Turns::web_config());
    why = web::rotate_logs(*state_->options.web, state_->sandbox);
  }
  if (why.empty()) hv::log::info(log_target, "logs rotated", {{"sandbox", sandbox().c_str()}});
  else hv::log::warn(log_target, "logs not rotated", {{"sandbox", sandbox().c_str()}, {"error", why.c_str()}});
  return why;
}

void DevHelper::rotate_at_midnight() {
  // The timer and its end on one strand; an end that comes first leaves nothing to wait for.
  auto strand = asio::make_strand(ex_);
  auto timer = std::make_shared<asio::system_timer>(strand);
  auto ended = std::make_shared<bool>(false);
  {
    std::lock_guard lock(state_->mu);
    state_->listener_closers.push_back([strand, timer, ended] {
      asio::post(strand, [timer, ended] {
        *ended = true;
        timer->cancel();
      });
    });
  }
  // The coroutine keeps only a weak reference, so a wait of many hours does not keep the helper
  // alive.
  std::weak_ptr<DevHelper> weak = shared_from_this();
  asio::co_spawn(
      strand,
      [weak, timer, ended]() -> asio::awaitable<void> {
        while (!*ended) {
          // Worked out afresh from the current time in every round, so days of unequal length do
          // not shift the rotation.
          timer->expires_at(web::next_local_midnight(std::chrono::system_clock::now()));
          auto [ec] = co_await timer->async_wait(as_tuple(use_awaitable));
          auto helper = weak.lock();
          // A cancelled wait arrives as `ec`. A timer that had already expired when the closer ran
          // completes without an error, and only `ended` tells that case.
          if (ec || *ended || !helper) co_return;
          helper->rotate_logs();
        }
      },
      asio::detached);
}

// Asks for the installed PHP-FPM pools, then nginx, then the applications marked as started. A
// failure is logged and the rest goes on, so it does not fail create(). A missing directory only
// sets `ec` and the loop has no rounds.
void DevHelper::serve_installed() {
  const auto& options = state_->options;
  const auto report = [](const std::string& what, const Answer& a) {
    if (!a.response)
      hv::log::warn(log_target, "what was installed is not served", {{"what", what.c_str()}, {"error", a.message.c_str()}});
  };
  if (options.php_fpm) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sandbox() / "php-fpm", ec)) {
      if (e.is_directory()) report("php-fpm " + e.path().filename().string(), answer(hc::req::ReloadPhpFpm{e.path().filename().string()}));
    }
  }
  if (options.web) report("nginx", answer(hc::req::ReloadNginx{}));
  if (options.run_apps) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sandbox() / "systemd", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("app-") || !name.ends_with(".service.d") || !std::filesystem::exists(e.path() / "started"))
        continue;
      // Cuts 4 characters in front and 10 behind: "app-blog.service.d" has 18, which leaves the 4
      // of "blog".
      const std::string site = name.substr(4, name.size() - 4 - std::string_view(".service.d").size());
      report("application of site " + site, answer(hc::req::AppControl{site, hc::AppAction::Start}));
    }
  }
}

void DevHelper::release_held() {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(state_->mu);
    // Raised under the same lock that empties the wakers, so nobody holding `mu` sees one change
    // without the other.
    ++state_->held_releases;
    wakers = std::move(state_->held_wakers);
    state_->held_wakers.clear();
  }
  // Called with `mu` released, so a waker may take it.
  for (auto& [id, wake] : wakers) wake();
}

// May run more than once, as the destructor calls it too. It does not wait for every closer's
// effect: the rotation's closer only posts to its strand.
void DevHelper::stop() {
  release_held();
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(state_->mu);
    closers = std::move(state_->listener_closers);
    state_->listener_closers.clear();
    // Copied, while the listeners' closers are moved out: a connection's closer stays registered
    // and can be called again by a later stop() or drop_connections().
    for (auto& [id, c] : state_->closers) closers.push_back(c);
  }
  for (auto& c : closers) c();
}

// Leaves the listeners' closers alone, so only the present connections are closed.
void DevHelper::drop_connections() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, c] : state_->closers) closers.push_back(c);
  }
  for (auto& c : closers) c();
}

// Appends, so order matters: a lasting fault without a verb, scripted first, hides any scripted
// after it.
void DevHelper::script(std::optional<hc::Verb> verb, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.emplace_back(verb, std::move(fault));
}

void DevHelper::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Returns a copy made under the lock, which later requests do not change.
std::vector<Received> DevHelper::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

void DevHelper::clear_received() {
  std::lock_guard lock(state_->mu);
  state_->received.clear();
}

void DevHelper::set_service_status(hc::ServiceStatusReport report) {
  std::lock_guard lock(state_->records_mu);
  state_->service_status = report;
}

void DevHelper::set_app_status(const std::string& site_id, hc::resp::AppStatusReport report) {
  std::lock_guard lock(state_->records_mu);
  state_->app_reports.insert_or_assign(site_id, std::move(report));
}

std::size_t DevHelper::reboots_requested() const {
  std::lock_guard lock(state_->records_mu);
  return state_->reboots;
}

std::size_t DevHelper::connections_accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::size_t DevHelper::calls_waiting_for_a_turn() const { return state_->turns.waiting(); }

const std::filesystem::path& DevHelper::sandbox() const { return state_->sandbox.dir(); }

DevHelper::Answer DevHelper::answer(const hc::Request& request) { return answer_request(*state_, request); }

}  // namespace dev_helper
