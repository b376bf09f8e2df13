// The DNS record routes followed to the throwaway PowerDNS through the real workers: a write
// answered 2xx is served once the job that publishes it (named by the zone list) has run; a
// write the DNS server would refuse is refused with the form expected and leaves the zone
// publishable; a zone held up by a row an earlier version let in publishes again once the row is
// deleted; a second name of a site attached once its proof is published in the account's zone
// and found there by the resolver verifier.
#include "site_life.hpp"

#include "pdns/rest.hpp"
#include "support/powerdns.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <map>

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
  const std::string host = "must be an absolute host name ending in '.', such as host.example.com.";
  const std::string ipv4 = "an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without leading zeros)";
  const std::string ipv6 = "must be an IPv6 address in hexadecimal groups, such as 2001:db8::1";
  const std::string mx =
      "the mail server's absolute host name ending in '.', such as mail.example.com., or '.' for a domain that takes "
      "no mail (the preference goes in prio)";
  const std::string srv =
      "must be weight (0 to 65535), port (0 to 65535) and the target's absolute host name ending in '.' (or '.' for "
      "no service), one blank apart, such as 5 5060 sip.example.com. (the priority goes in prio)";
  const std::string txt =
      "one or more quoted strings of at most 255 bytes each, one blank apart, such as \"v=spf1 -all\" (inside a "
      "string, \\\" for a quote, \\\\ for a backslash and \\DDD for any byte)";
  const std::string caa =
      "must be flags (0 to 255), a tag of at most 15 letters and digits and a quoted value, one blank apart, such as 0 "
      "issue \"letsencrypt.org\"";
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
      bad("an IPv4-mapped address", record("v6", "AAAA", "::ffff:192.0.2.1"), "input validation: content: " + ipv6),
      bad("a zone index", record("v6", "AAAA", "fe80::1%eth0"), "input validation: content: " + ipv6),
      bad("an IPv4 address in AAAA", record("v6", "AAAA", "192.0.2.1"), "input validation: content: " + ipv6),
      // CNAME.
      good("a CNAME inside the zone", "", record("alias", "CNAME", "www." + apex), "alias", "CNAME", "www." + apex),
      good("a CNAME elsewhere", "", record("ext", "CNAME", "edge.example.net."), "ext", "CNAME", "edge.example.net."),
      bad("a relative CNAME target", record("c1", "CNAME", "www"), "input validation: content: " + host),
      bad("a CNAME target without its dot", record("c1", "CNAME", "edge.example.net"),
          "input validation: content: " + host),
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
      bad("a string of 256 bytes", record("t1", "TXT", quoted(256, 'x')),
          "input validation: content: holds a string of 256 bytes; expected " + txt),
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
      bad("a relative PTR", record("ptr", "PTR", "host"), "input validation: content: " + host),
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
