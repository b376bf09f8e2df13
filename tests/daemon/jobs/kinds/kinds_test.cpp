// The job kinds as the runner sees them: the dispatch table, the payload records (what each one
// accepts and the exact message of what it refuses, decoded the way the dispatcher decodes them:
// from the row's parsed jsonb value, so object members are visited in ascending key order), the
// stand-in run of the kinds not built yet, and the serialisation keys that need no database.
#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/jobs/kinds/account_suspend.hpp"
#include "daemon/jobs/kinds/acme_eab_register.hpp"
#include "daemon/jobs/kinds/alias_create.hpp"
#include "daemon/jobs/kinds/alias_delete.hpp"
#include "daemon/jobs/kinds/analytics_rollup.hpp"
#include "daemon/jobs/kinds/attach_domain.hpp"
#include "daemon/jobs/kinds/backup_run.hpp"
#include "daemon/jobs/kinds/bandwidth_rollup.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/jobs/kinds/change_php_version.hpp"
#include "daemon/jobs/kinds/db_grant_apply.hpp"
#include "daemon/jobs/kinds/db_host_add.hpp"
#include "daemon/jobs/kinds/db_host_remove.hpp"
#include "daemon/jobs/kinds/delete_account.hpp"
#include "daemon/jobs/kinds/delete_db.hpp"
#include "daemon/jobs/kinds/delete_site.hpp"
#include "daemon/jobs/kinds/deploy_site.hpp"
#include "daemon/jobs/kinds/disk_usage_rollup.hpp"
#include "daemon/jobs/kinds/dns_zone_apply.hpp"
#include "daemon/jobs/kinds/domain_settings_edit.hpp"
#include "daemon/jobs/kinds/filter_create.hpp"
#include "daemon/jobs/kinds/filter_delete.hpp"
#include "daemon/jobs/kinds/jail_provision_run.hpp"
#include "daemon/jobs/kinds/mail_domain_create.hpp"
#include "daemon/jobs/kinds/mailbox_create.hpp"
#include "daemon/jobs/kinds/mailbox_delete.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"
#include "daemon/jobs/kinds/nginx_vhost_update.hpp"
#include "daemon/jobs/kinds/provision_account.hpp"
#include "daemon/jobs/kinds/provision_site.hpp"
#include "daemon/jobs/kinds/restore_run.hpp"
#include "daemon/jobs/kinds/service_restart.hpp"
#include "daemon/jobs/kinds/spam_policy_add.hpp"
#include "daemon/jobs/kinds/spam_policy_delete.hpp"
#include "daemon/jobs/kinds/spam_score_edit.hpp"
#include "daemon/jobs/kinds/trash_prune.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"

#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "support/run_co.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvenord::jobs::kinds {
namespace {

namespace hc = helper_client;

// Ids used in the payloads below: "$1" .. "$4" in a case's text stand for them.
constexpr std::string_view id1 = "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7";
// The four ids are valid, all different and already in lower-case hyphenated form. The last point
// matters to the round trip: a decoded id is written back in that form, so an upper-case id here
// would no longer equal the JSON it came from. Being different, they also reveal a decoder that
// puts one id into another id's member.
constexpr std::string_view id2 = "0a7b8c9d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr std::string_view id3 = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view id4 = "99999999-8888-4777-a666-555555555555";

// Copies the text and replaces each "$" that is followed by a digit from 1 to 4 with that id;
// anything else, such as "$5" or a "$" at the very end, is copied as it stands. It looks at two
// characters and not at their context, so the "$2" and the "$1" at the head of the bcrypt text in
// the mailbox_create form are replaced as well. The round trip compares filled text with filled
// text, so that has no effect on it.
std::string fill(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes before text[i + 1] is read, so a "$" in the last position is an
    // ordinary character and nothing is read past the end of the view.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '4') {
      constexpr std::string_view ids[] = {id1, id2, id3, id4};
      // The digit becomes an index by subtracting '1': "$3" gives '3' - '1' = 2, which is id3. The
      // range test above keeps the result between 0 and 3, the bounds of the array.
      out += ids[text[i + 1] - '1'];
      // Steps over the digit; the loop's own increment then moves on to the character after the
      // placeholder. Without it "$1" would give the id followed by a stray "1".
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Turns a case's text into the value a decoder is given, with its placeholders filled. Every
// caller in these tests can therefore write "$1" in place of a full id, in expected JSON as well
// as in input.
boost::json::value parse(std::string_view text) {
  auto v = hv::json::parse(fill(text));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one. Text that is not valid JSON records a failure here and the caller goes on
  // with a JSON null, so a mistyped case may also show a second failure about null.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : boost::json::value();
}

// Takes an id itself and not a placeholder, as fill is not called here. The result is unwrapped
// without a check, so it is meant for the constants above and not for text that a test expects to
// be refused.
Uuid uuid(std::string_view text) { return ids::parse_uuid(text).value(); }

// Decodes straight into the record P, without the dispatch table, so that a test can look at typed
// members. Whether the kind's handler takes the same JSON is the business of decode_kind.
template <class P>
P decode_ok(std::string_view text) {
  auto r = hv::json::from_value<P>(parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  // After a failed decode the caller gets a default-made record, so the test carries on and its
  // member checks may fail too; the first failure, with the decoder's message, is the one to read.
  // This also means P must be default constructible.
  return r ? std::move(*r) : P{};
}

// Decodes the value as the kind's payload, through the kind's handler in the dispatch table:
// nullopt when it decodes, else the decoder's message.
std::optional<std::string> decode_kind(std::string_view kind, const boost::json::value& v) {
  // A name that is no kind, or a kind without a handler, comes back as text and not as nullopt. A
  // mistyped name in a table thus fails even the cases that expect a payload to decode, and the
  // text says which name it was.
  const auto k = job_kind_from_str(kind);
  if (!k) return "no such kind: " + std::string(kind);
  const auto* handler = handler_for(*k);
  if (!handler) return "no handler for " + std::string(kind);
  // The decoded payload is dropped here, as this function answers one question: was it taken, and
  // if not, with which message. Tests that need the values use decode_ok.
  auto r = handler->decode_payload(v);
  if (r) return std::nullopt;
  return r.error();
}

// The counterpart of decode_kind for a record type known at compile time. The error of from_value
// is a structure whose message member holds the text, while the handler's error is that text
// already, hence the different last lines.
template <class P>
std::optional<std::string> decode_as(const boost::json::value& v) {
  auto r = hv::json::from_value<P>(v);
  if (r) return std::nullopt;
  return r.error().message;
}

// ---------------------------------------------------------------------------------------------
// What the writers store: every kind's payload in the form its writer produces decodes, and
// writing the decoded record gives back exactly that JSON (same keys, UUIDs in lower-case
// hyphenated text, optional members written as null).

struct WriterForm {
  // Must be the kind's exact name as as_str gives it, since the tests find forms and round-trip
  // functions by comparing this text. A kind may have more than one form.
  std::string_view kind;
  // May hold "$1" to "$4"; it is filled when parsed, not here.
  std::string_view json;
};

constexpr WriterForm writer_forms[] = {
    {"account_apply_limits", R"({"account_id":"$1"})"},
    {"account_suspend", R"({"account_id":"$1","suspend":true,"reason":"abuse"})"},
    {"account_suspend", R"({"account_id":"$1","suspend":false,"reason":null})"},
    {"acme_eab_register", R"({"host_id":null,"contact_email":"ops@example.org"})"},
    {"alias_create", R"({"account_id":"$1","domain_id":"$2","domain":"example.org",)"
                     R"("address":"info@example.org","goto":"a@example.org,b@example.org",)"
                     R"("kind":"forwarder","active":true})"},
    {"alias_delete", R"({"account_id":"$1","alias_id":"$2"})"},
    {"analytics_rollup", R"({})"},
    {"attach_domain", R"({"site_id":"$1","domain":"www.example.org",)"
                      R"("verified_at_unix_secs":1767225600})"},
    {"backup_run", R"({"account_id":"$1","config_id":"$2","manual":false})"},
    {"bandwidth_rollup", R"({})"},
    {"cert_renew", R"({"site_id":"$1","cert_id":"$2"})"},
    {"change_php_version", R"({"site_id":"$1","new_php_version":"8.2"})"},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u1_app",)"
                       R"("db_name":"u1_shop","hosts":["localhost","10.0.0.7"],)"
                       R"("privileges":["select","insert","create_tmp_tables","references"]})"},
    {"db_host_add", R"({"account_id":"$1","user_id":"$2","db_username":"u1_app","host":"10.0.0.7",)"
                    R"("grants":[{"db_name":"u1_shop","privileges":["select","lock_tables"]}]})"},
    {"db_host_remove", R"({"account_id":"$1","user_id":"$2","host_row_id":"$3",)"
                       R"("db_username":"u1_app","host":"10.0.0.7"})"},
    {"delete_account", R"({"user_id":"$1"})"},
    {"delete_db", R"({"db_id":"$1"})"},
    {"delete_site", R"({"site_id":"$1"})"},
    {"deploy_site", R"({"site_id":"$1","branch":"main","post_hook":null})"},
    {"deploy_site", R"({"site_id":"$1","branch":"main","post_hook":"npm run migrate"})"},
    {"disk_usage_rollup", R"({})"},
    {"dns_zone_apply", R"({"zone_id":"$1"})"},
    {"domain_settings_edit", R"({"account_id":"$1","domain_id":"$2","default_quota_mb":2048,)"
                             R"("max_mailboxes":null,"active":false})"},
    {"filter_create", R"({"account_id":"$1","mailbox_id":"$2","filter_type":"prefilter",)"
                      R"("script_desc":"spam to junk","script_data":"require \"fileinto\";"})"},
    {"filter_delete", R"({"account_id":"$1","mailbox_id":"$2","filter_id":42})"},
    {"jail_provision_run", R"({"account_id":"$1"})"},
    {"mail_domain_create", R"({"account_id":"$1","domain":"example.org"})"},
    {"mailbox_create", R"({"account_id":"$1","domain":"example.org","local_part":"info",)"
                       R"("display_name":"Info","quota_mb":1024,)"
                       R"("password_bcrypt":"$2b$12$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY"})"},
    {"mailbox_delete", R"({"account_id":"$1","mailbox_id":"$2"})"},
    {"nginx_vhost_update", R"({"site_id":"$1"})"},
    {"provision_account", R"({"user_id":"$1","package_id":"$2","initial_domain":"example.org",)"
                          R"("host_id":"$3"})"},
    {"provision_account", R"({"user_id":"$1","package_id":"$2","initial_domain":null,"host_id":null})"},
    {"provision_site", R"({"site_id":"$1","user_id":"$2","php_version":"8.3",)"
                       R"("initial_domain":"example.org"})"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"4f2a9c1b","mode":{"mode":"full_account"},)"
                    R"("requested_by":"$2"})"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"4f2a9c1b",)"
                    R"("mode":{"mode":"single_db","db_name":"u1_shop"},"requested_by":"$2"})"},
    {"service_restart", R"({"service":"php-fpm"})"},
    {"spam_policy_add", R"({"account_id":"$1","domain":"example.org",)"
                        R"("object_from":"*@spam.example","list":"bl"})"},
    {"spam_policy_delete", R"({"account_id":"$1","prefid":17})"},
    {"spam_score_edit", R"({"account_id":"$1","mailbox_id":"$2","low":4.5,"high":9.0})"},
    {"trash_prune", R"({})"},
    {"wordpress_install", R"({"site_id":"$1","admin_email":"me@example.org","admin_username":"me",)"
                          R"("admin_password_sealed":"c2VhbGVk","site_title":"My blog"})"},
};

// One instance per payload type, all with the same signature, so that plain function pointers to
// them fit in one table. A value that does not decode gives nullopt, which a caller can tell from
// a record written back as JSON.
template <class P>
std::optional<boost::json::value> round_trip(const boost::json::value& v) {
  auto r = hv::json::from_value<P>(v);
  if (!r) return std::nullopt;
  return hv::json::to_value(*r);
}
using RoundTrip = std::optional<boost::json::value> (*)(const boost::json::value&);

// Maps a kind's name to the round trip of its record type. The handler hides that type behind
// ErasedPayload, so the link between name and type has to be spelled out here; a new kind needs a
// row, and TablesCoverEveryKind fails until it has one.
const std::map<std::string_view, RoundTrip>& round_trips() {
  // Built on the first call and kept for the rest of the run, so the reference handed out stays
  // valid. The keys are views of string literals, which live as long as the program.
  static const std::map<std::string_view, RoundTrip> table = {
      {"account_apply_limits", &round_trip<account_apply_limits::Payload>},
      {"account_suspend", &round_trip<account_suspend::Payload>},
      {"acme_eab_register", &round_trip<acme_eab_register::Payload>},
      {"alias_create", &round_trip<alias_create::Payload>},
      {"alias_delete", &round_trip<alias_delete::Payload>},
      {"analytics_rollup", &round_trip<analytics_rollup::Payload>},
      {"attach_domain", &round_trip<attach_domain::Payload>},
      {"backup_run", &round_trip<backup_run::Payload>},
      {"bandwidth_rollup", &round_trip<bandwidth_rollup::Payload>},
      {"cert_renew", &round_trip<cert_renew::Payload>},
      {"change_php_version", &round_trip<change_php_version::Payload>},
      {"db_grant_apply", &round_trip<db_grant_apply::Payload>},
      {"db_host_add", &round_trip<db_host_add::Payload>},
      {"db_host_remove", &round_trip<db_host_remove::Payload>},
      {"delete_account", &round_trip<delete_account::Payload>},
      {"delete_db", &round_trip<delete_db::Payload>},
      {"delete_site", &round_trip<delete_site::Payload>},
      {"deploy_site", &round_trip<deploy_site::Payload>},
      {"disk_usage_rollup", &round_trip<disk_usage_rollup::Payload>},
      {"dns_zone_apply", &round_trip<dns_zone_apply::Payload>},
      {"domain_settings_edit", &round_trip<domain_settings_edit::Payload>},
      {"filter_create", &round_trip<filter_create::Payload>},
      {"filter_delete", &round_trip<filter_delete::Payload>},
      {"jail_provision_run", &round_trip<jail_provision_run::Payload>},
      {"mail_domain_create", &round_trip<mail_domain_create::Payload>},
      {"mailbox_create", &round_trip<mailbox_create::Payload>},
      {"mailbox_delete", &round_trip<mailbox_delete::Payload>},
      {"nginx_vhost_update", &round_trip<nginx_vhost_update::Payload>},
      {"provision_account", &round_trip<provision_account::Payload>},
      {"provision_site", &round_trip<provision_site::Payload>},
      {"restore_run", &round_trip<restore_run::Payload>},
      {"service_restart", &round_trip<service_restart::Payload>},
      {"spam_policy_add", &round_trip<spam_policy_add::Payload>},
      {"spam_policy_delete", &round_trip<spam_policy_delete::Payload>},
      {"spam_score_edit", &round_trip<spam_score_edit::Payload>},
      {"trash_prune", &round_trip<trash_prune::Payload>},
      {"wordpress_install", &round_trip<wordpress_install::Payload>},
  };
  return table;
}

// Guards the other tests against silent gaps: they walk the tables, so a kind with no row would
// simply go untested. Here the walk goes the other way, from the list of kinds to the tables.
TEST(JobPayloads, TablesCoverEveryKind) {
  std::map<std::string_view, int> seen;
  // The counts themselves are not compared, as a kind may have several forms; account_suspend has
  // two, for instance. What counts is that the name turns up at all.
  for (const auto& f : writer_forms) ++seen[f.kind];
  for (const auto kind : all_job_kinds()) {
    EXPECT_TRUE(seen.contains(as_str(kind))) << as_str(kind);
    EXPECT_TRUE(round_trips().contains(as_str(kind))) << as_str(kind);
  }
  // The loop shows that no kind lacks a row, and the size shows that there is no row too many: one
  // under a name that no kind has would pass the loop but make the table larger than
  // job_kind_count. Such a name among the writer forms is caught by the next test, which finds no
  // round trip for it.
  EXPECT_EQ(round_trips().size(), job_kind_count);
}

// Each form goes two ways: through the kind's handler, as the dispatcher would decode it, and
// through the record type named in round_trips, which is also written back. Both must take the
// same JSON, so a row that names another kind's record is likely to show up here.
TEST(JobPayloads, WriterFormsDecodeAndWriteBackTheSameJson) {
  for (const auto& f : writer_forms) {
    SCOPED_TRACE(f.kind);
    const auto it = round_trips().find(f.kind);
    // Ends the test before it->second is used; with no row for the kind the iterator is the end of
    // the map and must not be dereferenced.
    ASSERT_NE(it, round_trips().end());
    const auto stored = parse(f.json);
    // The function returns nullopt when decoding fails, so this is checked with ASSERT below
    // before it is dereferenced.
    const auto written = it->second(stored);
    EXPECT_EQ(decode_kind(f.kind, stored), std::nullopt);
    ASSERT_TRUE(written);
    // The values are compared as JSON, where the order of an object's members does not matter but
    // their number does: a record that left out "reason" instead of writing null would differ. The
    // scores in the spam_score_edit form, 4.5 and 9.0, are exact in single precision, so they come
    // back unchanged; a score such as 0.1 would come back as a slightly different double and fail.
    EXPECT_EQ(*written, stored) << hv::json::to_string(*written);
  }
}

// ---------------------------------------------------------------------------------------------
// Accepted and refused payloads, kind by kind. An empty `expect` means the payload decodes;
// otherwise the decoder's message must equal it (or start with it when `prefix` is set).

struct Case {
  // The kind and the JSON are views of literals, which outlive the table.
  std::string_view kind;
  std::string_view json;
  // An owning string, because some expected messages are put together at run time from a literal
  // and privilege_names; a view would be left pointing at the destroyed temporary.
  std::string expect;
  // Set for the refusals that begin with uuid_failed. Their first part is fixed, while the reason
  // after it is left open by the test.
  bool prefix = false;
};

// This and uuid_failed must stay above `cases`. All three are initialised at run time, in the
// order they are defined in the file, and the table copies both strings while it is being built.
const std::string ok;
const std::string uuid_failed = "UUID parsing failed: ";
// The tail of the message for an unknown privilege. The whole message is compared, so the order of
// the names counts as much as the names. There are 18 of them, the same number that
// PrivilegeNamesFollowTheHelperEnumeration steps through.
constexpr std::string_view privilege_names =
    "one of `select`, `insert`, `update`, `delete`, `create`, `drop`, `alter`, `index`, "
    "`create_tmp_tables`, `lock_tables`, `create_view`, `show_view`, `trigger`, `execute`, "
    "`create_routine`, `alter_routine`, `event`, `references`";

// Which fault is reported first follows from the order of visiting. With "php_version":6 and
// "user_id":5 both wrong, the message is about 6, because "php_version" sorts before "user_id".
// Absent members are looked for after all present ones were read, in the record's own order:
// {"requested_by":"$2"} is refused for `account_id`, and a grant with privilege "bogus" and no
// `db_name` is refused for "bogus". Members the record does not know are skipped.
const Case cases[] = {
    // provision_site
    {"provision_site", R"(["$1","$2","8.3","example.org"])", ok},
    {"provision_site", R"({"site_id":"$1","user_id":"$2","php_version":"8.3"})",
     "missing field `initial_domain`"},
    {"provision_site", R"({"site_id":"$1","user_id":"$2","php_version":"8.3","initial_domain":null})",
     "invalid type: null, expected a string"},
    {"provision_site", R"({})", "missing field `site_id`"},
    {"provision_site", R"({"site_id":"$1","user_id":5,"php_version":6,"initial_domain":"a"})",
     "invalid type: integer `6`, expected a string"},
    {"provision_site", R"({"Site_id":"$1","user_id":"$2","php_version":"8.3","initial_domain":"a"})",
     "missing field `site_id`"},
    {"provision_site", R"(["$1","$2","8.3"])",
     "invalid length 3, expected struct Payload with 4 elements"},
    // delete_site
    {"delete_site", R"({"site_id":"not-a-uuid"})", uuid_failed, true},
    {"delete_site", R"(null)", "invalid type: null, expected struct Payload"},
    {"delete_site", R"(true)", "invalid type: boolean `true`, expected struct Payload"},
    {"delete_site", R"(5)", "invalid type: integer `5`, expected struct Payload"},
    {"delete_site", R"("$1")", R"(invalid type: string "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7", )"
                               R"(expected struct Payload)"},
    {"delete_site", R"({"site_id":"$1","site":"extra","n":[1,{"deep":null}]})", ok},
    // attach_domain
    {"attach_domain", R"({"site_id":"$1","domain":"","verified_at_unix_secs":-1})", ok},
    {"attach_domain", R"({"site_id":"$1","domain":"a","verified_at_unix_secs":1.5})",
     "invalid type: floating point `1.5`, expected i64"},
    {"attach_domain", R"({"site_id":"$1","domain":"a","verified_at_unix_secs":1e3})",
     "invalid type: floating point `1000.0`, expected i64"},
    {"attach_domain", R"({"site_id":"$1","domain":"a","verified_at_unix_secs":9223372036854775807})",
     ok},
    {"attach_domain", R"({"site_id":"$1","domain":"a","verified_at_unix_secs":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"attach_domain", R"({"site_id":"$1","domain":"a","verified_at_unix_secs":"1700000000"})",
     R"(invalid type: string "1700000000", expected i64)"},
    {"attach_domain", R"(["$1","a.example"])",
     "invalid length 2, expected struct Payload with 3 elements"},
    // nginx_vhost_update
    {"nginx_vhost_update", R"(["$1"])", ok},
    {"nginx_vhost_update", R"([])", "invalid length 0, expected struct Payload with 1 element"},
    {"nginx_vhost_update", R"(["$1","$2"])", "invalid length 2, expected fewer elements in array"},
    // change_php_version
    {"change_php_version", R"({})", "missing field `site_id`"},
    {"change_php_version", R"({"site_id":"$1","new_php_version":"5.6"})", ok},
    {"change_php_version", R"(["$1"])", "invalid length 1, expected struct Payload with 2 elements"},

    // provision_account
    {"provision_account", R"({"user_id":"$1","package_id":"$2"})", ok},
    {"provision_account", R"({})", "missing field `user_id`"},
    {"provision_account", R"({"initial_domain":"a.example"})", "missing field `user_id`"},
    {"provision_account", R"({"user_id":5,"package_id":"$2","host_id":6})",
     "invalid type: integer `6`, expected a formatted UUID string"},
    {"provision_account", R"(["$1","$2"])",
     "invalid length 2, expected struct Payload with 4 elements"},
    {"provision_account", R"(["$1","$2",null])", ok},
    {"provision_account", R"(["$1","$2","a.example","$3"])", ok},
    {"provision_account", R"(["$1","$2",null,null,null])",
     "invalid length 5, expected fewer elements in array"},
    // account_suspend
    {"account_suspend", R"({"account_id":"$1"})", "missing field `suspend`"},
    {"account_suspend", R"({"account_id":"$1","suspend":"true"})",
     R"(invalid type: string "true", expected a boolean)"},
    {"account_suspend", R"({"account_id":"$1","suspend":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"account_suspend", R"({"account_id":"$1","suspend":true})", ok},
    {"account_suspend", R"(["$1",true])", ok},
    {"account_suspend", R"(["$1"])", "invalid length 1, expected struct Payload with 3 elements"},
    {"account_suspend", R"(["$1",true,null,1])", "invalid length 4, expected fewer elements in array"},
    // account_apply_limits, delete_account, jail_provision_run
    {"account_apply_limits", R"([])", "invalid length 0, expected struct Payload with 1 element"},
    {"account_apply_limits", R"(["$1"])", ok},
    {"delete_account", R"({"user_id":"xyz"})", uuid_failed, true},
    {"delete_account", R"({"user_id":"$1","account_id":"$2"})", ok},
    {"jail_provision_run", R"({"account_id":"$1"})", ok},
    {"jail_provision_run", R"("x")", R"(invalid type: string "x", expected struct Payload)"},

    // maintenance kinds without fields
    {"trash_prune", R"({})", ok},
    {"trash_prune", R"([])", ok},
    {"trash_prune", R"({"a":"x","b":[1,2]})", ok},
    {"trash_prune", R"([1])", "invalid length 1, expected fewer elements in array"},
    {"trash_prune", R"(null)", "invalid type: null, expected struct Payload"},
    {"disk_usage_rollup", R"({"account_id":"$1"})", ok},
    {"disk_usage_rollup", R"([null])", "invalid length 1, expected fewer elements in array"},
    {"disk_usage_rollup", R"(false)", "invalid type: boolean `false`, expected struct Payload"},
    {"bandwidth_rollup", R"([])", ok},
    {"bandwidth_rollup", R"("")", R"(invalid type: string "", expected struct Payload)"},
    {"analytics_rollup", R"({})", ok},
    {"analytics_rollup", R"(1.5)", "invalid type: floating point `1.5`, expected struct Payload"},
    // service_restart
    {"service_restart", R"({"service":"nginx","force":true})", ok},
    {"service_restart", R"(["mariadb"])", ok},
    {"service_restart", R"({"service":"sshd"})", ok},
    {"service_restart", R"({})", "missing field `service`"},
    {"service_restart", R"({"service":5})", "invalid type: integer `5`, expected a string"},
    {"service_restart", R"({"service":null})", "invalid type: null, expected a string"},
    {"service_restart", R"([])", "invalid length 0, expected struct Payload with 1 element"},
    {"service_restart", R"(["nginx","php-fpm"])",
     "invalid length 2, expected fewer elements in array"},
    {"service_restart", R"([5])", "invalid type: integer `5`, expected a string"},
    {"service_restart", R"(5)", "invalid type: integer `5`, expected struct Payload"},

    // deploy_site
    {"deploy_site", R"({"site_id":"$1","branch":"main"})", ok},
    {"deploy_site", R"({"site_id":"$1","branch":""})", ok},
    {"deploy_site", R"({"site_id":"$1"})", "missing field `branch`"},
    {"deploy_site", R"({"site_id":5,"branch":"main"})",
     "invalid type: integer `5`, expected a formatted UUID string"},
    {"deploy_site", R"({"site_id":"6f1c3b2a","branch":"main"})", uuid_failed, true},
    {"deploy_site", R"({"site_id":"$1","branch":"main","post_hook":7})",
     "invalid type: integer `7`, expected a string"},
    {"deploy_site", R"(["$1","main"])", ok},
    {"deploy_site", R"(["$1","main",null])", ok},
    {"deploy_site", R"(["$1"])", "invalid length 1, expected struct Payload with 3 elements"},
    {"deploy_site", R"(["$1","main",null,1])", "invalid length 4, expected fewer elements in array"},
    {"deploy_site", R"(true)", "invalid type: boolean `true`, expected struct Payload"},
    // wordpress_install
    {"wordpress_install", R"({})", "missing field `site_id`"},
    {"wordpress_install", R"({"site_id":"$1"})", "missing field `admin_email`"},
    {"wordpress_install", R"({"site_id":"$1","admin_email":"a","admin_username":"b",)"
                          R"("admin_password_sealed":"c"})",
     "missing field `site_title`"},
    // The password in clear is no member of the payload.
    {"wordpress_install", R"({"site_id":"$1","admin_email":"a","admin_username":"b",)"
                          R"("admin_password":"c","site_title":"d"})",
     "missing field `admin_password_sealed`"},
    {"wordpress_install", R"({"site_id":"$1","admin_email":null,"admin_username":"b",)"
                          R"("admin_password_sealed":"c","site_title":"d"})",
     "invalid type: null, expected a string"},
    {"wordpress_install", R"(["$1","a","b","c","d"])", ok},
    {"wordpress_install", R"(["$1","a","b","c"])",
     "invalid length 4, expected struct Payload with 5 elements"},
    {"wordpress_install", R"(["$1","a","b","c","d","e"])",
     "invalid length 6, expected fewer elements in array"},

    // mail_domain_create
    {"mail_domain_create", R"(["$1","example.org"])", ok},
    {"mail_domain_create", R"(["$1"])", "invalid length 1, expected struct Payload with 2 elements"},
    {"mail_domain_create", R"({"domain":"example.org"})", "missing field `account_id`"},
    // mailbox_create
    {"mailbox_create", R"({"account_id":"$1"})", "missing field `domain`"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","quota_mb":1,)"
                       R"("password_bcrypt":"h"})",
     "missing field `display_name`"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","display_name":null,)"
                       R"("quota_mb":1,"password_bcrypt":"h"})",
     "invalid type: null, expected a string"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","display_name":"n",)"
                       R"("quota_mb":2147483648,"password_bcrypt":"h"})",
     "invalid value: integer `2147483648`, expected i32"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","display_name":"n",)"
                       R"("quota_mb":-2147483649,"password_bcrypt":"h"})",
     "invalid value: integer `-2147483649`, expected i32"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","display_name":"n",)"
                       R"("quota_mb":1024.0,"password_bcrypt":"h"})",
     "invalid type: floating point `1024.0`, expected i32"},
    {"mailbox_create", R"({"account_id":"$1","domain":"d","local_part":"l","display_name":"n",)"
                       R"("quota_mb":-1,"password_bcrypt":"h"})",
     ok},
    {"mailbox_create", R"({"account_id":5,"domain":"d","local_part":"l","display_name":"n",)"
                       R"("quota_mb":"x","password_bcrypt":"h"})",
     "invalid type: integer `5`, expected a formatted UUID string"},
    {"mailbox_create", R"(["$1","d","l","n",1])",
     "invalid length 5, expected struct Payload with 6 elements"},
    // mailbox_delete
    {"mailbox_delete", R"({"account_id":"$1","mailbox_id":"$2","note":"x"})", ok},
    {"mailbox_delete", R"(null)", "invalid type: null, expected struct Payload"},
    // domain_settings_edit
    {"domain_settings_edit", R"({"account_id":"$1","domain_id":"$2","active":"true"})",
     R"(invalid type: string "true", expected a boolean)"},
    {"domain_settings_edit", R"({"account_id":"$1","domain_id":"$2","max_mailboxes":1.0})",
     "invalid type: floating point `1.0`, expected i32"},
    {"domain_settings_edit", R"({"account_id":"$1","domain_id":"$2","default_quota_mb":3000000000})",
     "invalid value: integer `3000000000`, expected i32"},
    {"domain_settings_edit", R"(["$1","$2",null,null,null])", ok},
    {"domain_settings_edit", R"(["$1","$2"])",
     "invalid length 2, expected struct Payload with 5 elements"},
    {"domain_settings_edit", R"(["$1","$2",1,2,true,null])",
     "invalid length 6, expected fewer elements in array"},
    // spam_score_edit
    {"spam_score_edit", R"({"account_id":"$1","mailbox_id":"$2","low":"5","high":9})",
     R"(invalid type: string "5", expected f32)"},
    {"spam_score_edit", R"({"account_id":"$1","mailbox_id":"$2","low":5})", "missing field `high`"},
    {"spam_score_edit", R"({"account_id":"$1","mailbox_id":"$2","low":9,"high":1})", ok},
    {"spam_score_edit", R"({"account_id":"$1","mailbox_id":"$2","low":null,"high":1})",
     "invalid type: null, expected f32"},
    {"spam_score_edit", R"(["$1","$2",1.5])", "invalid length 3, expected struct Payload with 4 elements"},

    // alias_create
    {"alias_create", R"({"account_id":"$1","domain_id":"$2","domain":"d","address":"a@d","goto":"",)"
                     R"("kind":"whatever","active":true,"goto_null":true})",
     ok},
    {"alias_create", R"({"account_id":"$1","domain_id":"$2","domain":"d","address":"a@d","goto":"g",)"
                     R"("kind":"alias","active":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"alias_create", R"({"account_id":"$1","domain_id":"$2","domain":"d","address":"a@d","goto":"g",)"
                     R"("kind":"alias","active":"true"})",
     R"(invalid type: string "true", expected a boolean)"},
    {"alias_create", R"({"account_id":"$1","domain_id":"$2","domain":"d","address":"a@d",)"
                     R"("goto_":"g","kind":"alias","active":true})",
     "missing field `goto`"},
    {"alias_create", R"(["$1","$2","d","a@d","g","alias",true])", ok},
    {"alias_create", R"(["$1","$2","d","a@d","g","alias"])",
     "invalid length 6, expected struct Payload with 7 elements"},
    // alias_delete
    {"alias_delete", R"(["$1","$2"])", ok},
    {"alias_delete", R"(["$1"])", "invalid length 1, expected struct Payload with 2 elements"},
    {"alias_delete", R"(["$1","$2","$3"])", "invalid length 3, expected fewer elements in array"},
    {"alias_delete", R"(null)", "invalid type: null, expected struct Payload"},
    // filter_create
    {"filter_create", R"({"account_id":"$1","mailbox_id":"$2","filter_type":"postfilter",)"
                      R"("script_desc":"d"})",
     "missing field `script_data`"},
    {"filter_create", R"({"account_id":"$1","mailbox_id":"$2","filter_type":"odd","script_desc":"",)"
                      R"("script_data":""})",
     ok},
    // filter_delete
    {"filter_delete", R"({"account_id":"$1","mailbox_id":"$2","filter_id":7})", ok},
    {"filter_delete", R"({"account_id":"$1","mailbox_id":"$2","filter_id":-1})", ok},
    {"filter_delete", R"({"account_id":"$1","mailbox_id":"$2","filter_id":7.0})",
     "invalid type: floating point `7.0`, expected i64"},
    {"filter_delete", R"({"account_id":"$1","mailbox_id":"$2","filter_id":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"filter_delete", R"(["$1","$2"])", "invalid length 2, expected struct Payload with 3 elements"},
    // spam_policy_add, spam_policy_delete
    {"spam_policy_add", R"({"account_id":"$1","domain":"d","object_from":"x","list":"grey"})", ok},
    {"spam_policy_add", R"(["$1","d","x"])", "invalid length 3, expected struct Payload with 4 elements"},
    {"spam_policy_delete", R"({"account_id":"$1","prefid":"17"})",
     R"(invalid type: string "17", expected i64)"},
    {"spam_policy_delete", R"(["$1",17])", ok},
    {"spam_policy_delete", R"(["$1"])", "invalid length 1, expected struct Payload with 2 elements"},

    // dns_zone_apply
    {"dns_zone_apply", R"({"zone_id":"$1","reason":"record added"})", ok},
    {"dns_zone_apply", R"(["$1"])", ok},
    {"dns_zone_apply", R"([])", "invalid length 0, expected struct Payload with 1 element"},
    {"dns_zone_apply", R"(["$1",1])", "invalid length 2, expected fewer elements in array"},
    {"dns_zone_apply", R"({"zone_id":12})", "invalid type: integer `12`, expected a formatted UUID string"},
    {"dns_zone_apply", R"({"zone_id":"6f1c3b2a9d4e4f8ab0c1d2e3f4a5b6c"})", uuid_failed, true},
    {"dns_zone_apply", R"({"zone_id":"6F1C3B2A-9D4E-4F8A-B0C1-D2E3F4A5B6C7"})", ok},
    // cert_renew
    {"cert_renew", R"({"site_id":"$1"})", "missing field `cert_id`"},
    {"cert_renew", R"({})", "missing field `site_id`"},
    {"cert_renew", R"(["$1"])", "invalid length 1, expected struct Payload with 2 elements"},
    // acme_eab_register
    {"acme_eab_register", R"({"contact_email":"ops@example.org"})", ok},
    {"acme_eab_register", R"({"host_id":null,"contact_email":""})", ok},
    {"acme_eab_register", R"({"host_id":null})", "missing field `contact_email`"},
    {"acme_eab_register", R"({"contact_email":5})", "invalid type: integer `5`, expected a string"},
    {"acme_eab_register", R"({"host_id":5,"contact_email":"a"})",
     "invalid type: integer `5`, expected a formatted UUID string"},
    {"acme_eab_register", R"([null,"ops@example.org"])", ok},
    {"acme_eab_register", R"(["ops@example.org"])", uuid_failed, true},
    {"acme_eab_register", R"([5,"ops@example.org"])",
     "invalid type: integer `5`, expected a formatted UUID string"},
    {"acme_eab_register", R"([null])", "invalid length 1, expected struct Payload with 2 elements"},
    {"acme_eab_register", R"(null)", "invalid type: null, expected struct Payload"},

    // backup_run
    {"backup_run", R"({"account_id":"$1","config_id":"$2"})", "missing field `manual`"},
    {"backup_run", R"({"account_id":"$1","config_id":"$2","manual":"true"})",
     R"(invalid type: string "true", expected a boolean)"},
    {"backup_run", R"(["$1","$2",true])", ok},
    {"backup_run", R"(["$1","$2"])", "invalid length 2, expected struct Payload with 3 elements"},
    // restore_run
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":"full_account","requested_by":"$2"})",
     R"(invalid type: string "full_account", expected internally tagged enum Mode)"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":"single_db","db_name":"x",)"
                    R"("requested_by":"$2"})",
     R"(invalid type: string "single_db", expected internally tagged enum Mode)"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"mode":"single_db"},)"
                    R"("requested_by":"$2"})",
     "missing field `db_name`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"mode":"single_db","db_name":5},)"
                    R"("requested_by":"$2"})",
     "invalid type: integer `5`, expected a string"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"mode":"partial"},)"
                    R"("requested_by":"$2"})",
     "unknown variant `partial`, expected `full_account` or `single_db`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"db_name":"x"},"requested_by":"$2"})",
     "missing field `mode`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"mode":5},"requested_by":"$2"})",
     "invalid type: integer `5`, expected variant identifier"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":[],"requested_by":"$2"})",
     "missing field `mode`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":null,"requested_by":"$2"})",
     "invalid type: null, expected internally tagged enum Mode"},
    {"restore_run", R"({"requested_by":"$2"})", "missing field `account_id`"},
    {"restore_run", R"({"account_id":"$1","requested_by":"$2"})", "missing field `snapshot_id`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s"})", "missing field `mode`"},
    {"restore_run", R"({"account_id":"$1","snapshot_id":"s","mode":{"mode":"full_account"}})",
     "missing field `requested_by`"},
    {"restore_run", R"(["$1","s",["single_db","u1_shop"],"$2"])", ok},
    {"restore_run", R"(["$1","s",{"mode":"full_account"}])",
     "invalid length 3, expected struct Payload with 4 elements"},

    // db_grant_apply
    {"db_grant_apply", R"({"privileges":[],"hosts":[],"db_name":"n","db_username":"u","db_id":"$3",)"
                       R"("user_id":"$2","account_id":"$1"})",
     ok},
    {"db_grant_apply", R"({})", "missing field `account_id`"},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u",)"
                       R"("privileges":[]})",
     "missing field `db_name`"},
    {"db_grant_apply", R"({"account_id":7,"user_id":5})",
     "invalid type: integer `7`, expected a formatted UUID string"},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u",)"
                       R"("hosts":[],"privileges":["bogus"]})",
     "unknown variant `bogus`, expected " + std::string(privilege_names)},
    {"db_grant_apply", R"({"account_id":"","user_id":"$2"})", uuid_failed, true},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u",)"
                       R"("db_name":"n","hosts":"localhost","privileges":[]})",
     R"(invalid type: string "localhost", expected a sequence)"},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u",)"
                       R"("db_name":"n","hosts":["localhost",1],"privileges":[]})",
     "invalid type: integer `1`, expected a string"},
    {"db_grant_apply", R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u",)"
                       R"("db_name":"n","hosts":[],"privileges":{"select":null}})",
     "invalid type: map, expected a sequence"},
    {"db_grant_apply", R"(["$1","$2","$3","u","n",[],["select"]])", ok},
    {"db_grant_apply", R"(["$1","$2","$3","u","n",[]])",
     "invalid length 6, expected struct Payload with 7 elements"},
    {"db_grant_apply", R"(["$1","$2","$3","u","n",[],[],null])",
     "invalid length 8, expected fewer elements in array"},
    // db_host_add
    {"db_host_add", R"({})", "missing field `account_id`"},
    {"db_host_add", R"(["$1","$2","u","10.0.0.7",[["u1_shop",["select",{"insert":null}]]]])", ok},
    {"db_host_add", R"(["$1","$2","u","h",[{"db_name":"x","privileges":[],"note":{"a":1}}]])", ok},
    {"db_host_add", R"(["$1","$2","u","h",["u1_shop"]])",
     R"(invalid type: string "u1_shop", expected struct GrantSpec)"},
    {"db_host_add", R"(["$1","$2","u","h",[{}]])", "missing field `db_name`"},
    {"db_host_add", R"(["$1","$2","u","h",[{"privileges":[]}]])", "missing field `db_name`"},
    {"db_host_add", R"(["$1","$2","u","h",[{"db_name":"x"}]])", "missing field `privileges`"},
    {"db_host_add", R"(["$1","$2","u","h",[["x"]]])",
     "invalid length 1, expected struct GrantSpec with 2 elements"},
    {"db_host_add", R"(["$1","$2","u","h",[["x",[],1]]])",
     "invalid length 3, expected fewer elements in array"},
    {"db_host_add", R"(["$1","$2","u","h",{}])", "invalid type: map, expected a sequence"},
    {"db_host_add", R"(["$1","$2","u","h"])", "invalid length 4, expected struct Payload with 5 elements"},
    // db_host_remove
    {"db_host_remove", R"({})", "missing field `account_id`"},
    {"db_host_remove", R"(["$1","$2","$3","u","10.0.0.7"])", ok},
    {"db_host_remove", R"({"account_id":"$1","user_id":"$2","host_row_id":"$3","db_username":"u"})",
     "missing field `host`"},
    // delete_db
    {"delete_db", R"({"db_id":"$1"})", ok},
    {"delete_db", R"({})", "missing field `db_id`"},
    {"delete_db", R"([])", "invalid length 0, expected struct Payload with 1 element"},
};

// Each row is decoded through the kind's handler, so the messages checked are those the handler
// itself returns.
TEST(JobPayloads, AcceptedAndRefusedPayloads) {
  for (const auto& c : cases) {
    // Shows the text with its placeholders unfilled, so that it can be found in the table by
    // searching for it.
    SCOPED_TRACE(std::string(c.kind) + " " + std::string(c.json));
    // Several rows give the payload as an array, its members by position. A last member that is
    // optional may be left off: ["$1","$2",null] is a full provision_account although the record
    // has 4 members. Leaving off two is refused with "invalid length 2, expected struct Payload
    // with 4 elements", and an array that is too long with "expected fewer elements in array". In
    // an object, by contrast, optional members may be absent in any number.
    const auto got = decode_kind(c.kind, parse(c.json));
    if (c.expect.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else if (c.prefix) {
      // ASSERT, since the next lines dereference the message; a payload that decoded after all has
      // none.
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->starts_with(c.expect)) << *got;
      // A message that is just the prefix would satisfy starts_with, so the length is checked too:
      // some reason must come after it, whatever its wording.
      EXPECT_GT(got->size(), c.expect.size()) << "the reason follows the prefix";
    } else {
      // The expected text is wrapped in an optional so that both sides have one type. If the
      // payload decoded, the nullopt simply compares unequal and is printed, and nothing is
      // dereferenced.
      EXPECT_EQ(got, std::optional<std::string>(c.expect));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decoded values.

TEST(JobPayloads, ProvisionAccountOptionalFields) {
  // Three ways to leave a value out: the members absent, the members null, and the array form with
  // null for the domain and nothing for the host. A job must not behave differently depending on
  // which one its writer used, so all three have to give the same record.
  for (const auto* text : {R"({"user_id":"$1","package_id":"$2"})",
                           R"({"user_id":"$1","package_id":"$2","initial_domain":null,"host_id":null})",
                           R"(["$1","$2",null])"}) {
    SCOPED_TRACE(text);
    const auto p = decode_ok<provision_account::Payload>(text);
    EXPECT_EQ(p.user_id, uuid(id1));
    EXPECT_EQ(p.package_id, uuid(id2));
    EXPECT_EQ(p.initial_domain, std::nullopt);
    EXPECT_EQ(p.host_id, std::nullopt);
  }
  // With all four positions filled, the third is the domain and the fourth the host. The host has
  // an id of its own, id3, so a decoder that mixed it up with the user or the package would be
  // noticed.
  const auto p = decode_ok<provision_account::Payload>(R"(["$1","$2","example.org","$3"])");
  EXPECT_EQ(p.initial_domain, "example.org");
  EXPECT_EQ(p.host_id, uuid(id3));
}

// The reason is the last and optional member, so it may be left off the array or given by name in
// any position.
TEST(JobPayloads, AccountSuspendReason) {
  EXPECT_EQ(decode_ok<account_suspend::Payload>(R"(["$1",true])").reason, std::nullopt);
  // The members stand in another order than in the record, and suspend is false while a reason is
  // given: the decoder keeps the reason and does not tie it to the flag.
  const auto p = decode_ok<account_suspend::Payload>(R"({"reason":"unpaid","suspend":false,"account_id":"$1"})");
  // The account has a type of its own around the UUID, unlike the bare user_id of
  // provision_account, so the expected id is wrapped before the comparison.
  EXPECT_EQ(p.account_id, AccountId(uuid(id1)));
  EXPECT_FALSE(p.suspend);
  EXPECT_EQ(p.reason, "unpaid");
}

// No hook can be said by an absent member as well as by a shorter array, and both must read as
// nullopt and not as an empty command.
TEST(JobPayloads, DeploySitePostHook) {
  EXPECT_EQ(decode_ok<deploy_site::Payload>(R"({"site_id":"$1","branch":"main"})").post_hook,
            std::nullopt);
  EXPECT_EQ(decode_ok<deploy_site::Payload>(R"(["$1","main"])").post_hook, std::nullopt);
  // The branch with a slash and a dot and the hook with spaces and an option come back character
  // for character; decoding neither splits nor trims them.
  const auto p = decode_ok<deploy_site::Payload>(
      R"({"site_id":"$1","branch":"release/2.x","post_hook":"php artisan migrate --force"})");
  EXPECT_EQ(p.site_id, SiteId(uuid(id1)));
  EXPECT_EQ(p.branch, "release/2.x");
  EXPECT_EQ(p.post_hook, "php artisan migrate --force");
}

// In the array form position alone decides which member a text goes to, and four of the five
// members are plain strings that would decode in any order. The four values differ, so a swapped
// pair, such as the user name and the sealed password, fails here. "pw" is no sealed value, and
// decoding does not look into it.
TEST(JobPayloads, WordpressInstallArrayFormTakesFieldsInOrder) {
  const auto p = decode_ok<wordpress_install::Payload>(R"(["$1","e@x.org","admin","pw","Blog"])");
  EXPECT_EQ(p.admin_email, "e@x.org");
  EXPECT_EQ(p.admin_username, "admin");
  EXPECT_EQ(p.admin_password_sealed, "pw");
  EXPECT_EQ(p.site_title, "Blog");
}

// Every member that can be changed is optional, and nullopt must stay distinct from a value that
// C++ treats as false. A reader that took 0 or false for "nothing given" would lose a request to
// set the limit to 0 or to switch the domain off.
TEST(JobPayloads, DomainSettingsZeroIsAValueNotNone) {
  const auto none = decode_ok<domain_settings_edit::Payload>(R"({"account_id":"$1","domain_id":"$2"})");
  EXPECT_EQ(none.default_quota_mb, std::nullopt);
  EXPECT_EQ(none.max_mailboxes, std::nullopt);
  EXPECT_EQ(none.active, std::nullopt);
  // Negative numbers are taken too: the record does no range check beyond what fits the integer
  // type.
  const auto p = decode_ok<domain_settings_edit::Payload>(
      R"({"account_id":"$1","domain_id":"$2","max_mailboxes":0,"default_quota_mb":-5,"active":false})");
  // An empty optional never equals a value, so this comparison proves two things at once: the
  // member is set, and it is 0.
  EXPECT_EQ(p.max_mailboxes, 0);
  EXPECT_EQ(p.default_quota_mb, -5);
  EXPECT_EQ(p.active, false);
}

// The scores are single precision in the record while JSON numbers are read in double precision,
// so the narrowing is visible at the edges. This fixes what happens there: values are rounded, and
// none of them is refused.
TEST(JobPayloads, SpamScoresRoundToSinglePrecision) {
  // A whole number is accepted for a score, without a decimal point.
  auto p = decode_ok<spam_score_edit::Payload>(R"({"account_id":"$1","mailbox_id":"$2","low":5,"high":0.1})");
  EXPECT_EQ(p.low, 5.0f);
  // Compared with 0.1f and not 0.1: the nearest float to 0.1 differs from the nearest double, so a
  // comparison with the double would fail for a correctly rounded value.
  EXPECT_EQ(p.high, 0.1f);
  // The largest finite float is about 3.4e38, so 1e39 does not fit and becomes infinity with its
  // sign kept. The payload still decodes.
  p = decode_ok<spam_score_edit::Payload>(R"(["$1","$2",-1e39,1e39])");
  EXPECT_EQ(p.low, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(p.high, std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies halfway between
  // 16777216 and 16777218 and is rounded to the even neighbour, 16777216.
  p = decode_ok<spam_score_edit::Payload>(R"(["$1","$2",16777217,-0.0])");
  EXPECT_EQ(p.low, 16777216.0f);
  // The sign bit is read directly because -0.0 and 0.0 compare equal, so EXPECT_EQ could not tell
  // whether the sign survived.
  EXPECT_TRUE(std::signbit(p.high));
}

// `goto` is a keyword in C++, so the member is called goto_ while the JSON keeps the plain name.
// The mapping is needed in both directions: rows hold "goto", and a payload written with "goto_"
// would be refused on reading for the absent `goto`.
TEST(JobPayloads, AliasTargetsTravelAsGoto) {
  const auto p = decode_ok<alias_create::Payload>(
      R"({"account_id":"$1","domain_id":"$2","domain":"d.org","address":"@d.org",)"
      R"("goto":"box@d.org","kind":"catch_all","active":true})");
  EXPECT_EQ(p.goto_, "box@d.org");
  EXPECT_EQ(p.kind, "catch_all");
  const auto written = hv::json::to_value(p);
  // Checked first because as_object below is valid for an object alone.
  ASSERT_TRUE(written.is_object());
  EXPECT_TRUE(written.as_object().contains("goto"));
  EXPECT_FALSE(written.as_object().contains("goto_"));
}

// The mode is a variant stored as an object that carries its own tag, also called "mode". The test
// covers both alternatives, both the object and the array form, and the way back to JSON.
TEST(JobPayloads, RestoreModes) {
  // full_account has no members, so the stray db_name next to its tag is ignored and does not turn
  // the restore into one of a single database. The tag alone chooses the alternative.
  auto p = decode_ok<restore_run::Payload>(
      R"({"account_id":"$1","snapshot_id":"ab12","mode":{"mode":"full_account","db_name":"stray"},)"
      R"("requested_by":"$2"})");
  EXPECT_TRUE(std::holds_alternative<restore_run::FullAccount>(p.mode));
  EXPECT_EQ(p.requested_by, uuid(id2));

  // The tag stands after db_name here, so the alternative cannot be chosen by the first member
  // met; the unknown "x" is skipped.
  p = decode_ok<restore_run::Payload>(
      R"({"account_id":"$1","snapshot_id":"ab12","mode":{"db_name":"u1_shop","mode":"single_db","x":1},)"
      R"("requested_by":"$2"})");
  // ASSERT, because std::get throws when the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<restore_run::SingleDb>(p.mode));
  EXPECT_EQ(std::get<restore_run::SingleDb>(p.mode).db_name, "u1_shop");

  // 200 characters, far more than the ids in the other cases, to show that decoding sets no
  // shorter limit and cuts nothing off.
  const std::string long_id(200, 'f');
  // In the array form the mode is an array as well, its tag first and its members after it;
  // full_account has none, so the tag stands alone. A single_db mode would be
  // ["single_db","u1_shop"].
  p = decode_ok<restore_run::Payload>(R"(["$1",")" + long_id + R"(",["full_account"],"$2"])");
  EXPECT_EQ(p.snapshot_id, long_id);
  EXPECT_TRUE(std::holds_alternative<restore_run::FullAccount>(p.mode));

  // Written back, the mode is the nested object with its own tag.
  restore_run::Payload single{AccountId(uuid(id1)), "s1", restore_run::SingleDb{"u1_db"}, uuid(id2)};
  // Compared as JSON values, so the order of the members is not tested. What is tested is the
  // nesting: the tag and db_name sit inside "mode" and not beside snapshot_id.
  EXPECT_EQ(hv::json::to_value(single),
            parse(R"({"account_id":"$1","snapshot_id":"s1","mode":{"mode":"single_db","db_name":"u1_db"},)"
                  R"("requested_by":"$2"})"));
}

// A privilege is an enumeration value without data, which the reader takes either as its name or
// as an object whose one key is the name and whose value is null. Writers store the plain name;
// the second part of the test marks out exactly how far the object form goes.
TEST(JobPayloads, PrivilegesByNameOrSingleKeyObject) {
  const auto p = decode_ok<db_grant_apply::Payload>(
      R"(["$1","$2","$3","u1_app","u1_shop",["localhost"],)"
      R"(["select",{"create_tmp_tables":null},"references","alter_routine"]])");
  // Account, user and database have three different id types and three different ids, so neither
  // the types nor the positions can be mixed up unnoticed.
  EXPECT_EQ(p.account_id, AccountId(uuid(id1)));
  EXPECT_EQ(p.user_id, DbUserId(uuid(id2)));
  EXPECT_EQ(p.db_id, DbId(uuid(id3)));
  EXPECT_EQ(p.hosts, std::vector<std::string>{"localhost"});
  // The order of the payload is kept: "references" comes before "alter_routine", although the list
  // of names in the refusal message has them the other way round. Both spellings end as the same
  // kind of value.
  EXPECT_EQ(p.privileges,
            (std::vector<hc::MariadbPrivilege>{hc::MariadbPrivilege::Select,
                                               hc::MariadbPrivilege::CreateTmpTables,
                                               hc::MariadbPrivilege::References,
                                               hc::MariadbPrivilege::AlterRoutine}));

  // Wraps one privilege, given as raw JSON, in a payload that is otherwise complete and valid. A
  // refusal can then come from that one element alone, and callers can pass text that is no
  // string, such as 5 or {}.
  const auto with = [](std::string_view privilege) {
    return R"({"account_id":"$1","user_id":"$2","db_id":"$3","db_username":"u","db_name":"n",)"
           R"("hosts":[],"privileges":[)" + std::string(privilege) + "]}";
  };
  // Gives the message of the refusal, or the word "decoded" if the payload was taken. An
  // unexpected success then shows up as a readable mismatch instead of an empty optional.
  const auto refused = [&](std::string_view privilege) {
    return decode_as<db_grant_apply::Payload>(parse(with(privilege))).value_or("decoded");
  };
  // Names are matched by exact case, so the upper-case SQL spelling is unknown, and so is the
  // shorthand "all" below.
  EXPECT_EQ(refused(R"("SELECT")"), "unknown variant `SELECT`, expected " + std::string(privilege_names));
  EXPECT_EQ(refused(R"("all")"), "unknown variant `all`, expected " + std::string(privilege_names));
  // The key is a known name here, so the complaint is about the value: a privilege has no data,
  // and anything other than null after the key is refused.
  EXPECT_EQ(refused(R"({"select":1})"), "invalid type: integer `1`, expected unit");
  // No key and two keys get the same message. In the two-key case both names are valid, so it is
  // the number of keys that is refused.
  EXPECT_EQ(refused(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(refused(R"({"select":null,"insert":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(refused("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(refused("null"), "invalid type: null, expected string or map");
  EXPECT_EQ(refused(R"(["select"])"), "invalid type: sequence, expected string or map");
}

// Three things have to agree for each privilege: the JSON text of a payload, the name used towards
// the helper, and the value read back. A privilege stored under one name and sent under another
// would grant something else than was asked for.
TEST(JobPayloads, PrivilegeNamesFollowTheHelperEnumeration) {
  // The bound is written out and must follow the enumeration: a privilege added after the
  // eighteenth is not visited until it is raised. The cast relies on the values running from 0
  // without gaps.
  for (std::size_t i = 0; i < 18; ++i) {
    const auto p = static_cast<hc::MariadbPrivilege>(i);
    // to_string gives JSON text, in which a name stands in double quotes; these are added to the
    // bare wire name before the comparison.
    EXPECT_EQ(hv::json::to_string(p), "\"" + std::string(hc::wire_name(p)) + "\"");
    EXPECT_EQ(hv::json::from_str<hc::MariadbPrivilege>(hv::json::to_string(p)).value(), p);
  }
}

// Grants are nested records, and the choice between array and object is made anew at each level:
// one list here holds a grant in each form, inside a payload in object form whose members stand in
// reverse order.
TEST(JobPayloads, GrantSpecsInBothForms) {
  const auto p = decode_ok<db_host_add::Payload>(
      R"({"grants":[["u1_a",["select"]],{"privileges":["event","trigger"],"db_name":"u1_b"}],)"
      R"("host":"10.0.0.7","db_username":"u1_app","user_id":"$2","account_id":"$1"})");
  // ASSERT, as the lines below index the first two grants.
  ASSERT_EQ(p.grants.size(), 2u);
  EXPECT_EQ(p.grants[0], (db_host_add::GrantSpec{"u1_a", {hc::MariadbPrivilege::Select}}));
  // The second grant names its privileges before its database and still fills the right members,
  // and "event" stays in front of "trigger" as it was written.
  EXPECT_EQ(p.grants[1], (db_host_add::GrantSpec{"u1_b", {hc::MariadbPrivilege::Event,
                                                         hc::MariadbPrivilege::Trigger}}));
}

TEST(JobPayloads, UuidTextFormsDecodeToTheSameId) {
  // Writers store the lower-case hyphenated form; the reader takes the other usual forms too.
  for (const auto* text : {R"({"zone_id":"6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7"})",
                           R"({"zone_id":"6F1C3B2A-9D4E-4F8A-B0C1-D2E3F4A5B6C7"})",
                           R"({"zone_id":"6f1c3b2a9d4e4f8ab0c1d2e3f4a5b6c7"})"}) {
    // The three texts differ in letter case and in hyphens and must give one id, since lookups
    // compare ids and not their text. The form without hyphens needs all 32 digits: a text with 31
    // of them is among the refused dns_zone_apply cases.
    EXPECT_EQ(decode_ok<dns_zone_apply::Payload>(text).zone_id, uuid(id1)) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The dispatch table and the stand-in kinds.

std::unique_ptr<ErasedPayload> decoded_writer_form(JobKind kind) {
  // Returns the kind's first form, decoded by its own handler into the erased type that run and
  // serialisation_key take. For account_suspend, which has two, that is the one with suspend true.
  for (const auto& f : writer_forms) {
    if (f.kind == as_str(kind)) {
      // The handler is used without a null check; that each kind has one is tested by
      // EveryKindHasItsOwnHandler.
      auto p = handler_for(kind)->decode_payload(parse(f.json));
      EXPECT_TRUE(p) << as_str(kind);
      // The handler returns the payload inside a result, and the pointer is moved out of it. If
      // decoding failed, the loop goes on to the kind's next form, if there is one.
      if (p) return std::move(*p);
    }
  }
  // The function returns a value, so it records the failure and hands back null; callers must
  // check the pointer with ASSERT before they dereference it.
  ADD_FAILURE() << "no writer form for " << as_str(kind);
  return nullptr;
}

// The table is looked up by kind, so two mistakes are possible: a slot filled with another kind's
// handler, and a slot left empty. Either would run the wrong code for a queued job, or none.
TEST(JobKindRegistry, EveryKindHasItsOwnHandler) {
  // Collects addresses: if two kinds shared a handler, the set would end up smaller than the
  // number of kinds.
  std::set<const JobKindHandler*> distinct;
  for (const auto kind : all_job_kinds()) {
    const auto* handler = handler_for(kind);
    ASSERT_NE(handler, nullptr) << as_str(kind);
    // Asks the handler for its own kind, which reveals two entries that were swapped. The count of
    // distinct handlers alone would not.
    EXPECT_EQ(handler->kind(), kind);
    // Handlers are shared and not made per job, so one must not keep the state of a run in itself;
    // that state travels in the payload and the steps passed to run.
    EXPECT_EQ(handler_for(kind), handler) << "one instance serves every job";
    distinct.insert(handler);
  }
  EXPECT_EQ(distinct.size(), job_kind_count);
}

// The kinds whose runs are built (each tested through the workers in tests of its own).
const std::set<JobKind> built_kinds = {JobKind::provision_site,     JobKind::delete_site,
                                       JobKind::attach_domain,      JobKind::nginx_vhost_update,
                                       JobKind::change_php_version, JobKind::dns_zone_apply,
                                       JobKind::cert_renew,         JobKind::acme_eab_register,
                                       JobKind::provision_account,  JobKind::delete_account,
                                       JobKind::jail_provision_run, JobKind::account_apply_limits,
                                       JobKind::service_restart,    JobKind::account_suspend,
                                       JobKind::disk_usage_rollup,  JobKind::trash_prune,
                                       JobKind::bandwidth_rollup,   JobKind::analytics_rollup,
                                       JobKind::mail_domain_create, JobKind::mailbox_create,
                                       JobKind::mailbox_delete, JobKind::delete_db,
                                       JobKind::alias_create, JobKind::alias_delete,
                                       JobKind::domain_settings_edit,
                                       JobKind::filter_create, JobKind::filter_delete,
                                       JobKind::spam_policy_add, JobKind::spam_policy_delete,
                                       JobKind::spam_score_edit,
                                       JobKind::db_grant_apply, JobKind::db_host_add,
                                       JobKind::db_host_remove, JobKind::wordpress_install,
                                       JobKind::deploy_site, JobKind::backup_run, JobKind::restore_run};

// The rule for a kind whose run has yet to be written: its payload decodes, but running it ends in
// an internal error that names the kind, with no step taken. Once a run does real work, its kind
// belongs in built_kinds; otherwise it would be started here with an empty state and be expected
// to fail with this text.
TEST(JobKindRegistry, KindsNotBuiltYetFailBeforeAnyStep) {
  const StepJournal journal(nullptr);  // never written to: the run records nothing
  for (const auto kind : all_job_kinds()) {
    if (built_kinds.contains(kind)) continue;
    SCOPED_TRACE(as_str(kind));
    const auto* handler = handler_for(kind);
    const auto payload = decoded_writer_form(kind);
    ASSERT_TRUE(payload);
    // The handler makes the list, since the type of a step is known to the kind alone. It must
    // outlive the run, which gets it by reference and would add its steps to it.
    auto steps = handler->new_steps();
    // The state is default-made, with no database or helper set up, so the run has to give its
    // answer before it reaches for either. run_co drives the coroutine to its end and hands back
    // its result.
    const auto result = hv::test::run_co(handler->run(AppState{}, *payload, *steps, journal));
    ASSERT_FALSE(result);
    // The part before the colon comes from the class of the error, the rest from its message. The
    // whole text is compared, so the kind must be named exactly as as_str names it.
    EXPECT_EQ(result.error().to_string(),
              "internal: job kind " + std::string(as_str(kind)) + " is not implemented yet");
    // An empty list means that there is nothing to roll back and nothing to skip if the job is
    // tried again.
    EXPECT_TRUE(steps->empty());
  }
}

// The journals of the site kinds are stored formats: read back on resume (also when written
// before steps carried their account), and shown in rollback failure texts.
// What the rollback failure texts show of each step of the built kinds.
TEST(KindJournals, StepsReadBackInBothFormsAndShowTheirDiagnosticForm) {
  // Each row is one stored step. In the array form the tag comes first and is not counted:
  // ["app_port_allocated","$1"] is refused with "invalid length 1" where 2 are needed. Unknown
  // members are skipped, as in payloads. The tags belong to the kind: `alias_row_upserted` is a
  // step of alias_create and is refused for alias_delete.
  const struct {
    // Decides which set of steps the JSON is read as; the same tag, such as `nginx_reloaded`,
    // occurs in several kinds.
    JobKind kind;
    std::string_view json;
    std::string_view shown;  // the diagnostic form; empty: refused with `refusal`
    // Compared as it stands, without fill, so a placeholder must not be used here, while `shown`
    // may hold them.
    std::string_view refusal = "";
  } journal_cases[] = {
      {JobKind::provision_site, R"({"kind":"php_fpm_pool_written","site_id":"$1","php_version":"8.3","account_id":"$2"})",
       R"(PhpFpmPoolWritten { site_id: SiteId($1), php_version: "8.3" })"},
      // Written before steps carried their account.
      {JobKind::provision_site, R"({"kind":"php_fpm_pool_written","site_id":"$1","php_version":"8.3"})",
       R"(PhpFpmPoolWritten { site_id: SiteId($1), php_version: "8.3" })"},
      {JobKind::provision_site, R"({"kind":"nginx_reloaded"})", "NginxReloaded"},
      {JobKind::provision_site, R"(["php_fpm_reloaded","8.2"])", R"(PhpFpmReloaded { php_version: "8.2" })"},
      {JobKind::provision_site, R"(["app_port_allocated","$1",20000])",
       "AppPortAllocated { site_id: SiteId($1), port: 20000 }"},
      {JobKind::provision_site, R"(["app_port_allocated","$1"])", "",
       "invalid length 1, expected struct variant Step::AppPortAllocated with 2 elements"},
      {JobKind::provision_site, R"({"kind":"app_port_allocated","site_id":"$1"})", "", "missing field `port`"},
      {JobKind::provision_site, R"({"kind":"site_activated","site_id":"$1","extra":[1]})",
       "SiteActivated { site_id: SiteId($1) }"},
      {JobKind::provision_site, R"({"kind":"cert_renewed","site_id":"$1"})", "",
       "unknown variant `cert_renewed`, expected one of `php_fpm_pool_written`, `php_fpm_reloaded`, "
       "`nginx_vhost_written`, `nginx_reloaded`, `site_activated`, `app_port_allocated`, "
       "`app_proxy_vhost_written`, `app_unit_written`, `app_env_seeded`, `app_marked_stopped`"},
      {JobKind::delete_site, R"({"kind":"php_fpm_pool_deleted","site_id":"$1","php_version":"8.1"})",
       R"(PhpFpmPoolDeleted { site_id: SiteId($1), php_version: "8.1" })"},
      {JobKind::delete_site, R"({"kind":"site_row_deleted","site_id":5})", "",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {JobKind::attach_domain, R"({"kind":"domains_table_inserted","domain_id":"$3"})",
       "DomainsTableInserted { domain_id: DomainId($3) }"},
      {JobKind::attach_domain,
       R"({"attached_domain":"www.example.org","kind":"nginx_vhost_updated","site_id":"$1","account_id":"$2"})",
       R"(NginxVhostUpdated { site_id: SiteId($1), attached_domain: "www.example.org" })"},
      // The account may be left off the end of the array form (journals written before it).
      {JobKind::attach_domain, R"(["nginx_vhost_updated","$1","www.example.org"])",
       R"(NginxVhostUpdated { site_id: SiteId($1), attached_domain: "www.example.org" })"},
      {JobKind::attach_domain, R"(["nginx_vhost_updated","$1"])", "",
       "invalid length 1, expected struct variant Step::NginxVhostUpdated with 3 elements"},
      // A backup's number in its repository and its bytes, which a run waiting for its check
      // reads back; a journal written without them reads as none.
      {JobKind::backup_run,
       R"({"kind":"restic_backed_up","run_id":"r","snapshot_id":"4f2a","bytes_added":512,"backup":7})",
       R"(ResticBackedUp { run_id: "r", snapshot_id: "4f2a", bytes_added: 512, backup: 7 })"},
      {JobKind::backup_run, R"({"kind":"restic_backed_up","run_id":"r","snapshot_id":"4f2a"})",
       R"(ResticBackedUp { run_id: "r", snapshot_id: "4f2a", bytes_added: 0, backup: 0 })"},
      {JobKind::nginx_vhost_update, R"({"kind":"nginx_vhost_rewritten"})", "NginxVhostRewritten"},
      {JobKind::nginx_vhost_update, R"(["nginx_reloaded"])", "NginxReloaded"},
      {JobKind::change_php_version,
       R"({"kind":"old_pool_deleted","site_id":"$1","old_php_version":"7.4","account_id":"$2"})",
       R"(OldPoolDeleted { site_id: SiteId($1), old_php_version: "7.4" })"},
      {JobKind::change_php_version, R"(["vhost_updated","$1","8.3","$2"])",
       R"(VhostUpdated { site_id: SiteId($1), old_php_version: "8.3" })"},
      {JobKind::change_php_version, R"({"kind":"site_updated","site_id":"$1"})", "",
       "missing field `old_php_version`"},
      {JobKind::provision_account, R"({"kind":"account_row_created","account_id":"$2"})",
       "AccountRowCreated { account_id: AccountId($2) }"},
      {JobKind::provision_account,
       R"({"kind":"user_provisioned","name":"hv-a","uid":9000,"home":"/home/hv-a","account_id":"$2"})",
       R"(UserProvisioned { name: "hv-a", uid: 9000, home: "/home/hv-a" })"},
      // Without the account whose host the run used (the local helper undoes it then).
      {JobKind::provision_account, R"({"kind":"quota_set","uid":9000})", "QuotaSet { uid: 9000 }"},
      {JobKind::provision_account, R"({"kind":"resource_limits_applied","uid":-1})", "",
       "invalid value: integer `-1`, expected u32"},
      {JobKind::provision_account, R"({"kind":"initial_site_provisioned","site_id":"$1"})",
       "InitialSiteProvisioned { site_id: SiteId($1) }"},
      {JobKind::delete_account, R"({"kind":"sites_deleted","site_ids":["$1","$3"]})",
       "SitesDeleted { site_ids: [SiteId($1), SiteId($3)] }"},
      {JobKind::delete_account, R"({"kind":"db_users_dropped","user_ids":[]})", "DbUsersDropped { user_ids: [] }"},
      {JobKind::delete_account, R"({"kind":"dbs_deleted"})", "", "missing field `db_ids`"},
      {JobKind::delete_account, R"({"kind":"account_terminated"})", "AccountTerminated"},
      {JobKind::alias_create, R"({"kind":"alias_created_in_mailcow","mailcow_id":17})",
       "AliasCreatedInMailcow { mailcow_id: 17 }"},
      {JobKind::alias_create, R"({"kind":"alias_created_in_mailcow"})", "", "missing field `mailcow_id`"},
      {JobKind::alias_create, R"({"kind":"alias_row_upserted","extra":1})", "AliasRowUpserted"},
      {JobKind::alias_delete, R"({"kind":"alias_deleted_in_mailcow"})", "AliasDeletedInMailcow"},
      {JobKind::alias_delete, R"({"kind":"alias_row_upserted"})", "",
       "unknown variant `alias_row_upserted`, expected `alias_deleted_in_mailcow` or `alias_row_deleted`"},
      {JobKind::domain_settings_edit, R"({"kind":"domain_row_updated"})", "DomainRowUpdated"},
      {JobKind::filter_create, R"({"kind":"filter_created_in_mailcow","filter_id":-3})",
       "FilterCreatedInMailcow { filter_id: -3 }"},
      {JobKind::filter_create, R"({"kind":"filter_created_in_mailcow"})", "", "missing field `filter_id`"},
      {JobKind::filter_delete, R"({"kind":"filter_deleted_in_mailcow"})", "FilterDeletedInMailcow"},
      {JobKind::spam_policy_add, R"({"kind":"policy_added"})", "PolicyAdded"},
      {JobKind::spam_policy_delete, R"({"kind":"policy_deleted"})", "PolicyDeleted"},
      {JobKind::spam_policy_delete, R"({"steps":1})", "", "missing field `kind`"},
      {JobKind::spam_score_edit, R"({"kind":"score_set"})", "ScoreSet"},
      {JobKind::domain_settings_edit, R"({})", "", "missing field `kind`"},
      {JobKind::delete_db, R"({"kind":"grant_revoked","db_username":"app","host":"192.0.2.1"})",
       R"(GrantRevoked { db_username: "app", host: "192.0.2.1" })"},
      {JobKind::delete_db, R"({"kind":"dbs_row_deleted","db_id":"$1"})", "DbsRowDeleted { db_id: DbId($1) }"},
      {JobKind::delete_db, R"({"kind":"helper_db_deleted"})", "", "missing field `db_name`"},
      {JobKind::db_grant_apply,
       R"({"kind":"host_granted","account_id":"$2","host":"192.0.2.0/24","db_username":"app","db_name":"shop"})",
       R"(HostGranted { host: "192.0.2.0/24", db_username: "app", db_name: "shop" })"},
      {JobKind::db_grant_apply, R"({"kind":"host_granted","host":"h","db_username":"app","db_name":"shop"})", "",
       "missing field `account_id`"},
      {JobKind::db_grant_apply, R"({"kind":"grant_row_upserted"})", "GrantRowUpserted"},
      {JobKind::db_host_add, R"({"kind":"user_created","account_id":"$2","host":"2001:db8::1","db_username":"app"})",
       R"(UserCreated { host: "2001:db8::1", db_username: "app" })"},
      {JobKind::db_host_add, R"({"kind":"grant_replayed"})", "", "missing field `db_name`"},
      {JobKind::db_host_add, R"({"kind":"host_row_inserted","host_row_id":"$1"})", "HostRowInserted { host_row_id: $1 }"},
      {JobKind::db_host_remove, R"({"kind":"firewall_closed"})", "FirewallClosed"},
      {JobKind::db_host_remove, R"({"kind":"host_removed"})", "",
       "unknown variant `host_removed`, expected one of `user_dropped`, `firewall_closed`, `host_row_deleted`"},
      {JobKind::wordpress_install,
       R"({"kind":"db_provisioned","db_id":"$1","db_user_id":"$3","db_name":"wp_a","db_user":"wp_a_u",)"
       R"("created_db":true,"created_user":false,"account_id":"$2"})",
       R"(DbProvisioned { db_id: DbId($1), db_user_id: DbUserId($3), db_name: "wp_a", db_user: "wp_a_u", )"
       R"(created_db: true, created_user: false })"},
      {JobKind::wordpress_install,
       R"({"kind":"wp_extract_started","docroot":"/home/u/public","names":["index.php","wp-admin"],"site_id":"$1"})",
       R"(WpExtractStarted { docroot: "/home/u/public", names: ["index.php", "wp-admin"], site_id: SiteId($1) })"},
      {JobKind::wordpress_install,
       R"({"kind":"wp_extracted","docroot":"/home/u/public","added":["wp-admin","index.php"],"site_id":"$1"})",
       R"(WpExtracted { docroot: "/home/u/public", added: ["wp-admin", "index.php"], site_id: SiteId($1) })"},
      {JobKind::wordpress_install, R"({"kind":"wp_admin_created"})", "WpAdminCreated"},
      {JobKind::wordpress_install, R"({"kind":"wp_downloaded","archive_path":"/a.tar.gz"})", "",
       "missing field `sha256`"},
      {JobKind::wordpress_install, R"({"kind":"wp_removed"})", "",
       "unknown variant `wp_removed`, expected one of `db_provisioned`, `wp_downloaded`, `wp_extract_started`, `wp_extracted`, "
       "`wp_config_written`, `wp_admin_created`, `wordpress_installed_row_finalised`"},
      {JobKind::jail_provision_run, R"({"kind":"state_marked_ready","extra":1})", "StateMarkedReady"},
      {JobKind::account_apply_limits, R"({"kind":"quota_applied"})", "QuotaApplied"},
      {JobKind::service_restart, R"(["restarted"])", "Restarted"},
      {JobKind::account_suspend, R"({"kind":"nginx_rewritten","site_ids":["$1","$3"]})",
       R"(NginxRewritten { site_ids: ["$1","$3"] })"},
      {JobKind::account_suspend, R"({"kind":"nginx_rewritten"})", "", "missing field `site_ids`"},
      {JobKind::account_suspend, R"({"kind":"audited"})", "Audited"},
      {JobKind::disk_usage_rollup, R"({"kind":"accounts_listed","count":2})", "AccountsListed { count: 2 }"},
      {JobKind::disk_usage_rollup, R"({"kind":"account_soft_suspended","account_id":"$2"})",
       R"(AccountSoftSuspended { account_id: "$2" })"},
      {JobKind::disk_usage_rollup, R"({"kind":"accounts_listed"})", "", "missing field `count`"},
      {JobKind::disk_usage_rollup, R"({"kind":"account_deleted"})", "",
       "unknown variant `account_deleted`, expected one of `accounts_listed`, `account_rollup_applied`, "
       "`account_over_quota_emitted`, `account_soft_suspended`"},
      {JobKind::trash_prune, R"({"kind":"account_pruned","account_id":"$2","removed":3})",
       R"(AccountPruned { account_id: "$2", removed: 3 })"},
      {JobKind::trash_prune, R"({"kind":"account_pruned","account_id":"$2"})", "", "missing field `removed`"},
      {JobKind::bandwidth_rollup, R"({"kind":"log_read","line_count":0})", "LogRead { line_count: 0 }"},
      {JobKind::bandwidth_rollup, R"({"kind":"host_upserted","host":"a.example","account_id":"$2","bytes":7})",
       R"(HostUpserted { account_id: "$2", bytes: 7, host: "a.example" })"},
      {JobKind::analytics_rollup, R"({"kind":"site_rolled_up","site_id":"$1"})", "", "missing field `hits`"},
      {JobKind::deploy_site, R"({"kind":"git_reset","sha":"0123abc"})", R"(GitReset { sha: "0123abc" })"},
      {JobKind::deploy_site, R"({"kind":"webhook_fanned_out"})", "WebhookFannedOut"},
      {JobKind::deploy_site, R"({"kind":"git_reset"})", "", "missing field `sha`"},
      {JobKind::deploy_site, R"({"kind":"git_reset","sha":7})", "", "invalid type: integer `7`, expected a string"},
      {JobKind::deploy_site, R"({"kind":"git_pulled"})", "",
       "unknown variant `git_pulled`, expected one of `git_fetched`, `git_reset`, `post_hook_ran`, `app_built`, "
       "`app_restarted`, `db_updated`, `webhook_fanned_out`"},
  };
  for (const auto& c : journal_cases) {
    SCOPED_TRACE(std::string(as_str(c.kind)) + " " + std::string(c.json));
    const auto* handler = handler_for(c.kind);
    // A journal is a list of steps, so the single step is put into a list of one.
    const std::vector<boost::json::value> stored = {parse(c.json)};
    auto steps = handler->decode_steps(stored);
    if (c.shown.empty()) {
      ASSERT_FALSE(steps);
      // The error is the bare text of the step decoder. It does not say which step of the journal
      // was refused.
      EXPECT_EQ(steps.error(), c.refusal);
      // A refused row has no decoded step, so describe below has nothing to work on.
      continue;
    }
    ASSERT_TRUE(steps) << steps.error();
    // The first star opens the result and the second the pointer to the erased steps; 0 is the
    // position of the one step. The members appear in the order the step declares them, not in
    // that of the JSON: a `host_upserted` step stored with its host first is shown with account_id
    // first. The account that php_fpm_pool_written carries does not appear, so both of its stored
    // forms give the same text.
    EXPECT_EQ(handler->describe(**steps, 0), fill(c.shown));
  }
}

// What a run journals reads back as the same step, its account included.
TEST(SiteJournals, StepsRoundTripWithTheirAccount) {
  const SiteId site(uuid(id1));
  const AccountId account(uuid(id2));
  // Held as the kind's Step variant and not as the bare alternative, because a journal is read
  // back as the variant and the tag has to say which alternative it was.
  const provision_site::Step written = provision_site::NginxVhostWritten{site, account};
  const auto value = hv::json::to_value(written);
  // The stored form is pinned as well as the round trip. Without this line a renamed tag would
  // still read back in the new code, while journals already stored under the old name would not.
  EXPECT_EQ(value, parse(R"({"kind":"nginx_vhost_written","site_id":"$1","account_id":"$2"})"));
  // The comparison takes in the account, which the diagnostic form leaves out for the site steps,
  // so the text from describe could not show that it was lost.
  EXPECT_EQ(hv::json::from_value<provision_site::Step>(value).value(), written);
  const change_php_version::Step reloaded = change_php_version::NginxReloaded{account};
  EXPECT_EQ(hv::json::from_value<change_php_version::Step>(hv::json::to_value(reloaded)).value(), reloaded);
}

// Steps that take their members from a shape they share with other kinds' steps, or that are
// declared once for several kinds, are written as journals store them: their own tag, then
// every member of the shape in its order; and they read back as written.
TEST(SiteJournals, SharedStepsAreWrittenWithTheirOwnTagAndEveryMember) {
  const SiteId site(uuid(id1));
  const AccountId account(uuid(id2));
  // What is left of a step once its type is gone. The rows below hold steps of different kinds,
  // which could not share one array; their text and the outcome of reading them back can.
  struct Written {
    std::string text;
    bool reads_back;
  };
  // Generic, so the type to read back is taken from the argument. The rows therefore pass the
  // kind's whole Step variant around the alternative, and it is that variant which is written and
  // decoded.
  const auto write = [](const auto& step) {
    using Step = std::remove_cvref_t<decltype(step)>;
    auto back = hv::json::from_value<Step>(hv::json::to_value(step));
    // The comparison runs after `back` was found to hold a value, so a step that does not decode
    // gives false and is not dereferenced.
    return Written{hv::json::to_string(step), back && *back == step};
  };
  // The rows pair steps that look alike but differ in what they store. NginxReloaded carries the
  // account in attach_domain and no member at all in delete_site; the version is `php_version` in
  // old_pool_reloaded and `old_php_version` in old_pool_deleted. An account that is not known is
  // written as null and is not left out.
  const struct {
    Written written;
    std::string_view stored;
  } shared_steps[] = {
      {write(provision_site::Step{provision_site::PhpFpmPoolWritten{site, "8.3", account}}),
       R"({"kind":"php_fpm_pool_written","site_id":"$1","php_version":"8.3","account_id":"$2"})"},
      {write(change_php_version::Step{change_php_version::NewPoolWritten{site, "8.4", account}}),
       R"({"kind":"new_pool_written","site_id":"$1","php_version":"8.4","account_id":"$2"})"},
      {write(provision_site::Step{provision_site::PhpFpmReloaded{"8.3", account}}),
       R"({"kind":"php_fpm_reloaded","php_version":"8.3","account_id":"$2"})"},
      {write(change_php_version::Step{change_php_version::OldPoolReloaded{"7.4", std::nullopt}}),
       R"({"kind":"old_pool_reloaded","php_version":"7.4","account_id":null})"},
      {write(provision_site::Step{provision_site::AppUnitWritten{site, account}}),
       R"({"kind":"app_unit_written","site_id":"$1","account_id":"$2"})"},
      {write(cert_renew::Step{cert_renew::NginxVhostRewritten{site, account}}),
       R"({"kind":"nginx_vhost_rewritten","site_id":"$1","account_id":"$2"})"},
      {write(change_php_version::Step{change_php_version::OldPoolDeleted{site, "7.4", account}}),
       R"({"kind":"old_pool_deleted","site_id":"$1","old_php_version":"7.4","account_id":"$2"})"},
      {write(attach_domain::Step{attach_domain::NginxReloaded{account}}),
       R"({"kind":"nginx_reloaded","account_id":"$2"})"},
      {write(delete_site::Step{delete_site::NginxReloaded{}}), R"({"kind":"nginx_reloaded"})"},
      {write(delete_site::Step{delete_site::SiteRowDeleted{site}}), R"({"kind":"site_row_deleted","site_id":"$1"})"},
      {write(provision_site::Step{provision_site::AppMarkedStopped{site}}),
       R"({"kind":"app_marked_stopped","site_id":"$1"})"},
      {write(wordpress_install::Step{wordpress_install::WordpressInstalledRowFinalised{site}}),
       R"({"kind":"wordpress_installed_row_finalised","site_id":"$1"})"},
      {write(mailbox_delete::Step{mailbox_delete::WebhookFannedOut{}}), R"({"kind":"webhook_fanned_out"})"},
  };
  for (const auto& c : shared_steps) {
    SCOPED_TRACE(c.stored);
    // Compared as text and not as JSON values, so the order of the members counts here: the tag
    // first, then the members in the order of the shape.
    EXPECT_EQ(c.written.text, fill(c.stored));
    EXPECT_TRUE(c.written.reads_back);
  }
}

// A resumed run skips exactly what its journal holds: a step of the kind, or one on the same
// thing (the host of a grant), wherever it stands in the journal.
TEST(KindJournals, HasStepFindsJournalledStepsByKindAndByWhatTheyWereOn) {
  using db_grant_apply::GrantRowUpserted;
  using db_grant_apply::HostGranted;
  // One account for all steps, as the account plays no part in what is asked.
  const AccountId account(uuid(id1));
  // Builds a grant step that differs from the others in its host alone, so the host is the only
  // thing a search can tell them apart by. The return type is spelled out to turn the HostGranted
  // into the kind's Step variant, which the lists hold.
  const auto granted = [&](std::string host) -> db_grant_apply::Step {
    return HostGranted{account, std::move(host), "shop_user", "shop", {}};
  };
  const struct {
    std::vector<db_grant_apply::Step> steps;
    std::string_view host;  // asked about
    bool any_granted;
    bool host_granted;
    bool upserted;
  } journals[] = {
      {{}, "10.0.0.1", false, false, false},
      {{granted("10.0.0.1")}, "10.0.0.1", true, true, false},
      {{granted("10.0.0.1"), granted("10.0.0.2")}, "10.0.0.2", true, true, false},
      {{granted("10.0.0.1"), granted("10.0.0.2")}, "10.0.0.3", true, false, false},
      {{granted("10.0.0.1"), GrantRowUpserted{}}, "10.0.0.3", true, false, true},
      {{GrantRowUpserted{}}, "10.0.0.1", false, false, true},
  };
  for (const auto& c : journals) {
    // The rows have no names, so the trace shows the length of the journal and the host asked
    // about.
    SCOPED_TRACE(testing::Message() << c.steps.size() << " steps, asked about " << c.host);
    EXPECT_EQ(has_step<HostGranted>(c.steps), c.any_granted);
    // The condition sees a step of the type asked for and no other, so it can read host without
    // checking which alternative it has. Without a condition, as in the line above, any step of
    // the type is enough.
    EXPECT_EQ(has_step<HostGranted>(c.steps, [&](const HostGranted& s) { return s.host == c.host; }), c.host_granted);
    EXPECT_EQ(has_step<GrantRowUpserted>(c.steps), c.upserted);
    // Returns a pointer, null when the journal has no such step; its being null must agree with
    // the answer of has_step.
    const auto* first = find_step<HostGranted>(c.steps);
    ASSERT_EQ(first != nullptr, c.any_granted);
    // Each journal that has grants begins with the one for 10.0.0.1. In the rows with two grants
    // this shows that the first match is returned and not the last.
    if (first != nullptr) EXPECT_EQ(first->host, "10.0.0.1");
  }
}

// How a stored element fails that is no step object at all. The messages name the enumeration as a
// whole, since without a readable tag no single step can be named.
TEST(JobKindRegistry, StepsThatAreNotTaggedObjectsAreRefused) {
  // One kind stands for all here; the first stored step below must be a valid step of this kind,
  // or the refusal would be about that one.
  const auto* handler = handler_for(JobKind::backup_run);
  const struct {
    std::string_view json;
    // The array with just a tag is refused with "invalid length 0": the tag is taken off first and
    // then no members are left. A bare string is not read as a tag, even if it is one.
    std::string_view message;
  } refused[] = {
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Step"},
      {R"("restic_backed_up")", R"(invalid type: string "restic_backed_up", expected internally tagged enum Step)"},
      {R"(null)", "invalid type: null, expected internally tagged enum Step"},
      {R"(["restic_backed_up"])", "invalid length 0, expected struct variant Step::ResticBackedUp with 4 elements"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":{"x":1}})", "invalid type: map, expected variant identifier"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.json);
    // The first element that does not decode stops the decoding.
    const std::vector<boost::json::value> stored = {
        parse(R"({"kind":"dbs_dumped","run_id":"r","dump_dir":"/home/u/.halvenore-backup-tmp","dbs":[]})"),
        parse(r.json)};
    // The valid first step does not survive the refusal: the result is the error alone, with no
    // partly read journal that a resumed run could mistake for the whole.
    const auto steps = handler->decode_steps(stored);
    ASSERT_FALSE(steps);
    // The message is that of the second element, which shows that decoding got past the first.
    EXPECT_EQ(steps.error(), r.message);
  }
}

// Jobs of one account or site do not run at the same time: the keys the kinds declare.
enum class Scope { none, account, account_and_repository, account_in_queue_order, account_shared, account_of_db, site, zone, db_user, mail_domain, alias };

// States for each kind what its jobs must not run side by side with. It is kept apart from the
// handlers on purpose of comparison: the test below checks their declared keys against this list,
// so a change to a handler's key must be made here as well.
Scope expected_scope(JobKind kind) {
  switch (kind) {
    // Not the plain account scope: the payload gives the account and a config id, and what the key
    // needs besides the account is looked up through that config. Its key therefore cannot be had
    // without a database.
    case JobKind::backup_run:
      return Scope::account_and_repository;
    // The payload names the account, so this key is complete without a lookup.
    case JobKind::restore_run:
      return Scope::account;
    case JobKind::account_suspend:
      return Scope::account_in_queue_order;
    // The payload carries the id of a user and not of an account, so the account has to be looked
    // up first.
    case JobKind::delete_account:
      return Scope::account_shared;
    case JobKind::delete_db:
      return Scope::account_of_db;
    // These eight kinds name a site in their payload, and the key starts with a lookup of the
    // account that owns it. provision_site belongs here too, although its payload also carries a
    // user id.
    case JobKind::deploy_site:
    case JobKind::wordpress_install:
    case JobKind::change_php_version:
    case JobKind::nginx_vhost_update:
    case JobKind::attach_domain:
    case JobKind::cert_renew:
    case JobKind::delete_site:
    case JobKind::provision_site:
      return Scope::site;
    case JobKind::dns_zone_apply:
      return Scope::zone;
    // The three kinds that change what one database user may do share a scope, so a grant and a
    // change of hosts for the same user exclude each other.
    case JobKind::db_grant_apply:
    case JobKind::db_host_add:
    case JobKind::db_host_remove:
      return Scope::db_user;
    // Both payloads carry the id of the mail domain, which is all the key needs.
    case JobKind::alias_create:
    case JobKind::domain_settings_edit:
      return Scope::mail_domain;
    // Apart from alias_create, because this payload names the alias and not its domain, which must
    // be looked up.
    case JobKind::alias_delete:
      return Scope::alias;
    // A kind added later lands here. If it declares a key, the test fails until the kind has a
    // case of its own; if it declares none, nothing needs to be done.
    default:
      return Scope::none;
  }
}

TEST(JobKindRegistry, SerialisationKeysDeclaredFromThePayload) {
  // Without a database: the account kinds that carry the account id, and the kinds without a
  // key, answer from the payload alone; the others need their lookup and report its failure.
  for (const auto kind : all_job_kinds()) {
    SCOPED_TRACE(as_str(kind));
    const auto* handler = handler_for(kind);
    // The first writer form of the kind, so the ids expected below are those of that form: id1 for
    // "$1" and id2 for "$2".
    const auto payload = decoded_writer_form(kind);
    // A failed ASSERT ends the whole test and not just this round of the loop, so the kinds after
    // it go unchecked in that run.
    ASSERT_TRUE(payload);
    // The default-made state has no database pool. A key made from the payload is unaffected by
    // that; one that needs a lookup fails at its first query, and the text of that failure tells
    // which lookup was tried.
    const auto key = hv::test::run_co(handler->serialisation_key(AppState{}, *payload));
    switch (expected_scope(kind)) {
      case Scope::none:
        ASSERT_TRUE(key) << key.error().to_string();
        // No key is an answer and not an error: the result holds a value, and that value is
        // nullopt. A lookup that failed must not look like this, or the job would run without any
        // exclusion.
        EXPECT_EQ(*key, std::nullopt);
        break;
      case Scope::account:
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(*key, SerialisationKey::account(uuid(id1)));
        break;
      case Scope::account_and_repository:
        ASSERT_FALSE(key);
        // The text names the backup configuration, so it is that lookup which was reached first,
        // even though the payload already holds the account id.
        EXPECT_EQ(key.error().to_string(), "db: select backups_config: no database pool");
        break;
      case Scope::account_in_queue_order:
        ASSERT_TRUE(key) << key.error().to_string();
        // Made from the same account id as the plain account key but by a different function, so a
        // handler that declared the ordinary one is meant to be caught by this comparison.
        EXPECT_EQ(*key, SerialisationKey::account_in_queue_order(uuid(id1)));
        break;
      case Scope::account_shared:
        ASSERT_FALSE(key);
        // id1 is the id of the user in this payload; the message would show it if another member
        // had been used for the lookup.
        EXPECT_EQ(key.error().to_string(),
                  "db: look up the account of user " + std::string(id1) + ": no database pool");
        break;
      case Scope::site:
        ASSERT_FALSE(key);
        // The same text is expected for all eight site kinds, since the lookup starts from site_id
        // in each of them.
        EXPECT_EQ(key.error().to_string(),
                  "db: look up the account of site " + std::string(id1) + ": no database pool");
        break;
      case Scope::account_of_db:
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().to_string(), "db: look up the account of db " + std::string(id1) + ": no database pool");
        break;
      case Scope::zone:
        ASSERT_TRUE(key) << key.error().to_string();
        // The zone's id comes straight from the payload. The account that owns the zone is not
        // asked for, so no database is needed.
        EXPECT_EQ(*key, SerialisationKey::zone(uuid(id1)));
        break;
      case Scope::db_user:
        // The user's id is the payload's second member, its account the first (held shared);
        // a host kind holds its host's opening as well.
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(*key, SerialisationKey::db_user(uuid(id2), uuid(id1),
                                                  kind == JobKind::db_grant_apply
                                                      ? std::nullopt
                                                      : std::optional<std::string>("10.0.0.7")));
        break;
      case Scope::mail_domain:
        // The mail domain's id is the payload's second member.
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(*key, SerialisationKey::mail_domain(uuid(id2)));
        break;
      case Scope::alias:
        // The alias row's domain is looked up.
        ASSERT_FALSE(key);
        // The message holds id2, the alias, and not id1, which is the account in this payload.
        EXPECT_EQ(key.error().to_string(), "db: look up the domain of alias " + std::string(id2) + ": no database pool");
        break;
    }
  }
}

}  // namespace
}  // namespace halvenord::jobs::kinds
