#include "daemon/jobs/kinds/mailbox_delete.hpp"

#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::mailbox_delete::Kind>;

namespace halvenord::jobs::kinds::mailbox_delete {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::mailbox_delete";

// The mailbox under any account: one of another account is refused, none at all has been
// deleted already.
constexpr std::string_view mailbox_sql =
    "SELECT m.account_id, m.local_part, d.domain FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id WHERE m.id = $1";
constexpr std::string_view delete_sql = "DELETE FROM mailboxes WHERE id = $1 AND account_id = $2";

struct Mailbox {
  std::string local_part;
  std::string domain;
};

// The account's mailbox; nullopt when no mailbox has that id (any more).
asio::awaitable<hv::Result<std::optional<Mailbox>, JobError>> select_mailbox(pg::Pool pool, Payload p) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select mailbox: {}", conn.error());
  auto row = co_await conn->query_opt(mailbox_sql, p.mailbox_id);
  if (!row) co_return db("select mailbox: {}", row.error());
  if (!*row) co_return std::optional<Mailbox>{};
  auto owner = (*row)->get<Uuid>(0);
  auto local_part = (*row)->get<std::string>(1);
  auto domain = (*row)->get<std::string>(2);
  if (!owner) co_return db("select mailbox: {}", owner.error());
  if (!local_part) co_return db("select mailbox: {}", local_part.error());
  if (!domain) co_return db("select mailbox: {}", domain.error());
  if (*owner != p.account_id.value)
    co_return std::unexpected(
        JobError::validation("mailbox_id", fmt::format("no mailbox row for {}", ids::to_string(p.mailbox_id))));
  co_return std::optional<Mailbox>(Mailbox{std::move(*local_part), std::move(*domain)});
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // 1: the mailbox.
  auto mailbox = co_await select_mailbox(*state.db, payload);
  if (!mailbox) co_return std::unexpected(std::move(mailbox).error());
  if (*mailbox) {
    // 2, 3: the mail server.
    auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto deleted = co_await (*client)->delete_mailbox((*mailbox)->local_part, (*mailbox)->domain);
    // A mailbox the service no longer has was deleted by an earlier attempt: the row goes too.
    if (!deleted && !deleted.error().not_found())
      co_return std::unexpected(mail_common::mail_error("mailcow delete_mailbox: {}", deleted.error()));
    steps.push_back(MailboxDeletedInMailcow{});
    HV_CO_TRY(co_await journal(steps));
    // 5: the row.
    auto removed = co_await state.db->execute(delete_sql, payload.mailbox_id, payload.account_id.value);
    if (!removed) co_return db("delete mailboxes: {}", removed.error());
    steps.push_back(MailboxRowDeleted{});
    HV_CO_TRY(co_await journal(steps));
  }
  // 7: the announcement (also when an earlier attempt deleted the row and stopped before it;
  // the mailbox's address is then no longer known). The deletion stands whether or not it
  // can be announced.
  boost::json::object announced;
  announced["account_id"] = ids::to_string(payload.account_id);
  announced["mailbox_id"] = ids::to_string(payload.mailbox_id);
  if (*mailbox) {
    announced["domain"] = (*mailbox)->domain;
    announced["local_part"] = (*mailbox)->local_part;
  }
  // The host only adds to the notice: none when it cannot be read.
  if (auto host = (co_await account_host(*state.db, payload.account_id.value)).value_or(std::nullopt))
    ids::insert_host_id(announced, host);
  if (co_await announce(state, "mail.mailbox.deleted", boost::json::value(std::move(announced)), log_target,
                        {"mailbox_id", ids::to_string(payload.mailbox_id).c_str()})) {
    steps.push_back(WebhookFannedOut{});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::mailbox_delete
