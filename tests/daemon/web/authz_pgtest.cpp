// Ownership checks on the real database: two users, each with an account and one object of
// every kind; neither sees the other's, and a foreign id reads exactly like a missing one.
#include "daemon/authz.hpp"
#include "web_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using halvenord::ApiError;
namespace authz = halvenord::authz;

// Seeds a real database with two users' rows and runs the authz lookups against them. SetUp builds
// owners a and b through make_owner, and each Owner keeps the ids under which its rows were
// inserted. The lookups are coroutines taking a pool, an object id and a user id, and the tests
// drive each one to its end with run. probe and kinds give the object lookups one signature, so a
// single loop can compare own, foreign and missing ids. Other tests read the records' columns
// back, or use rows without an owner, a user without an account, an unreadable row and a server
// that is not there.
struct Owner {
  uuid user, account, site, db, db_user, cert, zone, mail_domain;
};

class Ownership : public WebFixture {
 protected:
  Owner a, b;

  void SetUp() override {
    // The base fixture must be set up first, since make_owner writes through its helpers.
    WebFixture::SetUp();
    a = make_owner("a");
    b = make_owner("b");
  }

  // Inserts parents before children: the account first, then the site, and only after that the
  // certificate naming the site. The tag keeps the two owners' names apart, so "a" gives site-a,
  // db_a and a.example. Ids are drawn here rather than read back, so they can be kept in Owner.
  Owner make_owner(const std::string& tag) {
    Owner o;
    o.user = make_user();
    // The last argument is SQL text and carries its own quotes. RecordsCarryTheSelectedColumns
    // expects it back as suspended_until, next to the status "active".
    o.account = make_account(o.user, "active", "'2030-01-02T03:04:05Z'");
    o.site = random_id();
    o.db = random_id();
    o.db_user = random_id();
    o.cert = random_id();
    o.zone = random_id();
    o.mail_domain = random_id();
    // The quotes are already part of acc, so the statements below splice it in bare, while the
    // other ids get their quotes in place.
    const std::string acc = "'" + text(o.account) + "'";
    exec("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES ('" +
         text(o.site) + "', " + acc + ", 'site-" + tag + "', 'php', '8.3', '/home/" + tag + "/www', 'active')");
    exec("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('" + text(o.db) + "', " + acc + ", 'db_" + tag +
         "')");
    // C++ turns the doubled backslash into one, leaving \x0102ff, PostgreSQL's hex form for the
    // three bytes 01, 02 and ff. The byte ff is never valid UTF-8, so the column has to be read as
    // bytes, not text.
    exec("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ('" +
         text(o.db_user) + "', " + acc + ", 'user_" + tag + "', '\\x0102ff')");
    // A certificate row names a site and no account, so its owner can only be found by way of the
    // site. The half second in expires_at shows that fractions survive the read.
    exec("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES ('" + text(o.cert) +
         "', '" + text(o.site) + "', '" + tag + ".example', '/c/" + tag + "', '/k/" + tag +
         "', '2031-05-06T07:08:09.5Z')");
    exec("INSERT INTO dns_zones (id, name, account_id) VALUES ('" + text(o.zone) + "', '" + tag + ".example', " + acc +
         ")");
    exec("INSERT INTO mail_domains (id, account_id, domain, default_quota_mb, max_mailboxes, active) VALUES ('" +
         text(o.mail_domain) + "', " + acc + ", 'mail." + tag + ".example', 1024, 25, true)");
    return o;
  }

  pg::Pool pool() { return *state.db; }
};

// Every check, as (object id, user id) -> error or the id of the record read.
using Probe = std::function<asio::awaitable<hv::Result<uuid, ApiError>>(pg::Pool, uuid, uuid)>;

// Adapts a lookup to Probe; its record must have an id member. The coroutine reads f through the
// closure, so the Probe has to outlive the awaitable it returns. The tests keep to this by running
// each awaitable to its end while the Probe is still held.
template <class F>
Probe probe(F f) {
  return [f](pg::Pool db, uuid object, uuid user) -> asio::awaitable<hv::Result<uuid, ApiError>> {
    auto r = co_await f(std::move(db), object, user);
    // The error is passed on unchanged, so the tests can compare it exactly.
    if (!r) co_return std::unexpected(r.error());
    // Returning the record's id lets a test see that the right row was read, not just that some
    // row was.
    co_return r->id;
  };
}

struct Kind {
  std::string name;
  Probe check;
  // Pointer to the Owner field holding this kind's id: for "site", a.*member is a.site.
  uuid Owner::*member;
};

// own_account is not listed because it takes a user id and no object id.
std::vector<Kind> kinds() {
  return {
      {"site", probe(authz::owned_site), &Owner::site},
      {"db", probe(authz::owned_db), &Owner::db},
      {"db user", probe(authz::owned_db_user), &Owner::db_user},
      {"cert", probe(authz::owned_cert), &Owner::cert},
      {"zone", probe(authz::owned_zone), &Owner::zone},
      {"mail domain", probe(authz::owned_mail_domain), &Owner::mail_domain},
  };
}

// Both users take the asking role for every kind. A lookup that ignored the user id would still
// pass for mine and fail at foreign.
TEST_F(Ownership, OwnersSeeTheirObjectsAndNobodyElses) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    for (const auto* owner : {&a, &b}) {
      const Owner& other = owner == &a ? b : a;
      auto mine = run(k.check(pool(), owner->*k.member, owner->user));
      ASSERT_TRUE(mine) << mine.error().to_string();
      EXPECT_EQ(*mine, owner->*k.member);
      // The other user's object and an id that exists nowhere read the same.
      auto foreign = run(k.check(pool(), other.*k.member, owner->user));
      auto missing = run(k.check(pool(), random_id(), owner->user));
      ASSERT_FALSE(foreign);
      ASSERT_FALSE(missing);
      EXPECT_EQ(foreign.error(), ApiError::not_found());
      EXPECT_EQ(foreign.error(), missing.error());
      // The rendered JSON is compared too, so a difference that shows only in the response text
      // would also be caught.
      EXPECT_EQ(foreign.error().problem_json(), missing.error().problem_json());
    }
  }
}

TEST_F(Ownership, RecordsCarryTheSelectedColumns) {
  auto acc = run(authz::own_account(pool(), a.user));
  ASSERT_TRUE(acc) << acc.error().to_string();
  EXPECT_EQ(acc->id, a.account);
  EXPECT_EQ(acc->user_id, a.user);
  // This value and home_dir come from the fixture's account row; make_owner passes neither.
  EXPECT_EQ(acc->os_uid, 20001);
  EXPECT_EQ(acc->home_dir, "/home/u");
  EXPECT_EQ(acc->status, "active");
  ASSERT_TRUE(acc->suspended_until);
  EXPECT_EQ(hv::format_rfc3339(*acc->suspended_until), "2030-01-02T03:04:05.000000Z");

  auto site = run(authz::owned_site(pool(), a.site, a.user));
  ASSERT_TRUE(site);
  EXPECT_EQ(site->account_id, a.account);
  EXPECT_EQ(site->slug, "site-a");
  EXPECT_EQ(site->app_type, "php");
  EXPECT_EQ(site->php_version, "8.3");
  EXPECT_EQ(site->document_root, "/home/a/www");
  EXPECT_EQ(site->status, "active");

  auto dbu = run(authz::owned_db_user(pool(), a.db_user, a.user));
  ASSERT_TRUE(dbu);
  EXPECT_EQ(dbu->db_username, "user_a");
  EXPECT_EQ(dbu->encrypted_password, (std::vector<std::uint8_t>{0x01, 0x02, 0xff}));

  auto cert = run(authz::owned_cert(pool(), a.cert, a.user));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->site_id, a.site);
  EXPECT_EQ(cert->domain, "a.example");
  EXPECT_EQ(cert->cert_path, "/c/a");
  EXPECT_EQ(cert->key_path, "/k/a");
  EXPECT_EQ(hv::format_rfc3339(cert->expires_at), "2031-05-06T07:08:09.500000Z");

  auto zone = run(authz::owned_zone(pool(), a.zone, a.user));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->name, "a.example");
  EXPECT_EQ(zone->account_id, a.account);

  auto md = run(authz::owned_mail_domain(pool(), a.mail_domain, a.user));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->domain, "mail.a.example");
  EXPECT_EQ(md->default_quota_mb, 1024);
  EXPECT_EQ(md->max_mailboxes, 25);
  EXPECT_TRUE(md->active);

  auto dbr = run(authz::owned_db(pool(), a.db, a.user));
  ASSERT_TRUE(dbr);
  EXPECT_EQ(dbr->db_name, "db_a");
}

// With NULL in account_id or site_id nothing leads from the row to a user, so both users must get
// not_found. The certificate reuses a's domain, which must not be enough to make it a's.
TEST_F(Ownership, ObjectsWithoutAnOwnerBelongToNobody) {
  // A zone without an account, a certificate without a site.
  const uuid zone = random_id();
  const uuid cert = random_id();
  exec("INSERT INTO dns_zones (id, name, account_id) VALUES ('" + text(zone) + "', 'platform.example', NULL)");
  exec("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES ('" + text(cert) +
       "', NULL, 'a.example', '/c', '/k', now())");
  for (const auto* u : {&a, &b}) {
    auto z = run(authz::owned_zone(pool(), zone, u->user));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error(), ApiError::not_found());
    auto c = run(authz::owned_cert(pool(), cert, u->user));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ApiError::not_found());
  }
}

TEST_F(Ownership, AUserWithoutAnAccountHasNothing) {
  const uuid lonely = make_user();
  auto acc = run(authz::own_account(pool(), lonely));
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error(), ApiError::not_found());
  auto site = run(authz::owned_site(pool(), a.site, lonely));
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error(), ApiError::not_found());
}

TEST_F(Ownership, AnUnreadableColumnIsADbError) {
  // An account row whose os_uid is missing cannot be read as a record.
  const uuid user = make_user();
  // The account row below refers to this package, so it goes in first.
  const uuid package = random_id();
  exec("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
       "allowed_php_versions, backup_schedule) VALUES ('" +
       text(package) + "', 'basic', 1, 1, 1, 1, 1, 1, '{}', 'daily')");
  exec("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, home_dir) VALUES ('" + text(random_id()) +
       "', '" + text(user) + "', '" + text(package) + "', 'x', '/h')");
  auto acc = run(authz::own_account(pool(), user));
  ASSERT_FALSE(acc);
  // The row exists but cannot be decoded, which must not pass for a missing account: Db with
  // status 500, not not_found.
  EXPECT_EQ(acc.error().kind, ApiError::Kind::Db);
  EXPECT_EQ(acc.error().status(), 500);
}

TEST_F(Ownership, ADatabaseOutageIsADbErrorForEveryCheck) {
  pg::PoolSettings settings;
  settings.acquire_timeout = std::chrono::milliseconds(300);
  // Creating the pool succeeds although nothing is expected to listen on port 1; the failure shows
  // up in each check. The short timeouts keep the waits small.
  auto dead = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=1",
                               settings);
  ASSERT_TRUE(dead);
  std::vector<Probe> all;
  for (const auto& k : kinds()) all.push_back(k.check);
  // own_account has no object parameter, so the lambda drops it to fit the Probe signature.
  all.push_back(probe([](pg::Pool db, uuid, uuid user) { return authz::own_account(std::move(db), user); }));
  for (const auto& check : all) {
    // One site id serves for every kind, since the lookup fails before a row could be read.
    auto r = run(check(*dead, a.site, a.user));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Db);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_TRUE(r.error().to_string().starts_with("db: ")) << r.error().to_string();
    // The prefix "db: " is four characters long, so more than four means that some detail follows
    // it.
    EXPECT_GT(r.error().to_string().size(), 4u);
  }
}

}  // namespace
}  // namespace hv::test::web
