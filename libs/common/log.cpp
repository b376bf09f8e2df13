#include "common/log.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"

#include <boost/json/object.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace hv::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

struct State {
  State() {
    // The line is fully formatted by us; spdlog only writes it (with its own lock).
    sink = std::make_shared<spdlog::logger>("halvenord", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    sink->set_pattern("%v");
    sink->set_level(spdlog::level::trace);
    sink->flush_on(spdlog::level::trace);
  }
  std::shared_mutex mutex;
  Filter filter;
  // The lowest level any directive of the filter lets through: a record below it is dropped
  // without taking the lock (a shared lock is still one cache line every thread writes).
  std::atomic<int> floor{static_cast<int>(Filter{}.global)};
  std::shared_ptr<spdlog::logger> sink;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& [prefix, lvl] : targets) {
    if (target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      return level >= lvl && lvl != Level::off;
    }
  }
  return level >= global && global != Level::off;
}

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter f;
  bool any = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level or a target enabled at every level.
      if (auto l = parse_level(d)) {
        f.global = *l;
      } else if (d.find_first_of(" \t") == std::string_view::npos) {
        f.targets.emplace_back(std::string(d), Level::trace);
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim(d.substr(0, eq));
      auto l = parse_level(trim(d.substr(eq + 1)));
      if (!l || target.empty()) return std::nullopt;
      f.targets.emplace_back(std::string(target), *l);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest target first, so the most specific directive decides.
  std::ranges::sort(f.targets, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

void init() {
  const char* env = std::getenv(std::string(filter_variable).c_str());
  std::optional<Filter> f = env ? parse_filter(env) : std::nullopt;
  init(f.value_or(Filter{}));
}

void init(Filter filter) {
  auto& s = state();
  int floor = static_cast<int>(filter.global);
  for (const auto& [target, level] : filter.targets) floor = std::min(floor, static_cast<int>(level));
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.floor.store(floor, std::memory_order_relaxed);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  if (static_cast<int>(level) < s.floor.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(target, level);
}

std::string render(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Written by the project's JSON writer, which turns bytes that are not UTF-8 into U+FFFD:
  // a line stays valid JSON whatever a field holds. The four members keep this order; the
  // fields come in byte order of their names.
  boost::json::object f;
  f["message"] = message;
  for (const auto& field : fields) f[field.key] = field.value;
  std::string line = "{\"timestamp\":";
  line += hv::json::to_string(boost::json::value(format_rfc3339(SystemClock{}.now())));
  line += ",\"level\":";
  line += hv::json::to_string(boost::json::value(level_name(level)));
  line += ",\"target\":";
  line += hv::json::to_string(boost::json::value(boost::json::string_view(target.data(), target.size())));
  line += ",\"fields\":";
  line += hv::json::to_string(boost::json::value(std::move(f)));
  line += '}';
  return line;
}

bool Throttle::allow(std::chrono::steady_clock::time_point now, std::uint64_t& unlogged) {
  std::lock_guard lock(mutex_);
  if (next_ && now < *next_) {
    ++held_;
    return false;
  }
  next_ = now + period_;
  unlogged = held_;
  held_ = 0;
  return true;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  state().sink->log(spdlog::level::info, "{}", render(level, target, message, fields));
}

}  // namespace hv::log
