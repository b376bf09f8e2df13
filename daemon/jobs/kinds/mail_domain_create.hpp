#pragma once
// The `mail_domain_create` job: creates a mail domain on the mail server of the account's host,
// records it in mail_domains and announces "mail.domain.created". The mail server first, the
// row second, the announcement last; nothing is undone.
//
// A name is one account's mail domain: the row is inserted unless one of that name (in any
// case) exists, and a row of another account fails the job with Validation "domain" "mail
// domain belongs to another account". The mailbox creation job runs this in place (run_steps
// with a callback that records only DomainCreationSent, in its own journal) when its account
// has no row for the mailbox's domain.
//
// The service refuses a domain it holds already. That refusal is taken as done only by a run
// taken up after an interrupted attempt that had journalled DomainCreationSent (the earlier
// request may have made the domain before its answer was lost); any other run fails with it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"

#include <boost/describe/class.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::mail_domain_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::string domain;  // sent, stored and announced as it is
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain))

// The journal. DomainCreationSent is journalled right before the service is asked.
struct DomainCreationSent {
  friend bool operator==(const DomainCreationSent&, const DomainCreationSent&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainCreationSent, (), ())
struct DomainCreatedInMailcow {
  friend bool operator==(const DomainCreatedInMailcow&, const DomainCreatedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainCreatedInMailcow, (), ())
struct DomainRowInserted {
  Uuid domain_id{};  // the row, found or inserted
  friend bool operator==(const DomainRowInserted&, const DomainRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainRowInserted, (), (domain_id))
using kinds::WebhookFannedOut;

using Step = std::variant<DomainCreationSent, DomainCreatedInMailcow, DomainRowInserted, WebhookFannedOut>;

// Records the step list after each step (the job's journal, or nothing when nested).
using Record = std::function<boost::asio::awaitable<JobResult>(std::vector<Step>)>;

// The run, with its journal as a callback. `asked_before`: an interrupted earlier attempt had
// journalled DomainCreationSent, so the service's "exists" is that attempt's domain.
boost::asio::awaitable<JobResult> run_steps(AppState state, Payload payload, std::vector<Step>& steps, Record record,
                                            bool asked_before);

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::mail_domain_create;
  using Payload = mail_domain_create::Payload;
  using Step = mail_domain_create::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // "DomainRowInserted { domain_id: ... }".
  static std::string describe(const Step& step);
};

}  // namespace halvenord::jobs::kinds::mail_domain_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::mail_domain_create::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mail_domain_create::Kind>;
