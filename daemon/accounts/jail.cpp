/*
 * Reads which accounts belong in a host's sshd configuration and names the two locks that order
 * its renders. An absent host id stands for the local host throughout: as "local" in the lock
 * names and as null in the query. The caller takes the turn and the key before reading the list.
 */
#include "daemon/accounts/jail.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <string>
#include <string_view>

namespace halvenord::accounts {

namespace {
// IS NOT DISTINCT FROM lets a null $1 match rows whose host_id is null; plain equality would match
// none.
constexpr std::string_view jailed_accounts_sql =
    "SELECT os_username, jail_state FROM hosting_accounts WHERE jail_state IN ('ready', 'pending') "
    "AND status NOT IN ('terminating', 'terminated') AND os_username IS NOT NULL "
    "AND host_id IS NOT DISTINCT FROM $1 ORDER BY os_username";
namespace asio = boost::asio;

std::string host_text(const std::optional<boost::uuids::uuid>& host) {
  return host ? boost::uuids::to_string(*host) : std::string("local");
}
}  // namespace

asio::awaitable<hv::Result<Turn, TurnRefusal>> render_turn(std::optional<boost::uuids::uuid> host) {
  co_return co_await await_turn("sshd:" + host_text(host));
}

// The prefix differs from render_turn's "sshd:", keeping the two names distinct.
std::string render_key(std::optional<boost::uuids::uuid> host) { return "sshd_render:" + host_text(host); }

boost::asio::awaitable<hv::Result<std::vector<helper_client::SshdAccount>, pg::Error>> jailed_accounts(
    pg::Pool pool, std::optional<boost::uuids::uuid> host) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto rows = co_await conn->query(jailed_accounts_sql, host);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<helper_client::SshdAccount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto name = row.get<std::string>(0);
    // One unreadable column fails the whole call, so a caller never gets a shortened list.
    if (!name) co_return std::unexpected(std::move(name).error());
    auto state = row.get<std::string>(1);
    if (!state) co_return std::unexpected(std::move(state).error());
    out.push_back(helper_client::SshdAccount{std::move(*name), std::move(*state)});
  }
  co_return out;
}

}  // namespace halvenord::accounts
