/*
 * Answers each ownership check with one prepared query that matches the object's id and the
 * caller's user id together, so a row comes back only when both fit. The public functions pass
 * their statement and ids to fetch, which acquires a connection, asks for at most one row and
 * decodes it into the record type. owned_mailbox goes through the same steps itself, because its
 * result is joined from two columns and its errors carry a prefix.
 */
#include "daemon/authz.hpp"

#include "pg/rows.hpp"
#include "pg/struct_rows.hpp"

#include <string_view>
#include <utility>

namespace halvenord::authz {

namespace {

// Statements of every user route: each connection prepares them once.
constexpr pg::Prepared sql_own_account{
    "SELECT id, user_id, package_id, os_username, os_uid, home_dir, status, suspended_until FROM hosting_accounts "
    "WHERE user_id = $1 LIMIT 1"};
// $1 is the site and $2 the caller, whose claim is tested through the account row. The select list
// has to stay in step with OwnedSite, which the row is decoded into.
constexpr pg::Prepared sql_owned_site{
    "SELECT s.id, s.account_id, s.slug, s.app_type, s.php_version, s.document_root, s.status FROM sites s JOIN "
    "hosting_accounts a ON s.account_id = a.id WHERE s.id = $1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_db{
    "SELECT m.id, m.account_id, m.db_name FROM mariadb_dbs m JOIN hosting_accounts a ON m.account_id = a.id WHERE "
    "m.id = $1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_db_user{
    "SELECT u.id, u.account_id, u.db_username, u.encrypted_password FROM mariadb_db_users u JOIN hosting_accounts a "
    "ON u.account_id = a.id WHERE u.id = $1 AND a.user_id = $2 LIMIT 1"};
// A certificate without a site leaves a.user_id null after the outer joins; null never equals $2,
// so the row drops out even before the explicit site_id test is counted.
constexpr pg::Prepared sql_owned_cert{
    "SELECT c.id, c.site_id, c.domain, c.cert_path, c.key_path, c.expires_at FROM certificates c LEFT JOIN sites s "
    "ON c.site_id = s.id LEFT JOIN hosting_accounts a ON s.account_id = a.id WHERE c.id = $1 AND c.site_id IS NOT "
    "NULL AND a.user_id = $2 LIMIT 1"};
// The inner join loses a zone whose account_id is null, which is how such a zone ends as NotFound.
constexpr pg::Prepared sql_owned_zone{
    "SELECT z.id, z.name, z.account_id FROM dns_zones z JOIN hosting_accounts a ON z.account_id = a.id WHERE z.id = "
    "$1 AND a.user_id = $2 LIMIT 1"};
constexpr pg::Prepared sql_owned_mail_domain{
    "SELECT md.id, md.account_id, md.domain, md.default_quota_mb, md.max_mailboxes, md.active FROM mail_domains md "
    "JOIN hosting_accounts a ON a.id = md.account_id WHERE md.id = $1 AND a.user_id = $2 LIMIT 1"};

// Ownership follows the mailbox's own account_id; mail_domains is joined only for the domain name.
constexpr pg::Prepared sql_owned_mailbox{
    "SELECT m.account_id, m.local_part, d.domain FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id JOIN hosting_accounts a ON a.id = m.account_id WHERE m.id = $1 AND a.user_id = $2"};

ApiError db_error(const pg::Error& e) { return ApiError::db(e.message()); }

// Runs the statement and reads its first row as T; NotFound when there is none.
template <class T, class... A>
Check<T> fetch(pg::Pool db, pg::Prepared sql, A... args) {
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt(sql, args...);
  // The outer result is the query's success, the inner one whether a row matched. Testing them in
  // this order keeps a failed query from passing as NotFound.
  if (!row) co_return std::unexpected(db_error(row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto out = pg::as<T>(**row);
  if (!out) co_return std::unexpected(db_error(out.error()));
  co_return std::move(*out);
}

// The mailbox's row: its account and its address's two parts.
struct MailboxRow {
  Uuid account_id{};
  std::string local_part;
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(MailboxRow, (), (account_id, local_part, domain))

}  // namespace

// This is no coroutine: it hands back fetch's awaitable. fetch takes its arguments by value, so
// they outlive this call.
Check<OwnedAccount> own_account(pg::Pool db, Uuid user_id) {
  return fetch<OwnedAccount>(std::move(db), sql_own_account, user_id);
}

// The object's id goes before the user's, as $1 and $2 expect. Both are Uuid, so the compiler
// would not notice a swap.
Check<OwnedSite> owned_site(pg::Pool db, Uuid site_id, Uuid user_id) {
  return fetch<OwnedSite>(std::move(db), sql_owned_site, site_id, user_id);
}

Check<OwnedDb> owned_db(pg::Pool db, Uuid db_id, Uuid user_id) {
  return fetch<OwnedDb>(std::move(db), sql_owned_db, db_id, user_id);
}

Check<OwnedDbUser> owned_db_user(pg::Pool db, Uuid db_user_id, Uuid user_id) {
  return fetch<OwnedDbUser>(std::move(db), sql_owned_db_user, db_user_id, user_id);
}

Check<OwnedCert> owned_cert(pg::Pool db, Uuid cert_id, Uuid user_id) {
  return fetch<OwnedCert>(std::move(db), sql_owned_cert, cert_id, user_id);
}

Check<OwnedZone> owned_zone(pg::Pool db, Uuid zone_id, Uuid user_id) {
  return fetch<OwnedZone>(std::move(db), sql_owned_zone, zone_id, user_id);
}

Check<OwnedMailDomain> owned_mail_domain(pg::Pool db, Uuid mail_domain_id, Uuid user_id) {
  return fetch<OwnedMailDomain>(std::move(db), sql_owned_mail_domain, mail_domain_id, user_id);
}

Check<OwnedMailbox> owned_mailbox(pg::Pool db, Uuid mailbox_id, Uuid user_id) {
  const auto failed = [](const pg::Error& e) { return ApiError::db("owned_mailbox: " + e.message()); };
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto row = co_await conn->query_opt(sql_owned_mailbox, mailbox_id, user_id);
  if (!row) co_return std::unexpected(failed(row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto mailbox = pg::as<MailboxRow>(**row);
  if (!mailbox) co_return std::unexpected(failed(mailbox.error()));
  co_return OwnedMailbox{mailbox->account_id, mailbox->local_part + "@" + mailbox->domain};
}

}  // namespace halvenord::authz
