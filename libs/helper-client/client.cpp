#include "helper_client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

namespace helper_client {

namespace {
constexpr std::chrono::seconds short_call{30};
constexpr std::chrono::seconds long_call{6 * 3600};
constexpr std::chrono::seconds grace{30};
// Own time-outs beyond a year are treated as a year (keeps the clock arithmetic finite).
constexpr std::uint64_t max_own_timeout = 365ull * 24 * 3600;

std::chrono::seconds own_timeout(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, max_own_timeout))) + grace;
}
}  // namespace

CallError withdrawn_call() { return CallError::of(CallError::Kind::withdrawn, "withdrawn before it was sent"); }

std::string_view kind_name(CallError::Kind kind) {
  switch (kind) {
    case CallError::Kind::unreached: return "unreached";
    case CallError::Kind::unsendable: return "unsendable";
    case CallError::Kind::place_timeout: return "place_timeout";
    case CallError::Kind::refused: return "refused";
    case CallError::Kind::reply_lost: return "reply_lost";
    case CallError::Kind::reply_timeout: return "reply_timeout";
    case CallError::Kind::reply_too_long: return "reply_too_long";
    case CallError::Kind::reply_declined: return "reply_declined";
    case CallError::Kind::withdrawn: return "withdrawn";
  }
  return "unknown";
}

std::chrono::seconds call_deadline(const Request& request) {
  switch (request.verb()) {
    case Verb::GitSubprocess: return own_timeout(request.get_if<req::GitSubprocess>()->timeout_secs);
    case Verb::RunAppBuild: return own_timeout(request.get_if<req::RunAppBuild>()->timeout_secs);
    case Verb::FsDelete: return request.get_if<req::FsDelete>()->recursive ? long_call : short_call;
    case Verb::DeleteUser: return request.get_if<req::DeleteUser>()->purge ? long_call : short_call;
    case Verb::ResticRun:
    case Verb::MariadbDumpDb:
    case Verb::MariadbImportDump:
    case Verb::WpDownload:
    case Verb::WpExtract:
    case Verb::WpWriteConfig:
    case Verb::WpRunInstall:
    case Verb::FsExtract:
    case Verb::FsCompress:
    case Verb::FsCopy:
    case Verb::FsReadFile:   // a whole file, up to max_file_read_bytes, in one reply
    case Verb::FsWriteFile:  // a whole file in one request
    case Verb::FsSearch:     // walks the tree below its root
    case Verb::CleanupBackupTemp:
    case Verb::DeleteRestoreStaging:
    case Verb::ReadAccessLog:
      return long_call;
    default:
      return short_call;
  }
}

// A verb's own time-out bounds how long it runs; the grace beyond it only covers the way there
// and back. A call whose own time-out is no longer than a short call runs no longer than one,
// and takes its place among them.
bool long_running(const Request& request) { return call_deadline(request) > short_call + grace; }

namespace {

std::size_t encoded_bound(std::uint64_t bytes, std::uint64_t per_byte) {
  constexpr auto most = std::numeric_limits<std::size_t>::max() - reply_framing;
  if (bytes > most / per_byte) return std::numeric_limits<std::size_t>::max();
  return std::max(max_reply_line, static_cast<std::size_t>(bytes * per_byte) + reply_framing);
}

// A JSON string spends at most 6 characters on a byte (\u00XX); a byte array 4 ("255,").
constexpr std::uint64_t string_chars = 6;
constexpr std::uint64_t array_chars = 4;

}  // namespace

std::size_t max_reply_bytes(const Request& request) {
  switch (request.verb()) {
    case Verb::ReadAccessLog: return encoded_bound(request.get_if<req::ReadAccessLog>()->max_bytes, string_chars);
    case Verb::ReadBandwidthLog: return encoded_bound(max_bandwidth_log_bytes, string_chars);
    case Verb::FsReadFile: return encoded_bound(max_file_read_bytes, array_chars);
    default: return max_reply_line;
  }
}

std::string reply_too_long_text(std::size_t limit) {
  if (limit == max_reply_line) return std::string(reply_too_long);
  return "protocol error: reply line longer than " + std::to_string((limit + (std::size_t{1} << 20) - 1) >> 20) +
         " MiB";
}

namespace {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The waiters are held weakly: a waiter whose coroutine was destroyed while it waited (its
// io_context torn down) is passed over instead of taking a slot that nobody would give back.
struct Gate {
  std::mutex mutex;
  std::size_t used = 0;
  std::deque<std::weak_ptr<Wake>> waiting;
};

Gate& gate() {
  static auto* g = new Gate();  // never destroyed: slots may be released during exit
  return *g;
}

}  // namespace

void LargeReplies::Slot::release() {
  if (!held_) return;
  held_ = false;
  std::shared_ptr<Wake> next;
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    while (!next && !g.waiting.empty()) {
      next = g.waiting.front().lock();
      g.waiting.pop_front();
    }
    if (!next) {
      --g.used;
      return;
    }
  }
  // The slot passes to the next waiter (the channel keeps the wake-up until it waits).
  next->try_send(boost::system::error_code{});
}

boost::asio::awaitable<LargeReplies::Slot> LargeReplies::acquire() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.used < slots) {
      ++g.used;
      co_return Slot(true);
    }
    g.waiting.push_back(wake);
  }
  auto [ec] = co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return Slot(true);
  // Cancelled (the call's deadline): give up the place in the queue, or the slot when it had
  // come meanwhile.
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    const auto it = std::find_if(g.waiting.begin(), g.waiting.end(),
                                 [&wake](const std::weak_ptr<Wake>& w) { return w.lock() == wake; });
    if (it != g.waiting.end()) {
      g.waiting.erase(it);
      co_return Slot(false);
    }
  }
  Slot granted(true);
  granted.release();
  co_return Slot(false);
}

boost::asio::awaitable<CallResult> HelperClient::call_into(Request request, std::shared_ptr<ReplySink> sink) {
  auto reply = co_await call(std::move(request));
  if (!reply) co_return reply;
  bool taken = true;
  if (auto* read = reply->get_if<resp::FsFileRead>();
      read && sink->form() == ReplySink::Form::byte_string && sink->member() == "bytes") {
    auto& bytes = read->bytes.value;
    taken = sink->take(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    Bytes().swap(bytes);
  } else if (auto* log = reply->get_if<resp::AccessLogLines>();
             log && sink->form() == ReplySink::Form::string_list && sink->member() == "lines") {
    for (const auto& line : log->lines) {
      if (!(taken = sink->take(line))) break;
    }
    std::vector<std::string>().swap(log->lines);
  }
  if (!taken) co_return std::unexpected(CallError::of(CallError::Kind::reply_declined, std::string(sink_refused)));
  co_return reply;
}

boost::asio::awaitable<CallResult> HelperClient::call_for(Request request, std::shared_ptr<ReplySink> sink,
                                                          CallFor who) {
  if (who.before_send && !co_await who.before_send()) co_return std::unexpected(withdrawn_call());
  if (sink) co_return co_await call_into(std::move(request), std::move(sink));
  co_return co_await call(std::move(request));
}

namespace {

class ForWhom final : public HelperClient {
 public:
  ForWhom(std::shared_ptr<HelperClient> inner, CallFor who) : inner_(std::move(inner)), who_(std::move(who)) {}
  boost::asio::awaitable<CallResult> call(Request request) override {
    co_return co_await inner_->call_for(std::move(request), nullptr, who_);
  }
  boost::asio::awaitable<CallResult> call_into(Request request, std::shared_ptr<ReplySink> sink) override {
    co_return co_await inner_->call_for(std::move(request), std::move(sink), who_);
  }
  boost::asio::awaitable<CallResult> call_for(Request request, std::shared_ptr<ReplySink> sink, CallFor who) override {
    co_return co_await inner_->call_for(std::move(request), std::move(sink), std::move(who));
  }
  boost::asio::awaitable<CallResult> probe() override { co_return co_await inner_->probe(); }

 private:
  std::shared_ptr<HelperClient> inner_;
  const CallFor who_;
};

}  // namespace

std::shared_ptr<HelperClient> for_whom(std::shared_ptr<HelperClient> inner, CallFor who) {
  return std::make_shared<ForWhom>(std::move(inner), std::move(who));
}

boost::asio::awaitable<CallResult> HelperClient::probe() {
  Request ping = req::Ping{};
  co_return co_await call(std::move(ping));
}

std::size_t LargeReplies::in_use() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.used;
}

}  // namespace helper_client
