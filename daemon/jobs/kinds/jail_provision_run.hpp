#pragma once
// The `jail_provision_run` job: builds the SFTP jail of a hosting account on its host and
// rewrites that host's sshd configuration from the jailed accounts of the host ('ready' or
// 'pending'), keeping the account's jail_state ('ready', or 'failed' on any failure) and
// announcing the outcome. Nothing is undone: a failed job leaves the jail as the helper left it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"

#include <boost/describe/class.hpp>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::kinds::jail_provision_run {

// Rewrites the sshd configuration of `host` (nullopt: the local host) through `helper`, in the
// host's render turn (accounts::render_turn) and under its render key (accounts::render_key,
// taken through the attempt's RunKeys), from the host's jailed accounts ('ready' or
// 'pending'), leaving out those being or having been terminated. Errors: Db "select active
// accounts: {}"; Helper "SshdConfigRender: {}" or "unexpected response to SshdConfigRender: {}";
// busy (the job is deferred) "sshd render: another render of the host is under way".
boost::asio::awaitable<hv::Result<void, JobError>> render_sshd(AppState state,
                                                               std::shared_ptr<::helper_client::HelperClient> helper,
                                                               std::optional<Uuid> host);

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id))

// The journal, in the order a run records it.
struct JailProvisioned {
  friend bool operator==(const JailProvisioned&, const JailProvisioned&) = default;
};
BOOST_DESCRIBE_STRUCT(JailProvisioned, (), ())
struct StateMarkedReady {
  friend bool operator==(const StateMarkedReady&, const StateMarkedReady&) = default;
};
BOOST_DESCRIBE_STRUCT(StateMarkedReady, (), ())
struct SshdConfigRerendered {
  friend bool operator==(const SshdConfigRerendered&, const SshdConfigRerendered&) = default;
};
BOOST_DESCRIBE_STRUCT(SshdConfigRerendered, (), ())
using kinds::WebhookFannedOut;

using Step = std::variant<JailProvisioned, StateMarkedReady, SshdConfigRerendered, WebhookFannedOut>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::jail_provision_run;
  using Payload = jail_provision_run::Payload;
  using Step = jail_provision_run::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::jail_provision_run

template <>
struct hv::json::Traits<halvenord::jobs::kinds::jail_provision_run::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::jail_provision_run::Kind>;
