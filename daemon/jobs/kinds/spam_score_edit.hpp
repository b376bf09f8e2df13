#pragma once
// The `spam_score_edit` job: sets a mailbox's spam score thresholds on the mail server.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>

#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::spam_score_edit {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;
  float low{};
  float high{};
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, low, high))

// The journal: the mail service took the thresholds.
struct ScoreSet {
  friend bool operator==(const ScoreSet&, const ScoreSet&) = default;
};
BOOST_DESCRIBE_STRUCT(ScoreSet, (), ())

using Step = std::variant<ScoreSet>;

// Undoes nothing: what the mail service did stays.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::spam_score_edit;
  using Payload = spam_score_edit::Payload;
  using Step = spam_score_edit::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::spam_score_edit

template <>
struct hv::json::Traits<halvenord::jobs::kinds::spam_score_edit::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_score_edit::Kind>;
