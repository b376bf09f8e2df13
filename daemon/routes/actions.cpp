/*
 * Gives handlers their audit rows, the commit that goes with them, and common error and time
 * conversions. A handler makes rows with audit_entry and passes them with its open transaction to
 * commit_audited, which appends them and commits, so that the change and its rows take effect
 * together. A row with no such transaction goes through audit instead.
 */
#include "daemon/routes/actions.hpp"

#include "daemon/times.hpp"
#include "daemon/audit_tx.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/ids.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace halvenord::routes {

boost::uuids::uuid random_uuid() {
  // One generator per thread, because a shared one would need a lock around each call.
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

audit::Entry audit_entry(boost::uuids::uuid actor, std::string action, std::string target_kind,
                         boost::uuids::uuid target_id, boost::json::object details,
                         std::optional<boost::uuids::uuid> correlation_id) {
  return audit_entry(actor, std::move(action), std::move(target_kind), ids::to_string(target_id), std::move(details),
                     correlation_id);
}

audit::Entry audit_entry(boost::uuids::uuid actor, std::string action, std::string target_kind,
                         std::string target_id, boost::json::object details,
                         std::optional<boost::uuids::uuid> correlation_id) {
  // Empty details are stored as an empty JSON object, not as null.
  return audit::Entry{.actor_user_id = actor,
                      .action = std::move(action),
                      .target_kind = std::move(target_kind),
                      .target_id = std::move(target_id),
                      .details = boost::json::value(std::move(details)),
                      .correlation_id = correlation_id};
}

namespace {

// Rows are appended in the order given, and an empty list just commits. The first failed append
// returns before the commit, leaving the transaction uncommitted in its owner's hands. Append
// failures are Internal, a failed commit is Db. `tx` is a reference and must outlive the
// awaitable.
boost::asio::awaitable<hv::Result<void, ApiError>> commit_entries(pg::Transaction& tx, std::shared_ptr<hv::Clock> clock,
                                                                  std::vector<audit::Entry> entries) {
  for (auto& entry : entries) {
    auto appended = co_await audit::append(tx, clock, std::move(entry));
    if (!appended) co_return std::unexpected(ApiError::internal("audit: " + appended.error().to_string()));
  }
  if (auto committed = co_await tx.commit(); !committed)
    co_return std::unexpected(ApiError::db(committed.error().message()));
  co_return hv::Result<void, ApiError>{};
}

}  // namespace

boost::asio::awaitable<hv::Result<void, ApiError>> commit_audited(pg::Transaction& tx, AppState state,
                                                                  audit::Entry entry) {
  std::vector<audit::Entry> entries;
  // Moved in, since an initializer list would copy the entry.
  entries.push_back(std::move(entry));
  co_return co_await commit_entries(tx, state.clock, std::move(entries));
}

boost::asio::awaitable<hv::Result<void, ApiError>> commit_audited(pg::Transaction& tx, AppState state,
                                                                  std::vector<audit::Entry> entries) {
  co_return co_await commit_entries(tx, state.clock, std::move(entries));
}

// Separate from the caller's own transaction: an error here does not undo a change already
// committed.
boost::asio::awaitable<hv::Result<void, ApiError>> audit(AppState state, audit::Entry entry) {
  auto written = co_await audit::record(*state.db, state.clock, std::move(entry));
  if (!written) co_return std::unexpected(ApiError::internal("audit: " + written.error().to_string()));
  co_return hv::Result<void, ApiError>{};
}

bool duplicate_key(const pg::Error& e) {
  // The message is searched as well, for errors that carry the code or the word only in their
  // text; the match is case-sensitive.
  return e.is_unique_violation() || e.message().find("23505") != std::string::npos ||
         e.message().find("unique") != std::string::npos;
}

ApiError enqueue_failed(const DaemonError& e) { return ApiError::internal("enqueue: " + e.to_string()); }

hv::Result<std::string, ApiError> map_hash_error(hv::Result<std::string, ::auth::AuthError> hashed,
                                                 std::string_view field) {
  if (hashed) return std::move(*hashed);
  // Only a policy failure is the user's to correct, so it names the field; other failures become
  // Internal.
  if (hashed.error().kind == ::auth::AuthError::Kind::PasswordPolicy)
    return std::unexpected(ApiError::input_validation(std::string(field), hashed.error().text));
  return std::unexpected(ApiError::internal("hash password: " + hashed.error().to_string()));
}

std::optional<std::string> rfc3339(hv::TimePoint t) {
  return times::rfc3339(t);
}

std::string time_text(hv::TimePoint t) {
  if (auto text = rfc3339(t)) return std::move(*text);
  // Broken down from whole seconds: formatting the time point itself converts it to
  // nanoseconds first, which overflows this far from 1970.
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // The seconds above are floored, so half a second before 1970 gives -1, not 0, and the fraction
  // is dropped.
  std::tm utc{};
  // gmtime_r fails when the year does not fit its int field; the raw count of seconds is then
  // shown, so the caller still gets a text.
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::to_string(seconds) + " s after 1970 UTC";
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

}  // namespace halvenord::routes
