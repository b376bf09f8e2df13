#pragma once
// The `bandwidth_rollup` job: the bytes nginx sent the day before for each hosting account's
// host names, read from the shared bandwidth log of the panel's host and of every enrolled host
// that carries accounts, and stored once per account in account_usage under that day. A host
// name counts for the account whose site carries it (in any letter case) on the host whose log
// names it. One host's or account's failure is logged and skipped. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::bandwidth_rollup {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The journal.
struct LogRead {  // one host's log has been read
  std::uint64_t line_count = 0;  // its lines, readable or not
  std::optional<Uuid> host_id;   // none (left out): the panel's own host
  friend bool operator==(const LogRead&, const LogRead&) = default;
};
BOOST_DESCRIBE_STRUCT(LogRead, (), (line_count, host_id))
struct HostUpserted {  // an account's day is stored
  std::string host;    // the account's host names that carried traffic, lower case, sorted, comma-separated
  AccountId account_id;
  std::int64_t bytes = 0;  // the value stored
  friend bool operator==(const HostUpserted&, const HostUpserted&) = default;
};
BOOST_DESCRIBE_STRUCT(HostUpserted, (), (host, account_id, bytes))

using Step = std::variant<LogRead, HostUpserted>;

// One line of the shared bandwidth log ("$host $bytes_sent"): fields split at runs of Unicode
// white space; the first is the host name as written, the second the bytes, decimal digits with
// at most one leading '+' up to 2^64 - 1. Further fields are ignored.
struct BandwidthLine {
  std::string_view host;
  std::uint64_t bytes = 0;
  friend bool operator==(const BandwidthLine&, const BandwidthLine&) = default;
};
// nullopt for a line with fewer than two fields or an unreadable byte count.
std::optional<BandwidthLine> parse_line(std::string_view line);

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::bandwidth_rollup;
  using Payload = bandwidth_rollup::Payload;
  using Step = bandwidth_rollup::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::bandwidth_rollup

template <>
struct hv::json::Traits<halvenord::jobs::kinds::bandwidth_rollup::LogRead> {
  static constexpr bool skip_if_none(std::string_view member) { return member == "host_id"; }
};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::bandwidth_rollup::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::bandwidth_rollup::Kind>;
