#pragma once
// The `mailbox_delete` job: deletes a mailbox on the mail server of the account's host, then
// its row, then announces "mail.mailbox.deleted". A mailbox whose row is already gone (an
// earlier attempt of the job deleted it) counts as deleted and is announced. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/announce.hpp"

#include <boost/describe/class.hpp>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::mailbox_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id))

// The journal.
struct MailboxDeletedInMailcow {
  friend bool operator==(const MailboxDeletedInMailcow&, const MailboxDeletedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(MailboxDeletedInMailcow, (), ())
struct MailboxRowDeleted {
  friend bool operator==(const MailboxRowDeleted&, const MailboxRowDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(MailboxRowDeleted, (), ())
using kinds::WebhookFannedOut;

using Step = std::variant<MailboxDeletedInMailcow, MailboxRowDeleted, WebhookFannedOut>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::mailbox_delete;
  using Payload = mailbox_delete::Payload;
  using Step = mailbox_delete::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::mailbox_delete

template <>
struct hv::json::Traits<halvenord::jobs::kinds::mailbox_delete::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mailbox_delete::Kind>;
