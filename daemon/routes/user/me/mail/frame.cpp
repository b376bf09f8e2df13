/*
 * Gives the mail routes their common steps: reading a required query id, checking that a row
 * belongs to an account, and queueing a job with its audit entry. Failures travel back as error
 * values or finished responses, which a handler returns at once. enqueue_audited holds one
 * transaction from the job row to the audit commit, and job_accepted_response turns its result
 * into the HTTP answer.
 */
#include "daemon/routes/user/me/mail/frame.hpp"

#include "common/json.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace halvenord::routes::user::mail {

namespace asio = boost::asio;

http::Response job_accepted_response(Accepted result) {
  if (!result) return problem(std::move(result).error());
  return answer(result->first, result->second);
}

asio::awaitable<Accepted> enqueue_audited(AppState state, jobs::JobKind kind, boost::json::value payload,
                                          audit::Entry entry) {
  // One id goes to both the job and the audit entry, so the two rows can be matched later.
  const Uuid correlation = random_uuid();
  // Nothing is queued when no connection or transaction can be had: the job's failure.
  const auto not_queued = [](const pg::Error& e) { return std::unexpected(enqueue_failed(DaemonError::db(e.message()))); };
  auto conn = co_await state.db->acquire();
  if (!conn) co_return not_queued(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return not_queued(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, kind, std::move(payload), correlation);
  if (!job) co_return std::unexpected(enqueue_failed(job.error()));
  // as_object throws on a value of another kind, so an entry made without details gets an empty
  // object before job_id is added.
  if (!entry.details.is_object()) entry.details = boost::json::object();
  entry.details.as_object()["job_id"] = ids::to_string(*job);
  entry.correlation_id = correlation;
  auto done = co_await commit_audited(*tx, state, std::move(entry));
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::pair{202, JobAccepted{*job}};
}

Taken<std::string> query_required(const http::Request& req, std::string_view name) {
  auto text = query_text(req, name);
  if (!text) return std::unexpected(std::move(text).error());
  // The result has two layers: the outer one is a failed read, the inner one an absent parameter,
  // which becomes a refusal here.
  if (!*text) return std::unexpected(query_refusal(fmt::format("missing field `{}`", name)));
  return std::move(**text);
}

Taken<Uuid> query_uuid(const http::Request& req, std::string_view name) {
  auto text = query_required(req, name);
  if (!text) return std::unexpected(std::move(text).error());
  std::string why;
  auto id = hv::json::parse_uuid(*text, &why);
  if (!id) return std::unexpected(query_refusal("UUID parsing failed: " + why));
  return *id;
}

asio::awaitable<std::optional<http::Response>> account_row_refusal(AppState state, std::string_view sql, Uuid id,
                                                                   Uuid account_id, std::string_view context) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(context, conn.error());
  auto row = co_await conn->query_opt(sql, id, account_id);
  if (!row) co_return db_problem(context, row.error());
  // A missing row and another account's row get the same answer. An empty optional tells the
  // caller to go on.
  if (!*row) co_return problem(ApiError::not_found());
  co_return std::nullopt;
}

Taken<DomainQuery> DomainQuery::from_request(const http::Request& req) {
  auto id = query_uuid(req, "domain_id");
  if (!id) return std::unexpected(std::move(id).error());
  return DomainQuery{*id};
}

Taken<MailboxQuery> MailboxQuery::from_request(const http::Request& req) {
  auto id = query_uuid(req, "mailbox_id");
  if (!id) return std::unexpected(std::move(id).error());
  return MailboxQuery{*id};
}

}  // namespace halvenord::routes::user::mail
