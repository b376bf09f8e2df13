/*
 * Lists and replaces the cron entries of the caller's hosting account. A replacement checks every
 * entry before any side effect, writes the audit row, waits for the account's turn and its key,
 * has the host's helper install the list, and then swaps the stored rows. From there each command
 * has two forms: the escaped one goes to the helper, the plain one to the audit row and the table.
 * The listing reads the table alone, so it shows what was last stored without asking the host.
 */
#include "daemon/routes/user/crons.hpp"

#include "common/cron.hpp"
#include "common/json.hpp"
#include "daemon/accounts/turns.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <chrono>

namespace halvenord::routes::user::crons {

struct CronEntryRequest {
  std::string schedule;
  std::string command;
  // When absent, the command runs as written; php_command checks the value.
  std::optional<std::uint8_t> php_version;
};
BOOST_DESCRIBE_STRUCT(CronEntryRequest, (), (schedule, command, php_version))

struct ReplaceCronsBody {
  std::vector<CronEntryRequest> entries;
};
BOOST_DESCRIBE_STRUCT(ReplaceCronsBody, (), (entries))

}  // namespace halvenord::routes::user::crons

// A specialisation has to be declared outside the routes namespace and before the first use that
// would instantiate it, so the namespace closes here and reopens ahead of the handlers.
template <>
struct hv::json::Traits<halvenord::routes::user::crons::CronEntryRequest> {
  static constexpr std::string_view name = "CronEntryRequest";
};

template <>
struct hv::json::Traits<halvenord::routes::user::crons::ReplaceCronsBody> {
  static constexpr std::string_view name = "ReplaceCronsBody";
};

namespace halvenord::routes::user::crons {

namespace {

using boost::json::object;
using boost::uuids::uuid;

// Rows with an equal created_at fall back to position, which store numbers from 0 in list order.
constexpr std::string_view list_sql =
    "SELECT id, schedule, command, enabled, last_run_at, last_exit_code FROM cron_jobs WHERE account_id = $1 "
    "ORDER BY created_at ASC, position ASC";
constexpr std::string_view delete_sql = "DELETE FROM cron_jobs WHERE account_id = $1";
// Names neither enabled nor the last-run columns, so these take their defaults: even an entry sent
// again unchanged gets a new id and loses its recorded last run.
constexpr std::string_view insert_sql =
    "INSERT INTO cron_jobs (id, account_id, position, schedule, command) VALUES ($1, $2, $3, $4, $5)";

// A C0 control character or DEL: a line break would add crontab lines of its own.
bool has_control(std::string_view text) {
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20,
    // refusing all non-ASCII text; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Code points of UTF-8 text (the body decoder admits valid UTF-8 only).
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. For "é" (0xc3 0xa9), 0xc3 masks to
  // 0xc0 and counts, 0xa9 masks to 0x80 and does not, which gives 1.
  for (const char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
  return n;
}

// A row of list_sql.
struct CronRow {
  uuid id{};
  std::string schedule;
  std::string command;
  bool enabled = false;
  std::optional<hv::TimePoint> last_run_at;
  std::optional<std::int32_t> last_exit_code;
};
BOOST_DESCRIBE_STRUCT(CronRow, (), (id, schedule, command, enabled, last_run_at, last_exit_code))

object item_of(CronRow row) {
  object item;
  item["command"] = std::move(row.command);
  item["enabled"] = row.enabled;
  item["id"] = ids::to_string(row.id);
  item["last_exit_code"] = or_null(row.last_exit_code);
  if (row.last_run_at) {
    // Rounded down to whole Unix seconds, also before the epoch: 12.9 gives 12, -0.5 gives -1.
    item["last_run_at"] = std::chrono::floor<std::chrono::seconds>(row.last_run_at->time_since_epoch()).count();
  } else {
    item["last_run_at"] = nullptr;
  }
  item["schedule"] = std::move(row.schedule);
  return item;
}

// ---- GET /crons ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = "sites.read"});
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  auto crons = co_await query_all<CronRow>(state, list_sql, account->id);
  if (!crons) co_return std::move(crons).error();
  boost::json::array items;
  for (auto& row : *crons) items.emplace_back(item_of(std::move(row)));
  co_return whole_page(std::move(items));
}

// ---- PUT /crons ----

// Replacements of one account's list take turns, from the install on the host to the stored
// rows: a second waits until the first has stored its list, so the host and the rows end with
// the same one. A replacement first waits for the account's turn in this process, holding
// nothing (at most accounts::account_turn_queue wait, the others are refused with 503), then takes the
// account's cron key across daemons, tried again after pauses without a connection kept
// meanwhile; the key's session, of the pool's companion, is kept across the helper call and
// the store (which takes a pooled connection of its own).
std::string cron_key(uuid account_id) { return "cron_jobs:" + ids::to_string(account_id); }

// The account's rows become the installed list, in its order (during the account's turn).
asio::awaitable<hv::Result<void, ApiError>> store(const AppState& state, uuid account_id,
                                                  const std::vector<hc::CronEntry>& entries) {
  // The delete and the inserts share one transaction, and each failure returns before the commit,
  // so the old rows survive a partial run. An empty list only deletes.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error({}, tx.error()));
  if (auto deleted = co_await tx->execute(delete_sql, account_id); !deleted)
    co_return std::unexpected(db_error({}, deleted.error()));
  std::int32_t position = 0;
  for (const auto& e : entries) {
    if (auto inserted = co_await tx->execute(insert_sql, random_uuid(), account_id, position++, e.schedule, e.command);
        !inserted) {
      co_return std::unexpected(db_error({}, inserted.error()));
    }
  }
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(db_error({}, committed.error()));
  co_return hv::Result<void, ApiError>{};
}

asio::awaitable<http::Response> replace(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<ReplaceCronsBody>(req, state, {.scope = "sites.write"});
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const auto* body = &call->body;

  // Exactly 256 entries pass. An empty list is accepted too and clears the account's entries.
  if (body->entries.size() > max_entries)
    co_return problem(ApiError::input_validation("entries", "at most 256 cron entries allowed per account"));
  std::vector<std::string> schedules;
  schedules.reserve(body->entries.size());
  // This pass covers the schedules and commands of all entries before the next one looks at PHP
  // versions, so a bad schedule in the last entry is reported ahead of a bad version in the first.
  for (const auto& e : body->entries) {
    auto schedule = validate_schedule(e.schedule);
    if (!schedule) co_return problem(std::move(schedule).error());
    if (auto checked = validate_command(e.command); !checked) co_return problem(std::move(checked).error());
    schedules.push_back(std::move(*schedule));
  }
  std::vector<hc::CronEntry> entries;
  entries.reserve(body->entries.size());
  for (std::size_t i = 0; i < body->entries.size(); ++i) {
    // The length limit was applied without the prefix, so the result can exceed it:
    // "/opt/php83/bin/php " adds 19 characters, up to 4115.
    auto command = php_command(body->entries[i].command, body->entries[i].php_version);
    if (!command) co_return problem(std::move(command).error());
    entries.push_back(hc::CronEntry{std::move(schedules[i]), std::move(*command)});
  }

  object details;
  details["account_id"] = ids::to_string(account->id);
  details["entries"] = entries_json(entries);
  details["entry_count"] = entries.size();
  // Written before the host is touched: a request that later times out or fails is still on
  // record, and one that cannot be audited changes nothing.
  if (auto audited = co_await audit(state, audit_entry(call->caller.user_id, "crons.replace_requested",
                                                       "hosting_account",
                                                     account->id, std::move(details)));
      !audited) {
    co_return problem(std::move(audited).error());
  }
  // Guards the cast to an unsigned uid below, where -1 would turn into 4294967295.
  if (account->os_uid < 0)
    co_return problem(ApiError::internal(fmt::format("os_uid {} is negative — schema invariant violated", account->os_uid)));

  auto helper = co_await account_helper(state, account->id);
  if (!helper) co_return problem(std::move(helper).error());
  // A copy, because store still needs the unescaped entries after the helper has taken the escaped
  // ones.
  std::vector<hc::CronEntry> lines = entries;
  for (auto& line : lines) line.command = crontab_command(line.command);

  // Locals are destroyed in reverse order, so the turn outlasts the held key on every return path,
  // early ones included.
  auto turn = co_await ::halvenord::accounts::await_account_turn("crons", account->id, "cron changes");
  if (!turn) co_return problem(std::move(turn).error());
  std::vector<std::pair<std::string, bool>> key{{cron_key(account->id), false}};
  auto held = co_await databases::hold_within(*state.db, std::move(key), ::halvenord::accounts::account_turn_wait);
  if (!held) co_return db_problem(held.error());
  // An error above is a database failure; an empty result means the wait ran out, which is
  // answered as unavailable with a time to retry.
  if (!*held) {
    co_return problem(ApiError::unavailable("timed out waiting for the account's earlier cron changes",
                                            ::halvenord::accounts::account_turn_retry_after_secs));
  }
  auto reply =
      co_await call_helper(*helper, hc::req::SetCronJobs{static_cast<std::uint32_t>(account->os_uid), std::move(lines)});
  if (!reply) co_return problem(std::move(reply).error());
  // A reply of another kind does not confirm the install, so the rows stay as they were.
  if (reply->get_if<hc::resp::CronJobsSet>() == nullptr)
    co_return problem(ApiError::internal("unexpected helper response: " + reply->fmt()));
  if (auto stored = co_await store(state, account->id, entries); !stored) co_return problem(std::move(stored).error());
  // Given up only after store has committed, so the next holder starts from the new rows.
  co_await (*held)->release();
  object answer;
  answer["ok"] = true;
  co_return json(200, answer);
}

}  // namespace

// The result is the parser's form and not the input, so callers must install the returned string.
hv::Result<std::string, ApiError> validate_schedule(std::string_view schedule) {
  if (has_control(schedule))
    return std::unexpected(ApiError::input_validation("schedule", "invalid cron: control characters are not allowed"));
  auto read = hv::cron::crontab_schedule(schedule);
  if (!read) return std::unexpected(ApiError::input_validation("schedule", "invalid cron: " + read.error().text));
  return std::move(*read);
}

namespace {

// cron reads a command's backslash with the character after it as a pair: "\%" becomes '%',
// any other pair stays as it is. A backslash of the command right before a '%' can therefore
// not reach the shell. The offset of the first such backslash.
std::optional<std::size_t> backslash_before_percent(std::string_view command) {
  // Steps over whole pairs. In "\\%" the first backslash pairs with the second and the '%' stands
  // alone, so nothing is found; in "\%" the answer is offset 0. A lone backslash at the end has no
  // partner and ends the loop.
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '\\') continue;
    if (i + 1 < command.size() && command[i + 1] == '%') return i;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

hv::Result<void, ApiError> validate_command(std::string_view command) {
  if (command.empty()) return std::unexpected(ApiError::input_validation("command", "must not be empty"));
  // Counted in code points, not bytes: 4096 times "é" is 8192 bytes and passes.
  if (chars(command) > max_command_chars)
    return std::unexpected(ApiError::input_validation("command", "must be at most 4096 characters"));
  if (has_control(command))
    return std::unexpected(ApiError::input_validation("command", "must be one line without control characters"));
  if (backslash_before_percent(command))
    return std::unexpected(ApiError::input_validation("command", "must not hold a backslash before '%' (cron reads \\% as %)"));
  return {};
}

hv::Result<std::string, ApiError> php_command(std::string_view command, std::optional<std::uint8_t> php_version) {
  if (!php_version) return std::string(command);
  const unsigned v = *php_version;
  // The supported versions stand both in this condition and in the message text; change the two
  // together.
  if (v != 74 && v != 80 && v != 81 && v != 82 && v != 83) {
    return std::unexpected(
        ApiError::input_validation("php_version", fmt::format("unsupported version {}; supported: 74, 80, 81, 82, 83", v)));
  }
  // Version 82 with "job.php -v" gives "/opt/php82/bin/php job.php -v".
  return fmt::format("/opt/php{}/bin/php {}", v, command);
}

// Expects a command that passed validate_command; the PHP prefix adds no backslash or '%', so that
// check still holds for it. "date +%F" becomes "date +\%F".
std::string crontab_command(std::string_view command) {
  std::string out;
  out.reserve(command.size() + 8);
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Copying the pair whole keeps its second character from being read as the start of another
    // pair: "\\%" becomes "\\\%", which cron hands on as "\\%".
    if (c == '\\' && i + 1 < command.size()) {
      out += c;
      out += command[++i];
      continue;
    }
    if (c == '%') out += '\\';
    out += c;
  }
  return out;
}

// Used for the audit details, with the entries as they are before crontab_command: PHP prefix
// included, '%' not escaped.
boost::json::array entries_json(const std::vector<hc::CronEntry>& entries) {
  boost::json::array out;
  for (const auto& e : entries) {
    object o;
    o["command"] = e.command;
    o["schedule"] = e.schedule;
    out.emplace_back(std::move(o));
  }
  return out;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/crons", bind(state, &list));
  r.put("/crons", bind(state, &replace));
  return r;
}

}  // namespace halvenord::routes::user::crons
