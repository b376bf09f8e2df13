#include "daemon/sites/new_site.hpp"

#include "pg/conn.hpp"
#include "pg/error.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

namespace halvenord::sites {

namespace {

constexpr std::string_view attached_sql = "SELECT 1 FROM domains WHERE lower(domain) = $1 LIMIT 1";
constexpr std::string_view insert_site_sql =
    "INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'provisioning')";
constexpr std::string_view insert_domain_sql =
    "INSERT INTO domains (id, site_id, domain, is_primary) VALUES ($1, $2, $3, true)";

}  // namespace

validate::FieldError already_attached(std::string_view field, std::string_view domain) {
  return validate::FieldError{std::string(field), fmt::format("domain {} already attached", domain)};
}

template <class Q>
boost::asio::awaitable<DomainCheck> check_new_domain(Q& q, std::string field, std::string domain) {
  DomainCheck out;
  auto name = validate::hostname(domain);
  if (!name) {
    out.refused = validate::FieldError{field, std::move(name.error().message)};
    co_return out;
  }
  auto taken = co_await q.query_opt(attached_sql, *name);
  if (!taken) {
    out.db_error = taken.error().message();
    co_return out;
  }
  if (*taken) {
    out.refused = already_attached(field, *name);
    co_return out;
  }
  out.domain = std::move(*name);
  co_return out;
}

template boost::asio::awaitable<DomainCheck> check_new_domain(pg::Conn&, std::string, std::string);
template boost::asio::awaitable<DomainCheck> check_new_domain(pg::Transaction&, std::string, std::string);

boost::asio::awaitable<hv::Result<void, pg::Error>> insert(pg::Transaction& tx, NewSite site) {
  static thread_local boost::uuids::random_generator generator;
  auto row = co_await tx.execute(insert_site_sql, site.id.value, site.account_id.value, site.slug, site.app_type,
                                 site.php_version, site.document_root);
  if (!row) co_return std::unexpected(std::move(row).error());
  const Uuid domain_id = generator();
  auto domain = co_await tx.execute(insert_domain_sql, domain_id, site.id.value, site.domain);
  if (!domain) co_return std::unexpected(std::move(domain).error());
  co_return hv::Result<void, pg::Error>{};
}

}  // namespace halvenord::sites
