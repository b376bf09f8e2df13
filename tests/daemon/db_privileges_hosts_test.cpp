// The privileges a grant may name (SQL keywords in, payload names out, stored rows read back)
// and the rule and canonical form of a database user's client host.
#include "daemon/databases/hosts.hpp"
#include "daemon/databases/privileges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace db = halvenord::databases;
using P = helper_client::MariadbPrivilege;

// Folds both sides of the result into one string, so a table row can state either answer in the
// same column: a refusal comes back word for word, a list as its payload names joined by commas,
// and an empty list would give "".
std::string outcome(const hv::Result<std::vector<P>, std::string>& r) {
  if (!r) return r.error();
  std::string out;
  // The comma goes in front of every name but the first, decided by whether anything is written
  // yet: Select then Insert builds "select", then "select,insert".
  for (auto p : *r) out += (out.empty() ? "" : ",") + std::string(helper_client::wire_name(p));
  return out;
}

TEST(DbPrivileges, RequestListsParseInOrderOrNameTheFirstBadEntry) {
  struct Case {
    std::vector<std::string> sent;
    std::string answer;  // payload names joined, or the refusal
  };
  // The match is exact in case and spacing, so "select", " SELECT" and "LOCK  TABLES" with two
  // spaces are refused. Order and repeats survive, and with two bad entries the refusal names the
  // earlier one: "ALL PRIVILEGES", not "BOGUS". An empty list is refused as well. The last row
  // holds 18 keywords that parse together.
  const Case cases[] = {
      {{"SELECT", "INSERT"}, "select,insert"},
      {{"INSERT", "SELECT"}, "insert,select"},
      {{"SELECT", "SELECT"}, "select,select"},
      {{}, "privilege list is empty"},
      {{"select"}, "unknown/forbidden privilege: select"},
      {{" SELECT"}, "unknown/forbidden privilege:  SELECT"},
      {{"SELECT "}, "unknown/forbidden privilege: SELECT "},
      {{"LOCK  TABLES"}, "unknown/forbidden privilege: LOCK  TABLES"},
      {{"SELECT", "ALL PRIVILEGES", "BOGUS"}, "unknown/forbidden privilege: ALL PRIVILEGES"},
      {{"GRANT OPTION"}, "unknown/forbidden privilege: GRANT OPTION"},
      {{"SUPER"}, "unknown/forbidden privilege: SUPER"},
      {{"FILE"}, "unknown/forbidden privilege: FILE"},
      {{"PROCESS"}, "unknown/forbidden privilege: PROCESS"},
      {{"USAGE"}, "unknown/forbidden privilege: USAGE"},
      {{"CREATE TEMPORARY TABLE"}, "unknown/forbidden privilege: CREATE TEMPORARY TABLE"},
      {{"CREATE TEMPORARY TABLES"}, "create_tmp_tables"},
      {{"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "INDEX", "CREATE TEMPORARY TABLES",
        "LOCK TABLES", "CREATE VIEW", "SHOW VIEW", "TRIGGER", "EXECUTE", "CREATE ROUTINE", "ALTER ROUTINE", "EVENT",
        "REFERENCES"},
       "select,insert,update,delete,create,drop,alter,index,create_tmp_tables,lock_tables,create_view,show_view,"
       "trigger,execute,create_routine,alter_routine,event,references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(outcome(db::parse_privileges(c.sent)), c.answer);
  }
}

TEST(DbPrivileges, KeywordsRoundTripAndStoredRowsDropWhatTheyDoNotKnow) {
  // 18 matches the keywords in the last row of the table above, enumerators 0 to 17. A privilege
  // added after them is not visited until this bound grows with it.
  for (int i = 0; i < 18; ++i) {
    const auto p = static_cast<P>(i);
    EXPECT_EQ(db::parse_privilege_keyword(db::sql_keyword(p)), p) << i;
  }
  // Reading stored rows is lenient where parsing a request is strict: "BOGUS" is dropped and its
  // neighbours stay in order, while parse_privileges refuses the whole list.
  EXPECT_EQ(db::read_stored_privileges({"SELECT", "BOGUS", "UPDATE"}), (std::vector<P>{P::Select, P::Update}));
  // Repeats and order pass through unchanged; nothing is sorted or merged on the way to SQL.
  EXPECT_EQ(db::privilege_keywords({P::CreateTmpTables, P::Select, P::Select}),
            (std::vector<std::string>{"CREATE TEMPORARY TABLES", "SELECT", "SELECT"}));
}

TEST(DbClientHosts, RuleAndCanonicalForm) {
  struct Case {
    std::string host;
    std::string answer;  // the canonical form, or the refusal
  };
  // U+00A0 and U+3000 in UTF-8: whitespace outside ASCII, which must be refused at either end of a
  // host just as a plain space or a newline is.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80";
  const Case cases[] = {
      {"localhost", "localhost"},
      {" localhost", "invalid host:  localhost"},
      {"Localhost", "not an IP: Localhost"},
      {"localhost.", "not an IP: localhost."},
      {"", "invalid host: "},
      {"   ", "invalid host:    "},
      {"192.0.2.5 ", "invalid host: 192.0.2.5 "},
      {"192.0.2.5\n", "invalid host: 192.0.2.5\n"},
      {"192.0.2.5" + nbsp, "invalid host: 192.0.2.5" + nbsp},
      {ideographic + "192.0.2.5", "invalid host: " + ideographic + "192.0.2.5"},
      {"192.0.2.5 /24", "not an IP: 192.0.2.5 /24"},
      {"192.0.2.0/ 24", "bad CIDR prefix: 192.0.2.0/ 24"},
      {"203.0.113.7", "203.0.113.7"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.0/+24", "192.0.2.0/24"},
      {"192.0.2.0/024", "192.0.2.0/24"},
      {"192.0.2.0/0000024", "192.0.2.0/24"},
      {"10.1.2.3/8", "10.1.2.3/8"},
      {"192.0.2.0/", "bad CIDR prefix: 192.0.2.0/"},
      {"192.0.2.0/+", "bad CIDR prefix: 192.0.2.0/+"},
      {"192.0.2.0/-1", "bad CIDR prefix: 192.0.2.0/-1"},
      {"192.0.2.0/24/8", "bad CIDR prefix: 192.0.2.0/24/8"},
      {"192.0.2.0/256", "bad CIDR prefix: 192.0.2.0/256"},
      {"192.0.2.0/33", "CIDR prefix out of range: 192.0.2.0/33"},
      {"192.0.2.0/0", "all-hosts CIDR (/0) not allowed: 192.0.2.0/0"},
      {"2001:db8::/129", "CIDR prefix out of range: 2001:db8::/129"},
      {"2001:db8::/128", "2001:db8::/128"},
      {"2001:db8::/33", "2001:db8::/33"},
      {"0.0.0.0", "unspecified/all-hosts address not allowed: 0.0.0.0"},
      {"0.0.0.0/32", "unspecified/all-hosts address not allowed: 0.0.0.0/32"},
      {"0.0.0.0/8", "unspecified/all-hosts address not allowed: 0.0.0.0/8"},
      {"::", "unspecified/all-hosts address not allowed: ::"},
      {"::/0", "unspecified/all-hosts address not allowed: ::/0"},
      {"0:0:0:0:0:0:0:0", "unspecified/all-hosts address not allowed: 0:0:0:0:0:0:0:0"},
      {"::0.0.0.0", "unspecified/all-hosts address not allowed: ::0.0.0.0"},
      {"::1", "::1"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.0.0.%", "not an IP: 10.0.0.%"},
      {"db.example.test", "not an IP: db.example.test"},
      {"[2001:db8::1]", "not an IP: [2001:db8::1]"},
      {"fe80::1%eth0", "not an IP: fe80::1%eth0"},
      {"1.2.3", "not an IP: 1.2.3"},
      {"256.1.1.1", "not an IP: 256.1.1.1"},
      {"010.0.0.1", "not an IP: 010.0.0.1"},
      {"10.0.0.0/255.0.0.0", "bad CIDR prefix: 10.0.0.0/255.0.0.0"},
      {"/24", "not an IP: /24"},
      // One address, one form: case, leading zeros and compression never make a second host.
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:0DB8:0:0:0:0:0:0001/064", "2001:db8::1/64"},
      {"1111:2222:3333:4444:5555:6666:255.255.255.255/128", "1111:2222:3333:4444:5555:6666:ffff:ffff/128"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      // IPv4-mapped forms: the IPv4 form is the one.
      {"::ffff:192.0.2.5", "not an IP: ::ffff:192.0.2.5"},
      {"::FFFF:c000:205", "not an IP: ::FFFF:c000:205"},
      {"0:0:0:0:0:ffff:192.0.2.5/120", "not an IP: 0:0:0:0:0:ffff:192.0.2.5/120"},
      {"::ffff:0.0.0.0", "not an IP: ::ffff:0.0.0.0"},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks of a failing host visible in the output.
    SCOPED_TRACE("host '" + c.host + "'");
    const auto r = db::validate_remote_host(c.host);
    EXPECT_EQ(r ? *r : r.error(), c.answer);
  }
}

}  // namespace
