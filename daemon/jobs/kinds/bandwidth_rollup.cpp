/*
 * Adds up each account's traffic from the hosts' logs and stores one figure per account. For each
 * host, read_log fetches the lines through the helper and sums them by name with parse_line, and
 * attribute moves those sums to the accounts that carry the names. All hosts add into one `totals`
 * map, and storing starts only after the last of them, because the upsert replaces a day's value
 * instead of adding to it. Steps journalled by an earlier attempt tell run which accounts to leave
 * alone.
 */
#include "daemon/jobs/kinds/bandwidth_rollup.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

// Instantiated once here; the header's extern template declaration keeps the units that include it
// from doing so again.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::bandwidth_rollup::Kind>;

namespace halvenord::jobs::kinds::bandwidth_rollup {


namespace {

constexpr std::string_view log_target = "halvenord::jobs::kinds::bandwidth_rollup";

// Accounts without a host id are left out here because run puts the panel's own host at the head
// of its list itself.
constexpr std::string_view hosts_sql =
    "SELECT DISTINCT host_id FROM hosting_accounts WHERE host_id IS NOT NULL ORDER BY host_id";
// The accounts on one host (NULL: the panel's own) whose sites carry the names, in any case.
constexpr std::string_view accounts_sql =
    "SELECT lower(d.domain), s.account_id FROM domains d JOIN sites s ON d.site_id = s.id "
    "JOIN hosting_accounts a ON a.id = s.account_id "
    "WHERE lower(d.domain) = ANY($1) AND a.host_id IS NOT DISTINCT FROM $2";
// Storing an account again overwrites its row for the day, so a repeat does no harm, but a partial
// total would replace a complete one. The day is the one before the database's current date.
constexpr std::string_view upsert_sql =
    "INSERT INTO account_usage (account_id, day, bandwidth_bytes) VALUES ($1, CURRENT_DATE - 1, $2) ON CONFLICT (account_id, day) DO UPDATE SET bandwidth_bytes = EXCLUDED.bandwidth_bytes";

// The sum stops at the largest value instead of wrapping. The test subtracts from the maximum,
// which cannot itself overflow: with a = max - 1 and b = 3, a is above max - 3 and the result is
// max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The length of the white-space character at the start of `s` (Unicode White_Space in UTF-8),
// 0 when it starts with another character.
std::size_t white_space_at(std::string_view s) {
  // Where char is signed, bytes from 0x80 up would be negative and never equal constants such as
  // 0xC2, hence the cast.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  // The remaining candidates are all three bytes long; this guard is what allows b(1) and b(2) to
  // be read below.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The next field of `line` from `pos` on (empty at the end); `pos` moves past it.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size()) {
    const auto n = white_space_at(line.substr(pos));
    if (n == 0) break;
    pos += n;
  }
  // The field is scanned byte by byte. In valid UTF-8 that cannot cut a character wrongly:
  // continuation bytes lie in 0x80 to 0xBF and match neither ASCII white space nor one of the lead
  // bytes tested for.
  const std::size_t start = pos;
  while (pos < line.size() && white_space_at(line.substr(pos)) == 0) ++pos;
  return line.substr(start, pos - start);
}

// Only A to Z change; other bytes, including those of multi-byte characters, pass through. The
// result is compared with lower(d.domain) in accounts_sql.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One host's log: the bytes per lower-cased host name; nullopt when it cannot be read (logged).
asio::awaitable<std::optional<std::unordered_map<std::string, std::uint64_t>>> read_log(
    std::optional<Uuid> host, std::vector<Step>& steps, Sweep& sweep) {
  const auto host_text = host ? ids::to_string(*host) : std::string("local");
  auto helper = co_await sweep.helper(host, 1);
  if (!helper) co_return std::nullopt;
  hc::Request read = hc::req::ReadBandwidthLog{1};
  auto reply = co_await helper->call(std::move(read));
  if (!reply) {
    // When unreachable returns true, nothing more is logged or recorded here; other errors are
    // logged and noted as a skip of this host.
    if (!sweep.unreachable(host, reply.error(), 1)) {
      hv::log::warn(log_target, "read_bandwidth_log failed; skipping host",
                    {{"host_id", host_text.c_str()}, {"error", reply.error().text().c_str()}});
      sweep.skip_host(host, 1, fmt::format("read_bandwidth_log failed: {}", reply.error()));
    }
    co_return std::nullopt;
  }
  const auto* lines = reply->get_if<hc::resp::BandwidthLogLines>();
  if (lines == nullptr) {
    const auto error = fmt::format("unexpected response from read_bandwidth_log: {}", reply->fmt());
    hv::log::warn(log_target, "read_bandwidth_log failed; skipping host",
                  {{"host_id", host_text.c_str()}, {"error", error.c_str()}});
    sweep.skip_host(host, 1, error);
    co_return std::nullopt;
  }
  hv::log::info(log_target, "bandwidth_rollup: log read",
                {{"host_id", host_text.c_str()}, {"line_count", lines->lines.size()}});
  // The step is only appended here; run passes it on with row_done once this function has
  // returned.
  steps.push_back(LogRead{lines->lines.size(), host});
  std::unordered_map<std::string, std::uint64_t> per_name;
  for (const auto& line : lines->lines) {
    const auto parsed = parse_line(line);
    if (!parsed) continue;
    // A new name starts at zero, and spellings that differ in case share an entry: "Example.com
    // 100" and "example.com 50" give 150.
    auto& total = per_name[lower_ascii(parsed->host)];
    total = add_saturating(total, parsed->bytes);
  }
  co_return per_name;
}

// What one account has gathered so far, over all its names and the hosts read.
struct AccountTotal {
  std::uint64_t bytes = 0;
  std::vector<std::string> names;
};

// Adds each name's bytes to the account on `host` whose site carries it; names of no site
// there are left out. Errors: Db with the database's text.
asio::awaitable<JobResult> attribute(pg::Pool pool, std::optional<Uuid> host,
                                     std::unordered_map<std::string, std::uint64_t> per_name,
                                     std::map<Uuid, AccountTotal>& totals) {
  // An empty log needs no connection and changes no total.
  if (per_name.empty()) co_return JobResult{};
  std::vector<std::string> names;
  names.reserve(per_name.size());
  for (const auto& [name, bytes] : per_name) names.push_back(name);
  const auto failed = [](const pg::Error& e) { return db("{}", e); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto rows = co_await conn->query(accounts_sql, names, host);
  if (!rows) co_return failed(rows.error());
  // An error part way through leaves `totals` partly filled. That is harmless only because run
  // ends on it before storing anything.
  for (const auto& row : *rows) {
    auto name = row.get<std::string>(0);
    auto account = row.get<Uuid>(1);
    if (!name) co_return failed(name.error());
    if (!account) co_return failed(account.error());
    const auto it = per_name.find(*name);
    if (it == per_name.end()) continue;
    auto& total = totals[*account];
    total.bytes = add_saturating(total.bytes, it->second);
    total.names.push_back(std::move(*name));
  }
  co_return JobResult{};
}

asio::awaitable<hv::Result<void, pg::Error>> store(pg::Pool pool, Uuid account, std::int64_t bytes) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = co_await conn->execute(upsert_sql, account, bytes);
  if (!done) co_return std::unexpected(done.error());
  co_return hv::Result<void, pg::Error>{};
}

}  // namespace

// The returned host is a view into `line`, so the line must outlive the result. "example.com +1500
// x" gives example.com and 1500, while "example.com -5" and "example.com 12k" give nothing.
std::optional<BandwidthLine> parse_line(std::string_view line) {
  std::size_t pos = 0;
  const auto host = next_field(line, pos);
  auto count = next_field(line, pos);
  if (host.empty() || count.empty()) return std::nullopt;
  if (count.front() == '+') count.remove_prefix(1);
  // A lone "+" has no digits left and would otherwise be read as 0.
  if (count.empty()) return std::nullopt;
  std::uint64_t bytes = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly 2^64 - 1 and is accepted; for a 6 the limit drops to 1844674407370955160 and
    // the line is refused.
    if (bytes > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    bytes = bytes * 10 + digit;
  }
  return BandwidthLine{host, bytes};
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;

  // The panel's own host, then every enrolled host that carries accounts.
  std::vector<std::optional<Uuid>> hosts{std::nullopt};
  {
    // The block gives the connection back before the helper calls, which may take long.
    auto conn = co_await pool.acquire();
    if (!conn) co_return db("list hosts: {}", conn.error());
    auto rows = co_await conn->query(hosts_sql);
    if (!rows) co_return db("list hosts: {}", rows.error());
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>(0);
      if (!id) co_return db("list hosts: {}", id.error());
      hosts.emplace_back(*id);
    }
  }

  SweepJournal<Step> progress(steps, journal);
  // The accounts an earlier attempt stored are done.
  std::unordered_set<Uuid, boost::hash<Uuid>> done;
  // Only stored accounts are taken from the earlier steps. Its LogRead steps are passed over and
  // every log is read again, because the sums lived in memory and are gone.
  for (const auto& step : HV_CO_TRY(co_await progress.resume())) {
    if (const auto* upserted = std::get_if<HostUpserted>(&step)) done.insert(upserted->account_id.value);
  }

  Sweep sweep(state, log_target, "log");
  std::map<Uuid, AccountTotal> totals;
  for (const auto& host : hosts) {
    auto per_name = co_await read_log(host, steps, sweep);
    // Called for a host whose log could not be read as well, and before attribution, so a LogRead
    // step does not wait for the database work.
    HV_CO_TRY(co_await progress.row_done());
    if (!per_name) continue;
    HV_CO_TRY(co_await attribute(pool, host, std::move(*per_name), totals));
  }

  // One value per account: all its names together, written once.
  for (auto& [account, total] : totals) {
    // An account stored by an earlier attempt keeps that value, even if the logs now add up to
    // another.
    if (done.contains(account)) continue;
    const auto account_text = ids::to_string(account);
    // The names come in no fixed order from the hash map and the query; sorting makes the step's
    // text the same for the same set.
    std::sort(total.names.begin(), total.names.end());
    std::string names;
    for (const auto& n : total.names) names += (names.empty() ? "" : ",") + n;
    // The sum is unsigned but is stored and journalled as a signed 64-bit value; a larger sum is
    // capped at 2^63 - 1 instead of turning negative.
    const auto bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(total.bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (auto stored = co_await store(pool, account, bytes); !stored) {
      const auto error = stored.error().message();
      hv::log::warn(log_target, "account_usage upsert failed; skipping",
                    {{"host", names.c_str()}, {"account_id", account_text.c_str()}, {"error", error.c_str()}});
      // One failed account does not stop the rest. No HostUpserted step is added for it, so a
      // later attempt does not take it for done.
      sweep.skip("account_id", account, fmt::format("account_usage upsert failed: {}", error));
      continue;
    }
    steps.push_back(HostUpserted{std::move(names), AccountId(account), bytes});
    HV_CO_TRY(co_await progress.row_done());
  }
  // Must come after the last host and account, since it is given everything the sweep skipped.
  HV_CO_TRY(co_await progress.finish(sweep.skipped()));
  hv::log::info(log_target, "bandwidth_rollup: done");
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::bandwidth_rollup
