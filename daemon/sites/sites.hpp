#pragma once
// A new site and the names sites serve: what the site routes and the account jobs share when
// they store a site, and the one test of whether a domain name is free.
//
// A name belongs to at most one site. nginx compares server names without regard to case and
// takes the first server block that names a host, so a name is taken when
//   - a `domains` row of any site carries it (in any letter case),
//   - a redirect of any site uses it as its source, or
//   - it is the panel's own host name;
// each answers Conflict "domain {} already attached". A redirect's source is held to the same
// rule (no site's name, not the panel's host), and two redirects never share a source.
//
// Storing a site (the creation route; the first site of a new account):
//
//   auto tx = HV_CO_TRY(co_await conn.transaction());
//   sites::NewSite site{.id = id, .account_id = account.id, .slug = ..., .initial_domain = name, ...};
//   if (auto stored = co_await sites::insert(tx, site, panel_host); !stored) ... stored.error()
//   auto job = co_await jobs::queue::enqueue(tx, JobKind::provision_site, payload, id);
//   co_await tx.commit();
//
// `insert` writes the `sites` row ('provisioning') and the initial domain as the site's primary
// `domains` row (not verified), after the name test, inside the caller's transaction, so the
// site, its name and its provisioning job are stored together or not at all.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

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
    db,          // the database error's text
  };
  Kind kind = Kind::db;
  std::string text;

  // Conflict (409) for a taken name or slug, Db (500) otherwise.
  ApiError to_api_error() const;
};

// The text of a taken name.
std::string name_taken_text(std::string_view name);

// The document root of a site: "{home}/sites/{slug}/public".
std::string document_root(std::string_view home_dir, std::string_view slug);

// Whether `name` is free for a site (see above). `name` and `panel_host` are compared without
// regard to ASCII letter case. Run on a connection or inside a transaction (which must outlive
// the awaited call: await it at once).
boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Conn& conn, std::string panel_host,
                                                                std::string name);
boost::asio::awaitable<hv::Result<void, Error>> check_name_free(pg::Transaction& tx, std::string panel_host,
                                                                std::string name);

// Whether `name` may become the source of a redirect: not the panel's host and no site's name
// (name_taken otherwise). A redirect of the same name is refused by the redirects' own key.
boost::asio::awaitable<hv::Result<void, Error>> check_redirect_source_free(pg::Transaction& tx, std::string panel_host,
                                                                           std::string name);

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

// Tests the initial domain, then inserts the `sites` row (status 'provisioning'; app_status
// 'stopped' for Node and Python sites, else 'none') and its primary `domains` row. A slug the
// account already uses is slug_taken; a name taken by then (also by a concurrent request) is
// name_taken. Any failure leaves the transaction aborted: the caller rolls it back.
boost::asio::awaitable<hv::Result<void, Error>> insert(pg::Transaction& tx, NewSite site, std::string panel_host);

}  // namespace halvenord::sites
