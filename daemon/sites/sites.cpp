#include "daemon/sites/sites.hpp"

#include "common/text.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>


namespace halvenord::sites {

namespace {

// One statement: $1 the name, $2 claim_names($1), $3 whether redirects' sources count as the
// name's holders, $4 the claimant's account. The name is taken when a site has it, when (for a
// site) a redirect has it, or when the nearest of $2 that anybody holds (the name itself or its
// closest held ancestor) is held by another account: below a name of the claimant's own, a
// claim passes whatever another account holds further up. Each table is read through its
// lower(...) index; zones of the platform (no account) are nobody's.
constexpr std::string_view name_held_sql =
    "WITH held AS ("
    "SELECT lower(d.domain) AS name, s.account_id FROM domains d JOIN sites s ON s.id = d.site_id "
    "WHERE lower(d.domain) = ANY($2::text[]) "
    "UNION ALL SELECT lower(r.source_domain), s.account_id FROM site_redirects r JOIN sites s ON s.id = r.site_id "
    "WHERE lower(r.source_domain) = ANY($2::text[]) "
    "UNION ALL SELECT lower(rtrim(z.name, '.')), z.account_id FROM dns_zones z "
    "WHERE lower(rtrim(z.name, '.')) = ANY($2::text[]) AND z.account_id IS NOT NULL) "
    "SELECT EXISTS(SELECT 1 FROM domains WHERE lower(domain) = $1) "
    "OR ($3 AND EXISTS(SELECT 1 FROM site_redirects WHERE lower(source_domain) = $1)) "
    "OR COALESCE((SELECT bool_or(account_id <> $4) FROM held "
    "WHERE length(name) = (SELECT max(length(name)) FROM held)), false)";

// The locks of a claim: shared on the ancestors, top first, then exclusive on the name.
constexpr std::string_view lock_ancestors_sql =
    "SELECT count(pg_advisory_xact_lock_shared(hashtextextended('site-name:' || a, 0))) FROM unnest($1::text[]) AS a";
constexpr std::string_view lock_name_sql = "SELECT pg_advisory_xact_lock(hashtextextended('site-name:' || $1, 0))";

// The account's sites are counted under this lock, so two creations cannot both pass the limit.
constexpr std::string_view lock_site_count_sql =
    "SELECT pg_advisory_xact_lock(hashtextextended('site-count:' || $1::text, 0))";
// The package's limit (no row: an account without a package, no limit) and the sites it has.
constexpr std::string_view site_limit_sql =
    "SELECT p.max_sites, (SELECT count(*) FROM sites WHERE account_id = a.id) FROM hosting_accounts a "
    "JOIN packages p ON p.id = a.package_id WHERE a.id = $1";

constexpr std::string_view insert_site_sql =
    "INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, runtime_version, "
    "app_startup, app_server, app_status) VALUES ($1, $2, $3, $4, $5, $6, 'provisioning', $7, $8, $9, "
    "CASE WHEN $4 IN ('node','python') THEN 'stopped' ELSE 'none' END)";

// The account's status, its row held until the site commits: a termination marks the account
// only after the site is in (and then lists it), or the site sees the account closed.
constexpr std::string_view account_open_sql = "SELECT status FROM hosting_accounts WHERE id = $1 FOR SHARE";

constexpr std::string_view insert_domain_sql =
    "INSERT INTO domains (id, site_id, domain, is_primary, verified_at) VALUES ($1, $2, $3, true, NULL)";

std::unexpected<Error> fail(Error::Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

Uuid random_uuid() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// Every ancestor of `name` (without the name itself), the top-level label first.
std::vector<std::string> ancestors_top_first(std::string_view name) {
  std::vector<std::string> out;
  for (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0; dot = name.rfind('.', dot - 1))
    out.emplace_back(name.substr(dot + 1));
  return out;
}

template <class Q>
boost::asio::awaitable<hv::Result<void, Error>> name_free(Q& q, std::string panel_host, Uuid account,
                                                          std::string name, NameUse use) {
  if (!panel_host.empty() && hv::text::ascii_lower(panel_host) == hv::text::ascii_lower(name))
    co_return fail(Error::Kind::name_taken, name_taken_text(name));
  const std::string folded = hv::text::ascii_lower(name);
  auto row = co_await q.query_one(name_held_sql, folded, claim_names(folded), use == NameUse::site, account);
  if (!row) co_return fail(Error::Kind::db, row.error().message());
  auto taken = row->template get<bool>(0);
  if (!taken) co_return fail(Error::Kind::db, taken.error().message());
  if (*taken) co_return fail(Error::Kind::name_taken, name_taken_text(name));
  co_return hv::Result<void, Error>{};
}

boost::asio::awaitable<hv::Result<void, Error>> check_site_limit(pg::Transaction& tx, Uuid account) {
  if (auto locked = co_await tx.query_one(lock_site_count_sql, account); !locked)
    co_return fail(Error::Kind::db, locked.error().message());
  auto row = co_await tx.query_opt(site_limit_sql, account);
  if (!row) co_return fail(Error::Kind::db, row.error().message());
  if (!*row) co_return hv::Result<void, Error>{};
  auto limit = (*row)->get<std::int32_t>(0);
  auto sites = (*row)->get<std::int64_t>(1);
  if (!limit || !sites) co_return fail(Error::Kind::db, (!limit ? limit.error() : sites.error()).message());
  if (*sites >= *limit) co_return fail(Error::Kind::site_limit, fmt::format("site limit reached ({})", *limit));
  co_return hv::Result<void, Error>{};
}

}  // namespace

ApiError Error::to_api_error() const {
  return kind == Kind::db ? ApiError::db(text) : ApiError::conflict(text);
}

std::string name_taken_text(std::string_view name) { return fmt::format("domain {} already attached", name); }

std::string document_root(std::string_view home_dir, std::string_view slug) {
  return fmt::format("{}/sites/{}/public", home_dir, slug);
}

std::vector<std::string> claim_names(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    const auto rest = name.substr(dot + 1);
    if (rest.find('.') == std::string_view::npos) break;  // one label: nobody's
    out.emplace_back(rest);
  }
  return out;
}

boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host, Uuid account,
                                                                std::string name, NameUse use) {
  return name_free(conn, std::move(panel_host), account, std::move(name), use);
}

boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host,
                                                                std::string name) {
  return name_free(conn, std::move(panel_host), Uuid{}, std::move(name), NameUse::site);
}

boost::asio::awaitable<hv::Result<void, Error>> claim_name(pg::Transaction& tx, std::string panel_host, Uuid account,
                                                           std::string name, NameUse use) {
  const std::string folded = hv::text::ascii_lower(name);
  if (auto locked = co_await tx.query_one(lock_ancestors_sql, ancestors_top_first(folded)); !locked)
    co_return fail(Error::Kind::db, locked.error().message());
  if (auto locked = co_await tx.query_one(lock_name_sql, folded); !locked)
    co_return fail(Error::Kind::db, locked.error().message());
  co_return co_await name_free(tx, std::move(panel_host), account, std::move(name), use);
}

boost::asio::awaitable<hv::Result<void, Error>> insert(pg::Transaction& tx, NewSite site, std::string panel_host) {
  if (auto free = co_await claim_name(tx, std::move(panel_host), site.account_id, site.initial_domain, NameUse::site);
      !free)
    co_return std::unexpected(std::move(free).error());
  if (auto room = co_await check_site_limit(tx, site.account_id); !room) co_return std::unexpected(std::move(room).error());

  {
    auto account = co_await tx.query_opt(account_open_sql, site.account_id);
    if (!account) co_return fail(Error::Kind::db, account.error().message());
    if (*account) {
      auto status = (*account)->get<std::string>(0);
      if (!status) co_return fail(Error::Kind::db, status.error().message());
      if (*status == "terminating" || *status == "terminated")
        co_return fail(Error::Kind::account_closed, fmt::format("account is {}", *status));
    }
  }

  auto inserted = co_await tx.execute(insert_site_sql, site.id, site.account_id, site.slug, site.app_type,
                                      site.php_version, site.document_root, site.runtime_version, site.app_startup,
                                      site.app_server);
  if (!inserted) {
    if (inserted.error().is_unique_violation())
      co_return fail(Error::Kind::slug_taken, "a site with this slug already exists on your account");
    co_return fail(Error::Kind::db, inserted.error().message());
  }

  auto domain = co_await tx.execute(insert_domain_sql, random_uuid(), site.id, site.initial_domain);
  if (!domain) {
    // The name was attached by someone else after the test (the names' unique key).
    if (domain.error().is_unique_violation())
      co_return fail(Error::Kind::name_taken, name_taken_text(site.initial_domain));
    co_return fail(Error::Kind::db, domain.error().message());
  }
  co_return hv::Result<void, Error>{};
}

}  // namespace halvenord::sites
