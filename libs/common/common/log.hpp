#pragma once
// Structured logging: one JSON object per line on standard output,
//   {"timestamp":"...","level":"INFO","target":"halvenord::platform",
//    "fields":{"message":"...","key":value,...}}
// never coloured. The filter comes from SPDLOG_LEVEL: comma-separated directives,
// each a level ("info") or "target=level" (the longest matching target prefix wins).
// An unset or unparsable filter means "info".
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
  std::string_view key;
  boost::json::value value;
};
using Fields = std::initializer_list<Field>;

// The name of the environment variable that holds the filter.
inline constexpr std::string_view filter_variable = "SPDLOG_LEVEL";

// Parses filter directives; nullopt when any directive does not parse.
struct Filter {
  Level global = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // longest first
  bool enabled(std::string_view target, Level level) const;
};
std::optional<Filter> parse_filter(std::string_view directives);

// Installs the filter (from the environment when none is given). Until init runs,
// records at info and above are written.
void init();
void init(Filter filter);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The same line as text, without writing it (used by tests and by write()).
std::string render(Level level, std::string_view target, std::string_view message, Fields fields);

// Lets one kind of record through at most once per period (a warning that a flood of
// events would otherwise repeat thousands of times a second); the occurrences held back in
// between are counted and reported with the next record let through. Thread-safe.
//
//   static hv::log::Throttle throttle(std::chrono::seconds(10));
//   std::uint64_t unlogged = 0;
//   if (throttle.allow(std::chrono::steady_clock::now(), unlogged))
//     hv::log::warn(target, "accept failed", {{"error", ...}, {"unlogged", unlogged}});
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration period) : period_(period) {}
  // Whether to log now; `unlogged` gets the number of occurrences held back since the last
  // record let through.
  bool allow(std::chrono::steady_clock::time_point now, std::uint64_t& unlogged);

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  std::uint64_t held_ = 0;
};

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(target, Level::trace)) write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(target, Level::debug)) write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(target, Level::info)) write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(target, Level::warn)) write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(target, Level::error)) write(Level::error, target, message, fields);
}

}  // namespace hv::log
