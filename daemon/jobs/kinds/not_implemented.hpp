#pragma once
// Stand-ins for the parts of a job kind that are built together with the kind's own work.
//
// Every kind's payload decodes, so handlers and the scheduler can enqueue it and the runner can
// dispatch it. Until a kind's run is built, its `Kind` derives from NotImplementedKind: the run
// fails the job with the internal job error "job kind {} is not implemented yet" before any step,
// and the journal entry is RawStep. A kind that is built declares its own Step, run and rollback
// in its header (daemon/jobs/kind_handler.hpp) and defines them in its .cpp.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <vector>

namespace halvenord::jobs::kinds {

// internal "job kind {} is not implemented yet".
JobError not_implemented(JobKind kind);

// A journal entry of a kind whose Step type is not built yet: a JSON object tagged by the
// string member "kind", kept as it was read and written back unchanged. Anything else is refused
// as an internally tagged Step would refuse it ("invalid type: {}, expected internally tagged
// enum Step", "missing field `kind`", "invalid type: {}, expected variant identifier").
struct RawStep {
  boost::json::object fields;
  friend bool operator==(const RawStep&, const RawStep&) = default;
};

template <JobKind K, class P>
struct NotImplementedKind {
  static constexpr JobKind kind = K;
  using Payload = P;
  using Step = RawStep;

  static boost::asio::awaitable<JobResult> run(AppState, Payload, std::vector<Step>&,
                                               Journal<Step>&) {
    co_return std::unexpected(not_implemented(K));
  }
  // Nothing of such a kind is ever recorded; an entry found anyway cannot be undone here.
  static boost::asio::awaitable<JobResult> rollback(AppState, Step) {
    co_return std::unexpected(not_implemented(K));
  }
};

}  // namespace halvenord::jobs::kinds

template <>
struct hv::json::Codec<halvenord::jobs::kinds::RawStep> {
  static bool decode(hv::json::Deserializer& d, halvenord::jobs::kinds::RawStep& out);
  static void encode(hv::json::Writer& w, const halvenord::jobs::kinds::RawStep& v);
};
