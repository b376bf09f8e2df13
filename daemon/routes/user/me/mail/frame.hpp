#pragma once
// What the mail routes of the user tree (/api/user/v1/me/mail/...) share beyond the extraction
// of every API tree (daemon/routes/extract.hpp, daemon/routes/frame.hpp):
//
//   auto call = co_await frame<NoBody, mail::DomainQuery>(req, state, scopes::route_of(req));
//   if (!call) co_return std::move(call).error();
//   auto domain = co_await authz::owned_mail_domain(*state.db, call->query.domain_id, call->caller.user_id);
//   ...
//   co_return job_accepted_response(co_await mail::enqueue_audited(state, JobKind::alias_create, payload, entry));
//
// Every change that reaches the mail service is a job: the job row and the request's audit row
// (after it, carrying the job's correlation id) are written in one transaction on one
// connection, and the answer is 202 {"job_id"}.
#include "daemon/app_state.hpp"
#include "daemon/audit.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/routes/extract.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvenord::routes::user::mail {

// The answer of a route that enqueued a job: 202 with {"job_id"}.
struct JobAccepted {
  Uuid job_id{};
};
BOOST_DESCRIBE_STRUCT(JobAccepted, (), (job_id))
using Accepted = hv::Result<std::pair<int, JobAccepted>, ApiError>;

// 202 (the status carried) with {"job_id": "..."}, or the problem document of the error.
http::Response job_accepted_response(Accepted result);

// Enqueues `kind` with `payload` under a fresh random correlation id, then appends `entry`
// (details gain "job_id"; the entry carries the correlation id) and commits both together.
// Internal "enqueue: {}" (also when no connection or transaction can be had) / "audit: {}",
// Db on a commit failure.
boost::asio::awaitable<Accepted> enqueue_audited(AppState state, jobs::JobKind kind, boost::json::value payload,
                                                 audit::Entry entry);

// The required query parameter `name` as a UUID ("Failed to deserialize query string: missing
// field `{name}`" when absent, "...: UUID parsing failed: ..." when it is no UUID).
Taken<Uuid> query_uuid(const http::Request& req, std::string_view name);
// The required query parameter `name` as text ("missing field `{name}`" when absent).
Taken<std::string> query_required(const http::Request& req, std::string_view name);

// The queries of the mail routes (the frame's query types): ?domain_id= and ?mailbox_id=, each
// required and a UUID.
struct DomainQuery {
  Uuid domain_id{};
  static Taken<DomainQuery> from_request(const http::Request& req);
};
struct MailboxQuery {
  Uuid mailbox_id{};
  static Taken<MailboxQuery> from_request(const http::Request& req);
};

// The ownership step of a route on one row of the caller's account: NotFound unless `sql` ($1 the
// row's id, $2 the account's) finds a row; Db "{context}{text}" when it cannot be asked. The
// connection is given back before the answer.
boost::asio::awaitable<std::optional<http::Response>> account_row_refusal(AppState state, std::string_view sql,
                                                                          Uuid id, Uuid account_id,
                                                                          std::string_view context);

// 0..=max as the routes bound the sizes they take.
inline constexpr std::int32_t max_quota_mb = 102400;
inline constexpr std::int32_t max_mailboxes_cap = 10000;

// The administrative mail routes name the database-error answer here.
using routes::db_error;

}  // namespace halvenord::routes::user::mail
