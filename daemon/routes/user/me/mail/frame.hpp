#pragma once
// What the mail routes of the user tree (/api/user/v1/me/mail/...) share beyond the extraction
// of every API tree (daemon/routes/extract.hpp, daemon/routes/frame.hpp):
//
//   auto call = co_await mail::domain_call(req, state);          // caller, ?domain_id=, scope
//   if (!call) co_return std::move(call).error();
//   auto domain = co_await authz::owned_mail_domain(*state.db, call->domain_id, call->caller.user_id);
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
using Accepted = hv::Result<std::pair<int, JobAccepted>, ApiError>;

// 202 (the status carried) with {"job_id": "..."}, or the problem document of the error.
http::Response job_accepted_response(Accepted result);

// Enqueues `kind` with `payload` under a fresh random correlation id, then appends `entry`
// (details gain "job_id"; the entry carries the correlation id) and commits both together.
// Internal "enqueue: {}" (also when no connection or transaction can be had) / "audit: {}",
// Db on a commit failure.
boost::asio::awaitable<Accepted> enqueue_audited(AppState state, jobs::JobKind kind, boost::json::value payload,
                                                 audit::Entry entry);

struct DomainCall {
  auth::AuthUser caller;
  Uuid domain_id{};
};

// The caller, the query's `domain_id` (required, a UUID; "Failed to deserialize query string:
// missing field `domain_id`" / "...: UUID parsing failed: ..."), then the route's scope.
boost::asio::awaitable<Taken<DomainCall>> domain_call(const http::Request& req, const AppState& state);

// The required query parameter `name` as a UUID, refused as domain_call refuses `domain_id`.
Taken<Uuid> query_uuid(const http::Request& req, std::string_view name);
// The required query parameter `name` as text ("missing field `{name}`" when absent).
Taken<std::string> query_required(const http::Request& req, std::string_view name);
// The refusal of the route's scope (daemon/routes/user/scopes.hpp) for `caller`, if any: the
// last step of the extraction.
std::optional<http::Response> refuse_scope(const http::Request& req, const auth::AuthUser& caller);

// 0..=max as the routes bound the sizes they take.
inline constexpr std::int32_t max_quota_mb = 102400;
inline constexpr std::int32_t max_mailboxes_cap = 10000;

// Db "{context}{text}" of a failed statement.
ApiError db_error(std::string_view context, const pg::Error& e);

}  // namespace halvenord::routes::user::mail
