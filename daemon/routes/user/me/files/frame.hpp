#pragma once
// What every file route below /me/files shares, in the order a route uses it:
//
//   auto call = co_await frame<NoBody, files::PathQuery>(req, state, scopes::route_of(req));
//   if (!call) co_return std::move(call).error();                 // 401, the query, files.read / .write
//   if (auto bad = files::refused(check_rel_path("path", call->query.path))) ...   // 422, before the account
//   auto home = co_await files::account_home(state, call->caller.user_id);  // 404, host router, os_uid
//   auto reply = co_await files::call<Kind>(home->helper, std::move(verb));  // helper_failure()
//   auto failed = co_await files::audit_fs(state, call->caller.user_id, home->account.id, "fs.write", details);
//
// Every step answers its own refusal (Taken<T>: the value, or the answer to give). The account's
// helper is found through the host router; every request carries the account's uid and home
// first. A change is one call and its audit row (files::change_audited, or call_audited for a
// change that answers 204). Query refusals are plain text ("Failed to deserialize query string:
// missing field `path`"); the rest are problem documents. The administrator's file routes reuse
// the query readers, listing_response, send/call, audit_fs and the change steps.
#include "daemon/app_state.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/host_helper.hpp"
#include "helper_client/protocol.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}

namespace halvenord::routes::user::files {

using routes::Taken;

// The query of the routes that take one path: `path`, exactly once; other keys are ignored.
struct PathQuery {
  std::string path;
  static Taken<PathQuery> from_request(const http::Request& req);
};
Taken<PathQuery> path_query(const http::Request& req);
// The query value `name`, exactly once (400 "missing field `{}`" / "duplicate field `{}`").
Taken<std::string> required_query(const http::Request& req, std::string_view name);
// The deletion's `recursive`: absent is false; otherwise exactly "true" or "false" (400
// "provided string was not `true` or `false`").
Taken<bool> recursive_query(const http::Request& req);

// 200 with the listing as compact JSON, entries in the helper's order:
// {"entries":[{"name":…,"kind":"file","size":…,"mode":…,"mtime_unix":…},…]}
http::Response listing_response(const helper_client::FsDirListing& listing);
// The entry as the search answers it: {"kind","mode","mtime_unix","name","size"}.
boost::json::object entry_object(const helper_client::FsEntry& entry);

// The problem answer of an input check.
std::optional<http::Response> refused(std::optional<ApiError> error);

// The caller's hosting account with the helper of its host.
struct AccountHome {
  authz::OwnedAccount account;
  std::uint32_t uid = 0;  // the account's os_uid, checked not to be negative
  Helper helper;

  // A request of verb V with the account's uid and home filled in.
  template <class V>
  V verb() const {
    V v;
    v.account_uid = uid;
    v.account_home = account.home_dir;
    return v;
  }
};
// NotFound without an account; Internal "os_uid {} is negative — schema invariant violated";
// the failures of routes::account_helper ("host router: {}").
boost::asio::awaitable<Taken<AccountHome>> account_home(AppState state, boost::uuids::uuid user_id);

// The path a request creates or moves to, as the caller gave it ("" for the other verbs).
std::string target_of(const helper_client::Request& request);
// What a failed call answers. The helper's refusals of the caller's own mistakes
// (helper_client::refusal) carry no text of the helper's, which may name host paths:
// no_such_entry is NotFound, entry_exists Conflict "'{}' already exists; rename it or choose
// another destination" with `target`, invalid_params InputValidation "path" "must be a relative
// path inside the home directory". Anything else is Internal "helper: {}".
ApiError helper_failure(std::string_view target, const helper_client::CallError& call_error);

// Sends one request through the account's helper and expects the kind that answers its verb:
// helper_failure() when the call fails, Internal "unexpected: {}" (the reply's rendering) for
// another kind.
boost::asio::awaitable<hv::Result<helper_client::Response, ApiError>> send(
    Helper helper, helper_client::Request request);
// The same, with its failure as the answer; the reply is of kind K.
template <class K>
boost::asio::awaitable<Taken<K>> call(Helper helper,
                                      helper_client::Request request) {
  auto reply = co_await send(std::move(helper), std::move(request));
  if (!reply) co_return std::unexpected(problem(std::move(reply).error()));
  co_return std::move(*reply->template get_if<K>());
}

// Reads a whole file (an fs_read_file request) and answers 200 with its bytes as an
// application/octet-stream body, taken as they are decoded (the body's buffer goes back to
// hv::BufferShelf once it is sent): BodyTooLarge(max_file_read_bytes) as soon as the reply
// carries more bytes than that, whatever the file's listing said (it may have grown since, or
// be a link); otherwise the failures of send().
boost::asio::awaitable<http::Response> answer_whole_file(Helper helper, helper_client::Request request);

// The audit row of a change: actor the caller, `action`, target the account.
boost::asio::awaitable<std::optional<http::Response>> audit_fs(AppState state, boost::uuids::uuid actor,
                                                               boost::uuids::uuid account_id, std::string action,
                                                               boost::json::object details);

// 204 with no body.
http::Response no_content();

// A change made by one call and then audited as audit_fs: the reply (of kind K), or the first
// failure's answer (the call's, then the audit's).
template <class K>
boost::asio::awaitable<Taken<K>> change_audited(AppState state, Helper helper, helper_client::Request request,
                                                boost::uuids::uuid actor, boost::uuids::uuid account_id,
                                                std::string action, boost::json::object details) {
  auto reply = co_await call<K>(std::move(helper), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (auto failed = co_await audit_fs(std::move(state), actor, account_id, std::move(action), std::move(details)))
    co_return std::unexpected(std::move(*failed));
  co_return std::move(*reply);
}

// The same for a change that answers 204.
template <class K>
boost::asio::awaitable<http::Response> call_audited(AppState state, Helper helper, helper_client::Request request,
                                                    boost::uuids::uuid actor, boost::uuids::uuid account_id,
                                                    std::string action, boost::json::object details) {
  auto reply = co_await change_audited<K>(std::move(state), std::move(helper), std::move(request), actor, account_id,
                                          std::move(action), std::move(details));
  if (!reply) co_return std::move(reply).error();
  co_return no_content();
}

}  // namespace halvenord::routes::user::files
