/*
 * Answers requests for a site's logs by asking the helper of its host: application journal, tail
 * and whole-file download. Each handler passes the frame and ownership checks before it calls the
 * helper, then turns the reply into JSON or an attachment. Tail and download also share one
 * process-wide set of accounts being read, so they exclude each other for an account; the journal
 * takes no part in that. The download writes its audit entry between taking the turn and calling
 * the helper.
 */
#include "daemon/routes/user/sites/logs.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/app.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace halvenord::routes::user::sites::logs {

namespace {

using boost::json::object;
using boost::uuids::uuid;

constexpr std::string_view read_scope = "sites.read";
constexpr std::uint32_t journal_lines = 200;
constexpr std::uint32_t tail_lines = 100;
constexpr std::uint32_t most_lines = 5000;

// The query parameter `name` as an unsigned 32-bit decimal number (a leading '+' allowed).
Taken<std::optional<std::uint32_t>> query_u32(const http::Request& req, std::string_view name) {
  // Reading into 64 signed bits first lets a negative and a too large number each get its own
  // message: 4294967295 passes, 4294967296 is refused.
  auto v = query_i64(req, name);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::nullopt;
  if (**v < 0) return std::unexpected(query_refusal(fmt::format("{}: invalid digit found in string", name)));
  if (**v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(query_refusal(fmt::format("{}: number too large to fit in target type", name)));
  return static_cast<std::uint32_t>(**v);
}

// ?n=: how many lines (bounded_lines).
struct LinesQuery {
  std::optional<std::uint32_t> n;
  static Taken<LinesQuery> from_request(const http::Request& req) {
    auto n = query_u32(req, "n");
    if (!n) return std::unexpected(std::move(n).error());
    // No limit is applied yet: n=0 and n=9000 both pass here, and the handlers hold them to the
    // range through bounded_lines.
    return LinesQuery{*n};
  }
};

// ?day_offset=: today's log (0, or absent) or the one before (any other number).
struct DayQuery {
  std::optional<std::uint32_t> day_offset;
  static Taken<DayQuery> from_request(const http::Request& req) {
    auto offset = query_u32(req, "day_offset");
    if (!offset) return std::unexpected(std::move(offset).error());
    return DayQuery{*offset};
  }
};

// The accounts whose log is being read now (tail or download): one read per account at a
// time, so that one tenant cannot hold every long-call connection of a helper with downloads of
// its logs, each up to max_log_bytes. A second read meanwhile is refused with a retry-after.
constexpr std::uint64_t log_read_retry_after_secs = 5;

// Holds an account's place in the set for as long as the object lives. The handlers keep it in a
// local variable, so every way out of the coroutine, an early co_return included, gives the place
// back.
class LogReadTurn {
 public:
  // The account's turn, or nothing while another read of its logs runs.
  static std::optional<LogReadTurn> take(uuid account) {
    auto& r = readers();
    std::lock_guard lock(r.mu);
    // insert reports false when the account is already in the set. Test and claim are thus one
    // step under the lock, and two requests arriving together cannot both get the turn.
    if (!r.reading.insert(account).second) return std::nullopt;
    return LogReadTurn(account);
  }
  // The source gives up held_, so that only the last owner erases the account. Without this the
  // temporary that take moves into its optional would release the turn at once.
  LogReadTurn(LogReadTurn&& o) noexcept : account_(o.account_), held_(std::exchange(o.held_, false)) {}
  LogReadTurn& operator=(LogReadTurn&&) = delete;
  ~LogReadTurn() {
    if (!held_) return;
    auto& r = readers();
    std::lock_guard lock(r.mu);
    r.reading.erase(account_);
  }

 private:
  explicit LogReadTurn(uuid account) : account_(account) {}
  // The mutex guards the set and is held just for one insert or erase, never across a co_await.
  struct Readers {
    std::mutex mu;
    std::unordered_set<uuid, boost::hash<uuid>> reading;
  };
  // The set lives in the memory of this process, so turns exclude each other only among the
  // requests this process serves.
  static Readers& readers() {
    static auto* r = new Readers();  // never destroyed: a turn may end during exit
    return *r;
  }
  uuid account_;
  bool held_ = true;
};

// The answer to a read while another of the account's runs: 429 with its retry-after.
http::Response reading_already() {
  // The wait goes into the problem and into the header from the same constant, which keeps the two
  // in agreement.
  http::Response res = problem(ApiError::rate_limited(log_read_retry_after_secs));
  res.headers().set("retry-after", std::to_string(log_read_retry_after_secs));
  return res;
}

boost::json::array lines_json(const std::vector<std::string>& lines) {
  boost::json::array out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.emplace_back(l);
  return out;
}

// ---- GET /sites/{id}/app/logs ----

asio::awaitable<http::Response> journal(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, LinesQuery>(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // The application is loaded only for its error: a site for which this fails is answered here,
  // and the loaded value is not used.
  if (auto app = co_await app::load_site_app(*state.db, site->id); !app) co_return problem(std::move(app).error());

  // Used both when no helper can be had and when its call fails. The status is 200 in either case,
  // so a client has to look at "note" to tell a failure from an empty journal.
  const auto failed = [](std::string why) {
    object answer;
    answer["lines"] = boost::json::array();
    answer["note"] = "could not read journal for this app: " + why;
    return json(200, answer);
  };
  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return failed(std::move(helper).error().text);
  const std::uint32_t lines_wanted = bounded_lines(call->query.n, journal_lines);
  auto reply = co_await (*helper)->call(hc::req::ReadAppLogs{ids::to_string(site->id), lines_wanted});
  if (!reply) co_return failed(reply.error().text());
  const auto* lines = reply->get_if<hc::resp::AppLogLines>();
  // A reply of another type is a mismatch with the helper's protocol, not an unreadable journal,
  // so it becomes an error instead of a note.
  if (lines == nullptr) co_return problem(ApiError::internal("unexpected ReadAppLogs response: " + reply->fmt()));
  object answer;
  answer["lines"] = lines_json(lines->lines);
  co_return json(200, answer);
}

// ---- GET /sites/{site_id}/logs/{log_kind}/tail ----

asio::awaitable<http::Response> tail(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, LinesQuery>(req, state, {.scope = read_scope, .path_id = "site_id"});
  if (!call) co_return std::move(call).error();
  // A missing segment becomes the empty string, which check_log_kind then refuses.
  const std::string kind(req.param("log_kind").value_or(""));
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  if (auto checked = check_log_kind(kind); !checked) co_return problem(std::move(checked).error());
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  // Taken after the checks, so a request refused by them never occupies the turn. It is held until
  // the coroutine ends and so covers the whole helper call.
  auto turn = LogReadTurn::take(site->account_id);
  if (!turn) co_return reading_already();
  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  const std::uint32_t lines_wanted = bounded_lines(call->query.n, tail_lines);
  // The 0 is the day offset, so the tail reads today's log. The last two values bound the read by
  // bytes and by lines.
  auto reply = co_await call_helper(*helper, hc::req::ReadAccessLog{static_cast<std::uint32_t>(account->os_uid),
                                                                    account->home_dir, ids::to_string(site->id), kind,
                                                                    0, max_log_bytes, lines_wanted});
  if (!reply) co_return problem(std::move(reply).error());
  const auto* lines = reply->get_if<hc::resp::AccessLogLines>();
  if (lines == nullptr) co_return problem(ApiError::internal("unexpected helper response: " + reply->fmt()));
  object answer;
  answer["lines"] = lines_json(lines->lines);
  co_return json(200, answer);
}

// ---- GET /sites/{id}/logs/{kind}/download ----

asio::awaitable<http::Response> download(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, DayQuery>(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const std::string kind(req.param("kind").value_or(""));
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Same rule as check_log_kind, but the error names "kind", as the path parameter of this route
  // is called.
  if (kind != "access" && kind != "error") co_return problem(ApiError::input_validation("kind", "must be access or error"));
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  // Any other day folds to 1: day_offset=7 reads the same log as day_offset=1. The folded value is
  // also what the audit entry and the file name show.
  const std::uint32_t day_offset = call->query.day_offset.value_or(0) == 0 ? 0 : 1;

  auto turn = LogReadTurn::take(site->account_id);
  if (!turn) co_return reading_already();

  const std::string site_text = ids::to_string(site->id);
  object details;
  details["day_offset"] = day_offset;
  details["kind"] = kind;
  details["site_id"] = site_text;
  // A failed audit ends the request, so no log is sent without an entry. The reverse can happen:
  // an entry for a download whose helper call then fails. A request refused for want of a turn has
  // returned before this and leaves none.
  if (auto audited = co_await audit(state, audit_entry(call->caller.user_id, "site.access_log.downloaded", "site",
                                                     site->id, std::move(details)));
      !audited) {
    co_return problem(std::move(audited).error());
  }

  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  // The lines are joined into the body as they are decoded: the log is held once.
  auto body = std::make_shared<hc::JoinedLines>("lines", static_cast<std::size_t>(max_log_bytes));
  // The absent line count asks for the log without a line limit, leaving max_log_bytes as the
  // bound.
  auto reply = co_await (*helper)->call_into(hc::req::ReadAccessLog{static_cast<std::uint32_t>(account->os_uid),
                                                                    account->home_dir, site_text, kind, day_offset,
                                                                    max_log_bytes, std::nullopt},
                                             body);
  if (!reply) co_return problem(ApiError::internal("helper: " + reply.error().text()));
  // The text is already in body; the reply is needed only for its type and its truncated flag.
  auto* lines = reply->get_if<hc::resp::AccessLogLines>();
  if (lines == nullptr) co_return problem(ApiError::internal("unexpected helper response: " + reply->fmt()));

  http::Response answer = http::Response::text(200, std::move(body->text));
  // The name needs no escaping: kind is one of two words, the site is a printed id and the offset
  // is 0 or 1, as in "access-{site}-1.log".
  answer.headers().set("content-disposition",
                       fmt::format("attachment; filename=\"{}-{}-{}.log\"", kind, site_text, day_offset));
  if (lines->truncated) answer.headers().set("x-log-truncated", "true");
  co_return answer;
}

}  // namespace

// The fallback passes through the same limits as a number sent: with a fallback of 200, an absent
// n gives 200, 0 gives 1 and 9000 gives 5000.
std::uint32_t bounded_lines(std::optional<std::uint32_t> n, std::uint32_t fallback) {
  return std::clamp(n.value_or(fallback), std::uint32_t{1}, most_lines);
}

// The comparison is exact, so "Access" and the empty string are refused too.
hv::Result<void, ApiError> check_log_kind(std::string_view kind) {
  if (kind == "access" || kind == "error") return {};
  return std::unexpected(
      ApiError::input_validation("log_kind", fmt::format("unsupported log kind '{}'; allowed: access, error", kind)));
}

// The names in braces must match what the handlers ask for: tail reads site_id and log_kind, while
// the others read id, and download also kind.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/app/logs", bind(state, &journal));
  r.get("/sites/{site_id}/logs/{log_kind}/tail", bind(state, &tail));
  r.get("/sites/{id}/logs/{kind}/download", bind(state, &download));
  return r;
}

}  // namespace halvenord::routes::user::sites::logs
