/*
 * Changes an account's jail settings in its database row and then makes the host follow. The row
 * is updated first, since the list of jailed accounts sent to the helper is read back from the
 * database; it stays updated when a later step fails. A given jail_state leads to a new sshd
 * configuration for the whole host, a given jail_node_enabled to a mount or unmount for this
 * account's uid. The audit row comes last, after the helper steps that were needed have succeeded.
 */
#include "daemon/routes/admin/jail.hpp"

#include "daemon/accounts/jail.hpp"
#include "daemon/audit.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halvenord::routes::admin::jail {

// An empty member means "leave as it is". A body with neither member changes no value and calls no
// helper, but it is still audited and answered with 204.
struct PatchBody {
  std::optional<std::string> jail_state;
  std::optional<bool> jail_node_enabled;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (jail_state, jail_node_enabled))

namespace {

using boost::json::object;
using ids::Uuid;

// COALESCE keeps the stored value where the parameter is NULL. RETURNING supplies the host and uid
// for the helper steps, and its lack of a row is how an unknown account shows.
constexpr std::string_view kUpdate =
    "UPDATE hosting_accounts SET jail_state = COALESCE($1, jail_state), "
    "jail_node_enabled = COALESCE($2, jail_node_enabled) WHERE id = $3 RETURNING host_id, os_uid";

// How long a render waits while another daemon renders the same host's configuration.
constexpr std::chrono::seconds render_patience{30};

// The match is exact, so "Ready" is refused.
bool known_state(std::string_view s) { return s == "pending" || s == "ready" || s == "failed" || s == "disabled"; }

// ---- PATCH /accounts/{id}/jail ----

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, {.scope = "accounts.write", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const PatchBody& b = call->body;
  if (b.jail_state && !known_state(*b.jail_state))
    co_return problem(ApiError::input_validation("jail_state", "must be one of pending|ready|failed|disabled"));

  // Both columns may be NULL, which is no error at this point; a missing uid matters only to the
  // node step.
  std::optional<Uuid> host;
  std::optional<std::int32_t> uid;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("update account: ", conn.error());
    auto row = co_await conn->query_opt(kUpdate, b.jail_state, b.jail_node_enabled, call->id);
    if (!row) co_return db_problem("update account: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto host_id = (*row)->get<std::optional<Uuid>>(0);
    auto os_uid = (*row)->get<std::optional<std::int32_t>>(1);
    if (!host_id) co_return db_problem("update account: ", host_id.error());
    if (!os_uid) co_return db_problem("get os_uid: ", os_uid.error());
    host = *host_id;
    uid = *os_uid;
  }

  // The account's helper, looked up once and only when a step needs it.
  std::optional<Helper> helper;
  // A patch with both fields looks the helper up once; a failed lookup is not remembered. The
  // captures are references, which is sound because each call is awaited within this function.
  const auto helper_of_account = [&]() -> asio::awaitable<hv::Result<Helper, ApiError>> {
    if (helper) co_return *helper;
    auto client = co_await account_helper(state, call->id);
    if (!client) co_return std::unexpected(std::move(client).error());
    helper = *client;
    co_return *client;
  };

  if (b.jail_state) {
    // The host's turn first, here and across daemons: its renders reach the helper in the order
    // their lists are read, and each is read after the update, so the list applied last holds
    // every change.
    auto client = co_await helper_of_account();
    if (!client) co_return problem(std::move(client).error());
    auto turn = co_await halvenord::accounts::render_turn(host);
    if (!turn) co_return problem(ApiError::internal("sshd render: cancelled while waiting for the host's turn"));
    std::vector<std::pair<std::string, bool>> key{{halvenord::accounts::render_key(host), false}};
    // Waits at most render_patience. An error is a database failure; an empty result means that
    // another holder kept the key for the whole 30 seconds.
    auto held = co_await databases::hold_within(*state.db, std::move(key), render_patience);
    if (!held) co_return db_problem("sshd render key: ", held.error());
    if (!*held)
      co_return problem(ApiError::unavailable("another render of the host's sshd configuration is under way", 5));
    auto accounts = co_await halvenord::accounts::jailed_accounts(*state.db, host);
    if (!accounts) co_return db_problem("select active accounts: ", accounts.error());
    hc::Request render = hc::req::SshdConfigRender{std::move(*accounts)};
    auto rendered = co_await call_expect<hc::resp::SshdConfigRendered>(*client, std::move(render));
    // Released before the outcome is examined, so a render that failed does not keep the next one
    // waiting.
    co_await (*held)->release();
    if (!rendered) co_return problem(std::move(rendered).error());
  }

  if (b.jail_node_enabled) {
    // Tested here and not earlier, so that a patch of jail_state alone still works for an account
    // without a uid.
    if (!uid) co_return problem(ApiError::db("get os_uid: the account has no os_uid"));
    // Without this test the cast below would turn -1 into 4294967295 and name a different user to
    // the helper.
    if (*uid < 0) co_return problem(ApiError::internal(fmt::format("os_uid {} is negative — schema invariant violated", *uid)));
    auto client = co_await helper_of_account();
    if (!client) co_return problem(std::move(client).error());
    const auto account_uid = static_cast<std::uint32_t>(*uid);
    if (*b.jail_node_enabled) {
      auto mounted = co_await call_expect<hc::resp::JailNodeMounted>(*client, hc::req::JailNodeMount{account_uid});
      if (!mounted) co_return problem(std::move(mounted).error());
    } else {
      auto unmounted =
          co_await call_expect<hc::resp::JailNodeUnmounted>(*client, hc::req::JailNodeUnmount{account_uid});
      if (!unmounted) co_return problem(std::move(unmounted).error());
    }
  }

  // Fields that were not sent are recorded as null, which tells them apart from a value that was
  // set.
  object details;
  details["jail_node_enabled"] = or_null(b.jail_node_enabled);
  details["jail_state"] = or_null(b.jail_state);
  audit::Entry row =
      audit_entry(call->caller.user_id, "admin.account.jail.patch", "hosting_account", call->id, std::move(details));
  if (auto audited = co_await audit(state, std::move(row)); !audited) co_return problem(std::move(audited).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.patch("/accounts/{id}/jail", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::admin::jail
