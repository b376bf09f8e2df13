#pragma once
// The journal steps the site kinds share, and the compensations that undo them on the host the
// run used.
//
// A step's journal tag is its type's own name and its JSON members are its described members.
// A step of one name and one set of members that several kinds record is declared here once
// (`using site_steps::NginxReloaded;` in the kind's namespace). Steps of other names that record
// the same thing keep their names (journals store them) and take their members from one shape
// here, whose compensation undoes them all:
//
//   struct NewPoolWritten : site_steps::SitePool {};
//   BOOST_DESCRIBE_STRUCT(NewPoolWritten, (site_steps::SitePool), ())
//
// A compensation takes its step by value (a step of a shape as its shape) and the warnings it
// logs for a reply of another kind, as the kind words them ("rollback NewPoolWritten:
// unexpected response"; for a removal also that of the reload that follows it).
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/vhost/vhost.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::kinds::site_steps {

// ---- the steps ----

// nginx reloaded on the host the run used.
struct NginxReloaded {
  using carries_account = void;
  std::optional<AccountId> account_id;
  friend bool operator==(const NginxReloaded&, const NginxReloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxReloaded, (), (account_id))

// The shape of a site's PHP-FPM pool of `php_version` written on the host the run used.
struct SitePool {
  using carries_account = void;
  SiteId site_id;
  std::string php_version;
  std::optional<AccountId> account_id;
  friend bool operator==(const SitePool&, const SitePool&) = default;
};
BOOST_DESCRIBE_STRUCT(SitePool, (), (site_id, php_version, account_id))

// The shape of PHP-FPM of `php_version` reloaded on the host the run used.
struct PhpFpmReload {
  using carries_account = void;
  std::string php_version;
  std::optional<AccountId> account_id;
  friend bool operator==(const PhpFpmReload&, const PhpFpmReload&) = default;
};
BOOST_DESCRIBE_STRUCT(PhpFpmReload, (), (php_version, account_id))

// The shape of a file of the site (its vhost, its unit) written on the host the run used.
struct SiteFile {
  using carries_account = void;
  SiteId site_id;
  std::optional<AccountId> account_id;
  friend bool operator==(const SiteFile&, const SiteFile&) = default;
};
BOOST_DESCRIBE_STRUCT(SiteFile, (), (site_id, account_id))

// The shape of a step on the site alone, undone in the database if at all.
struct OfSite {
  SiteId site_id;
  friend bool operator==(const OfSite&, const OfSite&) = default;
};
BOOST_DESCRIBE_STRUCT(OfSite, (), (site_id))

// The steps of the kinds that undo nothing (a site's deletion, the rewrite of its vhost): no
// compensation goes to a host, so they carry no account.
namespace lasting {
struct NginxReloaded {
  friend bool operator==(const NginxReloaded&, const NginxReloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxReloaded, (), ())
}  // namespace lasting

// The run's reload of nginx through its helper, before it journals NginxReloaded: Helper with
// the client's text, or "unexpected response to ReloadNginx: {}" for a reply of another kind.
boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx(std::shared_ptr<helper_client::HelperClient> helper);
// The same for a change of `account`'s site: what the host warns of beside the reload (sites it
// left out, workers of its web server that do not end) raises the alert "web.host.degraded" of
// the account's host, naming them, once until an administrator acknowledges it. Recording the
// alert never fails the change: a failure to is logged.
boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx(AppState state,
                                                                std::shared_ptr<helper_client::HelperClient> helper,
                                                                AccountId account);

// ---- their compensations ----

// The warnings of a removal for a reply of another kind: to the removal itself ("rollback
// nginx vhost: unexpected response"), and to the reload that follows it ("rollback nginx vhost
// reload: unexpected response").
struct RemovalWarnings {
  std::string_view removal;
  std::string_view reload;
};

// nginx reloaded again on the host the run used (undo_on_host with ReloadNginx); `unexpected`
// ("rollback NginxReloaded: unexpected response") is logged for a reply of another kind.
boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx_back(AppState state, std::optional<AccountId> account,
                                                                     std::optional<SiteId> site,
                                                                     std::string_view target,
                                                                     std::string_view unexpected);
boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx_back(AppState state, NginxReloaded step,
                                                                     std::string_view target,
                                                                     std::string_view unexpected);

// PHP-FPM of the step's version reloaded again on the host the run used.
boost::asio::awaitable<hv::Result<void, JobError>> reload_php_fpm_back(AppState state, PhpFpmReload step,
                                                                       std::string_view target,
                                                                       std::string_view unexpected);

// The pool goes, then PHP-FPM of its version reloads, so that it stops serving it.
boost::asio::awaitable<hv::Result<void, JobError>> remove_pool(AppState state, SitePool step,
                                                               std::string_view target, RemovalWarnings unexpected);

// The site's vhost goes, then nginx reloads, so that it stops serving it.
boost::asio::awaitable<hv::Result<void, JobError>> remove_vhost(AppState state, SiteFile step,
                                                                std::string_view target, RemovalWarnings unexpected);

// The site's application unit goes.
boost::asio::awaitable<hv::Result<void, JobError>> remove_unit(AppState state, SiteFile step,
                                                               std::string_view target, std::string_view unexpected);

// Puts a vhost back: rendered from the rows as they are now (with `options`), written and loaded
// on the host the run used. The texts of its failures, each a format with one place.
struct VhostRestoreTexts {
  std::string_view renderer_init;      // "rollback VhostUpdated renderer init: {}"
  std::string_view render;             // "rollback VhostUpdated render nginx vhost: {}"
  std::string_view look_up_site;       // "rollback VhostUpdated look up site: {}"
  std::string_view no_site_row;        // "rollback VhostUpdated: no site row for {}"
  std::string_view unexpected;         // "rollback VhostUpdated: unexpected response" (logged)
  std::string_view reload_unexpected;  // "rollback VhostUpdated reload: unexpected response" (logged)
};
boost::asio::awaitable<hv::Result<void, JobError>> restore_vhost(AppState state, std::optional<AccountId> account,
                                                                 SiteId site, vhost::SiteContextOptions options,
                                                                 std::string_view target, VhostRestoreTexts texts);

}  // namespace halvenord::jobs::kinds::site_steps

// The input of a kind that takes nothing but its site.
namespace halvenord::jobs::kinds::site_only {

struct Payload {
  SiteId site_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id))

}  // namespace halvenord::jobs::kinds::site_only
