// The record rules: which owner names and contents a zone's record may hold, and what the DNS
// server is sent for them.
#include "daemon/dns/record_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::dns {
namespace {

// Turns a check into comparable text: "" when it passed, else the field and the message, as in
// "content: must be an IPv4 address...". The tables below therefore use "" to mean accepted.
std::string refusal(const validate::Check& c) { return c ? "" : c.error().field + ": " + c.error().message; }

TEST(RecordSyntax, OwnerNames) {
  // 63 bytes is the longest label DNS can carry, so this one must pass and the one a byte longer
  // must fail.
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
  // Each name is tried against two spellings of one zone, since neither the zone's letter case nor
  // its final dot may change the owner or the wording of a refusal.
  for (const std::string zone : {"zone.test", "Zone.Test."}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " in " + zone);
      auto owner = owner_name(c.name, zone);
      // An empty owner can mark a refused row because no accepted name yields one: the shortest
      // answer is the zone itself, "zone.test.".
      if (!c.owner.empty()) {
        // Fatal on purpose: the next line dereferences the result, which is valid only when it
        // holds a value.
        ASSERT_TRUE(owner) << owner.error().message;
        EXPECT_EQ(*owner, c.owner);
        continue;
      }
      // The mirror of the check above: error() may be read only once the result is known to hold
      // no value.
      ASSERT_FALSE(owner) << *owner;
      EXPECT_EQ(owner.error().field, "name");
      // Only the start of the message is compared, so a row can stop before the tail, which is the
      // same for all refusals and is checked separately below.
      EXPECT_TRUE(owner.error().message.starts_with(c.problem)) << owner.error().message;
      // Every refusal says what is expected.
      EXPECT_NE(owner.error().message.find("; expected '@', or labels of letters, digits"), std::string::npos)
          << owner.error().message;
    }
  }
}

TEST(RecordSyntax, ContentsPerType) {
  // Builds TXT content of n quoted strings with exactly one space between them, so strings(2, 3)
  // gives "xxx" "xxx". The single space matters: the table shows that two spaces, or none, are
  // refused.
  auto strings = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " \"" : "\"") + std::string(size, 'x') + "\"";
    return out;
  };
  const std::string l63(63, 'a');
  // Absolute names of 253 bytes without their final dot (255 on the wire), and of 254.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a') + ".";
  // Three labels with their dots take 3 * 64 = 192 bytes, and 62 more make 254. On the wire that
  // is 256 bytes, one past the limit of 255.
  const std::string n254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'a') + ".";
  struct Case {
    std::string rtype, content;
    std::string problem;  // "" for good content, else the refusal's start
  };
  // For CNAME and PTR a byte has a single accepted spelling: a space must be written \032, while
  // \065 is refused because 'A' stands for itself. An escape needs three digits and a value up to
  // 255, so \12 and \300 fail. An escaped byte counts once towards the label: \032 and 62 letters
  // make 63 and fit, one letter more does not.
  const std::string name = "must be an absolute name ending in '.'";
  // NS targets are held to host name letters, and the bare root "." is refused for them although
  // MX and SRV accept it.
  const std::string host = "must be an absolute host name ending in '.'";
  // The priority is a separate argument and never part of the content, so "10 mail.example.com."
  // is refused. A lone "." is the usual way to say that a domain takes no mail.
  const std::string mx = "must be the mail server's absolute host name";
  // Content is weight, port and target with single spaces between them. Numbers are decimal
  // without leading zeros and at most 65535, so "05060" and "70000" are both refused, as is a
  // fourth field holding the priority.
  const std::string srv = "must be weight (0 to 65535), port";
  // A string over 255 bytes is accepted but costs one length byte for each piece of 255. 65279
  // bytes need 256 pieces, 65279 + 256 = 65535, which just fits; 65280 also need 256 pieces and
  // come to 65536. Likewise 257 strings of 254 take 257 * 255 = 65535, while 256 strings of 255
  // take 256 * 256 = 65536.
  const std::string txt = "must be one or more quoted strings";
  // The tag is letters and digits, at most 255 of them because its length travels in one byte. The
  // oversized row counts flags 1, tag length 1, "issue" 5 and value 65531, together 65538.
  const std::string caa = "must be flags (0 to 255)";
  // Stands in the middle of a message, after the name and the label at fault, so the rows that use
  // it spell out the beginning themselves.
  const std::string host_chars = "holds a character other than letters, digits and '-'; expected ";
  // Three kinds of expectation share the last column: "" for accepted content, a text beginning
  // with "content: " that is matched as it stands, and any other text, to which the loop adds that
  // prefix. The order of the rules shows too: a control character is reported ahead of the type's
  // own form, and an address with a final dot gets its own message, though "256.2.3.4." is a name
  // because it is no valid address.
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
      {"AAAA", "::ffff:192.0.2.1", ""},
      {"AAAA", "::FFFF:192.0.2.1", ""},
      {"AAAA", "2001:db8::192.0.2.1", ""},
      {"AAAA", "::ffff:192.0.2.01", "must be an IPv6 address"},
      {"AAAA", "::ffff:192.0.2", "must be an IPv6 address"},
      {"AAAA", "fe80::1%eth0", "must be an IPv6 address"},
      {"AAAA", "2001:db8:::1", "must be an IPv6 address"},
      {"AAAA", "192.0.2.1", "must be an IPv6 address"},
      // CNAME and PTR targets: any name, in the one spelling the server gives back.
      {"CNAME", "www.example.com.", ""},
      {"CNAME", "_x.Example.COM.", ""},
      {"CNAME", ".", ""},
      {"CNAME", "*.example.", ""},
      {"CNAME", "x.*.example.", ""},
      {"CNAME", "-x-.example.", ""},
      {"CNAME", "a/b@c.example.", ""},
      {"CNAME", R"(a\032b.example.)", ""},
      {"CNAME", R"(a\.b\\c.example.)", ""},
      {"CNAME", R"(a\000\255.example.)", ""},
      {"CNAME", n253, ""},
      {"CNAME", R"(\032)" + std::string(62, 'a') + ".example.", ""},
      // Too long: said so, with the form.
      {"CNAME", R"(\032)" + std::string(63, 'a') + ".example.",
       "content: \\032" + std::string(63, 'a') + ".example.: label '\\032" + std::string(63, 'a') +
           "' is longer than 63 bytes; expected an absolute name"},
      {"CNAME", n254, "content: " + n254 + ": is 254 bytes long, more than 253; expected an absolute name"},
      {"PTR", n254 + "x.", "content: " + n254 + "x.: is 256 bytes long, more than 253; expected an absolute name"},
      {"CNAME", l63 + "a.example.", "content: " + l63 + "a.example.: label '" + l63 + "a' is longer than 63 bytes"},
      {"CNAME", R"(a\065b.example.)", name},  // 'A' is written as itself
      {"CNAME", R"(a\"b.example.)", name},
      {"CNAME", R"(a\300b.example.)", name},
      {"CNAME", R"(a\12b.example.)", name},
      {"CNAME", R"(a\.)", name},  // the final dot is escaped: not absolute
      {"CNAME", "a b.example.", name},
      {"CNAME", "caf\xC3\xA9.example.", name},
      {"CNAME", "www", name},
      {"CNAME", "www.example.com", name},
      {"CNAME", "a..example.", name},
      {"CNAME", "", name},
      {"PTR", "host.example.net.", ""},
      {"PTR", "_x.example.net.", ""},
      {"PTR", "host", name},
      // NS, MX and SRV targets: host names.
      {"NS", "ns1.example.net.", ""},
      {"NS", "NS-1.Example.net.", ""},
      // An IP address with a final dot is no name; names of numbers are.
      {"NS", "1.2.3.4.", "content: 1.2.3.4.: is an IP address with a final dot, not a name (name a host whose A or "
                         "AAAA record holds the address); expected an absolute host name"},
      {"NS", "256.2.3.4.", ""},
      {"NS", "1.2.3.4.5.", ""},
      {"CNAME", "192.0.2.1.", "content: 192.0.2.1.: is an IP address with a final dot, not a name"},
      {"CNAME", "192.0.2.01.", "content: 192.0.2.01.: is an IP address with a final dot"},
      {"CNAME", "2001:db8::1.", "content: 2001:db8::1.: is an IP address with a final dot"},
      {"CNAME", "::ffff:192.0.2.1.", "content: ::ffff:192.0.2.1.: is an IP address with a final dot"},
      {"CNAME", "192.0.2.1.in-addr.arpa.", ""},
      {"PTR", "198.51.100.7.", "content: 198.51.100.7.: is an IP address with a final dot"},
      {"MX", "192.0.2.25.", "content: 192.0.2.25.: is an IP address with a final dot, not a name (name a host whose "
                            "A or AAAA record holds the address); expected the mail server's"},
      {"MX", "2001:db8::25.", "content: 2001:db8::25.: is an IP address with a final dot"},
      {"SRV", "5 5060 192.0.2.26.", "content: 192.0.2.26.: is an IP address with a final dot"},
      {"NS", n253, ""},
      {"NS", "_ns.example.com.", "content: _ns.example.com.: label '_ns' " + host_chars + "an absolute host name"},
      {"NS", "*.example.com.", "content: *.example.com.: label '*' " + host_chars},
      {"NS", "-ns.example.com.", "content: -ns.example.com.: label '-ns' begins or ends with '-'; expected "},
      {"NS", "ns1..example.", "content: ns1..example.: has an empty label; expected "},
      {"NS", n254, "content: " + n254 + ": is 254 bytes long, more than 253; expected "},
      {"NS", ".", host},
      {"NS", "ns1.example.net", host},
      {"NS", "a b.example.", host},
      {"MX", "mail.example.com.", ""},
      {"MX", ".", ""},
      {"MX", "_x.example.com.", "content: _x.example.com.: label '_x' " + host_chars + "the mail server's"},
      {"MX", "x-.example.com.", "content: x-.example.com.: label 'x-' begins or ends with '-'"},
      {"MX", "mail", mx},
      {"MX", "10 mail.example.com.", mx},
      {"SRV", "5 5060 sip.example.com.", ""},
      {"SRV", "0 0 .", ""},
      {"SRV", "65535 65535 sip.example.", ""},
      {"SRV", "5 5060 _sip.example.com.", "content: _sip.example.com.: label '_sip' " + host_chars + "weight"},
      {"SRV", "5 70000 sip.example.", srv},
      {"SRV", "5 05060 sip.example.", srv},
      {"SRV", "5  5060 sip.example.", srv},
      {"SRV", "10 5 5060 sip.example.", srv},
      {"SRV", "5 5060 sip", srv},
      {"TXT", "\"v=spf1 -all\"", ""},
      {"TXT", "\"\"", ""},
      {"TXT", R"("a\"b" "c\\d" "\065\255" "\;")", ""},
      {"TXT", "\"caf\xC3\xA9\"", ""},
      {"TXT", strings(1, 255), ""},
      {"TXT", strings(1, 256), ""},  // served as strings of 255 and 1
      {"TXT", strings(20, 255), ""},
      {"TXT", strings(257, 254), ""},  // 65535 bytes on the wire: 257 strings of 1 + 254
      {"TXT", strings(1, 65279), ""},  // 65279 + 256 pieces' lengths = 65535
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
      {"TXT", strings(256, 255), "content: is 65536 bytes on the wire, more than a record holds (65535); expected " +
                                     txt.substr(std::string("must be ").size())},
      {"TXT", strings(1, 65280), "content: is 65536 bytes on the wire"},
      {"CAA", "0 issue \"letsencrypt.org\"", ""},
      {"CAA", "128 iodef \"mailto:a@example.com\"", ""},
      {"CAA", "0 issue \";\"", ""},
      {"CAA", "0 issue \"\"", ""},
      {"CAA", "0 abcdefghijklmnop \"x\"", ""},
      {"CAA", "0 " + std::string(255, 't') + " \"x\"", ""},
      {"CAA", "0 " + std::string(256, 't') + " \"x\"", caa},
      {"CAA", "0 issue letsencrypt.org", caa},
      {"CAA", "256 issue \"x\"", caa},
      {"CAA", "00 issue \"x\"", caa},
      {"CAA", "0 is-sue \"x\"", caa},
      {"CAA", "0 issue \"x\" \"y\"", caa},
      {"CAA", "0 issue \"\\300\"", caa},
      {"CAA", "0 issue", caa},
      {"CAA", "0 issue \"" + std::string(65531, 'v') + "\"", "content: is 65538 bytes on the wire"},
  };
  for (const auto& c : cases) {
    // Some contents run to more than 65000 bytes, so the trace shows just the first 80.
    SCOPED_TRACE(c.rtype + " " + c.content.substr(0, 80));
    const std::string got = refusal(content(c.rtype, c.content));
    // Compared for equality and not merely tested for emptiness, so that a wrong refusal prints
    // its text when the row fails.
    if (c.problem.empty()) {
      EXPECT_EQ(got, "");
    } else if (c.problem.starts_with("content: ")) {
      EXPECT_TRUE(got.starts_with(c.problem)) << got;
    } else {
      EXPECT_TRUE(got.starts_with("content: " + c.problem)) << got;
    }
  }
}

TEST(RecordSyntax, PriorityAndWhatTheServerIsSent) {
  EXPECT_EQ(refusal(priority("MX", 0)), "");
  EXPECT_EQ(refusal(priority("SRV", 65535)), "");
  // The three ways to be wrong: missing, one below the range and one above it. A type without a
  // priority accepts them all, as the "A" line shows.
  for (auto prio : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{-1}, std::optional<std::int32_t>{65536}}) {
    EXPECT_EQ(refusal(priority("MX", prio)), "prio: required for MX and SRV, 0..=65535");
    EXPECT_EQ(refusal(priority("SRV", prio)), "prio: required for MX and SRV, 0..=65535");
    EXPECT_EQ(refusal(priority("A", prio)), "");
  }
  struct Sent {
    std::string rtype, content;
    std::optional<std::int32_t> prio;
    std::string sent;
  };
  const std::vector<Sent> cases = {
      {"MX", "mail.example.com.", 10, "10 mail.example.com."},
      {"SRV", "5 5060 sip.example.com.", 0, "0 5 5060 sip.example.com."},
      {"TXT", "\"a\" \"b\"", 5, "\"a\" \"b\""},
      {"A", "192.0.2.1", 5, "192.0.2.1"},
      // IPv6 addresses in hexadecimal groups only (the server reads no IPv4 part), the first
      // longest run of zero groups written "::".
      {"AAAA", "2001:DB8:0:0:0:0:0:1", std::nullopt, "2001:db8::1"},
      {"AAAA", "::ffff:192.0.2.1", std::nullopt, "::ffff:c000:201"},
      {"AAAA", "::192.0.2.1", std::nullopt, "::c000:201"},
      {"AAAA", "2001:db8::192.0.2.1", std::nullopt, "2001:db8::c000:201"},
      {"AAAA", "::", std::nullopt, "::"},
      {"AAAA", "0::1", std::nullopt, "::1"},
      {"AAAA", "1:0:0:0:0:0:0:0", std::nullopt, "1::"},
      {"AAAA", "2001:db8:0:0:1:0:0:1", std::nullopt, "2001:db8::1:0:0:1"},
      {"AAAA", "1:0:0:2:0:0:0:3", std::nullopt, "1:0:0:2::3"},
      {"AAAA", "1:0:1:0:1:0:1:0", std::nullopt, "1:0:1:0:1:0:1:0"},
      {"AAAA", "2001:0db8:00a0::0bcd", std::nullopt, "2001:db8:a0::bcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_content(c.rtype, c.content, c.prio), c.sent) << c.content;
}

TEST(RecordSyntax, BytesOnTheWire) {
  struct Case {
    std::string rtype, content;
    // The size of the record data in DNS form, not of the text: escapes and quotes do not count,
    // length bytes do.
    std::size_t bytes;
  };
  // A name costs one length byte per label, its bytes and a final zero byte: "a.bc." is 2 + 3 + 1
  // = 6, and the root alone is 1. MX adds 2 bytes for the priority, SRV 6 for priority, weight and
  // port, so 6 + 13 = 19. TXT adds a length byte per piece of up to 255: 256 bytes take two
  // pieces, 258 in all. CAA is 1 + 1 + 5 + 2 = 9.
  const std::vector<Case> cases = {
      {"A", "192.0.2.1", 4},
      {"AAAA", "::ffff:192.0.2.1", 16},
      {"CNAME", ".", 1},
      {"CNAME", "a.bc.", 6},
      {"PTR", R"(a\032\.b.c.)", 8},
      {"NS", "ns.example.", 12},
      {"MX", ".", 3},
      {"MX", "mail.example.", 16},
      {"SRV", "5 5060 sip.example.", 19},
      {"TXT", "\"\"", 1},
      {"TXT", R"("ab" "\065")", 5},
      {"TXT", "\"" + std::string(255, 'x') + "\"", 256},
      {"TXT", "\"" + std::string(256, 'x') + "\"", 258},
      {"TXT", "\"" + std::string(510, 'x') + "\"", 512},
      {"CAA", R"(0 issue "ca")", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_size(c.rtype, c.content), c.bytes) << c.rtype << " " << c.content.substr(0, 40);
}

}  // namespace
}  // namespace halvenord::dns
