#pragma once
// The `mailbox_create` job: makes sure the account has the mailbox's mail domain (running the
// mail domain creation in place when it has no row for it), creates the mailbox on the mail
// server of the account's host, records it in mailboxes and announces
// "mail.mailbox.created". Any failure is announced as "mail.mailbox.create.failed" before the
// job fails; nothing is undone.
//
// The service refuses an address it holds already. That refusal is taken as done only by a run
// taken up after an interrupted attempt that had journalled MailboxCreationSent (the earlier
// request may have made the mailbox before its answer was lost): a new request for an existing
// address fails with it, and its password and quota are never taken for applied. The same holds
// for the domain created in place (DomainCreationSent, journalled here for the nested run).

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/mail_domain_create.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::mailbox_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::string domain;  // the mail domain's name, not its id
  std::string local_part;
  std::string display_name;
  std::int32_t quota_mb{};
  std::string password_bcrypt;  // bcrypt hash; the plain password is never stored
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (account_id, domain, local_part, display_name, quota_mb, password_bcrypt))

// The journal. DomainCreationSent: the domain created in place was asked of the service;
// MailboxCreationSent: the mailbox is about to be asked of it.
using mail_domain_create::DomainCreationSent;
struct DomainEnsured {
  Uuid domain_id{};
  friend bool operator==(const DomainEnsured&, const DomainEnsured&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainEnsured, (), (domain_id))
struct MailboxCreationSent {
  friend bool operator==(const MailboxCreationSent&, const MailboxCreationSent&) = default;
};
BOOST_DESCRIBE_STRUCT(MailboxCreationSent, (), ())
struct MailboxCreatedInMailcow {
  friend bool operator==(const MailboxCreatedInMailcow&, const MailboxCreatedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(MailboxCreatedInMailcow, (), ())
struct MailboxRowInserted {
  Uuid mailbox_id{};
  friend bool operator==(const MailboxRowInserted&, const MailboxRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(MailboxRowInserted, (), (mailbox_id))
using kinds::WebhookFannedOut;

using Step = std::variant<DomainCreationSent, DomainEnsured, MailboxCreationSent, MailboxCreatedInMailcow,
                          MailboxRowInserted, WebhookFannedOut>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::mailbox_create;
  using Payload = mailbox_create::Payload;
  using Step = mailbox_create::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // "DomainEnsured { domain_id: ... }", "MailboxRowInserted { mailbox_id: ... }".
  static std::string describe(const Step& step);
};

}  // namespace halvenord::jobs::kinds::mailbox_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::mailbox_create::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mailbox_create::Kind>;
