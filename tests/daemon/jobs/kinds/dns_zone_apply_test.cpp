// The zone-apply job's plan: record rows in, the RRsets sent and deleted out.
#include "daemon/jobs/kinds/dns_zone_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::jobs::kinds::dns_zone_apply {
namespace {

using pdns::RecordType;
using pdns::RRset;

RecordRow row(std::string name, std::string type, std::string content, std::int32_t ttl = 3600,
              std::optional<std::int32_t> prio = std::nullopt) {
  return {std::move(name), std::move(type), std::move(content), ttl, prio};
}

RRset rrset(std::string name, RecordType type, std::uint32_t ttl, std::vector<std::string> contents) {
  RRset out{std::move(name), {}, ttl, type};
  for (auto& c : contents) out.records.push_back({std::move(c), false});
  return out;
}

TEST(ZoneApplyPlan, RowsBecomeRRsetsInTheServersForm) {
  const std::string long_text(300, 'a');
  // 254 bytes and a two-byte character: the character is not cut between two strings.
  const std::string wide_text = std::string(254, 'b') + "\xC3\xA9";
  struct Case {
    std::string what;
    std::vector<RecordRow> rows;
    std::vector<RRset> sent;
  };
  const std::vector<Case> cases = {
      {"apex spellings are one RRset, the first row's TTL",
       {row("@", "A", "192.0.2.1", 300), row("", "A", "192.0.2.2", 600), row("zone.test.", "A", "192.0.2.3")},
       {rrset("zone.test.", RecordType::A, 300, {"192.0.2.1", "192.0.2.2", "192.0.2.3"})}},
      {"relative and absolute spellings of one name, any letter case",
       {row("shop", "A", "192.0.2.7"), row("Shop.Zone.Test.", "a", "192.0.2.8"), row("SHOP.zone.test", "A", "192.0.2.9")},
       {rrset("shop.zone.test.", RecordType::A, 3600, {"192.0.2.7", "192.0.2.8", "192.0.2.9"})}},
      {"a name ending in the zone's text is inside it only at a label boundary",
       {row("myzone.test", "A", "192.0.2.1"), row("a.zone.test", "A", "192.0.2.2")},
       {rrset("a.zone.test.", RecordType::A, 3600, {"192.0.2.2"}),
        rrset("myzone.test.zone.test.", RecordType::A, 3600, {"192.0.2.1"})}},
      {"identical contents are sent once",
       {row("dup", "AAAA", "2001:db8::1"), row("dup", "AAAA", "2001:db8::1"), row("dup", "AAAA", "2001:db8::2")},
       {rrset("dup.zone.test.", RecordType::AAAA, 3600, {"2001:db8::1", "2001:db8::2"})}},
      {"TTLs below a minute are sent as a minute",
       {row("short", "A", "192.0.2.1", 30), row("negative", "A", "192.0.2.2", -5)},
       {rrset("negative.zone.test.", RecordType::A, 60, {"192.0.2.2"}),
        rrset("short.zone.test.", RecordType::A, 60, {"192.0.2.1"})}},
      {"name targets are made absolute",
       {row("www", "CNAME", "web"), row("cdn", "CNAME", "edge.example.net."), row("self", "CNAME", "host.zone.test"),
        row("@", "NS", " ns1 "), row("apex", "CNAME", "@")},
       {rrset("apex.zone.test.", RecordType::CNAME, 3600, {"zone.test."}),
        rrset("cdn.zone.test.", RecordType::CNAME, 3600, {"edge.example.net."}),
        rrset("self.zone.test.", RecordType::CNAME, 3600, {"host.zone.test."}),
        rrset("www.zone.test.", RecordType::CNAME, 3600, {"web.zone.test."}),
        rrset("zone.test.", RecordType::NS, 3600, {"ns1.zone.test."})}},
      {"MX and SRV carry their priority; a row without one keeps its content's",
       {row("@", "MX", "mail", 3600, 10), row("@", "mx", "20  mx.example.net.", 3600),
        row("_sip._tcp", "SRV", "5 5060 sip", 3600, 10), row("_none._tcp", "SRV", "0 0 .", 3600, 0)},
       {rrset("_none._tcp.zone.test.", RecordType::SRV, 3600, {"0 0 0 ."}),
        rrset("_sip._tcp.zone.test.", RecordType::SRV, 3600, {"10 5 5060 sip.zone.test."}),
        rrset("zone.test.", RecordType::MX, 3600, {"10 mail.zone.test.", "20 mx.example.net."})}},
      {"TXT is quoted in strings of at most 255 bytes",
       {row("t", "TXT", R"(v=spf1 "quoted" \ back)"), row("t", "TXT", ""), row("t", "TXT", "line\nbreak"),
        row("long", "TXT", long_text), row("wide", "TXT", wide_text)},
       {rrset("long.zone.test.", RecordType::TXT, 3600,
              {"\"" + std::string(255, 'a') + "\" \"" + std::string(45, 'a') + "\""}),
        rrset("t.zone.test.", RecordType::TXT, 3600, {R"("v=spf1 \"quoted\" \\ back")", R"("")", R"("line\010break")"}),
        rrset("wide.zone.test.", RecordType::TXT, 3600,
              {"\"" + std::string(254, 'b') + "\" \"\xC3\xA9\""})}},
      {"CAA, PTR and A contents are sent as stored",
       {row("@", "CAA", R"(0 issue "letsencrypt.org")"), row("ptr", "PTR", "host.example.net."),
        row("v4", "A", "192.0.2.1")},
       {rrset("ptr.zone.test.", RecordType::PTR, 3600, {"host.example.net."}),
        rrset("v4.zone.test.", RecordType::A, 3600, {"192.0.2.1"}),
        rrset("zone.test.", RecordType::CAA, 3600, {R"(0 issue "letsencrypt.org")"})}},
  };
  for (const std::string zone : {"zone.test", "zone.test.", "Zone.Test"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " in " + zone);
      auto planned = plan(zone, c.rows, {});
      ASSERT_TRUE(planned) << planned.error().to_string();
      EXPECT_EQ(planned->replacements, c.sent);
      EXPECT_TRUE(planned->deletions.empty());
    }
  }
}

TEST(ZoneApplyPlan, OneBadRowStopsTheWholePlan) {
  struct Case {
    std::vector<RecordRow> rows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{row("a", "A", "192.0.2.1"), row("b", "spf", "v=spf1")}, "validation: rtype: unsupported record type: SPF"},
      {{row("a", "A", "192.0.2.1"), row("mail.other.test.", "A", "192.0.2.2")},
       "validation: name: mail.other.test. is not inside the zone zone.test."},
      {{row("zone.test.evil.", "A", "192.0.2.2")},
       "validation: name: zone.test.evil. is not inside the zone zone.test."},
      {{row("a", "A", "192.0.2.1"), row("b", "TXT", "x"), row("A.zone.test.", "cname", "elsewhere.example."),
        row("a", "TXT", "y")},
       "validation: name: a.zone.test. has a CNAME beside other records (A, TXT)"},
      {{row("c", "CNAME", "one.example."), row("c", "CNAME", "two.example.")},
       "validation: name: c.zone.test. has more than one CNAME"},
      {{row("w", "CNAME", "  ")}, "validation: content: w.zone.test. CNAME has an empty target"},
      {{row("sub", "NS", "")}, "validation: content: sub.zone.test. NS has an empty target"},
      {{row("@", "MX", " ", 3600, 10)}, "validation: content: zone.test. MX has an empty target"},
      {{row("@", "MX", "10")}, "validation: content: zone.test. MX has an empty target"},
  };
  for (const auto& c : cases) {
    auto planned = plan("zone.test", c.rows, {});
    ASSERT_FALSE(planned) << c.error;
    EXPECT_EQ(planned.error().to_string(), c.error);
  }
}

TEST(ZoneApplyPlan, OnlyPublishedRRsetsWithoutRowsAreDeleted) {
  const std::vector<RRsetKey> published = {
      {"www.zone.test.", "A"},  {"old.zone.test.", "TXT"}, {"shop.zone.test.", "A"},
      {"zone.test.", "NS"},     {"zone.test.", "SOA"},     {"sub.zone.test.", "NS"},
      {"old.zone.test.", "TXT"},
  };
  auto planned = plan("zone.test", {row("shop", "A", "192.0.2.7")}, published);
  ASSERT_TRUE(planned) << planned.error().to_string();
  // The apex NS and the SOA belong to the zone; a delegation does not.
  EXPECT_EQ(planned->deletions, (std::vector<RRsetKey>{{"old.zone.test.", "TXT"},
                                                       {"sub.zone.test.", "NS"},
                                                       {"www.zone.test.", "A"}}));
  EXPECT_EQ(planned->replacements, (std::vector<RRset>{rrset("shop.zone.test.", RecordType::A, 3600, {"192.0.2.7"})}));
}

TEST(ZoneApplyPlan, QualifiedNames) {
  struct Case {
    std::string name, zone, qualified;
  };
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
