#pragma once
// The `dns_zone_apply` job: makes the DNS server hold what `dns_records` says a zone contains.
//
// The rows of the zone become RRsets by the zone's rules (daemon/dns/zone_rules.hpp), which the
// record routes apply too: every row by the record rules, never the apex NS, a CNAME alone at its
// name and never at the apex, an RRset that fits in a DNS answer, one TTL per RRset (the shortest
// of its rows'). So a row the server would refuse (one written before a rule existed) fails the
// run with its own text before anything is sent. Nor does a run replace an RRset that the zone
// holds on the server from outside the panel (one the published set does not list): the zone is
// read from the server first, and such an RRset fails the run, naming it, before anything is
// sent. The server then gets one change, which it takes whole or refuses whole: RRsets the job
// published earlier that have no rows any more are deleted (the published set is kept per zone in
// `dns_published_rrsets`; the SOA, the apex NS and RRsets made outside the panel are never
// deleted; a name the server could not hold is forgotten without a request), and every RRset is
// replaced. An RRset counts as published once the server took the change; a refused change
// leaves the set as it was. Last, the helper of the local host makes the DNS server reload.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/dns/zone_rules.hpp"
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
using RecordRow = dns::Record;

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

// Groups and checks the rows by dns::zone_rrsets (its refusal as a validation error on the same
// field, with the same text). `published` is what earlier runs put on the server.
hv::Result<Plan, JobError> plan(std::string_view zone, const std::vector<RecordRow>& rows,
                                const std::vector<RRsetKey>& published);

// Refuses a plan that would replace an RRset the server `held` for the zone (read before the
// change) that `published` does not list: one made outside the panel. Validation on "name",
// dns::outside_panel's text.
hv::Result<void, JobError> leaves_outside_alone(const Plan& planned, const std::vector<RRsetKey>& published,
                                                const std::vector<pdns::HeldRRset>& held);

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
