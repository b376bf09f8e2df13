#include "daemon/routes/wordpress.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace halvenord::routes::wordpress {

namespace {

namespace asio = boost::asio;
using boost::json::object;

constexpr std::string_view status_sql =
    "SELECT wordpress_installed_at, wordpress_version FROM sites WHERE id = $1 AND account_id = $2";
// What an install looks at first, and again under the row lock, which makes two installs of one
// site meet one after the other, so that the second sees the first's job.
constexpr std::string_view site_sql =
    "SELECT app_type, wordpress_installed_at IS NOT NULL FROM sites WHERE id = $1 AND account_id = $2";
constexpr std::string_view install_sql =
    "SELECT app_type, wordpress_installed_at IS NOT NULL FROM sites WHERE id = $1 AND account_id = $2 FOR UPDATE";

struct StatusRow {
  std::optional<hv::TimePoint> wordpress_installed_at;
  std::optional<std::string> wordpress_version;
};
BOOST_DESCRIBE_STRUCT(StatusRow, (), (wordpress_installed_at, wordpress_version))

struct InstallRow {
  std::string app_type;
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(InstallRow, (), (app_type, installed))

constexpr std::string_view busy = "WordPress is already installed or being installed on this site";

struct WordpressStatus {
  bool installed = false;
  std::optional<std::string> installed_at;
  std::optional<std::string> version;
};
BOOST_DESCRIBE_STRUCT(WordpressStatus, (), (installed, installed_at, version))

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool username_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '@' || c == '-';
}

bool plain_address(std::string_view email) {
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size() || email.find('@', at + 1) != email.npos)
    return false;
  if (email.front() == '-' || email.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(email, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && std::string_view("\"'`<>()[]{}\\,;:").find(c) == std::string_view::npos;
  });
}

// Why the site takes no install now, read in `tx` with `sql` (site_sql or install_sql): not the
// account's (404), not a PHP site (422), WordPress on it or an install job of it unfinished (409).
asio::awaitable<std::optional<http::Response>> refusal(pg::Transaction& tx, std::string_view sql,
                                                       boost::uuids::uuid site, boost::uuids::uuid account) {
  auto row = co_await tx.query_opt(sql, site, account);
  if (!row) co_return db_problem("select site: ", row.error());
  if (!*row) co_return problem(ApiError::not_found());
  auto site_row = pg::as<InstallRow>(**row);
  if (!site_row) co_return db_problem("select site: ", site_row.error());
  if (site_row->app_type != "php") co_return problem(ApiError::input_validation("app_type", "WordPress needs a php site"));
  if (site_row->installed) co_return problem(ApiError::conflict(std::string(busy)));
  auto live = co_await jobs::live_correlation(tx, jobs::JobKind::wordpress_install, jobs::PayloadKey::site_id, site);
  if (!live) co_return problem(ApiError::from_error(std::move(live).error()));
  if (*live) co_return problem(ApiError::conflict(std::string(busy)));
  co_return std::nullopt;
}

}  // namespace

std::optional<ApiError> check(const InstallBody& body, PasswordLength length) {
  const std::size_t counted =
      length == PasswordLength::Bytes ? body.admin_password.size() : code_points(body.admin_password);
  if (counted < password_min_chars)
    return ApiError::input_validation("admin_password", "must be >= 8 chars");
  if (auto line = validate::single_line("site_title", body.site_title); !line)
    return ApiError::input_validation(line.error().field, line.error().message);
  if (body.admin_username.empty() || body.admin_username.size() > username_max ||
      !std::ranges::all_of(body.admin_username, username_char))
    return ApiError::input_validation("admin_username",
                                      "must be 1-60 letters, digits, spaces, '_', '.', '@' or '-'");
  if (body.admin_email.empty()) return ApiError::input_validation("admin_email", "must not be empty");
  if (body.admin_email.find('@') == std::string::npos) return ApiError::input_validation("admin_email", "must contain @");
  if (body.admin_email.size() > email_max)
    return ApiError::input_validation("admin_email", "must be \u2264 254 characters");
  // The address reaches the installer's command line and WordPress's mail headers: one
  // local@domain without blanks, quotes, brackets or control characters, not read as an option.
  if (!plain_address(body.admin_email))
    return ApiError::input_validation("admin_email", "must be a plain address (local@domain)");
  return std::nullopt;
}

asio::awaitable<http::Response> status(AppState state, boost::uuids::uuid site, boost::uuids::uuid account,
                                       std::optional<ReadAudit> audit) {
  WordpressStatus out;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select site: ", conn.error());
    auto row = co_await conn->query_opt(status_sql, site, account);
    if (!row) co_return db_problem("select site: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto site_row = pg::as<StatusRow>(**row);
    if (!site_row) co_return db_problem("select site: ", site_row.error());
    out.installed = site_row->wordpress_installed_at.has_value();
    if (site_row->wordpress_installed_at) out.installed_at = time_text(*site_row->wordpress_installed_at);
    out.version = std::move(site_row->wordpress_version);
  }
  if (audit) {
    auto written = co_await routes::audit(state, audit_entry(audit->actor, std::move(audit->action), "site", site,
                                                             std::move(audit->details)));
    if (!written) co_return problem(std::move(written).error());
  }
  co_return http::Response::json(200, hv::json::to_string(out));
}

asio::awaitable<http::Response> install(AppState state, boost::uuids::uuid actor, boost::uuids::uuid site,
                                        boost::uuids::uuid account, InstallBody body, std::string action,
                                        object details) {
  auto sealed = jobs::kinds::wordpress_install::seal_admin_password(*state.master_key, body.admin_password);
  if (!sealed) co_return problem(ApiError::internal("seal password: " + sealed.error()));
  const jobs::kinds::wordpress_install::Payload payload{.site_id = SiteId(site),
                                                        .admin_email = std::move(body.admin_email),
                                                        .admin_username = std::move(body.admin_username),
                                                        .admin_password_sealed = std::move(*sealed),
                                                        .site_title = body.site_title};

  // A site that has WordPress, or an install under way, is told so before its files are listed
  // (its document root holds the release then); the connection goes back before the helper is
  // asked.
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select site: ", conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem("select site: ", tx.error());
    if (auto refused = co_await refusal(*tx, site_sql, site, account)) co_return std::move(*refused);
  }
  // A document root that already holds a file of the release (or a configuration) is refused
  // before anything is queued: the install writes over none of the site's own files. The
  // helper is asked before a connection is taken; the job looks again before it writes.
  if (const auto clashes =
          co_await jobs::kinds::wordpress_install::document_root_clashes(state, SiteId(site), account);
      !clashes.empty())
    co_return problem(ApiError::conflict(
        fmt::format("the document root already holds {}: move them away before installing WordPress", clashes)));

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("select site: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("select site: ", tx.error());
  // The same under the row's lock: another install may have queued its job meanwhile.
  if (auto refused = co_await refusal(*tx, install_sql, site, account)) co_return std::move(*refused);

  const Uuid correlation = random_uuid();
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::wordpress_install, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  details["job_id"] = ids::to_string(*job);
  details["site_title"] = body.site_title;
  if (auto done = co_await commit_audited(*tx, state,
                                          audit_entry(actor, std::move(action), "site", site, std::move(details),
                                                      correlation));
      !done)
    co_return problem(std::move(done).error());
  object out;
  out["job_id"] = ids::to_string(*job);
  co_return json(202, out);
}

}  // namespace halvenord::routes::wordpress
