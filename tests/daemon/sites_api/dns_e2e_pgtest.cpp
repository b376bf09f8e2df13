// The DNS record routes followed to the throwaway PowerDNS through the real workers: a write
// answered 2xx is served once the job that publishes it (named by the zone list) has run; a
// write the DNS server would refuse is refused with the form expected and leaves the zone
// publishable, which the server itself decides for a table of boundary records; many writes of
// one zone at once wait their turns without taking the pool from other requests and are all
// published; a zone held up by a row an earlier version let in publishes again once the row is
// deleted; a second name of a site attached once its proof is published in the account's zone
// and found there by the resolver verifier.
#include "site_life.hpp"

#include "daemon/accounts/turns.hpp"
#include "daemon/routes/user/zones/records.hpp"
#include "pdns/rest.hpp"
#include "support/powerdns.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace sitestest {
namespace {

using http::Method;
using namespace std::chrono_literals;

class DnsLife : public SiteLife {
 protected:
  const hv::test::PowerDns server = hv::test::powerdns();
  std::shared_ptr<pdns::PdnsClient> pdns;
  const std::string zone = hv::test::unique_zone();  // without the final dot
  const std::string apex = zone + ".";
  const std::string zone_id = text(random_id());
  const std::string records = "/zones/" + zone_id + "/records";
  As me;

  void SetUp() override {
    SiteLife::SetUp();
    if (HasFatalFailure()) return;
    auto client = pdns::PdnsClient::create(server.api_url, server.api_key);
    ASSERT_TRUE(client.has_value());
    pdns = *client;
    state.dns = pdns;
    serve();  // the routes ask that server what a zone holds
    auto made = hv::test::run_co(ioc, pdns->create_zone(apex, pdns::ZoneKind::Native));
    ASSERT_TRUE(made) << made.error().to_string();
    uuid account;
    me = session(make_owner(&account));
    exec(fmt::format("INSERT INTO dns_zones (id, name, account_id) VALUES ('{}', '{}', '{}')", zone_id, zone,
                     text(account)));
    start_workers();
  }
  void TearDown() override {
    if (pdns) hv::test::run_co(ioc, pdns->delete_zone(apex));
    SiteLife::TearDown();
  }

  // The zone's publication as the zone list shows it: {error, job_id, status} or null.
  boost::json::value publication() {
    const auto listed = body_of(send(me, Method::get, "/zones"));
    for (const auto& item : listed.at("items").as_array()) {
      if (item.at("id").as_string() == zone_id) return item.at("publication");
    }
    ADD_FAILURE() << "the zone is not listed";
    return nullptr;
  }
  // Waits for the job that publishes the zone's last write: "" once it succeeded, else why not.
  std::string published() {
    const auto p = publication();
    if (!p.is_object()) return "no publication";
    const std::string job(p.at("job_id").as_string());
    const std::string status = wait_for(job);
    if (status == "succeeded") return "";
    return status + ": " + job_error(job);
  }
  hv::test::ServedZone served() {
    const auto read = hv::test::run_co(ioc, hv::test::read_zone(apex));
    EXPECT_TRUE(read.zone) << read.error;
    return read.zone.value_or(hv::test::ServedZone{});
  }
};

std::string quoted(std::size_t size, char c) { return "\"" + std::string(size, c) + "\""; }

// Every kind of record a tenant writes: the good ones are served after their job, the others
// are refused with the form expected, and none of them stops the zone's next publication.
TEST_F(DnsLife, EveryWriteIsServedOrRefusedAndTheZoneStaysPublishable) {
  const std::string l63(63, 'a');
  const std::string name_form =
      "; expected '@', or labels of letters, digits, '-' and '_' (at most 63 bytes each, 253 in all, '*' only as the "
      "first label) relative to the zone or absolute inside it with a final '.'";
  const std::string host =
      "must be an absolute host name ending in '.' (labels of letters, digits and '-', not at either end), such as "
      "host.example.com.";
  const std::string name =
      "must be an absolute name ending in '.', such as host.example.com. (inside a label \\. for a dot, \\\\ for "
      "a backslash and \\DDD for a blank or a byte outside printable ASCII)";
  const std::string ipv4 = "an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without leading zeros)";
  const std::string ipv6 =
      "must be an IPv6 address in hexadecimal groups, such as 2001:db8::1, of which the last two may be written as an "
      "IPv4 address, such as ::ffff:192.0.2.1";
  const std::string mx =
      "the mail server's absolute host name ending in '.' (labels of letters, digits and '-', not at either end), "
      "such as mail.example.com., or '.' for a domain that takes no mail (the preference goes in prio)";
  const std::string srv =
      "must be weight (0 to 65535), port (0 to 65535) and the target's absolute host name ending in '.' (labels of "
      "letters, digits and '-', not at either end; or '.' for no service), one blank apart, such as 5 5060 "
      "sip.example.com. (the priority goes in prio)";
  const std::string txt =
      "one or more quoted strings, one blank apart, such as \"v=spf1 -all\" (inside a string, \\\" for a quote, "
      "\\\\ for a backslash and \\DDD for any byte; a string longer than 255 bytes is served as strings of 255 "
      "bytes)";
  const std::string caa =
      "must be flags (0 to 255), a tag of 1 to 255 letters and digits and one quoted value, one blank apart, such as "
      "0 issue \"letsencrypt.org\"";
  const std::string prio = "input validation: prio: required for MX and SRV, 0..=65535";
  const std::string long_txt = [] {
    std::string out;
    for (int i = 0; i < 20; ++i) out += (i ? " " : "") + quoted(255, static_cast<char>('a' + i));
    return out;
  }();
  const std::string over_253 = l63 + "." + l63 + "." + l63 + "." + l63;

  struct Write {
    std::string what;
    Method method;
    std::string record;  // POST: the key the created record is kept under; PATCH: the record changed
    std::string body;
    // 2xx: the RRset (owner relative to the apex, "" for the apex; type) and the content served,
    // and one it no longer serves ("" for none). Else: the problem detail.
    std::string owner, type, content, gone;
    std::string detail;
  };
  auto good = [](std::string what, std::string key, std::string body, std::string owner, std::string type,
                 std::string content) {
    return Write{std::move(what), Method::post, std::move(key), std::move(body), std::move(owner), std::move(type),
                 std::move(content), "", ""};
  };
  auto bad = [](std::string what, std::string body, std::string detail) {
    return Write{std::move(what), Method::post, "", std::move(body), "", "", "", "", std::move(detail)};
  };
  auto record = [](std::string name, std::string rtype, std::string content, std::string extra = "") {
    boost::json::object o;
    o["name"] = name;
    o["rtype"] = rtype;
    o["content"] = content;
    std::string body = boost::json::serialize(o);
    if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
    return body;
  };
  const std::vector<Write> writes = {
      // Names.
      good("a relative name", "www", record("www", "A", "192.0.2.1"), "www", "A", "192.0.2.1"),
      good("the apex as @", "", record("@", "A", "192.0.2.2"), "", "A", "192.0.2.2"),
      good("the apex as the empty name", "", record("", "A", "192.0.2.3"), "", "A", "192.0.2.3"),
      good("two labels in any letter case", "", record("WWW2.Shop", "A", "192.0.2.4"), "www2.shop", "A", "192.0.2.4"),
      good("a wildcard", "", record("*", "A", "192.0.2.5"), "*", "A", "192.0.2.5"),
      good("a wildcard below a name", "", record("*.shop", "A", "192.0.2.6"), "*.shop", "A", "192.0.2.6"),
      good("an underscore label", "", record("_under", "A", "192.0.2.7"), "_under", "A", "192.0.2.7"),
      good("a label of 63 bytes", "", record(l63, "A", "192.0.2.8"), l63, "A", "192.0.2.8"),
      good("an absolute name inside the zone", "", record("abs." + apex, "A", "192.0.2.9"), "abs", "A", "192.0.2.9"),
      good("a name ending in the zone", "", record("rel." + zone, "A", "192.0.2.10"), "rel", "A", "192.0.2.10"),
      bad("a blank in a name", record("a b", "A", "192.0.2.1"),
          "input validation: name: label 'a b' holds a character other than letters, digits, '-' and '_'" + name_form),
      bad("a line feed in a name", record("t6\n", "A", "192.0.2.1"),
          "input validation: name: must not hold control characters" + name_form),
      bad("a tab in a name", record("x\ty", "A", "192.0.2.1"),
          "input validation: name: must not hold control characters" + name_form),
      bad("a label of 64 bytes", record(l63 + "a", "A", "192.0.2.1"),
          "input validation: name: label '" + l63 + "a' is longer than 63 bytes" + name_form),
      bad("a name of more than 253 bytes", record(over_253, "A", "192.0.2.1"),
          fmt::format("input validation: name: is {} bytes long, more than 253", over_253.size() + 1 + zone.size()) +
              name_form),
      bad("a relative name of another zone", record("x.other.test", "A", "192.0.2.1"),
          "input validation: name: x.other.test. is not inside the zone " + apex +
              " (a name relative to the zone does not end in 'test', the zone's last label)" + name_form),
      bad("an absolute name of another zone", record("x.other.test.", "A", "192.0.2.1"),
          "input validation: name: x.other.test. is not inside the zone " + apex + name_form),
      bad("an empty label", record("a..b", "A", "192.0.2.1"), "input validation: name: has an empty label" + name_form),
      bad("a wildcard not first", record("a.*", "A", "192.0.2.1"),
          "input validation: name: '*' may only be the whole first label" + name_form),
      bad("a label beginning with '-'", record("-x", "A", "192.0.2.1"),
          "input validation: name: label '-x' begins or ends with '-'" + name_form),
      bad("a label that is not ASCII", record("caf\xC3\xA9", "A", "192.0.2.1"),
          "input validation: name: label 'caf\xC3\xA9' holds a character other than letters, digits, '-' and '_'" +
              name_form),
      // A.
      bad("an address out of range", record("x", "A", "999.1.1.1"), "input validation: content: must be " + ipv4),
      bad("not an address", record("x", "A", "not-an-ip"), "input validation: content: must be " + ipv4),
      bad("two addresses on two lines", record("x", "A", "192.0.2.1\n192.0.2.2"),
          "input validation: content: must not hold control characters; expected " + ipv4),
      bad("an address with a leading zero", record("x", "A", "192.0.2.01"),
          "input validation: content: must be " + ipv4),
      bad("an empty address", record("x", "A", ""), "input validation: content: must be " + ipv4),
      // AAAA.
      good("an IPv6 address", "", record("v6", "AAAA", "2001:db8::1"), "v6", "AAAA", "2001:db8::1"),
      good("an IPv6 address written long", "", record("v6", "AAAA", "2001:DB8:0:0:0:0:0:2"), "v6", "AAAA",
           "2001:db8::2"),
      good("an IPv4-mapped address", "", record("mapped", "AAAA", "::ffff:192.0.2.1"), "mapped", "AAAA",
           "::ffff:192.0.2.1"),
      bad("a zone index", record("v6", "AAAA", "fe80::1%eth0"), "input validation: content: " + ipv6),
      bad("an IPv4 address in AAAA", record("v6", "AAAA", "192.0.2.1"), "input validation: content: " + ipv6),
      // CNAME.
      good("a CNAME inside the zone", "", record("alias", "CNAME", "www." + apex), "alias", "CNAME", "www." + apex),
      good("a CNAME elsewhere", "", record("ext", "CNAME", "edge.example.net."), "ext", "CNAME", "edge.example.net."),
      bad("a relative CNAME target", record("c1", "CNAME", "www"), "input validation: content: " + name),
      bad("a CNAME target without its dot", record("c1", "CNAME", "edge.example.net"),
          "input validation: content: " + name),
      bad("a CNAME beside an A", record("www", "CNAME", "edge.example.net."),
          "input validation: name: www." + apex + " has a CNAME beside other records (A)"),
      bad("a CNAME at the apex", record("@", "CNAME", "edge.example.net."),
          "input validation: name: " + apex +
              " is the zone's apex, which holds its SOA and NS records: it cannot have a CNAME"),
      bad("a second CNAME", record("alias", "CNAME", "other.example.net."),
          "input validation: name: alias." + apex + " has more than one CNAME"),
      bad("an A beside a CNAME", record("ALIAS", "A", "192.0.2.1"),
          "input validation: name: alias." + apex + " has a CNAME beside other records (A)"),
      // MX.
      good("an MX", "mx", record("@", "MX", "mail." + apex, R"("prio":10)"), "", "MX", "10 mail." + apex),
      good("a null MX", "", record("nomail", "MX", ".", R"("prio":0)"), "nomail", "MX", "0 ."),
      bad("a relative MX target", record("@", "MX", "mail", R"("prio":10)"), "input validation: content: must be " + mx),
      bad("the preference in the content", record("@", "MX", "10 mail.example.net.", R"("prio":10)"),
          "input validation: content: must be " + mx),
      bad("an MX without a preference", record("@", "MX", "mail.example.net."), prio),
      bad("a preference out of range", record("@", "MX", "mail.example.net.", R"("prio":65536)"), prio),
      // TXT.
      good("a TXT", "txt", record("@", "TXT", "\"v=spf1 -all\""), "", "TXT", "\"v=spf1 -all\""),
      good("two strings", "", record("multi", "TXT", "\"a\" \"b\""), "multi", "TXT", "\"a\" \"b\""),
      good("escapes", "", record("esc", "TXT", R"("say \"hi\" \\ \010")"), "esc", "TXT", R"("say \"hi\" \\ \010")"),
      good("twenty strings of 255 bytes", "", record("long", "TXT", long_txt), "long", "TXT", long_txt),
      good("an empty string", "", record("empty", "TXT", "\"\""), "empty", "TXT", "\"\""),
      bad("an unquoted TXT", record("t1", "TXT", "v=spf1 -all"), "input validation: content: must be " + txt),
      bad("a line feed in a TXT", record("t1", "TXT", "\"a\nb\""),
          "input validation: content: must not hold control characters; expected " + txt),
      bad("an unquoted TXT of 5,000 bytes", record("t1", "TXT", std::string(5000, 'x')),
          "input validation: content: must be " + txt),
      good("a string of 256 bytes", "", record("t256", "TXT", quoted(256, 'x')), "t256", "TXT", quoted(256, 'x')),
      bad("an unterminated string", record("t1", "TXT", "\"open"), "input validation: content: must be " + txt),
      bad("strings without a blank between", record("t1", "TXT", "\"a\"\"b\""),
          "input validation: content: must be " + txt),
      bad("an escape beyond a byte", record("t1", "TXT", R"("\300")"), "input validation: content: must be " + txt),
      // NS.
      good("a delegation", "", record("sub", "NS", "ns1.example.net."), "sub", "NS", "ns1.example.net."),
      bad("a relative NS", record("sub2", "NS", "ns1"), "input validation: content: " + host),
      // SRV.
      good("an SRV", "", record("_sip._tcp", "SRV", "5 5060 sip." + apex, R"("prio":10)"), "_sip._tcp", "SRV",
           "10 5 5060 sip." + apex),
      good("an SRV for no service", "", record("_none._tcp", "SRV", "0 0 .", R"("prio":0)"), "_none._tcp", "SRV",
           "0 0 0 ."),
      bad("an SRV port out of range", record("_x._tcp", "SRV", "5 70000 sip.example.net.", R"("prio":1)"),
          "input validation: content: " + srv),
      bad("a relative SRV target", record("_x._tcp", "SRV", "5 5060 sip", R"("prio":1)"),
          "input validation: content: " + srv),
      bad("the priority in the SRV content", record("_x._tcp", "SRV", "1 5 5060 sip.example.net.", R"("prio":1)"),
          "input validation: content: " + srv),
      bad("an SRV without a priority", record("_x._tcp", "SRV", "5 5060 sip.example.net."), prio),
      // CAA.
      good("a CAA", "", record("@", "CAA", R"(0 issue "letsencrypt.org")"), "", "CAA", R"(0 issue "letsencrypt.org")"),
      good("a critical CAA", "", record("@", "CAA", R"(128 iodef "mailto:hostmaster@example.net")"), "", "CAA",
           R"(128 iodef "mailto:hostmaster@example.net")"),
      bad("an unquoted CAA value", record("@", "CAA", "0 issue letsencrypt.org"), "input validation: content: " + caa),
      bad("CAA flags out of range", record("@", "CAA", R"(256 issue "x")"), "input validation: content: " + caa),
      // PTR.
      good("a PTR", "", record("ptr", "PTR", "host.example.net."), "ptr", "PTR", "host.example.net."),
      bad("a relative PTR", record("ptr", "PTR", "host"), "input validation: content: " + name),
      // TTL and type.
      good("the shortest TTL", "", record("short", "A", "192.0.2.11", R"("ttl":60)"), "short", "A", "192.0.2.11"),
      bad("a TTL too short", record("x", "A", "192.0.2.1", R"("ttl":59)"),
          "input validation: ttl: must be at least 60 seconds"),
      bad("a TTL too long", record("x", "A", "192.0.2.1", R"("ttl":86401)"),
          "input validation: ttl: must be at most 86400 seconds (24 h)"),
      bad("a type the panel does not write", record("x", "SOA", "s"),
          "input validation: rtype: unsupported record type 'SOA'; allowed: A, AAAA, CNAME, MX, TXT, NS, SRV, CAA, PTR"),
      // Changes.
      Write{"a changed address", Method::patch, "www", R"({"content":"192.0.2.99"})", "www", "A", "192.0.2.99",
            "192.0.2.1", ""},
      Write{"a changed address out of range", Method::patch, "www", R"({"content":"999.1.1.1"})", "", "", "", "",
            "input validation: content: must be " + ipv4},
      Write{"a changed preference", Method::patch, "mx", R"({"prio":20})", "", "MX", "20 mail." + apex,
            "10 mail." + apex, ""},
      Write{"a changed MX without its dot", Method::patch, "mx", R"({"content":"mail"})", "", "", "", "",
            "input validation: content: must be " + mx},
      Write{"a changed TXT", Method::patch, "txt", R"({"content":"\"v=spf1 mx -all\""})", "", "TXT",
            "\"v=spf1 mx -all\"", "\"v=spf1 -all\"", ""},
      Write{"a changed TXT with a line feed", Method::patch, "txt", R"({"content":"\"a\nb\""})", "", "", "", "",
            "input validation: content: must not hold control characters; expected " + txt},
  };

  std::map<std::string, std::string> ids;  // key -> record id
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    const std::string target = w.method == Method::post ? records : records + "/" + ids[w.record];
    const Reply r = send(me, w.method, target, w.body);
    if (!w.detail.empty()) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(hv::test::web::problem_detail(r), w.detail);
      continue;
    }
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
    if (w.method == Method::post && !w.record.empty()) ids[w.record] = member(r, "id");
    ASSERT_EQ(published(), "");
    const auto z = served();
    const std::string owner = w.owner.empty() ? apex : w.owner + "." + apex;
    const auto it = z.find({owner, w.type});
    ASSERT_NE(it, z.end()) << owner << " " << w.type;
    const auto& contents = it->second.contents;
    std::string listed;
    for (const auto& c : contents) listed += "\n  " + c.substr(0, 80);
    EXPECT_NE(std::find(contents.begin(), contents.end(), w.content), contents.end()) << "served:" << listed;
    if (!w.gone.empty()) EXPECT_EQ(std::find(contents.begin(), contents.end(), w.gone), contents.end());
  }
  // After every refusal above, the zone still takes the next write.
  ASSERT_EQ(send(me, Method::post, records, record("last", "A", "192.0.2.12")).status, 201);
  EXPECT_EQ(published(), "");
  EXPECT_TRUE(served().contains({"last." + apex, "A"}));
}

// ---- what the name server takes --------------------------------------------------------------

// A record at the edge of what the name server takes, written through the route and, apart,
// given to the server itself in a zone of the test's own. The server decides: a record it takes
// (its API accepts the RRset and a query of it is answered) must be answered 201 and served once
// published, unless the rules refuse it on purpose (`refused_because`); a record it refuses must
// be answered 422.
struct Boundary {
  std::string what;
  std::string name;  // relative to the zone; "" for a name of the record's own
  std::string rtype;
  std::string content;
  std::optional<std::int32_t> prio = std::nullopt;
  std::string spelled = "";          // the content as the server reads it, when the rules take another spelling
  std::string served = "";           // what the server's API gives back, when not the content as sent
  std::string refused_because = "";  // a record the server takes that the rules refuse: why
};

// What the server makes of one record: "" when it takes it and answers a query of it, else what
// it said.
std::string server_refusal(asio::io_context& ioc, pdns::PdnsClient& pdns, const std::string& zone_apex,
                           const std::string& owner, const std::string& rtype, const std::string& content) {
  const auto type = pdns::parse_record_type(rtype);
  if (!type) return "no such type";
  pdns::RRset set{owner, {{content, false}}, 3600, *type};
  const auto put = hv::test::run_co(ioc, pdns.replace_rrset(zone_apex, std::move(set)));
  if (!put) return put.error().to_string();
  const auto answer = hv::test::ask_dns(owner, rtype);
  const auto removed = hv::test::run_co(ioc, pdns.delete_rrset(zone_apex, owner, *type));
  EXPECT_TRUE(removed) << removed.error().to_string();
  if (answer.rcode != 0 || answer.rdata.empty()) {
    return fmt::format("taken, but a query of it is answered with rcode {} and {} records ({})", answer.rcode,
                       answer.rdata.size(), answer.error);
  }
  return "";
}

TEST_F(DnsLife, EveryBoundaryRecordIsPublishedOrRefusedAsTheNameServerDecides) {
  const std::string probe_zone = hv::test::unique_zone();  // as long as the zone's name
  const std::string probe_apex = probe_zone + ".";
  auto made = hv::test::run_co(ioc, pdns->create_zone(probe_apex, pdns::ZoneKind::Native));
  ASSERT_TRUE(made) << made.error().to_string();
  struct Drop {
    asio::io_context& ioc;
    pdns::PdnsClient& pdns;
    std::string apex;
    ~Drop() { hv::test::run_co(ioc, pdns.delete_zone(apex)); }
  } drop{ioc, *pdns, probe_apex};

  const std::string l63(63, 'a');
  // Names of 253 bytes without the final dot (255 on the wire), and of 254: an owner in the zone
  // (whose name is as long in both zones), and a target.
  const std::string owner_253 = l63 + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(253 - 3 * 64 - 1 - zone.size(), 'd');
  const std::string owner_254 = owner_253 + "d";
  const std::string target_253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a') + ".";
  const std::string target_254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'a') + ".";
  // A TXT string that fills one DNS answer to its last byte at the name "fill" (one string of n
  // bytes is n bytes and a length byte per 255), and one a byte longer.
  const std::size_t fill_room = 65535 - 12 - ("fill." + apex).size() - 1 - 4 - 12 - 11;
  std::size_t fill = 0;
  while (fill + (fill + 254) / 255 < fill_room) ++fill;
  ASSERT_EQ(fill + (fill + 254) / 255, fill_room);
  const auto quoted_x = [](std::size_t n) { return "\"" + std::string(n, 'x') + "\""; };
  const std::string raw_control = "written as \\DDD: a content holds no control character";
  const std::string other_byte = "\\300 is no byte: the server serves 300 - 256";
  const std::string address_name = "a resolver takes an IP address with a final dot for a name, never the address";

  const std::vector<Boundary> cases = {
      // Owner names.
      {"an owner with '_'", "_under", "A", "192.0.2.1"},
      {"a wildcard owner", "*", "A", "192.0.2.2"},
      {"a wildcard below a name", "*.wild", "A", "192.0.2.3"},
      {"a wildcard not first", "a.*", "A", "192.0.2.4"},
      {"an owner label beginning with '-'", "-lead", "A", "192.0.2.5", {}, "", "",
       "owner labels take '-' inside only, as host names do"},
      {"an owner label ending with '-'", "trail-", "A", "192.0.2.6", {}, "", "",
       "owner labels take '-' inside only, as host names do"},
      {"an owner with '/'", "a/b", "A", "192.0.2.7", {}, "", "",
       "owner labels hold letters, digits, '-' and '_' only"},
      {"an owner label of 63 bytes", l63, "A", "192.0.2.8"},
      {"an owner label of 64 bytes", l63 + "a", "A", "192.0.2.9"},
      {"an owner of 253 bytes", owner_253, "A", "192.0.2.10"},
      {"an owner of 254 bytes", owner_254, "A", "192.0.2.11"},
      {"a relative owner ending in the zone's last label", "x.other.test", "A", "192.0.2.12", {}, "", "",
       "taken for a name of another zone, not published below this one"},
      {"an owner of another zone", "x.other.test.", "A", "192.0.2.13"},
      {"an owner in capitals", "UPPER", "A", "192.0.2.14"},
      // A and AAAA.
      {"an IPv4 address with a leading zero", "", "A", "192.0.2.01"},
      {"an IPv4 number above 255", "", "A", "192.0.2.256"},
      {"an IPv6 address", "", "AAAA", "2001:db8::1"},
      {"an IPv6 address written long", "", "AAAA", "2001:DB8:0:0:0:0:0:2", {}, "", "2001:db8::2"},
      {"an IPv4-mapped address", "", "AAAA", "::ffff:192.0.2.1", {}, "::ffff:c000:201", "::ffff:192.0.2.1"},
      {"an IPv4-compatible address", "", "AAAA", "::192.0.2.4", {}, "::c000:204", "::192.0.2.4"},
      {"an IPv4 address at the end", "", "AAAA", "2001:db8::192.0.2.3", {}, "2001:db8::c000:203",
       "2001:db8::c000:203"},
      {"an IPv6 address with a zone index", "", "AAAA", "fe80::1%eth0"},
      // CNAME and PTR: any name.
      {"a CNAME to a name with '_'", "", "CNAME", "_x.example.com."},
      {"a CNAME to the root", "", "CNAME", "."},
      {"a CNAME to labels with '-' at either end", "", "CNAME", "-x-.example.com."},
      {"a CNAME to a wildcard", "", "CNAME", "*.example.com."},
      {"a CNAME to a name with '*' inside", "", "CNAME", "x.*.example.com."},
      {"a CNAME to a name with a blank", "", "CNAME", R"(a\032b.example.com.)"},
      {"a CNAME to a letter written \\DDD", "", "CNAME", R"(a\065b.example.com.)"},
      {"a relative CNAME", "", "CNAME", "www"},
      {"a CNAME to a name of 253 bytes", "", "CNAME", target_253},
      {"a CNAME to a name of 254 bytes", "", "CNAME", target_254},
      {"a CNAME to a label of 64 bytes", "", "CNAME", l63 + "a.example.com."},
      {"a CNAME to an IPv4 address with a final dot", "", "CNAME", "192.0.2.1.", {}, "", "", address_name},
      {"a CNAME to an IPv6 address with a final dot", "", "CNAME", "2001:db8::1.", {}, "", "", address_name},
      {"a CNAME to a name of numbers", "", "CNAME", "1.2.3.4.5."},
      {"a PTR to a name with '_'", "", "PTR", "_x.example.com."},
      {"a PTR to an IPv4 address with a final dot", "", "PTR", "192.0.2.1.", {}, "", "", address_name},
      {"a PTR to the root", "", "PTR", "."},
      {"a PTR to a name with '/'", "", "PTR", "a/b.example.com."},
      // NS, MX and SRV: host names.
      {"an NS", "", "NS", "ns1.example.net."},
      {"an NS in capitals", "", "NS", "NS-1.Example.net."},
      {"an NS with '_'", "", "NS", "_ns.example.com."},
      {"an NS label beginning with '-'", "", "NS", "-ns.example.com."},
      {"an NS label ending with '-'", "", "NS", "ns-.example.com."},
      {"an NS to the root", "", "NS", "."},
      {"an NS to an IPv4 address with a final dot", "", "NS", "192.0.2.53.", {}, "", "", address_name},
      {"an MX", "", "MX", "mail.example.com.", 10},
      {"an MX with '_'", "", "MX", "_x.example.com.", 10},
      {"an MX label beginning with '-'", "", "MX", "-x.example.com.", 10},
      {"an MX to a wildcard", "", "MX", "*.example.com.", 10},
      {"a null MX", "", "MX", ".", 0},
      {"an MX to an IPv4 address with a final dot", "", "MX", "192.0.2.25.", 10, "", "", address_name},
      {"an MX to a host of 253 bytes", "", "MX", target_253, 10},
      {"an MX to a host of 254 bytes", "", "MX", target_254, 10},
      {"an SRV", "", "SRV", "5 5060 sip.example.com.", 10},
      {"an SRV with '_'", "", "SRV", "5 5060 _sip.example.com.", 10},
      {"an SRV label ending with '-'", "", "SRV", "5 5060 sip-.example.com.", 10},
      {"an SRV for no service", "", "SRV", "0 0 .", 0},
      {"an SRV to an IPv4 address with a final dot", "", "SRV", "5 5060 192.0.2.26.", 10, "", "", address_name},
      {"an SRV port above 65535", "", "SRV", "5 65536 sip.example.com.", 10},
      // TXT.
      {"a TXT", "", "TXT", "\"v=spf1 -all\""},
      {"an empty TXT string", "", "TXT", "\"\""},
      {"TXT escapes", "", "TXT", R"("say \"hi\" \\ \010 \065 \a")"},
      {"a TXT escape above 255", "", "TXT", R"("\300")", {}, "", "", other_byte},
      {"a TXT escape of two digits", "", "TXT", R"("\25")"},
      {"a TXT string of 255 bytes", "", "TXT", quoted_x(255)},
      {"a TXT string of 256 bytes", "", "TXT", quoted_x(256)},
      {"two TXT strings", "", "TXT", "\"a\" \"b\""},
      {"two TXT strings two blanks apart", "", "TXT", "\"a\"  \"b\""},
      {"an unquoted TXT", "", "TXT", "v=spf1 -all"},
      {"a TXT with a tab", "", "TXT", "\"a\tb\"", {}, "", "", raw_control},
      {"a TXT in UTF-8", "", "TXT", "\"caf\xC3\xA9\""},
      {"a TXT that fills a DNS answer", "fill", "TXT", quoted_x(fill)},
      {"a TXT a byte larger than a DNS answer", "fil2", "TXT", quoted_x(fill + 1)},
      // CAA.
      {"a CAA", "", "CAA", R"(0 issue "letsencrypt.org")"},
      {"a critical CAA", "", "CAA", R"(128 iodef "mailto:hostmaster@example.net")"},
      {"a CAA with an empty value", "", "CAA", R"(0 issue "")"},
      {"an unquoted CAA value", "", "CAA", "0 issue letsencrypt.org"},
      {"CAA flags above 255", "", "CAA", R"(256 issue "x")"},
      {"CAA flags with a leading zero", "", "CAA", R"(00 issue "x")"},
      {"a CAA tag of 16 bytes", "", "CAA", R"(0 abcdefghijklmnop "x")"},
      {"a CAA tag of 255 bytes", "", "CAA", "0 " + std::string(255, 't') + " \"x\""},
      {"a CAA tag of 256 bytes", "", "CAA", "0 " + std::string(256, 't') + " \"x\"", {}, "", "",
       "a tag's length is one byte: the server serves a tag of 0 bytes"},
      {"a CAA tag with '-'", "", "CAA", R"(0 is-sue "x")", {}, "", "", "RFC 8659 allows letters and digits in a tag"},
      {"a CAA value in two strings", "", "CAA", R"(0 issue "a" "b")", {}, "", "",
       "a CAA value is one string: the server serves the two joined"},
      {"a CAA escape above 255", "", "CAA", R"(0 issue "\300")", {}, "", "", other_byte},
  };

  // Every record at a name of its own (but those whose name is the case), so that no two of them
  // meet in one RRset or beside a CNAME.
  const auto owner_in = [&](const Boundary& b, std::size_t i, const std::string& in_apex) {
    const std::string name = b.name.empty() ? fmt::format("b{}", i) : b.name;
    if (name.ends_with('.')) return name;
    return name + "." + in_apex;
  };
  struct Written {
    std::size_t at;
    std::string owner, served;
  };
  std::vector<Written> written;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Boundary& b = cases[i];
    SCOPED_TRACE(b.what);
    const std::string sent = (b.prio ? fmt::format("{} ", *b.prio) : "") + (b.spelled.empty() ? b.content : b.spelled);
    const std::string server = server_refusal(ioc, *pdns, probe_apex, owner_in(b, i, probe_apex), b.rtype, sent);

    boost::json::object body;
    body["name"] = b.name.empty() ? fmt::format("b{}", i) : b.name;
    body["rtype"] = b.rtype;
    body["content"] = b.content;
    if (b.prio) body["prio"] = *b.prio;
    const Reply r = send(me, Method::post, records, boost::json::serialize(body));
    const std::string answer = r.body.substr(0, 400);
    const std::string said = server.substr(0, 400);
    if (!b.refused_because.empty()) {
      EXPECT_EQ(r.status, 422) << answer;
      EXPECT_EQ(server, "") << "refused on purpose (" << b.refused_because
                            << "), but the server refuses it anyway: no reason is needed";
    } else if (server.empty()) {
      EXPECT_EQ(r.status, 201) << "the rules refuse a record the server publishes: " << answer;
    } else {
      EXPECT_EQ(r.status, 422) << "the rules take a record the server refuses (" << said << "): " << answer;
    }
    if (r.status == 201) written.push_back({i, owner_in(b, i, apex), b.served.empty() ? sent : b.served});
  }

  ASSERT_EQ(published(), "");
  const auto z = served();
  for (const auto& w : written) {
    const Boundary& b = cases[w.at];
    SCOPED_TRACE(b.what);
    std::string owner;
    for (char c : w.owner) owner += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = z.find({owner, b.rtype});
    ASSERT_NE(it, z.end()) << owner << " " << b.rtype << " is not on the server";
    EXPECT_EQ(it->second.contents, std::vector<std::string>{w.served});
    const auto answer = hv::test::ask_dns(owner, b.rtype);
    EXPECT_EQ(answer.rcode, 0) << answer.error;
    EXPECT_EQ(answer.rdata.size(), 1u) << answer.error;
  }
}

// A host name with '_' as the target of an MX, NS or SRV record is refused with the form
// expected; the zone goes on publishing: a good record written after each is served.
TEST_F(DnsLife, AHostNameTargetWithAnUnderscoreIsRefusedAndTheNextWriteIsPublished) {
  const std::string host_chars = "holds a character other than letters, digits and '-'; expected ";
  struct Case {
    std::string body, detail;
  };
  const std::vector<Case> cases = {
      {R"({"name":"@","rtype":"MX","content":"_x.example.com.","prio":10})",
       "input validation: content: _x.example.com.: label '_x' " + host_chars +
           "the mail server's absolute host name ending in '.' (labels of letters, digits and '-', not at either "
           "end), such as mail.example.com., or '.' for a domain that takes no mail (the preference goes in prio)"},
      {R"({"name":"sub","rtype":"NS","content":"_ns.example.com."})",
       "input validation: content: _ns.example.com.: label '_ns' " + host_chars +
           "an absolute host name ending in '.' (labels of letters, digits and '-', not at either end), such as "
           "host.example.com."},
      {R"({"name":"_sip._udp","rtype":"SRV","content":"10 5060 _sip.example.com.","prio":10})",
       "input validation: content: _sip.example.com.: label '_sip' " + host_chars +
           "weight (0 to 65535), port (0 to 65535) and the target's absolute host name ending in '.' (labels of "
           "letters, digits and '-', not at either end; or '.' for no service), one blank apart, such as 5 5060 "
           "sip.example.com. (the priority goes in prio)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    const Reply refused = send(me, Method::post, records, cases[i].body);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(hv::test::web::problem_detail(refused), cases[i].detail);
    const std::string address = fmt::format("192.0.2.{}", 30 + i);
    const Reply good = send(me, Method::post, records,
                            fmt::format(R"({{"name":"after{}","rtype":"A","content":"{}"}})", i, address));
    ASSERT_EQ(good.status, 201) << good.body;
    ASSERT_EQ(published(), "");
    const auto z = served();
    const auto it = z.find({fmt::format("after{}.{}", i, apex), "A"});
    ASSERT_NE(it, z.end());
    EXPECT_EQ(it->second.contents, std::vector<std::string>{address});
  }
  EXPECT_EQ(count("SELECT id FROM dns_records WHERE zone_id = '" + zone_id + "'"), 3);
}

// Forty writes of one zone at once while another daemon's write of it holds the zone's key: they
// wait their turns holding no pooled connection, so the pool (at its usual size) serves other
// requests meanwhile with nobody waiting for a connection. Once the key is free, every write is
// stored, and the zone is published with each record once.
TEST_F(DnsLife, FortyWritesOfAZoneAtOnceLeaveThePoolToOthersAndAreAllPublishedOnce) {
  ASSERT_EQ(state.db->settings().max_connections, pg::PoolSettings{}.max_connections);
  const std::string key = halvenord::routes::user::zones::records::zone_turn_key(*halvenord::ids::parse_uuid(zone_id));
  PGconn* other = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  struct Finish {
    PGconn* conn;
    ~Finish() { PQfinish(conn); }
  } finish{other};
  PGresult* held = PQexec(other, ("SELECT pg_advisory_lock(hashtextextended('" + key + "', 0))").c_str());
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(other);
  PQclear(held);

  constexpr std::size_t writes = 40;
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(writes);
  for (std::size_t i = 0; i < writes; ++i) {
    Call c{Method::post, "/api/user/v1" + records, {},
           fmt::format(R"({{"name":"bulk","rtype":"A","content":"192.0.2.{}"}})", i + 1)};
    c.headers.emplace_back("authorization", "Bearer pat:" + text(me.user) + ":sites.write");
    c.headers.emplace_back("content-type", "application/json");
    c.headers.emplace_back("x-forwarded-for", fmt::format("198.51.100.{}", i + 1));
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(user_port(), std::move(c), replies, i), asio::detached);
  }
  const auto answered = [&] { return std::ranges::count_if(*replies, [](const auto& r) { return r.has_value(); }); };
  const auto pump_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return halvenord::accounts::waiting_turns(key) == writes - 1; }));
  ASSERT_EQ(answered(), 0);

  // Meanwhile: nobody waits for a pooled connection, and other requests are answered.
  EXPECT_EQ(state.db->stats().waiting, 0u);
  const Reply zones = send(me, Method::get, "/zones");
  EXPECT_EQ(zones.status, 200) << zones.body;
  const std::string second = text(random_id());
  exec(fmt::format("INSERT INTO dns_zones (id, name, account_id) SELECT '{}', 'second.test', account_id FROM dns_zones "
                   "WHERE id = '{}'",
                   second, zone_id));
  const Reply elsewhere =
      send(me, Method::post, "/zones/" + second + "/records", R"({"name":"www","rtype":"A","content":"192.0.2.99"})");
  EXPECT_EQ(elsewhere.status, 201) << elsewhere.body;
  EXPECT_EQ(state.db->stats().waiting, 0u);
  EXPECT_EQ(answered(), 0);

  PGresult* freed = PQexec(other, "SELECT pg_advisory_unlock_all()");
  PQclear(freed);
  ASSERT_TRUE(pump_until([&] { return answered() == static_cast<std::ptrdiff_t>(writes); }));
  std::set<std::string> addresses;
  for (std::size_t i = 0; i < writes; ++i) {
    const Reply& r = *replies->at(i);
    EXPECT_EQ(r.status, 201) << r.body;
    addresses.insert(fmt::format("192.0.2.{}", i + 1));
  }
  ASSERT_EQ(published(), "");
  const auto z = served();
  const auto bulk = z.find({"bulk." + apex, "A"});
  ASSERT_NE(bulk, z.end());
  EXPECT_EQ(bulk->second.contents.size(), writes);
  EXPECT_EQ(std::set<std::string>(bulk->second.contents.begin(), bulk->second.contents.end()), addresses);
}

// One record set, one TTL: a write that names a TTL gives it to every row of its set, in the
// answer, the list and what the DNS server serves; a write that names none joins the set at its
// TTL, and a change of content alone changes no TTL. After each step the served TTL is the one
// the rows say, whichever row the database reads first. Another set keeps its own.
TEST_F(DnsLife, ARecordSetHasOneTtlWhicheverRowIsWrittenOrReadFirst) {
  ASSERT_EQ(send(me, Method::post, records, R"({"name":"www","rtype":"TXT","content":"\"t\"","ttl":120})").status, 201);
  const Reply first = send(me, Method::post, records, R"({"name":"www","rtype":"A","content":"192.0.2.1","ttl":3600})");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string a1 = member(first, "id");
  // The listed TTLs of www's A rows, and what the server serves for www A (TTL and addresses).
  const auto listed = [&] {
    std::vector<std::int64_t> ttls;
    for (const auto& item : body_of(send(me, Method::get, records)).at("items").as_array()) {
      if (item.at("name").as_string() == "www" && item.at("rtype").as_string() == "A")
        ttls.push_back(item.at("ttl").to_number<std::int64_t>());
    }
    return ttls;
  };
  const auto served_www = [&] {
    EXPECT_EQ(published(), "");
    const auto z = served();
    const auto it = z.find({"www." + apex, "A"});
    if (it == z.end()) return std::string("www A not served");
    auto contents = it->second.contents;
    std::ranges::sort(contents);
    std::string out = std::to_string(it->second.ttl);
    for (const auto& c : contents) out += " " + c;
    return out;
  };

  struct Step {
    std::string what;
    Method method;
    std::string target;  // "" for a new record, else the record changed
    std::string body;
    std::int64_t answered_ttl;
    std::string served;  // TTL and addresses of www A once published
  };
  std::string a2;
  const std::vector<std::function<Step()>> steps = {
      [&] { return Step{"a second row with a shorter TTL", Method::post, "",
                        R"({"name":"www","rtype":"A","content":"192.0.2.2","ttl":300})", 300, "300 192.0.2.1 192.0.2.2"}; },
      [&] { return Step{"the first row's TTL changed", Method::patch, a1, R"({"ttl":600})", 600,
                        "600 192.0.2.1 192.0.2.2"}; },
      [&] { return Step{"the second row's content only", Method::patch, a2, R"({"content":"192.0.2.3"})", 600,
                        "600 192.0.2.1 192.0.2.3"}; },
      [&] { return Step{"a row without a TTL, spelled absolute", Method::post, "",
                        fmt::format(R"({{"name":"WWW.{}","rtype":"A","content":"192.0.2.4"}})", apex), 600,
                        "600 192.0.2.1 192.0.2.3 192.0.2.4"}; },
  };
  for (const auto& make : steps) {
    const Step step = make();
    SCOPED_TRACE(step.what);
    const Reply r = send(me, step.method, step.target.empty() ? records : records + "/" + step.target, step.body);
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
    if (a2.empty() && step.method == Method::post) a2 = member(r, "id");
    EXPECT_EQ(body_of(r).at("ttl").to_number<std::int64_t>(), step.answered_ttl);
    for (const auto ttl : listed()) EXPECT_EQ(ttl, step.answered_ttl);
    EXPECT_EQ(served_www(), step.served);
  }
  EXPECT_EQ(served().at({"www." + apex, "TXT"}).ttl, 120u);
}

// The zone's own record sets stay the zone's. An installer made the zone's name servers and a
// name through the server's API: a tenant's apex NS is refused (422), and a write at the
// installer's name and type is refused naming it (409); the tenant's records beside them are
// published, and deleting them removes what they published and nothing else. After every step
// the server serves the zone's own name servers and the installer's record.
TEST_F(DnsLife, TheZonesOwnRecordSetsStayTheZones) {
  pdns::RRset ns{apex, {{"ns1.example.net.", false}, {"ns2.example.net.", false}}, 3600, pdns::RecordType::NS};
  ASSERT_TRUE(hv::test::run_co(ioc, pdns->replace_rrset(apex, ns)));
  pdns::RRset legacy{"legacy." + apex, {{"198.51.100.7", false}}, 3600, pdns::RecordType::A};
  ASSERT_TRUE(hv::test::run_co(ioc, pdns->replace_rrset(apex, legacy)));
  const auto zones_own = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const auto z = served();
    const auto at = [&](const std::string& name, const std::string& type) {
      const auto it = z.find({name, type});
      if (it == z.end()) return std::vector<std::string>{};
      auto contents = it->second.contents;
      std::ranges::sort(contents);
      return contents;
    };
    EXPECT_EQ(at(apex, "NS"), (std::vector<std::string>{"ns1.example.net.", "ns2.example.net."}));
    EXPECT_EQ(at("legacy." + apex, "A"), std::vector<std::string>{"198.51.100.7"});
    const auto asked = hv::test::ask_dns(apex, "NS");
    EXPECT_EQ(asked.rcode, 0) << asked.error;
    EXPECT_EQ(asked.rdata.size(), 2u);
  };
  zones_own("as the installer left it");

  const std::string apex_ns =
      "input validation: name: the NS records of the zone's apex are its name servers, which are the zone's own: a "
      "record cannot change them (a delegation's NS records go at a name below the apex)";
  const std::string outside =
      "conflict: legacy." + apex + " A is held by the zone from outside the panel: its records cannot be written here";
  struct Refused {
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Refused> refused = {
      {R"({"name":"@","rtype":"NS","content":"ns9.example.net."})", 422, apex_ns},
      {fmt::format(R"({{"name":"{}","rtype":"NS","content":"ns9.example.net."}})", apex), 422, apex_ns},
      {R"({"name":"legacy","rtype":"A","content":"192.0.2.77"})", 409, outside},
      {fmt::format(R"({{"name":"LEGACY.{}","rtype":"A","content":"192.0.2.77","ttl":60}})", apex), 409, outside},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = send(me, Method::post, records, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(hv::test::web::problem_detail(r), c.detail);
  }
  EXPECT_EQ(count("SELECT id FROM dns_records WHERE zone_id = '" + zone_id + "'"), 0);

  // Beside them: another type at the installer's name, a delegation, an apex record.
  std::vector<std::string> mine;
  for (const std::string body : {R"({"name":"legacy","rtype":"TXT","content":"\"mine\""})",
                                 R"({"name":"sub","rtype":"NS","content":"ns9.example.net."})",
                                 R"({"name":"@","rtype":"TXT","content":"\"v=spf1 -all\""})"}) {
    const Reply r = send(me, Method::post, records, body);
    ASSERT_EQ(r.status, 201) << r.body;
    mine.push_back(member(r, "id"));
  }
  ASSERT_EQ(published(), "");
  const auto z = served();
  EXPECT_TRUE(z.contains({"legacy." + apex, "TXT"}));
  EXPECT_TRUE(z.contains({"sub." + apex, "NS"}));
  EXPECT_TRUE(z.contains({apex, "TXT"}));
  zones_own("with the tenant's records");

  // Published by the panel, a set of the tenant's is the tenant's to write again.
  ASSERT_EQ(send(me, Method::post, records, R"({"name":"sub","rtype":"NS","content":"ns8.example.net."})").status, 201);
  ASSERT_EQ(published(), "");

  for (const auto& id : mine) ASSERT_EQ(send(me, Method::delete_, records + "/" + id).status, 200);
  ASSERT_EQ(published(), "");
  const auto after = served();
  EXPECT_FALSE(after.contains({"legacy." + apex, "TXT"}));
  EXPECT_EQ(after.at({"sub." + apex, "NS"}).contents, std::vector<std::string>{"ns8.example.net."});
  EXPECT_FALSE(after.contains({apex, "TXT"}));
  zones_own("once the tenant's records are deleted");
}

// Rows that an earlier version let in (inserted here by SQL), one with a name and one with an
// address the DNS server refuses, and the name noted as published: every publication of the
// zone fails, visibly to its owner, until the rows are deleted through the API; then the zone
// publishes again, and the name the server never held is not asked of it.
TEST_F(DnsLife, AZoneHeldUpByAnOldRowPublishesOnceTheRowIsDeleted) {
  const std::string bad_name = text(random_id());
  const std::string bad_address = text(random_id());
  exec(fmt::format("INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl) VALUES "
                   "('{}', '{}', 'a b', 'A', '192.0.2.1', 3600), ('{}', '{}', 'x', 'A', '999.1.1.1', 3600)",
                   bad_name, zone_id, bad_address, zone_id));
  exec(fmt::format("INSERT INTO dns_published_rrsets (zone_id, name, rtype, accepted) VALUES ('{}', 'a b.{}', 'A', true)",
                   zone_id, apex));

  ASSERT_EQ(send(me, Method::post, records, R"({"name":"good","rtype":"A","content":"192.0.2.20"})").status, 201);
  std::string outcome = published();
  EXPECT_TRUE(outcome.starts_with("failed: validation: ")) << outcome;
  auto shown = publication();
  EXPECT_EQ(shown.at("status").as_string(), "failed");
  EXPECT_EQ(shown.at("error").as_string(), outcome.substr(std::string("failed: ").size()));
  EXPECT_FALSE(served().contains({"good." + apex, "A"}));

  ASSERT_EQ(send(me, Method::delete_, records + "/" + bad_name).status, 200);
  outcome = published();
  EXPECT_EQ(outcome, "failed: validation: content: x." + apex +
                         " A: must be an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without leading zeros)");

  ASSERT_EQ(send(me, Method::delete_, records + "/" + bad_address).status, 200);
  EXPECT_EQ(published(), "");
  EXPECT_EQ(publication().at("status").as_string(), "succeeded");
  const auto z = served();
  const auto good = z.find({"good." + apex, "A"});
  ASSERT_NE(good, z.end());
  EXPECT_EQ(good->second.contents, std::vector<std::string>{"192.0.2.20"});
  EXPECT_EQ(count("SELECT 1 FROM dns_published_rrsets WHERE zone_id = '" + zone_id + "' AND name = 'a b." + apex +
                  "'"),
            0);
}

// A site's further name in the account's zone: its proof, published through the record routes,
// is found over DNS by the resolver verifier (asking this stack's name server, as the daemon
// does when configured with it) and the name is attached. A proof not published, or a value
// other than the proof handed out last, attaches nothing. Each case has a name of its own: the
// verifier keeps the answers it was given (a name found missing stays missing for the zone's
// negative TTL).
TEST_F(DnsLife, ASecondNameAttachesOnceItsProofIsPublishedInTheAccountsZone) {
  halvenord::ResolverConfig resolver;
  resolver.servers = {fmt::format("{}:{}", server.dns_addr, server.dns_port)};
  resolver.query_timeout = 30s;  // a busy machine's PowerDNS may be slow; the answer is not
  auto verifier = halvenord::ResolverDnsVerifier::create(ioc.get_executor(), resolver);
  ASSERT_TRUE(verifier.has_value()) << verifier.error();
  state.dns_verifier = *verifier;
  serve();

  const std::string site = provisioned_site(me, zone);
  ASSERT_FALSE(site.empty());
  const std::string domains = "/sites/" + site + "/domains";
  const auto init = [&](const std::string& name) {
    const Reply r = send(me, Method::post, domains + "/init", R"({"domain":")" + name + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(member(r, "txt_record_name"), "_halvenore-verify." + name);
    return member(r, "expected_token");
  };
  // The proof as the user publishes it: a TXT record of the zone, relative to it.
  const auto publish = [&](const std::string& label, const std::string& token) {
    const Reply r = send(me, Method::post, records,
                         R"({"name":"_halvenore-verify.)" + label + R"(","rtype":"TXT","content":"\")" + token + R"(\""})");
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(published(), "");
  };
  const auto attach = [&](const std::string& name) {
    return send(me, Method::post, domains, R"({"domain":")" + name + "\"}");
  };
  const auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& item : body_of(send(me, Method::get, domains)).at("items").as_array())
      names.emplace_back(item.at("domain").as_string());
    return names;
  };

  // Asked before anything is published.
  const std::string early = "shop." + zone;
  const std::string early_token = init(early);
  Reply refused = attach(early);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(hv::test::web::problem_slug(refused), "dns-verification-failed");
  EXPECT_EQ(hv::test::web::problem_detail(refused), "DNS verification failed: expected " + early_token + ", found []");

  // The first proof of a name published after a second one was handed out.
  const std::string stale = "blog." + zone;
  const std::string first = init(stale);
  const std::string second = init(stale);
  ASSERT_NE(first, second);
  publish("blog", first);
  refused = attach(stale);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(hv::test::web::problem_detail(refused),
            "DNS verification failed: expected " + second + ", found [\"" + first + "\"]");

  EXPECT_EQ(listed(), std::vector<std::string>{zone});
  EXPECT_EQ(count("SELECT id FROM jobs WHERE kind = 'attach_domain'"), 0);

  // Published, then asked: attached and served by the site.
  const std::string name = "www." + zone;
  const std::string token = init(name);
  publish("www", token);
  const Reply attached = attach(name);
  ASSERT_EQ(attached.status, 202) << attached.body;
  ASSERT_EQ(wait_for(member(attached, "job_id")), "succeeded") << job_error(member(attached, "job_id"));
  EXPECT_EQ(listed(), (std::vector<std::string>{zone, name}));
  EXPECT_NE(slurp(vhost(site)).find(name), std::string::npos) << slurp(vhost(site));
}

}  // namespace
}  // namespace sitestest
