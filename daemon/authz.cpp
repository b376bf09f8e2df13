#include "daemon/authz.hpp"

#include "pg/rows.hpp"

#include <string_view>
#include <utility>

namespace halvenord::authz {

namespace {

// Statements of every user route: each connection prepares them once.
constexpr pg::Prepared sql_own_account{
    "SELECT id, user_id, package_id, os_username, os_uid, home_dir, status, suspended_until FROM hosting_accounts "
    "WHERE user_id = $1 LIMIT 1"};
constexpr pg::Prepared sql_owned_site{
    "SELECT s.id, s.account_id, s.slug, s.app_type, s.php_version, s.document_root, s.status FROM sites s JOIN "
    "hosting_accounts a ON s.account_id = a.id WHERE s.id = $1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_db{
    "SELECT m.id, m.account_id, m.db_name FROM mariadb_dbs m JOIN hosting_accounts a ON m.account_id = a.id WHERE "
    "m.id = $1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_db_user{
    "SELECT u.id, u.account_id, u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN hosting_accounts a "
    "ON u.account_id = a.id WHERE u.id = $1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_cert{
    "SELECT c.id, c.site_id, c.domain, c.cert_path, c.key_path, c.expires_at FROM certificates c LEFT JOIN sites s "
    "ON c.site_id = s.id LEFT JOIN hosting_accounts a ON s.account_id = a.id WHERE c.id = $1 AND c.site_id IS NOT "
    "NULL AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_zone{
    "SELECT z.id, z.name, z.account_id FROM dns_zones z JOIN hosting_accounts a ON z.account_id = a.id WHERE z.id = "
    "$1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_mail_domain{
    "SELECT md.id, md.account_id, md.domain, md.default_quota_mb, md.max_mailboxes, md.active FROM mail_domains md "
    "JOIN hosting_accounts a ON a.id = md.account_id WHERE md.id = $1 AND a.user_id = $2 LIMIT 1"};

constexpr pg::Prepared sql_owned_mailbox{
    "SELECT m.account_id, m.local_part, d.domain FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id JOIN hosting_accounts a ON a.id = m.account_id WHERE m.id = $1 AND a.user_id = $2"};

ApiError db_error(const pg::Error& e) { return ApiError::db(e.message()); }

// Reads column `i` into `out`; false (and the error in `err`) when it does not read.
template <class T>
bool read(const pg::Row& row, int i, T& out, std::optional<pg::Error>& err) {
  auto v = row.get<T>(i);
  if (!v) {
    err = std::move(v).error();
    return false;
  }
  out = std::move(*v);
  return true;
}

// Runs the statement and decodes its first row with `decode`; NotFound when there is none.
template <class T, class Decode, class... A>
Check<T> fetch(pg::Pool db, pg::Prepared sql, Decode decode, A... args) {
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt(sql, args...);
  if (!row) co_return std::unexpected(db_error(row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  T out;
  std::optional<pg::Error> err;
  if (!decode(**row, out, err)) co_return std::unexpected(db_error(*err));
  co_return out;
}

}  // namespace

Check<OwnedAccount> own_account(pg::Pool db, Uuid user_id) {
  return fetch<OwnedAccount>(
      std::move(db), sql_own_account,
      [](const pg::Row& r, OwnedAccount& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.user_id, e) && read(r, 2, o.package_id, e) &&
               read(r, 3, o.os_username, e) && read(r, 4, o.os_uid, e) && read(r, 5, o.home_dir, e) &&
               read(r, 6, o.status, e) && read(r, 7, o.suspended_until, e);
      },
      user_id);
}

Check<OwnedSite> owned_site(pg::Pool db, Uuid site_id, Uuid user_id) {
  return fetch<OwnedSite>(
      std::move(db), sql_owned_site,
      [](const pg::Row& r, OwnedSite& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.account_id, e) && read(r, 2, o.slug, e) &&
               read(r, 3, o.app_type, e) && read(r, 4, o.php_version, e) && read(r, 5, o.document_root, e) &&
               read(r, 6, o.status, e);
      },
      site_id, user_id);
}

Check<OwnedDb> owned_db(pg::Pool db, Uuid db_id, Uuid user_id) {
  return fetch<OwnedDb>(
      std::move(db), sql_owned_db,
      [](const pg::Row& r, OwnedDb& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.account_id, e) && read(r, 2, o.db_name, e);
      },
      db_id, user_id);
}

Check<OwnedDbUser> owned_db_user(pg::Pool db, Uuid db_user_id, Uuid user_id) {
  return fetch<OwnedDbUser>(
      std::move(db), sql_owned_db_user,
      [](const pg::Row& r, OwnedDbUser& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.account_id, e) && read(r, 2, o.db_username, e) &&
               read(r, 3, o.encrypted_password, e);
      },
      db_user_id, user_id);
}

Check<OwnedCert> owned_cert(pg::Pool db, Uuid cert_id, Uuid user_id) {
  return fetch<OwnedCert>(
      std::move(db), sql_owned_cert,
      [](const pg::Row& r, OwnedCert& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.site_id, e) && read(r, 2, o.domain, e) &&
               read(r, 3, o.cert_path, e) && read(r, 4, o.key_path, e) && read(r, 5, o.expires_at, e);
      },
      cert_id, user_id);
}

Check<OwnedZone> owned_zone(pg::Pool db, Uuid zone_id, Uuid user_id) {
  return fetch<OwnedZone>(
      std::move(db), sql_owned_zone,
      [](const pg::Row& r, OwnedZone& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.name, e) && read(r, 2, o.account_id, e);
      },
      zone_id, user_id);
}

Check<OwnedMailDomain> owned_mail_domain(pg::Pool db, Uuid mail_domain_id, Uuid user_id) {
  return fetch<OwnedMailDomain>(
      std::move(db), sql_owned_mail_domain,
      [](const pg::Row& r, OwnedMailDomain& o, std::optional<pg::Error>& e) {
        return read(r, 0, o.id, e) && read(r, 1, o.account_id, e) && read(r, 2, o.domain, e) &&
               read(r, 3, o.default_quota_mb, e) && read(r, 4, o.max_mailboxes, e) && read(r, 5, o.active, e);
      },
      mail_domain_id, user_id);
}

Check<OwnedMailbox> owned_mailbox(pg::Pool db, Uuid mailbox_id, Uuid user_id) {
  const auto failed = [](const pg::Error& e) { return ApiError::db("owned_mailbox: " + e.message()); };
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto row = co_await conn->query_opt(sql_owned_mailbox, mailbox_id, user_id);
  if (!row) co_return std::unexpected(failed(row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto account = (*row)->get<Uuid>(0);
  auto local_part = (*row)->get<std::string>(1);
  auto domain = (*row)->get<std::string>(2);
  if (!account) co_return std::unexpected(failed(account.error()));
  if (!local_part) co_return std::unexpected(failed(local_part.error()));
  if (!domain) co_return std::unexpected(failed(domain.error()));
  co_return OwnedMailbox{*account, *local_part + "@" + *domain};
}

}  // namespace halvenord::authz
