#pragma once
// The `trash_prune` job: deletes, on each active account's own host, the entries of the
// account's trash that were moved there more than 30 days ago. Only names the file manager
// gives ("{unix seconds}__{8 hex digits}__{name}") are judged; anything else stays. One
// account's failure is logged and skipped. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::trash_prune {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The journal: one entry per account from whose trash something was deleted.
struct AccountPruned {
  AccountId account_id;
  std::uint64_t removed = 0;  // the deletions the helper confirmed
  friend bool operator==(const AccountPruned&, const AccountPruned&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountPruned, (), (account_id, removed))

using Step = std::variant<AccountPruned>;

// How long an entry stays in the trash.
inline constexpr std::int64_t retention_secs = 30 * 86400;

// The deletion time (Unix seconds) of a trash entry named "{decimal seconds}__{8 lower-case
// hex digits}__{at least one more byte}"; nullopt for any other name or a time beyond 64 bits.
std::optional<std::int64_t> trashed_at(std::string_view name);

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::trash_prune;
  using Payload = trash_prune::Payload;
  using Step = trash_prune::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::trash_prune

template <>
struct hv::json::Traits<halvenord::jobs::kinds::trash_prune::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::trash_prune::Kind>;
