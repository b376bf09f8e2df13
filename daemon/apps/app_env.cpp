/*
 * Loads a site's variables from the database, opens each sealed value and sends the whole set to a
 * helper as one rendered file. Both push overloads share the load and send steps and differ only
 * in where the helper client comes from: the host router, asked with the account that the load
 * found, or the caller. A single value that does not open stops the push before the helper is
 * asked. Database and column errors become Kind::Db, other failures Kind::Internal.
 */
#include "daemon/apps/app_env.hpp"

#include "daemon/ids.hpp"
#include "daemon/secretbox.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace halvenord::apps {

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
using boost::uuids::uuid;

// The inner join means that a site without a matching account row also yields no row, and so reads
// as "site not found". The columns are read by position, so their order is fixed.
constexpr std::string_view account_sql =
    "SELECT a.os_uid, s.account_id FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
// Needs no ORDER BY: the rows go into a std::map, which sets the order of the file.
constexpr std::string_view vars_sql = "SELECT key, value FROM site_app_env WHERE site_id = $1";

PushError db(const pg::Error& e) { return {PushError::Kind::Db, e.message()}; }
PushError internal(std::string text) { return {PushError::Kind::Internal, std::move(text)}; }

// Takes digits of either case, so "1f" and "1F" both give 1 * 16 + 15 = 31. An odd length or
// another character gives nullopt, while empty text gives an empty vector and no failure.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// What the push sends: the account's uid and host, and the opened variables.
struct Stored {
  std::uint32_t uid = 0;
  uuid account_id{};
  std::map<std::string, std::string> vars;
};

asio::awaitable<hv::Result<Stored, PushError>> load(AppState state, uuid site_id) {
  // The connection is local to this coroutine and ends with it, which is why loading is kept apart
  // from sending.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db(conn.error()));
  auto account = co_await conn->query_opt(account_sql, site_id);
  if (!account) co_return std::unexpected(db(account.error()));
  // The outer result tells of a failed query, the inner optional of a query that found nothing.
  if (!*account) co_return std::unexpected(internal("site not found"));
  auto uid = (*account)->get<std::int32_t>(0);
  auto owner = (*account)->get<uuid>(1);
  if (!uid) co_return std::unexpected(db(uid.error()));
  if (!owner) co_return std::unexpected(db(owner.error()));
  // The column is signed and the uid is not: without this check -1 would become 4294967295 in the
  // cast below.
  if (*uid < 0) co_return std::unexpected(internal("os_uid negative"));
  auto rows = co_await conn->query(vars_sql, site_id);
  if (!rows) co_return std::unexpected(db(rows.error()));
  Stored stored{static_cast<std::uint32_t>(*uid), *owner, {}};
  for (const auto& row : *rows) {
    auto key = row.get<std::string>(0);
    auto value = row.get<std::string>(1);
    if (!key) co_return std::unexpected(db(key.error()));
    if (!value) co_return std::unexpected(db(value.error()));
    const auto sealed = from_hex(*value);
    if (!sealed) co_return std::unexpected(internal(fmt::format("open env value {}: not hexadecimal", *key)));
    // Checked inside the loop, so a site without variables can be pushed when there is no master
    // key.
    if (!state.master_key) co_return std::unexpected(internal(fmt::format("open env value {}: no master key", *key)));
    auto opened = secretbox::open(*state.master_key, *sealed);
    if (!opened) co_return std::unexpected(internal(fmt::format("open env value {}: {}", *key, opened.error().to_string())));
    // The opened bytes are kept as they are. Should a key come twice, the row read last wins.
    stored.vars.insert_or_assign(std::move(*key), std::string(opened->begin(), opened->end()));
  }
  co_return stored;
}

asio::awaitable<hv::Result<void, PushError>> send(std::shared_ptr<hc::HelperClient> helper, uuid site_id,
                                                  const Stored& stored) {
  const std::string file = render_env(stored.vars);
  hc::Request request = hc::req::WriteAppEnv{ids::to_string(site_id), stored.uid,
                                             hc::Bytes(file.begin(), file.end())};
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(internal("helper: " + reply.error().text()));
  // A successful call is not enough: a reply of another kind counts as a failure too, with its
  // debug form in the text.
  if (reply->get_if<hc::resp::AppEnvWritten>() == nullptr)
    co_return std::unexpected(internal("unexpected WriteAppEnv response: " + reply->fmt()));
  co_return hv::Result<void, PushError>{};
}

}  // namespace

std::string render_env(const std::map<std::string, std::string>& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    out += name;
    out += "=\"";
    for (const char c : value) {
      // A value of a"b\c is written as a\"b\\c. Only the value is escaped; the name goes out as it
      // stands.
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

asio::awaitable<hv::Result<void, PushError>> push_app_env(AppState state, uuid site_id) {
  auto stored = co_await load(state, site_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // The account comes from the load, so the router can only be asked once that has succeeded.
  auto helper = co_await state.host_router->host_for_account(stored->account_id);
  if (!helper) co_return std::unexpected(internal("host router: " + helper.error().to_string()));
  // `send` borrows `stored` across its suspension, so it is awaited directly while this frame
  // keeps the object alive.
  co_return co_await send(std::move(*helper), site_id, *stored);
}

asio::awaitable<hv::Result<void, PushError>> push_app_env(AppState state, uuid site_id,
                                                          std::shared_ptr<hc::HelperClient> helper) {
  // Here account_id is loaded but not used to choose the client, so the caller must pass the one
  // for this site's account.
  auto stored = co_await load(state, site_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return co_await send(std::move(helper), site_id, *stored);
}

}  // namespace halvenord::apps
