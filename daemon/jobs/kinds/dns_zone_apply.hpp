#pragma once
// The `dns_zone_apply` job: makes the DNS server hold what `dns_records` says a zone contains.
//
// The rows of the zone are grouped into RRsets by fully qualified lower-case owner name and
// upper-case type, and the whole plan is checked before anything is sent: every row by the
// record rules the routes apply (daemon/dns/record_syntax.hpp: a supported type, an owner
// inside the zone, content in the server's form, the priority of MX and SRV), and a CNAME alone
// at its name and never at the apex. So a row the server would refuse (one written before a
// rule existed) fails the run with its own text and changes nothing. The server then gets one
// change, which it takes whole or refuses whole: RRsets the job published earlier that have no
// rows any more are deleted (the published set is kept per zone in `dns_published_rrsets`; the
// SOA, the apex NS and RRsets made outside the panel are never deleted; a name the server could
// not hold is forgotten without a request), and every RRset is replaced. An RRset counts as
// published once the server took the change; a refused change leaves the set as it was. Last,
// the helper of the local host makes the DNS server reload.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"
#include "pdns/rest.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::dns_zone_apply {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  Uuid zone_id;  // the dns_zones row
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (zone_id))

// The journal: the rows were read, every RRset is on the server, the server reloaded.
struct RecordsCollected {
  std::uint64_t record_count = 0;  // dns_records rows read, not RRsets
  friend bool operator==(const RecordsCollected&, const RecordsCollected&) = default;
};
BOOST_DESCRIBE_STRUCT(RecordsCollected, (), (record_count))
struct ApiPushed {
  friend bool operator==(const ApiPushed&, const ApiPushed&) = default;
};
BOOST_DESCRIBE_STRUCT(ApiPushed, (), ())
struct SignalReloaded {
  friend bool operator==(const SignalReloaded&, const SignalReloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(SignalReloaded, (), ())
using Step = std::variant<RecordsCollected, ApiPushed, SignalReloaded>;

// One dns_records row as stored.
struct RecordRow {
  std::string name;
  std::string rtype;
  std::string content;
  std::int32_t ttl = 0;
  std::optional<std::int32_t> prio;
};

// An RRset by its owner and type, as the published set records it.
struct RRsetKey {
  std::string name;   // fully qualified, lower case
  std::string rtype;  // upper case
  friend auto operator<=>(const RRsetKey&, const RRsetKey&) = default;
};

// What one run sends: the RRsets to delete, then those to replace (both in key order); and the
// published RRsets without rows that the server cannot hold (a name it refuses, a type the job
// does not send), forgotten without a request.
struct Plan {
  std::vector<RRsetKey> deletions;
  std::vector<pdns::RRset> replacements;
  std::vector<RRsetKey> forgotten;
};

// `name` made absolute in `zone` (stored with or without its trailing dot), in lower case:
// dns::absolute_name.
std::string qualify_name(std::string_view name, std::string_view zone);

// The record rules of one stored row (its type, owner name, content and priority): its owner
// name, absolute and in lower case, or the refusal the job fails with.
hv::Result<std::string, JobError> check_row(const RecordRow& row, std::string_view zone);

// Groups and checks the rows. `published` is what earlier runs put on the server. Fails with
// validation "rtype" for a type the server is not sent; "name", "content" or "prio" for a row
// the record rules refuse ("{owner} {type}: {the rule's text}"); "name" for a CNAME beside other
// records (or a second CNAME) at its name, or at the apex.
hv::Result<Plan, JobError> plan(std::string_view zone, const std::vector<RecordRow>& rows,
                                const std::vector<RRsetKey>& published);

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp).
// Nothing to undo: the server keeps what was sent, and a later run sends it afresh.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::dns_zone_apply;
  using Payload = dns_zone_apply::Payload;
  using Step = dns_zone_apply::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // Runs on one zone never overlap: a run that read older rows must not send after a newer one.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload);
};

}  // namespace halvenord::jobs::kinds::dns_zone_apply

template <>
struct hv::json::Traits<halvenord::jobs::kinds::dns_zone_apply::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::dns_zone_apply::Kind>;
