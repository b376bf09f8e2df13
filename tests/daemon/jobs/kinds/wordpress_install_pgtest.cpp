// The wordpress_install kind through the workers: against the recording helper (what each host
// receives, the rows, the journal, the rollback of a failed install) on the local and on the
// enrolled host, and against a real MariaDB server (the written wp-config.php logs in). Also the
// generated secrets and the path rule of the rollback.
#include "daemon/databases/passwords.hpp"
#include "daemon/jobs/kinds/account_rows_fixture.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"
#include "support/services.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace jobstest {
namespace {

using namespace std::chrono_literals;
namespace wp = kinds::wordpress_install;

// ---- generated material ------------------------------------------------------------------------

bool standard_base64(const std::string& s) {
  // Accepts an empty string, so callers check the length as well. Padding with = is refused, as
  // are the - and _ of the URL variant of base64.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

TEST(WordpressSecrets, PasswordKeysAndHashHaveTheirLengthsAndAlphabet) {
  // A fixed input with its known result pins the format of MySQL's native password hash: a star
  // and 40 upper-case hex digits of SHA-1 applied twice.
  EXPECT_EQ(wp::native_password_hash("password"), "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19");
  std::set<std::string> seen;
  // Repeats the draw because one password could meet the rules by luck. Unpadded base64 carries 6
  // bits a character, so 43 characters are what 32 bytes need (256 / 6, rounded up). The set is
  // there to catch a repeated password.
  for (int i = 0; i < 20; ++i) {
    const auto password = wp::database_password();
    ASSERT_TRUE(password) << password.error().to_string();
    EXPECT_EQ(password->size(), 43u);
    EXPECT_TRUE(standard_base64(*password)) << *password;
    seen.insert(*password);
    const auto hash = wp::native_password_hash(*password);
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\*[0-9A-F]{40})"))) << hash;
  }
  EXPECT_EQ(seen.size(), 20u);

  const auto c = wp::config_context("wp_db", "wp_db_u", "pw");
  ASSERT_TRUE(c) << c.error().to_string();
  // The eight values are 86 characters long, which is what 64 bytes take in unpadded base64 (512 /
  // 6, rounded up). Putting them into a set afterwards shows that no value was used for two keys.
  const std::array keys = {c->auth_key,  c->secure_auth_key,  c->logged_in_key,  c->nonce_key,
                           c->auth_salt, c->secure_auth_salt, c->logged_in_salt, c->nonce_salt};
  for (const auto& k : keys) {
    EXPECT_EQ(k.size(), 86u);
    EXPECT_TRUE(standard_base64(k)) << k;
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(c->db_host, "localhost");
  EXPECT_EQ(c->db_charset, "utf8mb4");
  EXPECT_EQ(c->table_prefix, "wp_");
}

TEST(WordpressSecrets, AdminPasswordSealsAndOpensOnlyWithItsKey) {
  halvenord::Key32 key{}, other{};
  key.fill(7);
  other.fill(8);
  // The text holds a two-byte character, a space and a quote, so the round trip must preserve
  // bytes. The search for a plain piece of it shows that sealing is more than a wrapper. The last
  // two checks cover the wrong key and input that cannot be decoded.
  const auto sealed = wp::seal_admin_password(key, "h\u00e9llo w0rld'");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("llo"), std::string::npos);
  EXPECT_EQ(wp::open_admin_password(key, *sealed).value_or(""), "h\u00e9llo w0rld'");
  EXPECT_FALSE(wp::open_admin_password(other, *sealed));
  EXPECT_FALSE(wp::open_admin_password(key, "not base64!"));
}

TEST(WordpressPaths, RecordedPathsRelativeToTheHome) {
  // An empty result and no result differ: the home itself gives an empty path, a path outside it
  // gives none. The comparison goes by whole components, which keeps /home/ab from counting as
  // beneath /home/a. Doubled slashes and single dots disappear, while a double dot stays in the
  // result.
  const struct {
    std::string_view path, home;
    std::optional<std::string> rel;
  } cases[] = {
      {"/home/u1/sites/blog/", "/home/u1", "sites/blog"},
      {"/home/u1/sites/blog/wp-config.php", "/home/u1", "sites/blog/wp-config.php"},
      {"/home//u1/./sites//blog", "/home/u1/", "sites/blog"},
      {"/home/u1", "/home/u1", ""},
      {"/home/ab/site", "/home/a", std::nullopt},
      {"/srv/www/site", "/home/u1", std::nullopt},
      {"/home/u1/../u2/x", "/home/u1", "../u2/x"},  // nothing is resolved: the helper confines
      {"home/u1/x", "/home/u1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + std::string(c.home));
    EXPECT_EQ(wp::relative_to_home(c.path, c.home), c.rel);
  }
}

// ---- through the workers -------------------------------------------------------------------------

constexpr std::string_view pinned = "6.5.2";
// Has the length of a SHA-256 in hex. The install test expects it to reach the download request
// unchanged.
const std::string checksum(64, 'c');

// Readies the state for installs and offers helpers for sites, payloads and leftovers. Tests build
// a site with add_wp_site(), pass payload() to a job, then compare the helper's verbs, the
// journal, the files and the rows.
class WordpressJobs : public AccountRows {
 protected:
  void SetUp() override {
    AccountRows::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone, so without this
    // check the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto key = std::make_shared<halvenord::Key32>();
    // Gives the key bytes that differ from one another (1, 6, 11 and so on). payload() seals with
    // this same key, so what the job opens must match it.
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(5 * i + 1);
    state.master_key = key;
    state.wordpress_pinned_version = std::make_shared<const std::string>(pinned);
    state.wordpress_sha256 = std::make_shared<const std::string>(checksum);
    follow("wordpress.install.succeeded");
    follow("wordpress.install.failed");
    // Comes last, since a worker started earlier could take up a job before the key, the version
    // and the checksum are in place.
    if (start_at_once) start_workers();
  }

  // Keeps two views of one directory: docroot is the path as the requests and journal name it, dir
  // is where the test finds the files on disk.
  struct Site {
    Uuid id{};
    std::string docroot;
    fs::path dir;  // the document root in the host's sandbox
  };
  // A PHP site with a name and a document root holding keep.html.
  Site add_wp_site(const Account& a, const std::string& slug, bool with_domain = true) {
    Site s;
    s.id = add_site(a, slug);
    s.docroot = a.home + "/sites/" + slug + "/public";
    s.dir = home_of(a) / "sites" / slug / "public";
    fs::create_directories(s.dir);
    // Stands for the customer's own content. The tests look for this file after failed runs to
    // show that a rollback removes what the install added and nothing else.
    std::ofstream(s.dir / "keep.html") << "mine\n";
    // The account's own, as the helper acts as the account in its home.
    hv::test::give_to_account(home_of(a).string(), a.uid);
    if (with_domain) {
      // Two names are given so that the job has to choose. The install test expects the site URL
      // to use the second one, added with true, and not the -old one.
      add_domain(s.id, slug + "-old.example.test", false, 120);
      add_domain(s.id, slug + ".example.test", true, 60);
    }
    return s;
  }
  wp::Payload payload(const Site& s, const std::string& password = "Adm1n pass'word") {
    // Seals with the fixture's key, so SetUp() must have run. The default password holds a space
    // and a single quote, which would show up any lost quoting on the way to the installer. A
    // failed seal is recorded, and the payload then carries an empty text.
    auto sealed = wp::seal_admin_password(*state.master_key, password);
    EXPECT_TRUE(sealed);
    return {halvenord::SiteId(s.id), "owner@example.test", "owner", sealed.value_or(""), "My blog"};
  }
  std::string db_name(const Site& s) { return wp::database_name(halvenord::SiteId(s.id)); }
  std::int64_t rows(const std::string& query) { return std::stoll(value(query)); }
  // Rows of the site's database and user, all four tables.
  std::int64_t db_rows(const Site& s) {
    // Adds up four counts: the database, its user, the user's hosts and the grants. A complete
    // install gives 1 + 1 + 1 + 1 = 4 and a full rollback gives 0. A sum in between tells that
    // something is left over, not which table holds it.
    const auto name = db_name(s);
    return rows(fmt::format(
        "SELECT (SELECT count(*) FROM mariadb_dbs WHERE db_name = '{0}') + (SELECT count(*) FROM mariadb_db_users "
        "WHERE db_username = '{0}_u') + (SELECT count(*) FROM mariadb_db_user_hosts h JOIN mariadb_db_users u ON "
        "u.id = h.user_id WHERE u.db_username = '{0}_u') + (SELECT count(*) FROM mariadb_db_grants g JOIN mariadb_dbs "
        "d ON d.id = g.db_id WHERE d.db_name = '{0}')",
        name));
  }
  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    // With the error code a directory that cannot be opened yields an empty set instead of an
    // exception. RefusalsChangeNothing relies on this for the site that does not exist and has no
    // directory.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // A define of the written wp-config.php.
  static std::string defined(const std::string& config, const std::string& name) {
    // Matches the spacing of the written file exactly, so a change to the template's layout makes
    // this return an empty string. The value is cut at the next closing quote and bracket and is
    // not unescaped, which suits the base64 passwords and the plain database names.
    const std::string head = "define( '" + name + "', '";
    const auto at = config.find(head);
    if (at == std::string::npos) return "";
    const auto from = at + head.size();
    return config.substr(from, config.find("' );", from) - from);
  }

  // Set to false before SetUp() by a fixture that must prepare a job row before a worker can see
  // it.
  bool start_at_once = true;
};

TEST_F(WordpressJobs, InstallsOnTheAccountsHostAndMarksTheSite) {
  // Both rounds hold to the same expectations; what changes is which helper must receive the calls
  // and which must stay silent.
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Site s = add_wp_site(a, remote ? "remote" : "local");
    // Refers to the host that does not own the account. Its list of verbs must still be empty
    // after the job, which shows that nothing went to the wrong machine.
    DevHelper& other = remote ? *local_ : remote_->helper();
    helper_of(a).clear_received();
    other.clear_received();

    const auto row = run_job(JobKind::wordpress_install, payload(s));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // Seven steps stand against nine helper calls: the three database calls make up one step, and
    // the two listings have no step of their own.
    EXPECT_EQ(joined(journal(row)),
              "db_provisioned wp_downloaded wp_extract_started wp_extracted wp_config_written wp_admin_created "
              "wordpress_installed_row_finalised");
    // The first fs_read_dir looks for names that would clash with the release, before anything is
    // made. The second follows the extraction and finds out what it added, which the rollback
    // later needs.
    EXPECT_EQ(joined(verbs(helper_of(a))),
              "fs_read_dir mariadb_create_db mariadb_create_user mariadb_grant wp_download wp_extract fs_read_dir "
              "wp_write_config wp_run_install");
    // The document root and the configuration are named beneath the account's home.
    const std::string rel = "sites/" + std::string(remote ? "remote" : "local") + "/public";
    const auto extracts = requests<hc::req::WpExtract>(helper_of(a));
    ASSERT_EQ(extracts.size(), 1u);
    // The archive's name carries the version and the site's id, so two sites installing the same
    // release do not share a staging file.
    EXPECT_EQ(extracts[0], (hc::req::WpExtract{"/var/lib/halvenore/wp-staging/wordpress-6.5.2-" + text(s.id) +
                                                   ".tar.gz",
                                               a.home, rel, a.uid}));
    const auto configs = requests<hc::req::WpWriteConfig>(helper_of(a));
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].account_home, a.home);
    EXPECT_EQ(configs[0].config_rel_path, rel + "/wp-config.php");
    EXPECT_TRUE(verbs(other).empty()) << joined(verbs(other));

    const std::string name = db_name(s);
    // The name takes the first 12 hex digits of the site's id. Characters 0 to 7 and 9 to 12 of
    // the text are used, which steps over the hyphen at 8: an id beginning 0a1b2c3d-4e5f gives
    // wp_0a1b2c3d4e5f.
    EXPECT_EQ(name, "wp_" + text(s.id).substr(0, 8) + text(s.id).substr(9, 4));
    const auto users = requests<hc::req::MariadbCreateUser>(helper_of(a));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, name + "_u");
    EXPECT_EQ(users[0].host, "localhost");
    const auto grants = requests<hc::req::MariadbGrant>(helper_of(a));
    ASSERT_EQ(grants.size(), 1u);
    // The count is checked here in the request and again below in the grant's row, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(grants[0].privileges.size(), 18u);
    const auto downloads = requests<hc::req::WpDownload>(helper_of(a));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0], (hc::req::WpDownload{std::string(pinned), checksum,
                                                 "/var/lib/halvenore/wp-staging/wordpress-6.5.2-" + text(s.id) +
                                                     ".tar.gz"}));
    const auto installs = requests<hc::req::WpRunInstall>(helper_of(a));
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].site_url, "https://" + std::string(remote ? "remote" : "local") + ".example.test/");
    // The payload carried this password sealed; the helper must receive it opened and unaltered,
    // with its space and quote.
    EXPECT_EQ(installs[0].admin_password.value, "Adm1n pass'word");
    EXPECT_EQ(installs[0].admin_user, "owner");
    EXPECT_EQ(installs[0].owner_uid, a.uid);
    EXPECT_EQ(installs[0].account_home, a.home);
    EXPECT_EQ(installs[0].docroot_rel_path, rel);

    // The file holds the password of the user the host was given.
    const std::string config = slurp(s.dir / "wp-config.php");
    EXPECT_EQ(defined(config, "DB_NAME"), name);
    EXPECT_EQ(defined(config, "DB_USER"), name + "_u");
    // The helper is sent a hash and the file holds the plain password, so the two can be compared
    // only by hashing the file's value. A mismatch would mean a site that cannot log in to its own
    // database.
    EXPECT_EQ(wp::native_password_hash(defined(config, "DB_PASSWORD")), users[0].password_hash.value);
    // The development helper downloads no release: a file beside its placeholders says so, and the
    // job's journal names it among what the extraction added.
    constexpr std::string_view notice = "development-placeholder-not-wordpress.txt";
    EXPECT_EQ(entries(s.dir), (std::set<std::string>{"index.php", "keep.html", "wp-admin", "wp-config-sample.php",
                                                     "wp-config.php", "wp-includes", std::string(notice)}));
    EXPECT_TRUE(contains(value(fmt::format("SELECT result->'steps'::text FROM jobs WHERE id = '{}'", text(row.id))),
                         notice));

    EXPECT_EQ(value(fmt::format("SELECT wordpress_version FROM sites WHERE id = '{}'", text(s.id))), pinned);
    EXPECT_EQ(db_rows(s), 4);
    EXPECT_EQ(value(fmt::format("SELECT array_length(privileges, 1)::text FROM mariadb_db_grants g JOIN mariadb_dbs d "
                                "ON d.id = g.db_id WHERE d.db_name = '{}'",
                                name)),
              "18");
    // The administrator's password is nowhere in the job row.
    EXPECT_FALSE(contains(value(fmt::format("SELECT payload::text || coalesce(result::text, '') FROM jobs WHERE "
                                            "id = '{}'",
                                            text(row.id))),
                          "Adm1n"));

    // Announced, with the host only for the enrolled one.
    const auto events = webhooks("wordpress.install.succeeded");
    // Picks the event by site, because the second round may find the event of the first in the
    // same list.
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.as_object().at("site_id").as_string() == text(s.id);
    });
    // Must be fatal, as the next line dereferences the iterator.
    ASSERT_NE(it, events.end());
    const auto& e = it->as_object();
    EXPECT_EQ(e.at("version").as_string(), pinned);
    EXPECT_EQ(e.at("account_id").as_string(), text(a.id));
    EXPECT_EQ(e.contains("host_id"), remote);
    EXPECT_TRUE(std::regex_match(std::string(e.at("installed_at").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
    EXPECT_GE(e.at("duration_secs").as_int64(), 0);
  }
}

TEST_F(WordpressJobs, AFailedInstallerUndoesTheRunAndKeepsWhatWasThere) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Site s = add_wp_site(a, remote ? "rfail" : "lfail");
    DevHelper& other = remote ? *local_ : remote_->helper();
    helper_of(a).clear_received();
    other.clear_received();
    // The installer is the last helper call of a run, so failing it leaves the largest amount of
    // work to undo.
    helper_of(a).script(hc::Verb::WpRunInstall, Fault::error(-32000, "installer refused"));

    const auto row = run_job(JobKind::wordpress_install, payload(s));
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(contains(row.error.value_or(""), "installer refused")) << row.error.value_or("");
    EXPECT_TRUE(rollback_failures(row).empty()) << joined(rollback_failures(row));
    // Ends at wp_config_written: a step whose call failed is not journalled as done, and the
    // rollback works from the five that are.
    EXPECT_EQ(joined(journal(row)), "db_provisioned wp_downloaded wp_extract_started wp_extracted wp_config_written");
    // The config file first, then what the extraction added beside the release (the development
    // helper's notice), then each of the release's entries it left, then the database and user.
    EXPECT_EQ(joined(verbs(helper_of(a))),
              "fs_read_dir mariadb_create_db mariadb_create_user mariadb_grant wp_download wp_extract fs_read_dir "
              "wp_write_config wp_run_install fs_delete fs_delete fs_read_dir fs_delete fs_delete fs_delete fs_delete "
              "mariadb_delete_db mariadb_drop_user");
    // Six deletes are expected: wp-config.php, the helper's notice, and index.php, wp-admin,
    // wp-config-sample.php and wp-includes. The prefix ends in a slash, so a request to delete the
    // document root itself would fail this check, and keep.html with it would be at risk.
    for (const auto& d : requests<hc::req::FsDelete>(helper_of(a))) {
      EXPECT_FALSE(d.rel_path.empty());
      EXPECT_TRUE(d.rel_path.starts_with("sites/" + std::string(remote ? "rfail" : "lfail") + "/public/"))
          << d.rel_path;
    }
    EXPECT_TRUE(verbs(other).empty()) << joined(verbs(other));
    EXPECT_EQ(entries(s.dir), std::set<std::string>{"keep.html"});
    EXPECT_EQ(db_rows(s), 0);
    // Counts the row with the mark unset, which shows both that the site still exists and that it
    // is not taken for installed.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}' AND wordpress_installed_at IS NULL",
                                text(s.id))),
              "1");
    const auto failed = webhooks("wordpress.install.failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](const auto& e) {
      return e.as_object().at("site_id").as_string() == text(s.id) &&
             contains(std::string(e.as_object().at("error").as_string()), "installer refused");
    }));
  }
}

// Refused before anything is sent or written.
TEST_F(WordpressJobs, RefusalsChangeNothing) {
  const Account a = add_account();
  const Account squatter = add_account();
  const Site installed = add_wp_site(a, "done");
  // Has to succeed first, because the case named installed needs a site that really carries the
  // mark.
  ASSERT_EQ(run_job(JobKind::wordpress_install, payload(installed)).status, "succeeded");
  const Site nameless = add_wp_site(a, "nameless", false);
  const Site taken = add_wp_site(a, "taken");
  // Puts the name that the job would derive for this site into another account's row, so the job
  // must refuse it rather than adopt a database that belongs to someone else.
  sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(new_id()),
                  text(squatter.id), db_name(taken)));
  Site missing;
  missing.id = new_id();

  // A site of its own with a front page and a configuration where the release would put its own.
  const Site occupied = add_wp_site(a, "occupied");
  std::ofstream(occupied.dir / "index.php") << "<?php echo 'my own front page';\n";
  std::ofstream(occupied.dir / "wp-config.php") << "<?php define('DB_NAME', 'mine');\n";
  const Site configured = add_wp_site(a, "configured");
  std::ofstream(configured.dir / "wp-config.php") << "<?php define('DB_NAME', 'mine');\n";

  // The last member tells how far a run got. It is empty where the database rows alone decide, and
  // fs_read_dir where the document root was listed first. The name of another account falls in the
  // second group, so that check comes after the listing but before a database is made.
  const struct {
    const char* name;
    const Site* site;
    std::string error;
    std::string sent = "";  // the helper is only read from
  } cases[] = {
      {"installed", &installed, "validation: site_id: WordPress is already installed on this site"},
      {"no domain", &nameless, "validation: domain: site has no domain"},
      {"name of another account", &taken,
       "validation: db_name: database " + db_name(taken) + " belongs to another account", "fs_read_dir"},
      {"no site", &missing, "validation: site_id: no sites row for " + text(missing.id)},
      {"the release's names in the document root", &occupied,
       "validation: document_root: " + occupied.docroot +
           " already holds index.php, wp-config.php: move them away before installing WordPress",
       "fs_read_dir"},
      {"a configuration in the document root", &configured,
       "validation: document_root: " + configured.docroot +
           " already holds wp-config.php: move them away before installing WordPress",
       "fs_read_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joins three counts into one text to compare before and after. Totals serve here because the
    // earlier install and the squatter's row are present in both readings.
    const std::string before = value(
        "SELECT (SELECT count(*) FROM mariadb_dbs) || '/' || (SELECT count(*) FROM mariadb_db_users) || '/' || "
        "(SELECT count(*) FROM sites WHERE wordpress_installed_at IS NOT NULL)");
    const auto files = entries(c.site->dir);
    // Names alone would miss a file overwritten in place, so the contents are kept as well.
    // Directories are left out, since the finished site has some and they cannot be read as text.
    std::map<std::string, std::string> contents;
    for (const auto& f : files) {
      if (fs::is_regular_file(c.site->dir / f)) contents[f] = slurp(c.site->dir / f);
    }
    local_->clear_received();
    const auto row = run_job(JobKind::wordpress_install, payload(*c.site));
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_TRUE(journal(row).empty());
    EXPECT_EQ(joined(verbs(*local_)), c.sent);
    EXPECT_EQ(value("SELECT (SELECT count(*) FROM mariadb_dbs) || '/' || (SELECT count(*) FROM mariadb_db_users) || "
                    "'/' || (SELECT count(*) FROM sites WHERE wordpress_installed_at IS NOT NULL)"),
              before);
    EXPECT_EQ(entries(c.site->dir), files);
    for (const auto& [f, text] : contents) EXPECT_EQ(slurp(c.site->dir / f), text) << f;
  }
}

// The extraction is journalled before it runs: a run that cannot list its result still takes
// the release's files away, and leaves the site's own.
TEST_F(WordpressJobs, AnExtractionWhoseResultCannotBeListedIsUndone) {
  const Account a = add_account();
  const Site s = add_wp_site(a, "unlisted");
  local_->clear_received();
  // Faults for one verb are used in the order they are scripted. The delay of zero lets the first
  // listing, the check for clashes, go through, so that the error meets the second one, after the
  // extraction.
  local_->script(hc::Verb::FsReadDir, Fault::delayed(std::chrono::milliseconds(0)));
  local_->script(hc::Verb::FsReadDir, Fault::error(-32000, "listing refused"));
  const auto row = run_job(JobKind::wordpress_install, payload(s));
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(contains(row.error.value_or(""), "listing refused")) << row.error.value_or("");
  // The missing wp_extracted is the point: wp_extract_started is the sole record of the
  // extraction, and the rollback has to manage with it.
  EXPECT_EQ(joined(journal(row)), "db_provisioned wp_downloaded wp_extract_started");
  EXPECT_TRUE(rollback_failures(row).empty()) << joined(rollback_failures(row));
  // The development helper's notice is no name of a release: a run that never listed what the
  // extraction added cannot know it and leaves it.
  EXPECT_EQ(entries(s.dir), (std::set<std::string>{"development-placeholder-not-wordpress.txt", "keep.html"}));
  EXPECT_EQ(slurp(s.dir / "keep.html"), "mine\n");
  EXPECT_EQ(db_rows(s), 0);
}

// The helper resolves WordPress's paths beneath the account's home: a document root the
// account's own process swapped for a link into another tenant's home is refused, and nothing
// is written there.
TEST_F(WordpressJobs, ADocumentRootReplacedByALinkIsRefusedByTheHelper) {
  const Account a = add_account();
  const Account victim = add_account();
  const Site s = add_wp_site(a, "swapped");
  const fs::path target = home_of(victim) / "private";
  fs::create_directories(target);
  const std::string archive = "/var/lib/halvenore/wp-staging/wordpress-6.5.2-" + text(s.id) + ".tar.gz";
  // The archive must be there before the requests below, or the extraction could be refused for
  // lack of it and the test would prove nothing about the link.
  ASSERT_TRUE(local_->answer(hc::req::WpDownload{std::string(pinned), checksum, archive}).response);
  // The real directory has to go first, as a link cannot be created over an existing name.
  fs::remove_all(s.dir);
  fs::create_directory_symlink(target, s.dir);
  const std::string rel = "sites/swapped/public";
  // Covers the three requests that write into the document root. They go straight to the helper,
  // so it has to refuse them by itself, without a check by the job in front.
  const hc::Request asks[] = {
      hc::req::WpExtract{archive, a.home, rel, a.uid},
      hc::req::WpWriteConfig{a.home, rel + "/wp-config.php", hc::to_bytes("<?php"), a.uid},
      hc::req::WpRunInstall{a.home, rel, "https://x.test/", "t", "u", "u@x.test", "password", a.uid},
  };
  for (const auto& ask : asks) {
    const auto answer = local_->answer(ask);
    EXPECT_FALSE(answer.response.has_value()) << ask.wire_name();
  }
  // An error answer alone would not show that nothing was written before the refusal, so the
  // link's target is inspected too.
  EXPECT_TRUE(entries(target).empty());
  // The job meets the same refusal and leaves both homes as they were.
  const auto row = run_job(JobKind::wordpress_install, payload(s));
  EXPECT_EQ(row.status, "failed");
  EXPECT_TRUE(entries(target).empty());
}

// A failure inside the database stage takes back what the stage made.
TEST_F(WordpressJobs, AFailedGrantDropsTheDatabaseAndUserItMade) {
  const Account a = add_account();
  const Site s = add_wp_site(a, "grant");
  local_->clear_received();
  local_->script(hc::Verb::MariadbGrant, Fault::error(-32000, "grant refused"));
  const auto row = run_job(JobKind::wordpress_install, payload(s));
  ASSERT_EQ(row.status, "failed");
  // The database stage is journalled once it is complete, so after a refused grant there is no
  // step for the rollback to undo. The stage itself must drop the database and user, as the last
  // two verbs below show.
  EXPECT_TRUE(journal(row).empty());
  EXPECT_EQ(joined(verbs(*local_)),
            "fs_read_dir mariadb_create_db mariadb_create_user mariadb_grant mariadb_delete_db mariadb_drop_user");
  EXPECT_EQ(db_rows(s), 0);
  // ...and the next install starts afresh.
  EXPECT_EQ(run_job(JobKind::wordpress_install, payload(s)).status, "succeeded");
}

// The rollback's own rules: what it skips, which failures it reports, what it never touches.
TEST_F(WordpressJobs, RollbackSkipsForeignPathsAndReportsOnlyDatabaseFailures) {
  const Account a = add_account();
  const Site s = add_wp_site(a, "undo");
  const halvenord::AccountId account(a.id);
  const halvenord::SiteId site(s.id);
  // Calls the kind's rollback directly, without a job or a worker, so that single steps can be
  // tried that a normal run would not produce.
  const auto undo = [&](wp::Step step) { return run(wp::Kind::rollback(state, std::move(step))); };
  local_->clear_received();

  // A document root outside the home, an account that is gone, a name that is no plain name:
  // nothing is sent and the step counts as undone.
  EXPECT_TRUE(undo(wp::WpExtracted{"/srv/www/site", {"index.php"}, site, account}));
  EXPECT_TRUE(undo(wp::WpConfigWritten{s.docroot + "/wp-config.php", site, halvenord::AccountId(new_id())}));
  EXPECT_TRUE(undo(wp::WpExtracted{s.docroot, {"..", "", "a/b"}, site, account}));
  EXPECT_TRUE(undo(wp::WpDownloaded{"/var/lib/halvenore/wp-staging/x.tar.gz", checksum}));
  EXPECT_TRUE(undo(wp::WpAdminCreated{}));
  EXPECT_TRUE(verbs(*local_).empty()) << joined(verbs(*local_));

  // A delete the helper refuses is only logged.
  local_->script(hc::Verb::FsDelete, Fault::error(-32000, "refused"));
  // Counts as undone although the file may remain: a file that cannot be deleted does not make the
  // rollback report a failure, unlike a database that cannot be dropped.
  EXPECT_TRUE(undo(wp::WpConfigWritten{s.docroot + "/wp-config.php", site, account}));
  EXPECT_EQ(joined(verbs(*local_)), "fs_delete");
  EXPECT_EQ(requests<hc::req::FsDelete>(*local_)[0],
            (hc::req::FsDelete{a.uid, a.home, "sites/undo/public/wp-config.php", false}));

  // The database: rows of what the run made, dropped after the host's database and user.
  const auto made = [&](bool db, bool user) {
    wp::DbProvisioned d{halvenord::DbId(new_id()), halvenord::DbUserId(new_id()), "wp_" + text(new_id()).substr(0, 8),
                        "", db, user, account};
    d.db_user = d.db_name + "_u";
    EXPECT_TRUE(local_->answer(hc::req::MariadbCreateDb{d.db_name}).response.has_value());
    EXPECT_TRUE(local_->answer(hc::req::MariadbCreateUser{d.db_user, "localhost", std::string(41, 'A')})
                    .response.has_value());
    sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(d.db_id.value),
                    text(a.id), d.db_name));
    sql(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ('{}', "
                    "'{}', '{}', '\\x00')",
                    text(d.db_user_id.value), text(a.id), d.db_user));
    return d;
  };
  const auto rows_of = [&](const wp::DbProvisioned& d) {
    // Gives the two counts as databases/users, looked up by id; 1/0 means that the database's row
    // stayed and the user's went.
    return value(fmt::format("SELECT (SELECT count(*) FROM mariadb_dbs WHERE id = '{}') || '/' || (SELECT count(*) "
                             "FROM mariadb_db_users WHERE id = '{}')",
                             text(d.db_id.value), text(d.db_user_id.value)));
  };
  // Only what the step marks as made is dropped: with the user alone marked, one verb is sent and
  // the rows read 1/0. An error from the first drop ends the undoing, so the user is not tried and
  // both rows stay, 1/1, for the failure to be traced. A reply of an unexpected kind does not stop
  // it, and the rows go.
  const struct {
    const char* name;
    bool db, user;
    std::optional<Fault> fault;  // on mariadb_delete_db
    bool reported;
    std::string verbs, rows;
  } cases[] = {
      {"made both", true, true, std::nullopt, false, "mariadb_delete_db mariadb_drop_user", "0/0"},
      {"found both", false, false, std::nullopt, false, "", "1/1"},
      {"made the user only", false, true, std::nullopt, false, "mariadb_drop_user", "1/0"},
      {"unreachable at the drop", true, true, Fault::error(-32000, "down"), true, "mariadb_delete_db", "1/1"},
      {"another reply to the drop", true, true, Fault::wrong_kind_of(hc::ResponseKind::Pong), false,
       "mariadb_delete_db mariadb_drop_user", "0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = made(c.db, c.user);
    local_->clear_received();
    if (c.fault) local_->script(hc::Verb::MariadbDeleteDb, *c.fault);
    const auto undone = undo(d);
    EXPECT_EQ(!undone, c.reported);
    // The prefix shows that the failure reported is the helper's and not one from the database
    // statements.
    if (!undone) EXPECT_TRUE(undone.error().to_string().starts_with("helper: ")) << undone.error().to_string();
    EXPECT_EQ(joined(verbs(*local_)), c.verbs);
    EXPECT_EQ(rows_of(d), c.rows);
  }

  // The site row's marks go, on this site alone.
  const Site other = add_wp_site(a, "other");
  // Has no WHERE on purpose for this check: both sites are marked, so a rollback that cleared more
  // than its own site would show on the other.
  sql("UPDATE sites SET wordpress_installed_at = now(), wordpress_version = '6.0'");
  EXPECT_TRUE(undo(wp::WordpressInstalledRowFinalised{site}));
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}' AND wordpress_version IS NULL AND "
                              "wordpress_installed_at IS NULL",
                              text(s.id))),
            "1");
  EXPECT_EQ(value(fmt::format("SELECT wordpress_version FROM sites WHERE id = '{}'", text(other.id))), "6.0");
}

// ---- on a real MariaDB server --------------------------------------------------------------------

class WordpressOnMariadb : public WordpressJobs {
 protected:
  void SetUp() override {
    // Without a server the tests are skipped, not failed. The path is stored before the base
    // SetUp() runs because local_options() reads socket_.
    const char* socket = std::getenv("HV_MARIADB_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "HV_MARIADB_SOCKET is not set (scripts/services)";
    socket_ = socket;
    WordpressJobs::SetUp();
  }
  dev_helper::DevHelperOptions local_options() const override {
    return {.nginx_check = "nginx", .mariadb_socket = socket_};
  }
  // The client's output for `statement` as `user` ("": the server's root), "ERROR..." when it
  // refused.
  std::string as(const std::string& user, const std::string& password, const std::string& statement) {
    // The login goes through an option file, which keeps the password out of the shell command and
    // its quoting. A new id in the name gives each call its own file.
    const fs::path cnf = dir_ / ("my-" + text(new_id()).substr(0, 8) + ".cnf");
    {
      // The inner block closes the stream, so the file is fully written before the client reads
      // it.
      std::ofstream out(cnf);
      out << "[client]\nuser=" << (user.empty() ? "root" : user) << "\n";
      // The value is written between double quotes without escaping, so a password with a double
      // quote or a backslash would not arrive intact. An empty password leaves the line out.
      if (!password.empty()) out << "password=\"" << password << "\"\n";
    }
    // The client requires the option file as its first argument. The statement stands in double
    // quotes for the shell, so it must not hold a double quote, a dollar sign or a backtick. Error
    // output is joined to the normal output, which is how callers can recognise a refusal by its
    // text.
    const std::string cmd = "mariadb --defaults-extra-file=" + cnf.string() + " --socket=" + socket_ +
                            " --batch --skip-column-names -e \"" + statement + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf{};
      std::size_t n = 0;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The exit status is not consulted, and a client that could not be started gives an empty
    // string. Columns are separated by tabs, so two counts read as 1, a tab, 1.
    return out;
  }
  // Logs in with the written file's user and password and makes a table in its database.
  std::string use_config(const Site& s) {
    // Takes the login from the file and not from the job, so it proves what WordPress itself would
    // meet. A result of 1 needs the rights to create, insert and select. It works once per
    // database, as a second CREATE TABLE would find the table there.
    const std::string config = slurp(s.dir / "wp-config.php");
    const std::string db = defined(config, "DB_NAME");
    return as(defined(config, "DB_USER"), defined(config, "DB_PASSWORD"),
              "CREATE TABLE " + db + ".wp_probe (n INT); INSERT INTO " + db + ".wp_probe VALUES (1); SELECT COUNT(*) "
              "FROM " + db + ".wp_probe");
  }
  std::string server_has(const Site& s) {
    // Asks as root, so a leftover would be seen whatever rights the site's own user had.
    const auto name = db_name(s);
    return as("", "", "SELECT (SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + name +
                          "'), (SELECT COUNT(*) FROM mysql.user WHERE user = '" + name + "_u')");
  }
  std::string socket_;
};

TEST_F(WordpressOnMariadb, TheWrittenConfigLogsInAndEachSiteHasItsOwnDatabase) {
  const Account a = add_account();
  const Site first = add_wp_site(a, "one");
  const Site second = add_wp_site(a, "two");
  for (const Site* s : {&first, &second}) {
    const auto row = run_job(JobKind::wordpress_install, payload(*s));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(use_config(*s), "1");
    // One database and one user account for each site; a second user row under another host would
    // give a 2 here.
    EXPECT_EQ(server_has(*s), "1\t1");
  }
  EXPECT_NE(db_name(first), db_name(second));
  // One site's user reaches no other site's database.
  const std::string config = slurp(first.dir / "wp-config.php");
  // Error 1044 is the server's refusal of access to a database. It shows that the login itself
  // worked and that the grant is what holds the user back.
  EXPECT_TRUE(as(defined(config, "DB_USER"), defined(config, "DB_PASSWORD"), "USE " + db_name(second))
                  .starts_with("ERROR 1044"));
}

TEST_F(WordpressOnMariadb, AFailedInstallerLeavesNoDatabaseOrUser) {
  const Account a = add_account();
  const Site s = add_wp_site(a, "gone");
  local_->script(hc::Verb::WpRunInstall, Fault::error(-32000, "installer refused"));
  const auto row = run_job(JobKind::wordpress_install, payload(s));
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(rollback_failures(row).empty()) << joined(rollback_failures(row));
  // The helper's answers and the job's rows could both claim success; this asks the server itself
  // whether the database and user are gone.
  EXPECT_EQ(server_has(s), "0\t0");
  EXPECT_EQ(db_rows(s), 0);
  EXPECT_EQ(entries(s.dir), std::set<std::string>{"keep.html"});
}

// A run taken up after its database stage (its journal holds db_provisioned) writes the
// password the database user was given then, not a fresh one.
class WordpressResumed : public WordpressOnMariadb {
 protected:
  void SetUp() override {
    // Must precede the base SetUp(), which would otherwise start the workers, and they could take
    // the job before the test has written its journal.
    start_at_once = false;
    WordpressOnMariadb::SetUp();
  }
};

TEST_F(WordpressResumed, ARunResumedAfterItsDatabaseStageWritesTheUsersPassword) {
  const Account a = add_account();
  const Site s = add_wp_site(a, "resumed");
  const std::string name = db_name(s);
  // Its hyphens cannot occur in a generated password, which is standard base64, so finding this
  // text in the file leaves no doubt where it came from.
  const std::string password = "earlier-attempt-password-0123456789abcdef";
  // What the earlier attempt's database stage left: the database, the user, their rows.
  ASSERT_TRUE(local_->answer(hc::req::MariadbCreateDb{name}).response.has_value());
  // The server is given the hash, while the row below keeps the sealed password. A resumed run can
  // recover the plain text from the row alone.
  hc::Request user = hc::req::MariadbCreateUser{name + "_u", "localhost", wp::native_password_hash(password)};
  ASSERT_TRUE(local_->answer(user).response.has_value());
  // These three privileges are just what use_config() needs for its table, its row and its count.
  hc::Request grant = hc::req::MariadbGrant{name + "_u", "localhost", name, {hc::MariadbPrivilege::Create,
                                                                             hc::MariadbPrivilege::Insert,
                                                                             hc::MariadbPrivilege::Select}};
  ASSERT_TRUE(local_->answer(grant).response.has_value());
  const Uuid db_id = new_id(), user_id = new_id();
  auto sealed = halvenord::databases::seal_password(state, password);
  ASSERT_TRUE(sealed);
  std::string hex;
  // Two digits per byte, with a leading zero where needed (5 becomes 05), because the row takes
  // the bytes as a hex literal.
  for (auto b : *sealed) hex += fmt::format("{:02x}", b);
  sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(db_id),
                  text(a.id), name));
  sql(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ('{}', "
                  "'{}', '{}_u', '\\x{}')",
                  text(user_id), text(a.id), name, hex));

  // The names and ids must agree with the rows above, since this step is the resumed run's link to
  // them. The two true flags say that the earlier attempt made both the database and the user.
  const wp::Step earlier = wp::DbProvisioned{halvenord::DbId(db_id), halvenord::DbUserId(user_id), name, name + "_u",
                                             true, true, halvenord::AccountId(a.id)};
  // Queued while no worker is running, which leaves time to give the row the journal of an earlier
  // attempt. start_workers() has to stay after that update.
  const Uuid job = queue(JobKind::wordpress_install, payload(s));
  boost::json::object result;
  result["steps"] = boost::json::array{hv::json::to_value(earlier)};
  result["waiting"] = boost::json::object{{"phase", "run"}};
  sql(fmt::format("UPDATE jobs SET result = '{}' WHERE id = '{}'", boost::json::serialize(result), text(job)));
  local_->clear_received();
  start_workers();

  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // No mariadb verb appears: the journalled stage is not repeated. The listing for clashes and the
  // remaining stages run as in a fresh install.
  EXPECT_EQ(joined(verbs(*local_)),
            "fs_read_dir wp_download wp_extract fs_read_dir wp_write_config wp_run_install");
  // A newly generated password would also look valid in the file, but the database user would
  // still have the old one; the login on the next line confirms that the two fit.
  EXPECT_EQ(defined(slurp(s.dir / "wp-config.php"), "DB_PASSWORD"), password);
  EXPECT_EQ(use_config(s), "1");
}

}  // namespace
}  // namespace jobstest
