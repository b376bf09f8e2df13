#pragma once
// The `analytics_rollup` job: each active site's access log of the day before, read on the
// site's own host, summed up into one site_analytics row under that day (requests, distinct
// client addresses, responses per status class, the ten most requested paths and the ten most
// frequent error responses). A site whose log cannot be read is logged and skipped. Nothing is
// undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::analytics_rollup {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The journal: one entry per site whose row was written.
struct SiteRolledUp {
  SiteId site_id;
  std::int64_t hits = 0;
  friend bool operator==(const SiteRolledUp&, const SiteRolledUp&) = default;
};
BOOST_DESCRIBE_STRUCT(SiteRolledUp, (), (site_id, hits))

using Step = std::variant<SiteRolledUp>;

// How much of a site's log of one day is read at most.
inline constexpr std::uint64_t max_log_bytes = 268435456;

struct TopPath {
  std::string path;
  std::int64_t hits = 0;
  friend bool operator==(const TopPath&, const TopPath&) = default;
};
struct TopError {
  std::string path;
  std::uint16_t status = 0;
  std::int64_t hits = 0;
  friend bool operator==(const TopError&, const TopError&) = default;
};

// The figures of one site and day.
struct AccessStats {
  std::int64_t hits = 0;        // readable lines
  std::int64_t unique_ips = 0;  // distinct remote_addr, as exact strings
  std::int64_t status_2xx = 0;
  std::int64_t status_3xx = 0;
  std::int64_t status_4xx = 0;
  std::int64_t status_5xx = 0;
  std::vector<TopPath> top_paths;    // most hits first, then by path (bytes); ten at most
  std::vector<TopError> top_errors;  // status >= 400; most hits first, then path, then status
  friend bool operator==(const AccessStats&, const AccessStats&) = default;
};

// The figures of a site's access log lines. A readable line is, between JSON white space, one
// JSON object with the members `status` (integer 0 to 65535), `request` (string) and
// `remote_addr` (string), each once (others are ignored), or an array of exactly these three
// values in that order; other lines count nowhere. A line's path is the second piece of its
// request split at single spaces ("/" when there is none), cut before its first '?'.
AccessStats aggregate(const std::vector<std::string>& lines);

// The same figures summed one line at a time, for a log taken as it is read: add() each line,
// then finish() (which starts a new tally).
class Tally {
 public:
  Tally();
  ~Tally();
  Tally(Tally&&) noexcept;
  Tally& operator=(Tally&&) noexcept;
  void add(std::string_view line);
  AccessStats finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::analytics_rollup;
  using Payload = analytics_rollup::Payload;
  using Step = analytics_rollup::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::analytics_rollup

template <>
struct hv::json::Traits<halvenord::jobs::kinds::analytics_rollup::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::analytics_rollup::Kind>;
