/*
 * Fetches recent log lines from a host's mail service and answers them in a fixed shape. The query
 * string becomes a LogQuery, whose kind and count are turned into the service's own terms before
 * the database is asked for a host. That host then leads to a mail client, cached or newly built,
 * and the lines it returns are copied into LogLine. The conversions of kind, count and time touch
 * no state and can be called from outside.
 */
#include "daemon/routes/admin/mail_logs.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace halvenord::routes::admin::mail_logs {

// One line of a log as answered: its time in Unix seconds (0 when unreadable).
struct LogLine {
  std::int64_t time = 0;
  std::string program;
  std::string priority;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(LogLine, (), (time, program, priority, message))

namespace {

namespace mail_common = jobs::kinds::mail_common;

constexpr std::string_view scope = "admin.read";

// A row of named_host_sql / first_host_sql.
struct HostRow {
  Uuid id{};
  std::optional<std::string> mailcow_api_url;
  std::optional<std::string> mailcow_ca_path;
  // Goes along with the id when the client cache is asked, so that a client can be told from one
  // built under earlier settings.
  std::int64_t mailcow_settings_version = 0;
};
// Both statements below select these columns in this order; a change to one belongs in all three.
BOOST_DESCRIBE_STRUCT(HostRow, (), (id, mailcow_api_url, mailcow_ca_path, mailcow_settings_version))

constexpr std::string_view named_host_sql =
    "SELECT id, mailcow_api_url, mailcow_ca_path, mailcow_settings_version FROM hosts WHERE id = $1";
// The id breaks ties between equal host names, so repeated requests without host_id pick the same
// host while the table is unchanged.
constexpr std::string_view first_host_sql =
    "SELECT id, mailcow_api_url, mailcow_ca_path, mailcow_settings_version FROM hosts "
    "WHERE mailcow_api_url IS NOT NULL ORDER BY hostname, id LIMIT 1";

// kind (required), count (an unsigned 32-bit integer), host_id (a UUID); other keys ignored.
struct LogQuery {
  std::string kind;
  std::optional<std::uint32_t> count;
  std::optional<Uuid> host_id;

  static Taken<LogQuery> from_request(const http::Request& req);
};

Taken<LogQuery> LogQuery::from_request(const http::Request& req) {
  LogQuery q;
  auto kind = user::mail::query_required(req, "kind");
  if (!kind) return std::unexpected(std::move(kind).error());
  q.kind = std::move(*kind);
  auto count = query_text(req, "count");
  if (!count) return std::unexpected(std::move(count).error());
  if (*count) {
    std::string_view digits = **count;
    // from_chars takes no leading plus, so one is dropped by hand: "+50" reads as 50. A lone "+"
    // leaves nothing and is refused below, and so is "-5", since an unsigned read accepts no
    // minus.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Comparing the end refuses trailing text such as "50x", and ec catches 4294967296, one past
    // the range. A 0 passes here and is raised to 1 later by line_count.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(query_refusal("count: expected an integer from 0 to 4294967295"));
    q.count = n;
  }
  auto host = query_text(req, "host_id");
  if (!host) return std::unexpected(std::move(host).error());
  if (*host) {
    std::string why;
    // The parser leaves its reason in why, which is read only when no UUID came back.
    q.host_id = hv::json::parse_uuid(**host, &why);
    if (!q.host_id) return std::unexpected(query_refusal("host_id: UUID parsing failed: " + why));
  }
  return q;
}

// Unlike HostRow, the URL is not optional here: find_host builds this type only after it has seen
// one.
struct MailHost {
  Uuid id{};
  std::string url;
  std::optional<std::string> ca_path;
  std::int64_t version = 0;  // of the mail settings
};

// A named host that does not exist is the caller's mistake and gives 404, while having no host
// with a mail URL is a matter of setup and gives an internal error. The connection is a local of
// this coroutine, so it is released before the mail service is asked.
asio::awaitable<hv::Result<MailHost, ApiError>> find_host(const AppState& state, std::optional<Uuid> named) {
  const auto failed = [](const pg::Error& e) { return std::unexpected(db_error("select mailcow host: ", e)); };
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto row = named ? co_await conn->query_opt(named_host_sql, *named) : co_await conn->query_opt(first_host_sql);
  if (!row) co_return failed(row.error());
  if (!*row) {
    if (named) co_return std::unexpected(ApiError::not_found());
    co_return std::unexpected(ApiError::internal("no Mailcow host configured"));
  }
  auto host = pg::as<HostRow>(**row);
  if (!host) co_return failed(host.error());
  // Only a named host can get here without a URL, because first_host_sql already filters those
  // out.
  if (!host->mailcow_api_url) co_return std::unexpected(ApiError::internal("no Mailcow host configured"));
  co_return MailHost{host->id, std::move(*host->mailcow_api_url), std::move(host->mailcow_ca_path),
                     host->mailcow_settings_version};
}

// The host's cached client, or a new one (its token read through the host's helper), cached.
asio::awaitable<hv::Result<mail_common::MailClient, ApiError>> client_of(const AppState& state, MailHost host) {
  // A hit skips the helper, and with it the reading of the token.
  if (auto cached = mail_common::cached_client(state, host.id, host.version)) co_return cached;
  auto helper = co_await host_helper(state, host.id, "host helper: {}");
  if (!helper) co_return std::unexpected(std::move(helper).error());
  const std::int64_t version = host.version;
  auto client = co_await mail_common::client_for_host(state, host.id, std::move(host.url), std::move(host.ca_path),
                                                      std::move(*helper), version);
  if (client) co_return std::move(*client);
  // The builder's own failure carries its text already; any other is the token's.
  const auto& e = client.error();
  // The two sources of failure are told apart by the error's kind and this text prefix. The prefix
  // has to match the builder's wording exactly, or its failures would be reported as token
  // failures.
  if (e.kind == jobs::JobError::Kind::Internal && e.message.starts_with("build mailcow client: "))
    co_return std::unexpected(ApiError::internal(e.message));
  co_return std::unexpected(ApiError::internal("read mailcow token: " + e.to_string()));
}

// ---- GET /mail/logs ----

asio::awaitable<http::Response> read_logs(const AppState& state, http::Request req) {
  auto call = co_await frame<NoBody, LogQuery>(req, state, {.scope = scope});
  if (!call) co_return std::move(call).error();
  const LogQuery& query = call->query;
  const auto type = log_type(query.kind);
  // A missing kind was already refused while the query was read; this catches an unknown one,
  // before the database or a host is involved.
  if (!type) co_return problem(ApiError::input_validation("kind", "must be postfix|dovecot|rspamd"));
  const std::uint32_t count = line_count(query.count);

  auto host = co_await find_host(state, query.host_id);
  if (!host) co_return problem(std::move(host).error());
  auto client = co_await client_of(state, std::move(*host));
  if (!client) co_return problem(std::move(client).error());
  auto lines = co_await (*client)->get_logs(std::string(*type), count);
  if (!lines) co_return problem(ApiError::internal("get logs: " + lines.error().to_string()));

  std::vector<LogLine> out;
  // The lines belong to this call, so their strings are moved out one by one; the service's order
  // is kept.
  out.reserve(lines->size());
  for (auto& line : *lines)
    out.push_back({time_of(line.time), std::move(line.program), std::move(line.priority), std::move(line.message)});
  co_return answer(200, out);
}

}  // namespace

// The match is exact and case-sensitive, so "Postfix" gives nothing. The views point at string
// literals and stay valid for the whole run.
std::optional<std::string_view> log_type(std::string_view kind) {
  if (kind == "postfix") return "postfix";
  if (kind == "dovecot") return "dovecot";
  if (kind == "rspamd") return "rspamd-history";
  return std::nullopt;
}

// Out-of-range counts are adjusted, not refused: 0 becomes 1 and 1000 becomes 500.
std::uint32_t line_count(std::optional<std::uint32_t> count) {
  if (!count) return 100;
  return std::clamp<std::uint32_t>(*count, 1, 500);
}

std::int64_t time_of(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Checking each character also stops a second sign: "+-5" has lost its plus by now, and
  // from_chars would read the rest as -5. Fractions such as "1.5" end here as 0 too.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Read with its sign, so that the most negative value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Digits alone can still be too large: "-9223372036854775808" is read, but the same digits
  // without the minus overflow and give 0.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/mail/logs", bind(state, &read_logs));
  return r;
}

}  // namespace halvenord::routes::admin::mail_logs
