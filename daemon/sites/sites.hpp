#pragma once
// A new site and the names sites serve: what the site routes and the account jobs share when
// they store a site, and the one test of whether a domain name is free.
//
// A name belongs to at most one site, and what lies below a tenant's names is that tenant's.
// nginx compares server names without regard to case and takes the first server block that
// names a host, so a name is taken when
//   - a `domains` row of any site carries it (in any letter case),
//   - a redirect of any site uses it as its source (for a site's name), or
//   - it is the panel's own host name;
// and when it is equal to or below (a label or more in front of) a name another account holds:
// a site's domain, a redirect's source or a DNS zone. The nearest held name decides: below a
// name of the claimant's own, a claim passes whatever another account holds further up.
// Ancestors of one label ("com") count as nobody's: a tenant holding "com" would otherwise
// hold every name under it; so do the platform's zones (no account). Names nobody holds go to
// whoever claims them first. Each case
// answers Conflict "domain {} already attached". A redirect's source is held to the same rule
// except that two redirects never share a source by the redirects' own key.
//
// A claim (the creation of a site, the attachment of a name, a redirect) takes the name's lock
// in its transaction before its test: an exclusive lock on the lower-case name and shared locks
// on its ancestors, taken from the top down, so two claims of one name, or of a name and one
// below it, run one after the other and the second sees the first's rows.
//
// Storing a site (the creation route; the first site of a new account):
//
//   auto tx = HV_CO_TRY(co_await conn.transaction());
//   sites::NewSite site{.id = id, .account_id = account.id, .slug = ..., .initial_domain = name, ...};
//   if (auto stored = co_await sites::insert(tx, site, panel_host); !stored) ... stored.error()
//   auto job = co_await jobs::queue::enqueue(tx, JobKind::provision_site, payload, id);
//   co_await tx.commit();
//
// `insert` claims the initial domain, holds the account's site count ("site limit reached
// ({})" beyond its package's `max_sites`), then writes the `sites` row ('provisioning') and the
// initial domain as the site's primary `domains` row (not verified), inside the caller's
// transaction, so the site, its name and its provisioning job are stored together or not at all.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {
class Conn;
class Transaction;
}  // namespace pg

namespace halvenord::sites {

using Uuid = boost::uuids::uuid;

struct Error {
  enum class Kind : std::uint8_t {
    name_taken,  // "domain {} already attached"
    slug_taken,  // "a site with this slug already exists on your account"
    site_limit,  // "site limit reached ({})"
    account_closed,  // "account is terminating" / "account is terminated"
    db,          // the database error's text
  };
  Kind kind = Kind::db;
  std::string text;

  // Conflict (409) for a taken name or slug, the site limit or a closed account, Db (500) otherwise.
  ApiError to_api_error() const;
};

// The text of a taken name.
std::string name_taken_text(std::string_view name);

// The document root of a site: "{home}/sites/{slug}/public".
std::string document_root(std::string_view home_dir, std::string_view slug);

// What a name is claimed for.
enum class NameUse : std::uint8_t {
  site,      // a site's domain: no site's name, no redirect's source
  redirect,  // a redirect's source: no site's name (another redirect: the redirects' key)
};

// The names a claim of `name` is tested against for other accounts: the name and each of its
// ancestors of two labels or more ("a.b.example.com", "b.example.com", "example.com"), in that
// order. `name` is in lower case.
std::vector<std::string> claim_names(std::string_view name);

// Whether `account` may have `name` for `use` (see above), without a lock: the test before an
// ownership proof is handed out. `name` is in lower case (validate::hostname); the panel's host
// is compared without regard to letter case. Await at once.
boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host, Uuid account,
                                                                std::string name, NameUse use = NameUse::site);

// The same for an account still to be made, which holds no names yet.
boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host,
                                                                std::string name);

// Takes the name's locks in the caller's transaction, then tests it as check_name_free. The
// locks hold until the transaction ends: store the name in the same transaction.
boost::asio::awaitable<hv::Result<void, Error>> claim_name(pg::Transaction& tx, std::string panel_host, Uuid account,
                                                           std::string name, NameUse use);

// A site as it is first stored. Texts are stored as given: the caller has checked them.
struct NewSite {
  Uuid id{};
  Uuid account_id{};
  std::string slug;
  std::string app_type;                    // "php", "static", "node" or "python"
  std::optional<std::string> php_version;  // NULL for Node and Python sites
  std::string document_root;
  std::optional<std::string> runtime_version;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
  std::string initial_domain;  // a host name in lower case (validate::hostname)
};

// Claims the initial domain for the site's account, holds the account's site count and tests
// it against the package's `max_sites` (site_limit), then inserts the `sites` row (status
// 'provisioning'; app_status 'stopped' for Node and Python sites, else 'none') and its primary
// `domains` row. A slug the account already uses is slug_taken; a name taken by then is
// name_taken. Any failure leaves the transaction aborted: the caller rolls it back.
boost::asio::awaitable<hv::Result<void, Error>> insert(pg::Transaction& tx, NewSite site, std::string panel_host);

}  // namespace halvenord::sites
