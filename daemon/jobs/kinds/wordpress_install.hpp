#pragma once
// The `wordpress_install` job: turns a PHP site into a WordPress site. The site gets a MariaDB
// database and user of its own (`wp_<first 12 hex digits of the site id>` and `<db>_u`@localhost,
// with all eighteen privileges), the pinned WordPress release is downloaded into the staging
// directory, unpacked into the document root, configured with a generated wp-config.php and
// installed with the administrator the payload names; the site row is then marked and the
// administrator's channels told ("wordpress.install.succeeded", or "wordpress.install.failed").
//
// A document root that holds any top-level name of the release (or wp-config.php) is refused
// before anything is made: the install never writes over a file of the site's own. A failure
// undoes the recorded stages newest first, and only what this run made: the database and user
// it created (their grant and host rows first), the release's names (journalled before the
// extraction runs) and any other entry the extraction added, and wp-config.php; what lay in the
// document root before stays. The helper is handed the document root relative to the account's
// home and resolves it beneath the home.
// Every call of a run and of its rollback goes to the helper of the account's host.

#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"
#include "daemon/jobs/kinds/site_steps.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/templates/templates.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::wordpress_install {

// The job's input, stored as JSON in jobs.payload (fields in wire order). The administrator's
// password never lies in the row in clear: the enqueuing route stores it sealed with the master
// key (seal_admin_password below); the run opens it and hands it to the installer alone.
struct Payload {
  SiteId site_id;
  std::string admin_email;
  std::string admin_username;
  std::string admin_password_sealed;
  std::string site_title;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, admin_email, admin_username, admin_password_sealed, site_title))

// The text stored in `admin_password_sealed`: the password sealed with `key`, as unpadded
// URL-safe base64. The error is the secret box's text.
hv::Result<std::string, std::string> seal_admin_password(const secretbox::Key& key, std::string_view password);
// The password back: "invalid base64" or the secret box's text.
hv::Result<std::string, std::string> open_admin_password(const secretbox::Key& key, std::string_view sealed);

// ---- the journal, one step per finished stage, in this order ----

// The database and user exist on the host with the grant, and their rows are written.
// `created_db` / `created_user`: this run made them (and their rows); a rollback drops only
// those.
struct DbProvisioned {
  using carries_account = void;
  DbId db_id;
  DbUserId db_user_id;
  std::string db_name;
  std::string db_user;
  bool created_db = false;
  bool created_user = false;
  std::optional<AccountId> account_id;
  friend bool operator==(const DbProvisioned&, const DbProvisioned&) = default;
};
BOOST_DESCRIBE_STRUCT(DbProvisioned, (), (db_id, db_user_id, db_name, db_user, created_db, created_user, account_id))
struct WpDownloaded {
  std::string archive_path;
  std::string sha256;  // the configured checksum, as sent
  friend bool operator==(const WpDownloaded&, const WpDownloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(WpDownloaded, (), (archive_path, sha256))
// Journalled before the extraction runs: the top-level names of the release (none of which the
// document root held), which a rollback removes whether or not the extraction finished.
struct WpExtractStarted {
  using carries_account = void;
  std::string docroot;
  std::vector<std::string> names;
  SiteId site_id;
  std::optional<AccountId> account_id;
  friend bool operator==(const WpExtractStarted&, const WpExtractStarted&) = default;
};
BOOST_DESCRIBE_STRUCT(WpExtractStarted, (), (docroot, names, site_id, account_id))
// `added`: the top-level names the extraction added to the document root beyond those of
// WpExtractStarted.
struct WpExtracted {
  using carries_account = void;
  std::string docroot;
  std::vector<std::string> added;
  SiteId site_id;
  std::optional<AccountId> account_id;
  friend bool operator==(const WpExtracted&, const WpExtracted&) = default;
};
BOOST_DESCRIBE_STRUCT(WpExtracted, (), (docroot, added, site_id, account_id))
struct WpConfigWritten {
  using carries_account = void;
  std::string config_path;
  SiteId site_id;
  std::optional<AccountId> account_id;
  friend bool operator==(const WpConfigWritten&, const WpConfigWritten&) = default;
};
BOOST_DESCRIBE_STRUCT(WpConfigWritten, (), (config_path, site_id, account_id))
struct WpAdminCreated {
  friend bool operator==(const WpAdminCreated&, const WpAdminCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(WpAdminCreated, (), ())
struct WordpressInstalledRowFinalised : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(WordpressInstalledRowFinalised, (site_steps::OfSite), ())

using Step = std::variant<DbProvisioned, WpDownloaded, WpExtractStarted, WpExtracted, WpConfigWritten, WpAdminCreated,
                          WordpressInstalledRowFinalised>;

// ---- generated material ----

// MariaDB's native hash of a password ("*" and 40 upper-case hexadecimal digits).
using databases::native_password_hash;

// The database password: 32 random bytes as standard base64 without padding (43 characters).
// Internal "random password: {}" when the system's random source fails.
hv::Result<std::string, JobError> database_password();
// One key or salt of wp-config.php: 64 random bytes as standard base64 without padding (86
// characters). Internal "random key: {}" when the random source fails.
hv::Result<std::string, JobError> config_secret();
// The context of wp-config.php with eight fresh keys and salts.
hv::Result<templates::WpConfigContext, JobError> config_context(std::string db_name, std::string db_user,
                                                                std::string db_password);

// The names derived from a site: "wp_" and the first twelve hexadecimal digits of its id, and
// that followed by "_u".
std::string database_name(const SiteId& site);
std::string database_user(const SiteId& site);

// The top-level names of a WordPress release, in byte order.
extern const std::vector<std::string> release_names;

// The names of the release (and wp-config.php) among `present`, in byte order, joined by ", ";
// "" when there are none.
std::string clashing_names(const std::set<std::string>& present);

// The clashing_names() of the document root of `site` when it belongs to `account`, as the
// account's helper lists it; "" when the site is another's or its document root cannot be
// listed (the job decides then). The install route refuses a clash before it queues the job
// (which looks again before it writes). Holds no connection while the helper answers.
boost::asio::awaitable<std::string> document_root_clashes(AppState state, SiteId site, Uuid account);

// `path` relative to `home`, compared component by component (repeated separators, a trailing
// separator and "." components make no difference; nothing is resolved): nullopt when `path`
// does not lie under `home`; "" for the home itself.
std::optional<std::string> relative_to_home(std::string_view path, std::string_view home);

struct Kind : SiteKeyed {
  static constexpr JobKind kind = JobKind::wordpress_install;
  using Payload = wordpress_install::Payload;
  using Step = wordpress_install::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  static std::string describe(const Step& step);
};

}  // namespace halvenord::jobs::kinds::wordpress_install

template <>
struct hv::json::Traits<halvenord::jobs::kinds::wordpress_install::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::wordpress_install::Kind>;
