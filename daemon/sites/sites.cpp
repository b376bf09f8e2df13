#include "daemon/sites/sites.hpp"

#include "common/text.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>


namespace halvenord::sites {

namespace {

// One statement for both tables; both compare through their lower(...) indexes.
constexpr std::string_view name_in_use_sql =
    "SELECT EXISTS(SELECT 1 FROM domains WHERE lower(domain) = lower($1)) "
    "OR EXISTS(SELECT 1 FROM site_redirects WHERE lower(source_domain) = lower($1))";
// A redirect's source: another redirect of the name is the redirects' own key's affair.
constexpr std::string_view attached_sql = "SELECT EXISTS(SELECT 1 FROM domains WHERE lower(domain) = lower($1))";

constexpr std::string_view insert_site_sql =
    "INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, runtime_version, "
    "app_startup, app_server, app_status) VALUES ($1, $2, $3, $4, $5, $6, 'provisioning', $7, $8, $9, "
    "CASE WHEN $4 IN ('node','python') THEN 'stopped' ELSE 'none' END)";

constexpr std::string_view insert_domain_sql =
    "INSERT INTO domains (id, site_id, domain, is_primary, verified_at) VALUES ($1, $2, $3, true, NULL)";

std::unexpected<Error> fail(Error::Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

Uuid random_uuid() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// Taken when it is the panel's host or `sql` (one boolean of $1) says so.
template <class Q>
boost::asio::awaitable<hv::Result<void, Error>> name_free(Q& q, std::string panel_host, std::string name,
                                                          std::string_view sql = name_in_use_sql) {
  if (!panel_host.empty() && hv::text::ascii_lower(panel_host) == hv::text::ascii_lower(name))
    co_return fail(Error::Kind::name_taken, name_taken_text(name));
  auto row = co_await q.query_one(sql, name);
  if (!row) co_return fail(Error::Kind::db, row.error().message());
  auto taken = row->template get<bool>(0);
  if (!taken) co_return fail(Error::Kind::db, taken.error().message());
  if (*taken) co_return fail(Error::Kind::name_taken, name_taken_text(name));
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

boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host,
                                                                std::string name) {
  return name_free(conn, std::move(panel_host), std::move(name));
}

boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Transaction& tx, std::string panel_host,
                                                                std::string name) {
  return name_free(tx, std::move(panel_host), std::move(name));
}

boost::asio::awaitable<hv::Result<void, Error>> check_redirect_source_free(pg::Transaction& tx, std::string panel_host,
                                                                           std::string name) {
  return name_free(tx, std::move(panel_host), std::move(name), attached_sql);
}

boost::asio::awaitable<hv::Result<void, Error>> insert(pg::Transaction& tx, NewSite site, std::string panel_host) {
  if (auto free = co_await name_free(tx, std::move(panel_host), site.initial_domain); !free)
    co_return std::unexpected(std::move(free).error());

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
