/*
 * Turns a file request into a helper call and the helper's reply into an HTTP answer, with
 * failures shaped as the response to send. A route reads its query first, then gets the account
 * and its helper from account_home, builds a verb carrying that uid and home, and hands it to send
 * or answer_whole_file. send checks the reply's kind against the one that answers the verb, and
 * the call template in the header relies on that when it unwraps the reply without a null check.
 * No state is kept here between calls.
 */
#include "daemon/routes/user/me/files/frame.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "helper_client/client.hpp"
#include "helper_client/refusal.hpp"

#include <fmt/format.h>


namespace halvenord::routes::user::files {

namespace asio = boost::asio;
namespace hc = helper_client;

// The outer result fails with an answer ready to send; the optional inside tells absent from
// present. Only absence is refused here, so a value that is present but empty passes.
Taken<std::string> required_query(const http::Request& req, std::string_view name) {
  auto value = query_text(req, name);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::unexpected(query_refusal(fmt::format("missing field `{}`", name)));
  return std::move(**value);
}

Taken<bool> recursive_query(const http::Request& req) {
  auto text = query_text(req, "recursive");
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return false;
  // The match is exact and case-sensitive: "True" or "1" falls through to the refusal.
  if (**text == "true") return true;
  if (**text == "false") return false;
  return std::unexpected(query_refusal("provided string was not `true` or `false`"));
}

Taken<PathQuery> PathQuery::from_request(const http::Request& req) { return path_query(req); }

Taken<PathQuery> path_query(const http::Request& req) {
  auto path = required_query(req, "path");
  if (!path) return std::unexpected(std::move(path).error());
  return PathQuery{std::move(*path)};
}

http::Response listing_response(const hc::FsDirListing& listing) {
  std::string out;
  // A guess of 96 bytes per entry to avoid regrowth, so 100 entries reserve 9616 bytes; longer
  // names still fit, as the string grows.
  out.reserve(16 + listing.entries.size() * 96);
  out += R"({"entries":[)";
  bool first = true;
  for (const auto& e : listing.entries) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    // The name is the one free text here, so it goes through the JSON writer, which adds the
    // quotes and escapes. The kind is pasted between literal quotes, so a wire name must never
    // need escaping.
    out += hv::json::to_string(e.name);
    out += R"(,"kind":")";
    out += hc::wire_name(e.kind);
    out += R"(","size":)";
    hv::text::append_integer(out, e.size);
    out += R"(,"mode":)";
    hv::text::append_integer(out, e.mode);
    out += R"(,"mtime_unix":)";
    hv::text::append_integer(out, e.mtime_unix);
    out += '}';
  }
  out += "]}";
  return http::Response::json(200, std::move(out));
}

boost::json::object entry_object(const hc::FsEntry& e) {
  boost::json::object o;
  // Boost.JSON keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  o["kind"] = hc::wire_name(e.kind);
  o["mode"] = e.mode;
  o["mtime_unix"] = e.mtime_unix;
  o["name"] = e.name;
  o["size"] = e.size;
  return o;
}

std::optional<http::Response> refused(std::optional<ApiError> error) {
  if (!error) return std::nullopt;
  return problem(std::move(*error));
}

asio::awaitable<Taken<AccountHome>> account_home(AppState state, boost::uuids::uuid user_id) {
  auto account = co_await authz::own_account(*state.db, user_id);
  if (!account) co_return std::unexpected(problem(std::move(account).error()));
  // Must come before the cast below, which would turn an os_uid of -1 into 4294967295.
  if (auto bad = ssh_keys_shared::negative_uid(account->os_uid)) co_return std::unexpected(problem(std::move(*bad)));
  auto helper = co_await routes::account_helper(state, account->id);
  if (!helper) co_return std::unexpected(problem(std::move(helper).error()));
  AccountHome home{std::move(*account), 0, std::move(*helper)};
  home.uid = static_cast<std::uint32_t>(home.account.os_uid);
  co_return home;
}

// The path a verb creates or moves to, as the caller gave it.
std::string target_of(const hc::Request& request) {
  // For a rename or copy this is the destination, the path that an entry_exists refusal quotes.
  if (const auto* r = request.get_if<hc::req::FsRename>()) return r->dst_rel_path;
  if (const auto* r = request.get_if<hc::req::FsCopy>()) return r->dst_rel_path;
  if (const auto* r = request.get_if<hc::req::FsMkdir>()) return r->rel_path;
  if (const auto* r = request.get_if<hc::req::FsWriteFile>()) return r->rel_path;
  if (const auto* r = request.get_if<hc::req::FsExtract>()) return r->dest_rel_path;
  if (const auto* r = request.get_if<hc::req::FsCompress>()) return r->dest_rel_path;
  return {};
}

ApiError helper_failure(std::string_view target, const hc::CallError& call_error) {
  // A failure without a code is looked up as 0. The archive_refused and bound_passed cases pass
  // the helper's own message on to the client, while the cases above them use fixed texts.
  switch (call_error.code().value_or(0)) {
    case hc::refusal::no_such_entry: return ApiError::not_found();
    case hc::refusal::entry_exists:
      return ApiError::conflict("'" + std::string(target) + "' already exists; rename it or choose another destination");
    case hc::refusal::invalid_params:
      return ApiError::input_validation("path", "must be a relative path inside the home directory");
    case hc::refusal::archive_refused:
      return ApiError::input_validation("archive", std::string(call_error.message()));
    case hc::refusal::bound_passed: return ApiError::input_validation("path", std::string(call_error.message()));
    default: return ApiError::internal("helper: " + call_error.text());
  }
}

asio::awaitable<hv::Result<hc::Response, ApiError>> send(Helper helper,
                                                         hc::Request request) {
  // The expected kind and the target are taken now because the request is moved into the call
  // below.
  const hc::ResponseKind expected = hc::answering_kind(request.verb());
  const std::string target = target_of(request);
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(helper_failure(target, reply.error()));
  if (reply->kind() != expected) co_return std::unexpected(ApiError::internal("unexpected: " + reply->fmt()));
  co_return std::move(*reply);
}

asio::awaitable<http::Response> answer_whole_file(Helper helper, hc::Request request) {
  auto bytes = std::make_shared<hc::GatheredBytes>("bytes", hc::max_file_read_bytes);
  auto reply = co_await helper->call_into(std::move(request), bytes);
  // Tested before the reply's own error, so a file past the limit is answered as too large even
  // when the call failed as well.
  if (bytes->over) co_return problem(ApiError::body_too_large(hc::max_file_read_bytes));
  // A read creates nothing, so there is no target to quote.
  if (!reply) co_return problem(helper_failure("", reply.error()));
  if (!reply->is<hc::resp::FsFileRead>()) co_return problem(ApiError::internal("unexpected: " + reply->fmt()));
  http::Response res(200, std::move(bytes->text), "application/octet-stream");
  res.on_body_done([](std::string&& body) { hv::BufferShelf::give_back(std::move(body)); });
  co_return res;
}

asio::awaitable<std::optional<http::Response>> audit_fs(AppState state, boost::uuids::uuid actor,
                                                        boost::uuids::uuid account_id, std::string action,
                                                        boost::json::object details) {
  // nullopt means the row was written. change_audited gets here after the helper has made the
  // change, so a problem returned from here does not mean the change was not made.
  auto written =
      co_await audit(std::move(state), audit_entry(actor, std::move(action), "hosting_account", account_id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_return std::nullopt;
}

http::Response no_content() { return http::Response(204); }

}  // namespace halvenord::routes::user::files
