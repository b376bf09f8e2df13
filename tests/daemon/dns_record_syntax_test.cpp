// The record rules: which owner names and contents a zone's record may hold, and what the DNS
// server is sent for them.
#include "daemon/dns/record_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::dns {
namespace {

std::string refusal(const validate::Check& c) { return c ? "" : c.error().field + ": " + c.error().message; }

TEST(RecordSyntax, OwnerNames) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 4 labels of 63 and the zone: 4 * 64 + "zone.test" (9) = 265 > 253; 3 labels fit.
  const std::string long_name = l63 + "." + l63 + "." + l63 + "." + l63;
  struct Case {
    std::string name;
    std::string owner;    // "" when refused
    std::string problem;  // the refusal's start
  };
  const std::vector<Case> cases = {
      {"@", "zone.test.", ""},
      {"", "zone.test.", ""},
      {"www", "www.zone.test.", ""},
      {"WWW.Shop", "www.shop.zone.test.", ""},
      {"_sip._tcp", "_sip._tcp.zone.test.", ""},
      {"*", "*.zone.test.", ""},
      {"*.shop", "*.shop.zone.test.", ""},
      {"x-1", "x-1.zone.test.", ""},
      {"www.zone.test", "www.zone.test.", ""},
      {"www.Zone.Test.", "www.zone.test.", ""},
      {"zone.test.", "zone.test.", ""},
      {l63, l63 + ".zone.test.", ""},
      {l63 + "." + l63 + "." + l63, l63 + "." + l63 + "." + l63 + ".zone.test.", ""},
      {"a b", "", "label 'a b' holds a character other than letters, digits, '-' and '_'"},
      {"t6\n", "", "must not hold control characters"},
      {"t\x7f", "", "must not hold control characters"},
      {l64, "", "label '" + l64 + "' is longer than 63 bytes"},
      {long_name, "", "is 265 bytes long, more than 253"},
      {"a..b", "", "has an empty label"},
      {".x", "", "has an empty label"},
      {"a.*", "", "'*' may only be the whole first label"},
      {"x*", "", "'*' may only be the whole first label"},
      {"-x", "", "label '-x' begins or ends with '-'"},
      {"x-", "", "label 'x-' begins or ends with '-'"},
      {"caf\xC3\xA9", "", "label 'caf\xC3\xA9' holds a character other than"},
      {"x.other.test.", "", "x.other.test. is not inside the zone zone.test."},
      {"zone.test.evil.", "", "zone.test.evil. is not inside the zone zone.test."},
      {"myzone.test.", "", "myzone.test. is not inside the zone zone.test."},
      {".", "", ". is not inside the zone zone.test."},
      // Written without the final dot but ending like a name of another zone beside this one.
      {"x.other.test", "", "x.other.test. is not inside the zone zone.test. (a name relative to the zone"},
      {"test", "", "test. is not inside the zone zone.test."},
  };
  for (const std::string zone : {"zone.test", "Zone.Test."}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " in " + zone);
      auto owner = owner_name(c.name, zone);
      if (!c.owner.empty()) {
        ASSERT_TRUE(owner) << owner.error().message;
        EXPECT_EQ(*owner, c.owner);
        continue;
      }
      ASSERT_FALSE(owner) << *owner;
      EXPECT_EQ(owner.error().field, "name");
      EXPECT_TRUE(owner.error().message.starts_with(c.problem)) << owner.error().message;
      // Every refusal says what is expected.
      EXPECT_NE(owner.error().message.find("; expected '@', or labels of letters, digits"), std::string::npos)
          << owner.error().message;
    }
  }
}

TEST(RecordSyntax, ContentsPerType) {
  auto strings = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " \"" : "\"") + std::string(size, 'x') + "\"";
    return out;
  };
  struct Case {
    std::string rtype, content;
    std::string problem;  // "" for good content, else the refusal's start
  };
  const std::string host = "must be an absolute host name ending in '.'";
  const std::string txt = "must be one or more quoted strings";
  const std::vector<Case> cases = {
      {"A", "192.0.2.1", ""},
      {"A", "0.0.0.0", ""},
      {"A", "255.255.255.255", ""},
      {"A", "999.1.1.1", "must be an IPv4 address"},
      {"A", "01.1.1.1", "must be an IPv4 address"},
      {"A", "1.1.1", "must be an IPv4 address"},
      {"A", "not-an-ip", "must be an IPv4 address"},
      {"A", "192.0.2.1 ", "must be an IPv4 address"},
      {"A", "192.0.2.1\n192.0.2.2", "must not hold control characters; expected an IPv4 address"},
      {"A", "", "must be an IPv4 address"},
      {"AAAA", "2001:db8::1", ""},
      {"AAAA", "2001:DB8:0:0:0:0:0:1", ""},
      {"AAAA", "::", ""},
      {"AAAA", "::ffff:192.0.2.1", "must be an IPv6 address"},
      {"AAAA", "fe80::1%eth0", "must be an IPv6 address"},
      {"AAAA", "2001:db8:::1", "must be an IPv6 address"},
      {"AAAA", "192.0.2.1", "must be an IPv6 address"},
      {"CNAME", "www.example.com.", ""},
      {"CNAME", "_x.Example.COM.", ""},
      {"CNAME", "www", host},
      {"CNAME", "www.example.com", host},
      {"CNAME", ".", host},
      {"CNAME", "", host},
      {"CNAME", "a b.example.", host},
      {"CNAME", "*.example.", host},
      {"NS", "ns1.example.net.", ""},
      {"NS", "ns1..example.", host},
      {"PTR", "host.example.net.", ""},
      {"PTR", "host", host},
      {"MX", "mail.example.com.", ""},
      {"MX", ".", ""},
      {"MX", "mail", "must be the mail server's absolute host name"},
      {"MX", "10 mail.example.com.", "must be the mail server's absolute host name"},
      {"SRV", "5 5060 sip.example.com.", ""},
      {"SRV", "0 0 .", ""},
      {"SRV", "65535 65535 sip.example.", ""},
      {"SRV", "5 70000 sip.example.", "must be weight (0 to 65535), port"},
      {"SRV", "5 05060 sip.example.", "must be weight (0 to 65535), port"},
      {"SRV", "5  5060 sip.example.", "must be weight (0 to 65535), port"},
      {"SRV", "10 5 5060 sip.example.", "must be weight (0 to 65535), port"},
      {"SRV", "5 5060 sip", "must be weight (0 to 65535), port"},
      {"TXT", "\"v=spf1 -all\"", ""},
      {"TXT", "\"\"", ""},
      {"TXT", R"("a\"b" "c\\d" "\065\255")", ""},
      {"TXT", "\"caf\xC3\xA9\"", ""},
      {"TXT", strings(1, 255), ""},
      {"TXT", strings(20, 255), ""},
      {"TXT", strings(257, 254), ""},  // 65535 bytes on the wire: 257 strings of 1 + 254
      {"TXT", "", txt},
      {"TXT", "unquoted", txt},
      {"TXT", "\"a\"\"b\"", txt},
      {"TXT", "\"a\"  \"b\"", txt},
      {"TXT", "\"a\" ", txt},
      {"TXT", " \"a\"", txt},
      {"TXT", "\"open", txt},
      {"TXT", R"("bad\")", txt},
      {"TXT", R"("\300")", txt},
      {"TXT", R"("\25")", txt},
      {"TXT", "\"line\nbreak\"", "must not hold control characters; expected one or more quoted strings"},
      {"TXT", "\"tab\there\"", "must not hold control characters"},
      {"TXT", strings(1, 256), "holds a string of 256 bytes; expected one or more quoted strings"},
      {"TXT", strings(256, 255), "is 65536 bytes on the wire, more than a record holds (65535)"},
      {"CAA", "0 issue \"letsencrypt.org\"", ""},
      {"CAA", "128 iodef \"mailto:a@example.com\"", ""},
      {"CAA", "0 issue \";\"", ""},
      {"CAA", "0 issue letsencrypt.org", "must be flags (0 to 255)"},
      {"CAA", "256 issue \"x\"", "must be flags (0 to 255)"},
      {"CAA", "0 is-sue \"x\"", "must be flags (0 to 255)"},
      {"CAA", "0 issue \"x\" \"y\"", "must be flags (0 to 255)"},
      {"CAA", "0 issue", "must be flags (0 to 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtype + " " + c.content.substr(0, 80));
    const std::string got = refusal(content(c.rtype, c.content));
    if (c.problem.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with("content: " + c.problem)) << got;
    }
  }
}

TEST(RecordSyntax, PriorityAndWhatTheServerIsSent) {
  EXPECT_EQ(refusal(priority("MX", 0)), "");
  EXPECT_EQ(refusal(priority("SRV", 65535)), "");
  for (auto prio : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{-1}, std::optional<std::int32_t>{65536}}) {
    EXPECT_EQ(refusal(priority("MX", prio)), "prio: required for MX and SRV, 0..=65535");
    EXPECT_EQ(refusal(priority("SRV", prio)), "prio: required for MX and SRV, 0..=65535");
    EXPECT_EQ(refusal(priority("A", prio)), "");
  }
  EXPECT_EQ(server_content("MX", "mail.example.com.", 10), "10 mail.example.com.");
  EXPECT_EQ(server_content("SRV", "5 5060 sip.example.com.", 0), "0 5 5060 sip.example.com.");
  EXPECT_EQ(server_content("AAAA", "2001:DB8:0:0:0:0:0:1", std::nullopt), "2001:db8::1");
  EXPECT_EQ(server_content("TXT", "\"a\" \"b\"", 5), "\"a\" \"b\"");
  EXPECT_EQ(server_content("A", "192.0.2.1", 5), "192.0.2.1");
}

}  // namespace
}  // namespace halvenord::dns
