/*
 * Turns access logs into daily figures, one site at a time, grouped by host. run() lists the
 * sites, leaves out those already journaled and hands each to read_log(), where a TallySink feeds
 * the lines to a Tally as they arrive; store() then writes the row before the site is journaled.
 * Within the Tally, a LineReader drives the LineHandler's parse events, so no JSON tree is built
 * for a line. Trouble with one log skips the site and an unreachable host ends its group, but a
 * database error ends the job.
 */
#include "daemon/jobs/kinds/analytics_rollup.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/container_hash/hash.hpp>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::analytics_rollup::Kind>;

namespace halvenord::jobs::kinds::analytics_rollup {


namespace {

constexpr std::string_view log_target = "halvenord::jobs::kinds::analytics_rollup";

// Only active sites are listed; the join brings the home, user and host that reading a log needs.
constexpr std::string_view list_sql =
    "SELECT s.id, a.home_dir, a.os_uid, a.host_id FROM sites s JOIN hosting_accounts a ON s.account_id = a.id "
    "WHERE s.status = 'active'";
// The day comes from the database's clock when the statement runs. On a conflict the figures are
// replaced, not added, so a site summed twice for one day is not counted double.
constexpr std::string_view upsert_sql =
    "INSERT INTO site_analytics (site_id, day, hits, unique_ips, status_2xx, status_3xx, status_4xx, status_5xx, "
    "top_paths, top_errors) VALUES ($1, CURRENT_DATE - 1, $2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT (site_id, day) DO "
    "UPDATE SET hits=EXCLUDED.hits, unique_ips=EXCLUDED.unique_ips, status_2xx=EXCLUDED.status_2xx, "
    "status_3xx=EXCLUDED.status_3xx, status_4xx=EXCLUDED.status_4xx, status_5xx=EXCLUDED.status_5xx, "
    "top_paths=EXCLUDED.top_paths, top_errors=EXCLUDED.top_errors";

constexpr std::size_t top_count = 10;

// ---- one access log line ----

namespace json = boost::json;
using json::error_code;

// The three values kept from a line; the reader reuses this one object, strings included, for line
// after line.
struct AccessLine {
  std::uint16_t status = 0;
  std::string request;
  std::string remote_addr;
};

// Reads one line's document into an AccessLine, refusing (by failing the parse) anything that
// is not a readable line: another top-level value, a member given twice, a member of another
// type, an array of another length.
class LineHandler {
 public:
  // The parser requires these four limits of its handler; the largest size_t means that no length
  // is refused here.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // Must run before each line: the handler outlives a parse, and one that failed midway leaves
  // depth, key and member bits behind.
  void start() {
    depth_ = 0;
    form_ = Form::none;
    index_ = 0;
    have_ = 0;
    key_.clear();
    part_.clear();
    line.status = 0;
    line.request.clear();
    line.remote_addr.clear();
  }
  // True once the bits of status (1), request (2) and remote_addr (4) are all set.
  bool complete() const { return have_ == 0b111; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Depth 1 is the inside of the top-level value. A container opening at depth 2 is checked by
  // nested(); anything deeper lies in a member already ignored and passes.
  bool on_array_begin(error_code& ec) {
    if (depth_++ == 0) {
      form_ = Form::array;
      return true;
    }
    return depth_ > 2 || nested(ec);
  }
  bool on_array_end(std::size_t n, error_code& ec) {
    // Only the outermost array has its length checked, so one of two values fails here even if
    // both were good.
    if (--depth_ == 0 && n != 3) return fail(ec);
    return true;
  }
  bool on_object_begin(error_code& ec) {
    if (depth_++ == 0) {
      form_ = Form::object;
      return true;
    }
    return depth_ > 2 || nested(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  // The parser may deliver one string in several pieces, for instance around escapes; they gather
  // in part_ until on_string() brings the last.
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    part_.append(s.data(), s.size());
    // Asked before next(), which clears the key and moves the index that the answer depends on.
    const int member = current();
    bool ok = true;
    // Swapped rather than moved, so that every buffer keeps its capacity from line to line.
    if (member == request_member) {
      ok = take(request_member, ec);
      line.request.swap(part_);
    } else if (member == addr_member) {
      ok = take(addr_member, ec);
      line.remote_addr.swap(part_);
    } else if (member == status_member) {
      // A status given as text, such as "200" in quotes, makes the whole line unreadable.
      ok = fail(ec);
    }
    // Also drops the text of an ignored member, which would otherwise be put in front of the next
    // string.
    part_.clear();
    return ok && next();
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  // Keys deeper than depth 1 are passed over, so a "status" inside an ignored object is not taken
  // for the line's own.
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  // A negative number is cast to a huge unsigned one, but number() tests the range flag before it
  // uses the value.
  bool on_int64(std::int64_t i, json::string_view, error_code& ec) { return number(i >= 0, static_cast<std::uint64_t>(i), ec); }
  bool on_uint64(std::uint64_t u, json::string_view, error_code& ec) { return number(true, u, ec); }
  // Any number parsed as a double is refused as a status, even a whole one such as 200.0.
  bool on_double(double, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) { return scalar(ec); }
  // Required of a handler, though the default parse options do not admit comments.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  AccessLine line;

 private:
  enum class Form { none, object, array };
  // The numbers do double duty: they are the positions in the array form and the bit positions in
  // have_. Changing one changes the accepted array order.
  static constexpr int no_member = -1, status_member = 0, request_member = 1, addr_member = 2;

  // The member the value at depth 1 fills.
  int current() const {
    if (form_ == Form::array) return index_ < 3 ? static_cast<int>(index_) : no_member;
    if (key_ == "status") return status_member;
    if (key_ == "request") return request_member;
    if (key_ == "remote_addr") return addr_member;
    return no_member;
  }
  // A handler that returns false must also set the error code. Which code is of no matter, as
  // read() only tests whether there is one.
  static bool fail(error_code& ec) {
    ec = json::error::syntax;
    return false;
  }
  // Marks a member as read and fails on its second appearance: after one status have_ is 0b001,
  // and another finds bit 0 already set.
  bool take(int member, error_code& ec) {
    const unsigned bit = 1u << member;
    if (have_ & bit) return fail(ec);
    have_ |= bit;
    return true;
  }
  // After a value at depth 1.
  bool next() {
    ++index_;
    key_.clear();
    return true;
  }
  // A container one level in: a member of ours may not be one; extra array elements never fit.
  bool nested(error_code& ec) {
    if (current() != no_member || form_ == Form::array) return fail(ec);
    // Cleared here because no call to next() follows when the container closes; the next key would
    // be appended to this one.
    key_.clear();
    return true;
  }
  bool number(bool in_range, std::uint64_t value, error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ != 1) return true;
    const int member = current();
    if (member == status_member) {
      // Checked before narrowing: 70000 would otherwise become 4464 in 16 bits.
      if (!in_range || value > std::numeric_limits<std::uint16_t>::max() || !take(status_member, ec)) return fail(ec);
      line.status = static_cast<std::uint16_t>(value);
    } else if (member != no_member || form_ == Form::array) {
      // Either a number where a string belongs, or a fourth array element.
      return fail(ec);
    }
    return next();
  }
  // Shared by null, booleans and doubles, which none of the three members accepts; under another
  // key they are ignored.
  bool scalar(error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ != 1) return true;
    if (current() != no_member || form_ == Form::array) return fail(ec);
    return next();
  }

  // Containers open at the moment: 0 outside the top-level value, 1 directly inside it.
  int depth_ = 0;
  Form form_ = Form::none;
  std::size_t index_ = 0;  // values seen at depth 1
  unsigned have_ = 0;      // members read, one bit each
  std::string key_;
  std::string part_;
};

// Keeps one parser for all lines so that its buffers are reused. The result is null for an
// unreadable line; otherwise it points into the handler and holds until the next read().
class LineReader {
 public:
  LineReader() : parser_(json::parse_options{}) {}
  const AccessLine* read(std::string_view text) {
    parser_.reset();
    parser_.handler().start();
    error_code ec;
    // Passing false says that no more text follows, so a line cut off in mid-document is an error
    // instead of a wait for the rest.
    const auto n = parser_.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser_.done()) return nullptr;
    // The parser stops after one document; whatever is left must be white space, so two objects on
    // a line are refused.
    for (char c : text.substr(n))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return nullptr;
    // Catches what parses well but lacks a member: an object without remote_addr, or a line that
    // is just a JSON string.
    if (!parser_.handler().complete()) return nullptr;
    return &parser_.handler().line;
  }

 private:
  json::basic_parser<LineHandler> parser_;
};

// "GET /a/b?x=1 HTTP/1.1" gives "/a/b". Without a second space the rest of the text is the path,
// and two spaces in a row give an empty one. The view points into the request, so it lives no
// longer than that.
std::string_view path_of(std::string_view request) {
  const auto first = request.find(' ');
  if (first == std::string_view::npos) return "/";
  std::string_view rest = request.substr(first + 1);
  rest = rest.substr(0, rest.find(' '));
  return rest.substr(0, rest.find('?'));
}

// Together with std::equal_to<> this allows lookups by string_view, so no string is built for a
// path or address seen before.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Errors are counted per path and status: a 404 and a 500 on one path are two entries.
struct ErrorKey {
  std::string path;
  std::uint16_t status = 0;
  friend bool operator==(const ErrorKey&, const ErrorKey&) = default;
};
struct ErrorKeyHash {
  std::size_t operator()(const ErrorKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.path) * 31 + k.status;
  }
};

// ---- the run ----

// Sums a site's log up line by line as the reply is decoded: memory stays bounded by what the
// figures hold, whatever the log's size.
class TallySink final : public hc::ReplySink {
 public:
  TallySink() : ReplySink("lines", Form::string_list) {}
  bool take(std::string_view line) override {
    tally.add(line);
    // Counts unreadable lines too, which lets read_log() tell an empty log from one without a
    // readable line.
    ++lines;
    return true;
  }
  Tally tally;
  std::uint64_t lines = 0;
};

// A site's log of the day before as read: its figures, or nothing (the site skipped); `reached`
// false when the host could not be reached.
struct SiteLog {
  std::optional<AccessStats> stats;
  bool reached = true;
};

// `remaining` is the number of the host's sites still to be read, this one included. Each skip
// returns a SiteLog with `reached` true, so run() goes on to the next site.
asio::awaitable<SiteLog> read_log(std::shared_ptr<hc::HelperClient> helper, HomeRow site, Sweep& sweep,
                                  std::size_t remaining) {
  const auto site_text = ids::to_string(site.id);
  // A negative uid is refused because the request takes it unsigned, where -1 would turn into
  // 4294967295.
  if (!site.home_dir || !site.os_uid || *site.os_uid < 0) {
    hv::log::warn(log_target, "site's account has no home or user; skipping", {{"site_id", site_text.c_str()}});
    sweep.skip("site_id", site.id, "site's account has no home or user");
    co_return SiteLog{};
  }
  hc::Request read = hc::req::ReadAccessLog{static_cast<std::uint32_t>(*site.os_uid), *site.home_dir, site_text,
                                            "access", 1, max_log_bytes, std::nullopt};
  auto sink = std::make_shared<TallySink>();
  // The lines go to the sink while the reply comes in; the reply itself is then checked for its
  // kind and the truncation flag.
  auto reply = co_await helper->call_into(std::move(read), sink);
  if (!reply) {
    // Once the host counts as unreachable its other sites are not tried; any other error costs
    // only this site.
    if (sweep.unreachable(site.host_id, reply.error(), remaining)) co_return SiteLog{std::nullopt, false};
    hv::log::warn(log_target, "read_access_log failed; skipping site",
                  {{"site_id", site_text.c_str()}, {"error", reply.error().text().c_str()}});
    sweep.skip("site_id", site.id, fmt::format("read_access_log failed: {}", reply.error()));
    co_return SiteLog{};
  }
  auto* lines = reply->get_if<hc::resp::AccessLogLines>();
  if (lines == nullptr) {
    const auto error = fmt::format("unexpected response from read_access_log: {}", reply->fmt());
    hv::log::warn(log_target, "read_access_log failed; skipping site",
                  {{"site_id", site_text.c_str()}, {"error", error.c_str()}});
    sweep.skip("site_id", site.id, error);
    co_return SiteLog{};
  }
  // A truncated log is still used: the figures cover the part that was read.
  if (lines->truncated) hv::log::warn(log_target, "analytics: access log truncated at cap", {{"site_id", site_text.c_str()}});
  if (sink->lines == 0) co_return SiteLog{};  // an empty log: no row
  // A log whose lines were all unreadable still gets here and yields a row of zeros.
  co_return SiteLog{sink->tally.finish(), true};
}

asio::awaitable<JobResult> store(pg::Pool pool, SiteId site, AccessStats stats) {
  json::array paths;
  for (const auto& p : stats.top_paths) paths.push_back(json::object{{"path", p.path}, {"hits", p.hits}});
  json::array errors;
  for (const auto& e : stats.top_errors) {
    errors.push_back(json::object{{"path", e.path}, {"status", e.status}, {"hits", e.hits}});
  }
  const auto failed = [](const pg::Error& e) {
    return db("upsert site_analytics: {}", e);
  };
  // Taken only now, per site, so no connection is held while a log is being read.
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  // Parentheses matter: with braces Boost.JSON would take the array as the one element of a new
  // array.
  const json::value top_paths(std::move(paths));
  const json::value top_errors(std::move(errors));
  auto done = co_await conn->execute(upsert_sql, site.value, stats.hits, stats.unique_ips, stats.status_2xx,
                                     stats.status_3xx, stats.status_4xx, stats.status_5xx, top_paths, top_errors);
  if (!done) co_return failed(done.error());
  co_return JobResult{};
}

}  // namespace

// Grows with the distinct addresses, paths and errors, not with the number of lines.
struct Tally::State {
  AccessStats stats;
  std::unordered_set<std::string, Hash, std::equal_to<>> addresses;
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> paths;
  std::unordered_map<ErrorKey, std::int64_t, ErrorKeyHash> errors;
  LineReader reader;
};

Tally::Tally() : s_(std::make_unique<State>()) {}
// Defined here, where State is complete, as the unique_ptr needs it to destroy one.
Tally::~Tally() = default;
// A moved-from Tally has no State: assign to it before calling add() or finish() again.
Tally::Tally(Tally&&) noexcept = default;
Tally& Tally::operator=(Tally&&) noexcept = default;

void Tally::add(std::string_view text) {
  auto& s = *s_;
  auto& stats = s.stats;
  const AccessLine* line = s.reader.read(text);
  if (line == nullptr) return;
  ++stats.hits;
  if (!s.addresses.contains(std::string_view(line->remote_addr))) s.addresses.insert(line->remote_addr);
  // Integer division gives the class: 404 / 100 is 4. Statuses below 200 or from 600 up count as
  // hits but in no class.
  switch (line->status / 100) {
    case 2: ++stats.status_2xx; break;
    case 3: ++stats.status_3xx; break;
    case 4: ++stats.status_4xx; break;
    case 5: ++stats.status_5xx; break;
    default: break;
  }
  const std::string_view path = path_of(line->request);
  if (auto it = s.paths.find(path); it != s.paths.end()) {
    ++it->second;
  } else {
    s.paths.emplace(std::string(path), 1);
  }
  // There is no upper bound here, so a 600 is listed among the errors although no class counts it.
  if (line->status >= 400) ++s.errors[ErrorKey{std::string(path), line->status}];
}

AccessStats Tally::finish() {
  auto& s = *s_;
  AccessStats stats = std::move(s.stats);
  stats.unique_ips = static_cast<std::int64_t>(s.addresses.size());

  for (auto& [path, hits] : s.paths) stats.top_paths.push_back(TopPath{path, hits});
  // Ties go by path, as the map's order is arbitrary and equal logs must give equal lists.
  const auto by_paths = [](const TopPath& a, const TopPath& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.path < b.path;
  };
  // Keeps the sort's middle within the vector: with three paths it is 3, not 10. Only that front
  // part is ordered; the resize drops the rest.
  const auto keep_paths = std::min(top_count, stats.top_paths.size());
  std::partial_sort(stats.top_paths.begin(), stats.top_paths.begin() + static_cast<std::ptrdiff_t>(keep_paths),
                    stats.top_paths.end(), by_paths);
  stats.top_paths.resize(keep_paths);

  for (auto& [key, hits] : s.errors) stats.top_errors.push_back(TopError{key.path, key.status, hits});
  const auto by_errors = [](const TopError& a, const TopError& b) {
    if (a.hits != b.hits) return a.hits > b.hits;
    if (a.path != b.path) return a.path < b.path;
    // Needed as a last tie-break because one path can appear under several statuses.
    return a.status < b.status;
  };
  const auto keep_errors = std::min(top_count, stats.top_errors.size());
  std::partial_sort(stats.top_errors.begin(), stats.top_errors.begin() + static_cast<std::ptrdiff_t>(keep_errors),
                    stats.top_errors.end(), by_errors);
  stats.top_errors.resize(keep_errors);
  // A fresh State replaces the emptied one, so the next add() starts from zero with a valid
  // pointer.
  s_ = std::make_unique<State>();
  return stats;
}

AccessStats aggregate(const std::vector<std::string>& lines) {
  Tally tally;
  for (const auto& text : lines) tally.add(text);
  return tally.finish();
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  SweepJournal<Step> progress(steps, journal);
  std::unordered_set<Uuid, boost::hash<Uuid>> done;
  // The sites an earlier attempt journaled; their rows are written, so their logs are not read
  // again.
  for (const auto& step : HV_CO_TRY(co_await progress.resume())) done.insert(std::get<SiteRolledUp>(step).site_id.value);
  auto sites = HV_CO_TRY(co_await list_homes(pool, list_sql, "list sites: {}"));
  std::erase_if(sites, [&](const HomeRow& s) { return done.contains(s.id); });
  // Each site's log is read on its account's host.
  Sweep sweep(state, log_target, "sites");
  auto groups = group_by_host(std::move(sites), [](const HomeRow& s) { return s.host_id; });
  for (auto& [host, rows] : groups) {
    auto helper = co_await sweep.helper(host, rows.size());
    // Without a helper the whole host is passed over, and the other hosts still get their turn.
    if (!helper) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Copied out first, since the row is moved into read_log() on the next line.
      const SiteId id(rows[i].id);
      auto log = co_await read_log(helper, std::move(rows[i]), sweep, rows.size() - i);
      if (!log.reached) break;
      // No row and no journal entry, so a resumed job tries this site again.
      if (!log.stats) continue;
      auto stats = std::move(*log.stats);
      // Read before the figures are moved into store(), for the journal entry below.
      const std::int64_t hits = stats.hits;
      // The row comes before its journal entry: a stop in between repeats the upsert, while the
      // reverse order could leave a site marked done without a row.
      HV_CO_TRY(co_await store(pool, id, std::move(stats)));
      steps.push_back(SiteRolledUp{id, hits});
      HV_CO_TRY(co_await progress.row_done());
    }
  }
  // Reached even if sites were skipped: they are handed over here and do not fail the job.
  HV_CO_TRY(co_await progress.finish(sweep.skipped()));
  hv::log::info(log_target, "analytics_rollup: done");
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::analytics_rollup
