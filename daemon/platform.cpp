/*
 * Holds two caches that requests share, and the readers that fill one of them. A task that misses
 * a mail client calls begin_build; the builder inserts its client and calls end_build, while the
 * others sit in wait_build and then call find again. Clients and running builds are guarded by one
 * mutex, which is not held across a suspension. A stale status snapshot is renewed by asking the
 * helper first, then reading memory, load and disk figures, where an unreadable source gives zeros
 * instead of an error.
 */
#include "daemon/platform.hpp"

#include "common/text.hpp"
#include "helper_client/client.hpp"
#include "helper_client/detail/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace halvenord {

namespace hc = helper_client;

MailcowClients::Client MailcowClients::find(const boost::uuids::uuid& host_id) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(host_id);
  return it == clients_.end() ? nullptr : it->second.client;
}

// An entry that is too old counts as a miss: with version 4 cached, asking for 3 or 4 returns the
// client and asking for 5 returns null.
MailcowClients::Client MailcowClients::find(const boost::uuids::uuid& host_id, std::int64_t version) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(host_id);
  return it == clients_.end() || it->second.version < version ? nullptr : it->second.client;
}

bool MailcowClients::insert(const boost::uuids::uuid& host_id, Client client, std::int64_t version) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so a client's
  // destructor never runs while other tasks wait for the mutex.
  Client dropped;  // released after the lock
  std::unique_lock lock(mutex_);
  auto it = clients_.find(host_id);
  if (it == clients_.end()) {
    clients_.emplace(host_id, Entry{std::move(client), version});
    return true;
  }
  // An equal version replaces the client: over an entry of version 5, a 4 is refused, a 5 or 6 is
  // stored.
  if (it->second.version > version) return false;
  dropped = std::exchange(it->second.client, std::move(client));
  it->second.version = version;
  return true;
}

// An unknown host is a no-op. A running build is left alone, so it may still insert its client
// afterwards.
void MailcowClients::evict(const boost::uuids::uuid& host_id) {
  Client dropped;  // released after the lock
  std::unique_lock lock(mutex_);
  if (auto it = clients_.find(host_id); it != clients_.end()) {
    dropped = std::move(it->second.client);
    clients_.erase(it);
  }
}

// Closing the channel wakes every task waiting on it, and any later wait returns at once.
struct MailcowClients::Flight {
  Flight(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point until)
      : ended(std::move(executor)), deadline(until) {}
  // Nothing is sent on it; closing is the signal. The concurrent kind lets builder and waiters run
  // on different threads.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  std::chrono::steady_clock::time_point deadline;
};

MailcowClients::BuildTurn MailcowClients::begin_build(const boost::uuids::uuid& host_id,
                                                      boost::asio::any_io_executor executor) {
  std::unique_lock lock(mutex_);
  // A late task gets the original deadline, not a new one: joining 20 s into a 30 s build leaves
  // 10 s to wait. The flight stays in the map past its deadline until end_build removes it, so a
  // builder that skipped that call would leave later tasks joining a dead build.
  if (auto it = flights_.find(host_id); it != flights_.end()) return {it->second, false, it->second->deadline};
  const auto deadline = std::chrono::steady_clock::now() + build_deadline;
  auto flight = std::make_shared<Flight>(std::move(executor), deadline);
  flights_.emplace(host_id, flight);
  return {std::move(flight), true, deadline};
}

void MailcowClients::end_build(const boost::uuids::uuid& host_id, const std::shared_ptr<Flight>& flight) {
  {
    std::unique_lock lock(mutex_);
    // The pointer is compared so that a repeated or late call cannot remove a newer build of the
    // same host.
    if (auto it = flights_.find(host_id); it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  // Closed only after the erase: a woken task that still finds no client then starts a new build
  // instead of joining the ended one.
  flight->ended.close();
}

boost::asio::awaitable<bool> MailcowClients::wait_build(std::shared_ptr<Flight> flight) {
  // The flight is a parameter, not a capture, so the coroutine frame itself keeps it alive during
  // the receive. as_tuple turns the error that closing delivers into a value instead of an
  // exception.
  auto receive = [](std::shared_ptr<Flight> f) -> boost::asio::awaitable<bool> {
    (void)co_await f->ended.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return true;
  };
  const auto deadline = flight->deadline;
  auto ended = co_await hc::detail::with_deadline(receive(flight), deadline);
  // True says only that the build ended, not that it succeeded; the caller has to look the client
  // up again.
  co_return ended.has_value();
}

std::size_t MailcowClients::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

namespace system_status {

namespace {

std::vector<std::string_view> words(std::string_view text) { return hv::text::split_whitespace(text); }

// An unsigned decimal 64-bit number, a leading '+' allowed; anything else is 0.
std::uint64_t u64_or_zero(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word must be consumed: "12kB" and a number too large for 64 bits both give 0.
  return (ec == std::errc() && end == word.data() + word.size() && !word.empty()) ? v : 0;
}

double f64_or_zero(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  return (ec == std::errc() && end == word.data() + word.size() && !word.empty()) ? v : 0;
}

// used / total as a percentage; the used part never below zero.
double used_pct(std::uint64_t total, std::uint64_t available) {
  if (total == 0) return 0;
  // Compared first because the unsigned subtraction would wrap. A total of 8000 with 6000
  // available gives 2000 used, 25 percent.
  const std::uint64_t used = available > total ? 0 : total - available;
  return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

// The whole file as text; empty when it cannot be read or is not UTF-8.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Read to the end of the stream rather than by file size, since files under /proc report a size
  // of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !hv::text::is_valid_utf8(text)) return {};
  return text;
}

}  // namespace

std::pair<double, double> parse_meminfo(std::string_view text) {
  std::uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
  struct Field {
    std::string_view prefix;
    std::uint64_t* value;
  };
  const Field fields[] = {{"MemTotal:", &mem_total},
                          {"MemAvailable:", &mem_available},
                          {"SwapTotal:", &swap_total},
                          {"SwapFree:", &swap_free}};
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Advanced before the `continue` below, which would otherwise loop forever on a short line.
    // After the last line it is size + 1, which ends the loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // 9 is the length of the shortest prefixes, "MemTotal:" and "SwapFree:", so a shorter line
    // cannot match.
    if (line.size() < 9) continue;
    for (const auto& f : fields) {
      if (!line.starts_with(f.prefix)) continue;
      // Only the first word counts: "MemTotal: 8000 kB" stores 8000. The unit cancels out in the
      // percentage.
      const auto rest = words(line.substr(f.prefix.size()));
      *f.value = rest.empty() ? 0 : u64_or_zero(rest.front());
    }
  }
  return {used_pct(mem_total, mem_available), used_pct(swap_total, swap_free)};
}

std::array<double, 3> parse_loadavg(std::string_view text) {
  const auto w = words(text);
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < out.size() && i < w.size(); ++i) out[i] = f64_or_zero(w[i]);
  return out;
}

std::pair<double, double> read_meminfo(const std::filesystem::path& proc) {
  return parse_meminfo(read_text(proc / "meminfo"));
}

std::array<double, 3> read_loadavg(const std::filesystem::path& proc) {
  return parse_loadavg(read_text(proc / "loadavg"));
}

double disk_pct_free(const std::filesystem::path& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0 || st.f_blocks == 0) return 0;
  // Both counts are in the same block unit, so the block size cancels out: 25 of 100 blocks give
  // 25.
  return static_cast<double>(st.f_bavail) * 100.0 / static_cast<double>(st.f_blocks);
}

}  // namespace system_status

StatusCache::StatusCache(StatusSources sources) : sources_(std::move(sources)) {}

boost::asio::awaitable<hv::Result<StatusSnapshot, ApiError>> StatusCache::snapshot(
    std::shared_ptr<hc::HelperClient> helper) {
  {
    std::shared_lock lock(mutex_);
    if (cached_) {
      auto age = sources_.now() - cached_->first;
      // A clock behind the stored time counts as age zero, so the snapshot is served.
      if (age < decltype(age)::zero()) age = decltype(age)::zero();
      // An age of exactly max_age is already stale. The copy is made while the shared lock is
      // held.
      if (age < max_age) co_return cached_->second;
    }
  }

  // Uses the real clock, not sources_.now, so a test that moves its clock does not change the
  // helper's time limit.
  const auto deadline = std::chrono::steady_clock::now() + sources_.helper_deadline;
  hc::Request request = hc::req::ServiceStatus{};
  auto reply = co_await hc::detail::with_deadline(helper->call(std::move(request)), deadline);
  if (!reply) {
    co_return std::unexpected(ApiError::internal(fmt::format(
        "helper service_status: no reply within {} ms", sources_.helper_deadline.count())));
  }
  // The outer result above tells whether a reply came in time; this inner one carries the helper's
  // own failure.
  if (!*reply) co_return std::unexpected(ApiError::internal("helper service_status: " + reply->error().text()));
  const auto* report = (*reply)->get_if<hc::resp::ServiceStatusReport>();
  if (!report) co_return std::unexpected(ApiError::internal("unexpected response: " + (*reply)->fmt()));

  StatusSnapshot s;
  s.nginx = report->report.nginx;
  s.php_fpm = report->report.php_fpm;
  s.mariadb = report->report.mariadb;
  s.powerdns = report->report.powerdns;
  std::tie(s.mem_pct_used, s.swap_pct_used) = system_status::read_meminfo(sources_.proc);
  const auto load = system_status::read_loadavg(sources_.proc);
  s.load_1 = load[0];
  s.load_5 = load[1];
  s.load_15 = load[2];
  s.disk_pct_free = system_status::disk_pct_free(sources_.root);

  {
    std::unique_lock lock(mutex_);
    // Stamped when stored, not when the refresh began, so a slow helper reply does not use up the
    // snapshot's age.
    cached_.emplace(sources_.now(), s);
  }
  co_return s;
}

}  // namespace halvenord
