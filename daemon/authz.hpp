#pragma once
// Ownership checks: a user-API handler loads an object named in its path only through
// one of these, which returns the object's row when the object's hosting account belongs to
// the caller. An object that does not exist and one that belongs to somebody else give the
// same answer, NotFound (404), so callers cannot probe other users' ids. A database or
// decoding failure is Db (500) with the error's text. The records are described structs whose
// members are their statements' columns, in order. Each check is one parameterised
// query joined to hosting_accounts on its user_id; nothing is cached.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::authz {

using Uuid = boost::uuids::uuid;

struct OwnedAccount {
  Uuid id{};
  Uuid user_id{};
  Uuid package_id{};
  std::string os_username;
  std::int32_t os_uid = 0;
  std::string home_dir;
  std::string status;
  std::optional<hv::TimePoint> suspended_until;
};
BOOST_DESCRIBE_STRUCT(OwnedAccount, (), (id, user_id, package_id, os_username, os_uid, home_dir, status, suspended_until))

struct OwnedSite {
  Uuid id{};
  Uuid account_id{};
  std::string slug;
  std::string app_type;
  std::optional<std::string> php_version;
  std::string document_root;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(OwnedSite, (), (id, account_id, slug, app_type, php_version, document_root, status))

struct OwnedDb {
  Uuid id{};
  Uuid account_id{};
  std::string db_name;
};
BOOST_DESCRIBE_STRUCT(OwnedDb, (), (id, account_id, db_name))

struct OwnedDbUser {
  Uuid id{};
  Uuid account_id{};
  std::string db_username;
  std::vector<std::uint8_t> encrypted_password;  // sealed with the master key
};
BOOST_DESCRIBE_STRUCT(OwnedDbUser, (), (id, account_id, db_username, encrypted_password))

struct OwnedCert {
  Uuid id{};
  std::optional<Uuid> site_id;  // always set in a returned record
  std::string domain;
  std::string cert_path;
  std::string key_path;
  hv::TimePoint expires_at{};
};
BOOST_DESCRIBE_STRUCT(OwnedCert, (), (id, site_id, domain, cert_path, key_path, expires_at))

struct OwnedZone {
  Uuid id{};
  std::string name;
  std::optional<Uuid> account_id;  // always set in a returned record
};
BOOST_DESCRIBE_STRUCT(OwnedZone, (), (id, name, account_id))

struct OwnedMailDomain {
  Uuid id{};
  Uuid account_id{};
  std::string domain;
  std::int32_t default_quota_mb = 0;
  std::int32_t max_mailboxes = 0;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(OwnedMailDomain, (), (id, account_id, domain, default_quota_mb, max_mailboxes, active))

// A mailbox of the caller: its account and its address "local_part@domain".
struct OwnedMailbox {
  Uuid account_id{};
  std::string address;
};

template <class T>
using Check = boost::asio::awaitable<hv::Result<T, ApiError>>;

// The caller's hosting account (NotFound for a user without one).
Check<OwnedAccount> own_account(pg::Pool db, Uuid user_id);
Check<OwnedSite> owned_site(pg::Pool db, Uuid site_id, Uuid user_id);
Check<OwnedDb> owned_db(pg::Pool db, Uuid db_id, Uuid user_id);
Check<OwnedDbUser> owned_db_user(pg::Pool db, Uuid db_user_id, Uuid user_id);
// Only certificates attached to a site of the caller; one without a site is nobody's.
Check<OwnedCert> owned_cert(pg::Pool db, Uuid cert_id, Uuid user_id);
// A zone without an account is nobody's.
Check<OwnedZone> owned_zone(pg::Pool db, Uuid zone_id, Uuid user_id);
Check<OwnedMailDomain> owned_mail_domain(pg::Pool db, Uuid mail_domain_id, Uuid user_id);
// NotFound for a mailbox of another user; Db "owned_mailbox: {}" when the lookup fails.
Check<OwnedMailbox> owned_mailbox(pg::Pool db, Uuid mailbox_id, Uuid user_id);

}  // namespace halvenord::authz
