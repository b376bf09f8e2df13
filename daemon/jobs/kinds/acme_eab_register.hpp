#pragma once
// The `acme_eab_register` job: the platform's ZeroSSL ACME account, bound to the external
// account whose credentials the administrator stored (acme_eab_credentials, provider
// "zerossl"). A ZeroSSL account already stored is reported again instead of registering
// another one nobody would use. Announced to the notification channels as
// acme.eab.registered or acme.eab.register.failed. Nothing is undone on failure.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <variant>

namespace halvenord::jobs::kinds::acme_eab_register {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  // not read by the run; its place in the array form must be present (null)
  std::optional<Uuid> host_id;
  std::string contact_email;  // registered as "mailto:{}"
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (host_id, contact_email))

// The journal, in the order of the variants.
struct EabLoaded {
  friend bool operator==(const EabLoaded&, const EabLoaded&) = default;
};
BOOST_DESCRIBE_STRUCT(EabLoaded, (), ())
struct AcmeAccountCreated {
  Uuid account_id;  // the acme_accounts row reported
  friend bool operator==(const AcmeAccountCreated&, const AcmeAccountCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeAccountCreated, (), (account_id))
struct DbRowInserted {
  friend bool operator==(const DbRowInserted&, const DbRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(DbRowInserted, (), ())
using kinds::WebhookFannedOut;

using Step = std::variant<EabLoaded, AcmeAccountCreated, DbRowInserted, WebhookFannedOut>;

// Nothing is undone: an account created at the authority, the stored row and the queued webhooks
// stay.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::acme_eab_register;
  using Payload = acme_eab_register::Payload;
  using Step = acme_eab_register::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::acme_eab_register

template <>
struct hv::json::Traits<halvenord::jobs::kinds::acme_eab_register::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::acme_eab_register::Kind>;
