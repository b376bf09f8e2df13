// The zone-apply job's plan: record rows in, the RRsets sent and deleted out.
#include "daemon/jobs/kinds/dns_zone_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::jobs::kinds::dns_zone_apply {
namespace {

using pdns::RecordType;
using pdns::RRset;

// Builds one stored row for the tables below. A case that leaves out the TTL gets 3600, and one
// that leaves out `prio` has none at all, which is how the MX case without a priority provokes its
// "required" error.
RecordRow row(std::string name, std::string type, std::string content, std::int32_t ttl = 3600,
              std::optional<std::int32_t> prio = std::nullopt) {
  return {std::move(name), std::move(type), std::move(content), ttl, prio};
}

// Builds an expected RRset. The contents keep the order given, so a case must list them in the
// order the plan yields.
RRset rrset(std::string name, RecordType type, std::uint32_t ttl, std::vector<std::string> contents) {
  RRset out{std::move(name), {}, ttl, type};
  for (auto& c : contents) out.records.push_back({std::move(c), false});
  return out;
}

// Each table case goes through `plan` with an empty published set, so the rows alone decide the
// result. Expected RRsets are ordered by name, and for one name A comes before AAAA although the
// AAAA rows are given first. Contents stay in row order, as the TXT case shows.
TEST(ZoneApplyPlan, RowsBecomeRRsetsInTheServersForm) {
  struct Case {
    std::string what;
    std::vector<RecordRow> rows;
    std::vector<RRset> sent;
  };
  const std::vector<Case> cases = {
      {"apex spellings are one RRset, with the shortest of its rows' TTLs",
       {row("@", "A", "192.0.2.1", 600), row("", "A", "192.0.2.2", 300), row("zone.test.", "A", "192.0.2.3")},
       {rrset("zone.test.", RecordType::A, 300, {"192.0.2.1", "192.0.2.2", "192.0.2.3"})}},
      {"relative and absolute spellings of one name, any letter case",
       {row("shop", "A", "192.0.2.7"), row("Shop.Zone.Test.", "a", "192.0.2.8"), row("SHOP.zone.test", "A", "192.0.2.9")},
       {rrset("shop.zone.test.", RecordType::A, 3600, {"192.0.2.7", "192.0.2.8", "192.0.2.9"})}},
      {"identical contents and spellings of one address are sent once",
       {row("dup", "AAAA", "2001:db8::1"), row("dup", "AAAA", "2001:DB8:0::1"), row("dup", "AAAA", "2001:db8::2"),
        row("dup", "AAAA", "::ffff:192.0.2.1"), row("dup", "AAAA", "::FFFF:C000:0201"), row("dup", "A", "192.0.2.1"),
        row("dup", "A", "192.0.2.1")},
       {rrset("dup.zone.test.", RecordType::A, 3600, {"192.0.2.1"}),
        rrset("dup.zone.test.", RecordType::AAAA, 3600, {"2001:db8::1", "2001:db8::2", "::ffff:c000:201"})}},
      {"TTLs below a minute are sent as a minute",
       {row("short", "A", "192.0.2.1", 30), row("negative", "A", "192.0.2.2", -5)},
       {rrset("negative.zone.test.", RecordType::A, 60, {"192.0.2.2"}),
        rrset("short.zone.test.", RecordType::A, 60, {"192.0.2.1"})}},
      {"MX and SRV carry their priority in front",
       {row("@", "MX", "mail.zone.test.", 3600, 10), row("@", "mx", "mx.example.net.", 3600, 20),
        row("_sip._tcp", "SRV", "5 5060 sip.zone.test.", 3600, 10), row("_none._tcp", "SRV", "0 0 .", 3600, 0)},
       {rrset("_none._tcp.zone.test.", RecordType::SRV, 3600, {"0 0 0 ."}),
        rrset("_sip._tcp.zone.test.", RecordType::SRV, 3600, {"10 5 5060 sip.zone.test."}),
        rrset("zone.test.", RecordType::MX, 3600, {"10 mail.zone.test.", "20 mx.example.net."})}},
      {"other contents are sent as stored",
       {row("t", "TXT", R"("v=spf1 \"quoted\" \\ back")"), row("t", "TXT", R"("")"), row("t", "TXT", R"("line\010break" "two")"),
        row("@", "CAA", R"(0 issue "letsencrypt.org")"), row("ptr", "PTR", "host.example.net."),
        row("www", "CNAME", "web.zone.test."), row("sub", "NS", "ns1.example.net.")},
       {rrset("ptr.zone.test.", RecordType::PTR, 3600, {"host.example.net."}),
        rrset("sub.zone.test.", RecordType::NS, 3600, {"ns1.example.net."}),
        rrset("t.zone.test.", RecordType::TXT, 3600,
              {R"("v=spf1 \"quoted\" \\ back")", R"("")", R"("line\010break" "two")"}),
        rrset("www.zone.test.", RecordType::CNAME, 3600, {"web.zone.test."}),
        rrset("zone.test.", RecordType::CAA, 3600, {R"(0 issue "letsencrypt.org")"})}},
  };
  // The zone's own spelling must not matter: without the final dot, with it, or in mixed case, the
  // same lower-case absolute names are expected.
  for (const std::string zone : {"zone.test", "zone.test.", "Zone.Test"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " in " + zone);
      auto planned = plan(zone, c.rows, {});
      // The plan is dereferenced below, so a failed one has to end the test here.
      ASSERT_TRUE(planned) << planned.error().to_string();
      EXPECT_EQ(planned->replacements, c.sent);
      // Nothing was published before, so there is nothing to delete.
      EXPECT_TRUE(planned->deletions.empty());
    }
  }
}

// A row the record rules refuse (one written before a rule existed), or rows the server would
// refuse together, fail the plan with a text naming the row.
TEST(ZoneApplyPlan, OneBadRowStopsTheWholePlan) {
  struct Case {
    std::vector<RecordRow> rows;
    std::string error;  // the error's start
  };
  // Good rows stand beside bad ones in several cases to show that one bad row yields an error and
  // no partial plan. `myzone.test` ends with the letters of `zone.test` but not at a label
  // boundary, so it is read as relative and shown as `myzone.test.zone.test.`. In the CNAME
  // conflict, `A.zone.test.` and `a` meet only after names are normalised, and the message lists
  // the types at that name (A, TXT), not the TXT of `b`.
  const std::vector<Case> cases = {
      {{row("a", "A", "192.0.2.1"), row("b", "spf", "v=spf1")}, "validation: rtype: unsupported record type: SPF"},
      // The zone's own SOA is never a row's to replace.
      {{row("@", "SOA", "ns1.zone.test. hostmaster.zone.test. 1 10800 3600 604800 60")},
       "validation: rtype: unsupported record type: SOA"},
      {{row("a", "A", "192.0.2.1"), row("mail.other.test.", "A", "192.0.2.2")},
       "validation: name: mail.other.test. A: mail.other.test. is not inside the zone zone.test.; expected"},
      {{row("myzone.test", "A", "192.0.2.2")},
       "validation: name: myzone.test.zone.test. A: myzone.test. is not inside the zone zone.test. (a name relative"},
      {{row("a b", "A", "192.0.2.2")}, "validation: name: a b.zone.test. A: label 'a b' holds a character"},
      {{row("b", "A", "not-an-address")}, "validation: content: b.zone.test. A: must be an IPv4 address"},
      {{row("t", "TXT", "unquoted")}, "validation: content: t.zone.test. TXT: must be one or more quoted strings"},
      {{row("w", "CNAME", "web")}, "validation: content: w.zone.test. CNAME: must be an absolute name"},
      {{row("@", "MX", "_mx.example.", 3600, 10)},
       "validation: content: zone.test. MX: _mx.example.: label '_mx' holds a character other than letters, digits "
       "and '-'"},
      {{row("@", "MX", "mail.example.")}, "validation: prio: zone.test. MX: required for MX and SRV, 0..=65535"},
      {{row("a", "A", "192.0.2.1"), row("b", "TXT", "\"x\""), row("A.zone.test.", "cname", "elsewhere.example."),
        row("a", "TXT", "\"y\"")},
       "validation: name: a.zone.test. has a CNAME beside other records (A, TXT)"},
      {{row("c", "CNAME", "one.example."), row("c", "CNAME", "two.example.")},
       "validation: name: c.zone.test. has more than one CNAME"},
      {{row("@", "CNAME", "elsewhere.example.")},
       "validation: name: zone.test. is the zone's apex, which holds its SOA and NS records: it cannot have a CNAME"},
      // Nor its name servers.
      {{row("a", "A", "192.0.2.1"), row("@", "NS", "ns9.example.net.")},
       "validation: name: zone.test. NS: the NS records of the zone's apex are its name servers, which are the zone's "
       "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto planned = plan("zone.test", c.rows, {});
    ASSERT_FALSE(planned);
    // Only the start is compared, so a case may stop before the explanatory end of a message.
    EXPECT_TRUE(planned.error().to_string().starts_with(c.error)) << planned.error().to_string();
  }
}

// Follows ten published entries through one plan: three are deleted, three forgotten, `shop` is
// replaced because it still has a row, the apex NS and SOA appear in no list, and the second `old`
// TXT adds nothing.
TEST(ZoneApplyPlan, OnlyPublishedRRsetsWithoutRowsAreDeletedAndNamesTheServerCannotHoldAreForgotten) {
  // `old.zone.test.` TXT is listed twice on purpose: duplicates must collapse into one deletion.
  const std::vector<RRsetKey> published = {
      {"www.zone.test.", "A"},    {"old.zone.test.", "TXT"}, {"shop.zone.test.", "A"},
      {"zone.test.", "NS"},       {"zone.test.", "SOA"},     {"sub.zone.test.", "NS"},
      {"old.zone.test.", "TXT"},  {"a b.zone.test.", "A"},   {"t6\n.zone.test.", "A"},
      {"x.zone.test.", "SPF"},
  };
  auto planned = plan("zone.test", {row("shop", "A", "192.0.2.7")}, published);
  ASSERT_TRUE(planned) << planned.error().to_string();
  // The apex NS and the SOA belong to the zone; a delegation does not.
  EXPECT_EQ(planned->deletions, (std::vector<RRsetKey>{{"old.zone.test.", "TXT"},
                                                       {"sub.zone.test.", "NS"},
                                                       {"www.zone.test.", "A"}}));
  // A space or a newline in the name puts an entry here, and so does an unsupported type such as
  // SPF even though its name is fine.
  EXPECT_EQ(planned->forgotten, (std::vector<RRsetKey>{{"a b.zone.test.", "A"},
                                                       {"t6\n.zone.test.", "A"},
                                                       {"x.zone.test.", "SPF"}}));
  EXPECT_EQ(planned->replacements, (std::vector<RRset>{rrset("shop.zone.test.", RecordType::A, 3600, {"192.0.2.7"})}));
}

// An RRset the server holds that the published set does not list was made outside the panel:
// a plan that would replace it is refused, naming it; what the panel published, and what it
// only deletes or never touches, pass.
TEST(ZoneApplyPlan, AnRRsetMadeOutsideThePanelIsNeverReplaced) {
  // What the server holds, less what is in `published`, counts as made outside: here the apex SOA
  // and NS and the `legacy` A.
  const std::vector<pdns::HeldRRset> held = {
      {"zone.test.", "SOA"}, {"zone.test.", "NS"}, {"legacy.zone.test.", "A"}, {"www.zone.test.", "A"},
      {"old.zone.test.", "TXT"}};
  const std::vector<RRsetKey> published = {{"www.zone.test.", "A"}, {"old.zone.test.", "TXT"}};
  struct Case {
    std::vector<RecordRow> rows;
    std::string error;  // "" when the plan passes
  };
  // The match is on name and type together. A TXT at `legacy` passes beside the held A, and MX and
  // TXT at the apex pass beside its NS and SOA. `Legacy` with type A is refused, since it is
  // lower-cased before the comparison.
  const std::vector<Case> cases = {
      {{row("www", "A", "192.0.2.1"), row("new", "A", "192.0.2.2"), row("legacy", "TXT", "\"t\"")}, ""},
      {{row("www", "A", "192.0.2.1"), row("Legacy", "A", "192.0.2.77")},
       "validation: name: legacy.zone.test. A is held by the zone from outside the panel: its records cannot be "
       "written here"},
      {{row("@", "MX", "mx.example.net.", 3600, 10), row("@", "TXT", "\"t\"")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto planned = plan("zone.test", c.rows, published);
    // Planning succeeds even for the refused case, because `plan` never sees what the server
    // holds. Only `leaves_outside_alone` can find that conflict, so it has to be called on the
    // finished plan.
    ASSERT_TRUE(planned) << planned.error().to_string();
    const auto left = leaves_outside_alone(*planned, published, held);
    // An empty string stands for a plan that passed, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(left ? "" : left.error().to_string(), c.error);
  }
}

TEST(ZoneApplyPlan, QualifiedNames) {
  struct Case {
    std::string name, zone, qualified;
  };
  // A final dot marks a name as absolute, so `mail.other.test.` comes back unchanged even though
  // it lies outside the zone; refusing it is left to `plan`. Without the dot, the zone is appended
  // unless the name already ends in it at a label boundary: `shop.zone.test` only gains the dot,
  // while `myzone.test` becomes `myzone.test.zone.test.`.
  const std::vector<Case> cases = {
      {"@", "zone.test", "zone.test."},          {"", "zone.test.", "zone.test."},
      {"shop", "zone.test", "shop.zone.test."},  {"shop.zone.test", "zone.test", "shop.zone.test."},
      {"mail.other.test.", "zone.test", "mail.other.test."},
      {"myzone.test", "zone.test", "myzone.test.zone.test."},
      {"WWW", "Zone.Test.", "www.zone.test."},   {"*.Shop", "zone.test", "*.shop.zone.test."},
  };
  for (const auto& c : cases) EXPECT_EQ(qualify_name(c.name, c.zone), c.qualified) << c.name << " in " << c.zone;
}

}  // namespace
}  // namespace halvenord::jobs::kinds::dns_zone_apply
