// The zone-apply job end to end: rows in PostgreSQL, the job run by the worker pool, the reload
// answered by the development helper through the host router, the result read back from the
// throwaway PowerDNS server (its API, and TXT lookups over DNS).
#include "../jobs_fixture.hpp"

#include "daemon/dns_verify.hpp"
#include "daemon/jobs/kinds/dns_zone_apply.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "pdns/rest.hpp"
#include "support/powerdns.hpp"
#include "../../../libs/helper-client/test_pki.hpp"

#include <fmt/format.h>

namespace {

using namespace jobstest;
namespace hc = helper_client;
using halvenord::jobs::JobKind;
using hv::test::ServedRRset;
using hv::test::ServedZone;

class ZoneApply : public JobsTest {
 protected:
  std::string dir = hv::test::temp_dir();
  std::shared_ptr<dev_helper::DevHelper> helper;
  hv::test::PowerDns server = hv::test::powerdns();
  std::shared_ptr<pdns::PdnsClient> pdns = *pdns::PdnsClient::create(server.api_url, server.api_key);
  std::string zone = hv::test::unique_zone();  // stored without the trailing dot
  std::string apex = zone + ".";
  Uuid zone_id = new_id();

  void SetUp() override {
    JobsTest::SetUp();
    auto h = dev_helper::DevHelper::create(ioc.get_executor(), dir + "/sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper = *h;
    auto listening = helper->listen_unix(dir + "/helper.sock");
    ASSERT_TRUE(listening.has_value()) << listening.error();
    std::shared_ptr<hc::HelperClient> local = hc::UnixHelperClient::create(dir + "/helper.sock");
    hv::test::TestCa ca("ca");
    const auto panel = ca.issue("panel", {}, {}, true);
    auto router = hc::HostRouter::create(*pool, local, ca.cert_pem(), panel.cert_pem, panel.key_pem);
    ASSERT_TRUE(router.has_value()) << router.error();
    state.helper = local;
    state.host_router = *router;
    state.dns = pdns;

    auto created = run(pdns->create_zone(apex, pdns::ZoneKind::Native));
    ASSERT_TRUE(created) << created.error().to_string();
    run(exec(fmt::format("INSERT INTO dns_zones (id, name) VALUES ('{}', '{}')", halvenord::ids::to_string(zone_id),
                         zone)));
    auto config = quick_config();
    config.handlers = &halvenord::jobs::handler_for;
    start_pool(std::move(config));
  }
  void TearDown() override {
    stop_tasks();
    run(pdns->delete_zone(apex));
    helper->stop();
    ioc.poll();
  }

  void add(std::string name, std::string type, std::string content, std::int32_t ttl = 3600,
           std::optional<std::int32_t> prio = std::nullopt) {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn.has_value());
    auto done = run(conn->execute(
        "INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl, prio) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        new_id(), zone_id, name, type, content, ttl, prio));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  void remove(std::string name) {
    run(exec(fmt::format("DELETE FROM dns_records WHERE zone_id = '{}' AND name = '{}'",
                         halvenord::ids::to_string(zone_id), name)));
  }

  // Enqueues a run for the zone and waits until it has ended.
  jobs::JobRow apply() {
    boost::json::object payload;
    payload["zone_id"] = halvenord::ids::to_string(zone_id);
    const Uuid id = run(enqueue_zone_apply(payload));
    std::optional<jobs::JobRow> row;
    const bool ended = run_until(
        [&]() -> asio::awaitable<bool> {
          row = co_await row_of(id);
          co_return row && (row->status == "succeeded" || row->status == "failed");
        },
        60s);
    EXPECT_TRUE(ended) << "the job did not end";
    return row.value_or(jobs::JobRow{});
  }
  asio::awaitable<Uuid> enqueue_zone_apply(boost::json::object payload) {
    auto id = co_await jobs::queue::enqueue(*pool, JobKind::dns_zone_apply, boost::json::value(payload), new_id());
    if (!id) ADD_FAILURE() << id.error().to_string();
    co_return id.value_or(Uuid{});
  }

  static std::vector<std::string> steps_of(const jobs::JobRow& row) {
    std::vector<std::string> out;
    if (!row.result || !row.result->is_object() || !row.result->as_object().contains("steps")) return out;
    for (const auto& s : row.result->at("steps").as_array()) out.push_back(hv::json::to_string(s));
    return out;
  }
  // The zone's published set: "name type accepted" lines in order.
  std::string published() {
    auto conn = run(pool->acquire());
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "?";
    auto rows = run(conn->query(
        "SELECT coalesce(string_agg(name || ' ' || rtype || ' ' || accepted, E'\n' ORDER BY name, rtype), '') "
        "FROM dns_published_rrsets WHERE zone_id = $1",
        zone_id));
    EXPECT_TRUE(rows.has_value());
    return rows && !rows->empty() ? (*rows)[0].get<std::string>(0).value_or("?") : "?";
  }
  std::size_t reloads() const {
    std::size_t n = 0;
    for (const auto& r : helper->received()) n += r.verb == hc::Verb::PdnsSignalReload;
    return n;
  }
  ServedZone served() {
    auto read = run(hv::test::read_zone(apex));
    EXPECT_TRUE(read.zone) << read.error;
    return read.zone.value_or(ServedZone{});
  }
  // The TXT texts of `name` over DNS, asked of the server itself (no cache).
  halvenord::TxtResult txt(std::string name) {
    halvenord::ResolverConfig config;
    config.servers = {fmt::format("{}:{}", server.dns_addr, server.dns_port)};
    config.cache_size = 0;
    config.query_timeout = std::chrono::seconds(30);
    auto resolver = halvenord::ResolverDnsVerifier::create(ioc.get_executor(), config);
    EXPECT_TRUE(resolver.has_value());
    return run((*resolver)->lookup_txt(name));
  }
};

TEST_F(ZoneApply, EveryRecordTypeResolvesAsStored) {
  // Made outside the panel: never touched by the job.
  pdns::RRset ns{apex, {{"ns1.example.net.", false}, {"ns2.example.net.", false}}, 3600, pdns::RecordType::NS};
  ASSERT_TRUE(run(pdns->replace_rrset(apex, ns)));
  pdns::RRset manual{"manual." + apex, {{"192.0.2.99", false}}, 3600, pdns::RecordType::A};
  ASSERT_TRUE(run(pdns->replace_rrset(apex, manual)));

  // A long text in quoted strings of at most 255 bytes, with quotes, backslashes and a byte
  // written as \DDD.
  std::string long_text, long_content;
  for (int i = 0; i < 20; ++i) {
    long_text += fmt::format("chunk {:02} says \"hi\" \\ \x01 ", i);
    long_content += fmt::format("{}\"chunk {:02} says \\\"hi\\\" \\\\ \\001 \"", i ? " " : "", i);
  }
  add("@", "A", "192.0.2.10", 300);
  add("www", "A", "192.0.2.1");
  add("www", "AAAA", "2001:DB8:0::1");
  add("www", "TXT", "\"www-token\"");
  add("alias", "CNAME", "www." + apex);
  add("@", "MX", "mail." + apex, 3600, 10);
  add("mail", "A", "192.0.2.25");
  add("long", "TXT", long_content);
  add("_sip._tcp", "SRV", "5 5060 sip." + apex, 600, 10);
  add("sip", "A", "192.0.2.26");
  add("@", "CAA", R"(0 issue "letsencrypt.org")");
  add("ptr", "PTR", "host.example.net.");
  add("shop", "A", "192.0.2.7", 300);
  add("Shop." + zone + ".", "A", "192.0.2.8", 600);

  const auto row = apply();
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(steps_of(row), (std::vector<std::string>{R"({"kind":"records_collected","record_count":14})",
                                                     R"({"kind":"api_pushed"})", R"({"kind":"signal_reloaded"})"}));
  EXPECT_EQ(reloads(), 1u);

  const ServedZone z = served();
  auto at = [&](const std::string& name, const std::string& type) {
    auto it = z.find({name, type});
    return it == z.end() ? ServedRRset{} : it->second;
  };
  EXPECT_EQ(at(apex, "A"), (ServedRRset{300, {"192.0.2.10"}}));
  EXPECT_EQ(at("www." + apex, "A"), (ServedRRset{3600, {"192.0.2.1"}}));
  EXPECT_EQ(at("www." + apex, "AAAA"), (ServedRRset{3600, {"2001:db8::1"}}));
  EXPECT_EQ(at("alias." + apex, "CNAME"), (ServedRRset{3600, {"www." + apex}}));
  EXPECT_EQ(at(apex, "MX"), (ServedRRset{3600, {"10 mail." + apex}}));
  EXPECT_EQ(at("_sip._tcp." + apex, "SRV"), (ServedRRset{600, {"10 5 5060 sip." + apex}}));
  EXPECT_EQ(at(apex, "CAA"), (ServedRRset{3600, {R"(0 issue "letsencrypt.org")"}}));
  EXPECT_EQ(at("ptr." + apex, "PTR"), (ServedRRset{3600, {"host.example.net."}}));
  // `shop` and `Shop.<zone>.` are one RRset, with the shortest of their TTLs.
  auto shop = at("shop." + apex, "A");
  std::sort(shop.contents.begin(), shop.contents.end());
  EXPECT_EQ(shop, (ServedRRset{300, {"192.0.2.7", "192.0.2.8"}}));
  EXPECT_EQ(at(apex, "NS").contents.size(), 2u);
  EXPECT_EQ(at("manual." + apex, "A"), (ServedRRset{3600, {"192.0.2.99"}}));

  // Over DNS, the long TXT comes back in its strings, unescaped.
  auto long_txt = txt("long." + zone);
  ASSERT_TRUE(long_txt) << long_txt.error().to_string();
  std::string joined;
  for (const auto& piece : *long_txt) joined += piece;
  EXPECT_EQ(joined, long_text);
  EXPECT_EQ(long_txt->size(), 20u);
  EXPECT_EQ(txt("www." + zone).value_or(std::vector<std::string>{}), std::vector<std::string>{"www-token"});

  // The last `www` rows go: `www` no longer resolves, and what the zone and others made stays.
  remove("www");
  const auto again = apply();
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  const ServedZone after = served();
  for (const std::string type : {"A", "AAAA", "TXT"}) EXPECT_FALSE(after.contains({"www." + apex, type})) << type;
  auto gone = txt("www." + zone);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, halvenord::DnsVerifyError::Kind::NotFound);
  EXPECT_TRUE(after.contains({apex, "SOA"}));
  EXPECT_EQ(after.at({apex, "NS"}).contents.size(), 2u);
  EXPECT_TRUE(after.contains({"manual." + apex, "A"}));
  EXPECT_TRUE(after.contains({"alias." + apex, "CNAME"}));
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(ZoneApply, ANameChangesItsTypeAcrossRuns) {
  // The server refuses a CNAME beside another RRset of the name: the old one goes first.
  add("www", "A", "192.0.2.1");
  ASSERT_EQ(apply().status, "succeeded");
  remove("www");
  add("www", "CNAME", "edge.example.net.");
  const auto row = apply();
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  const ServedZone z = served();
  EXPECT_FALSE(z.contains({"www." + apex, "A"}));
  EXPECT_EQ(z.at({"www." + apex, "CNAME"}), (ServedRRset{3600, {"edge.example.net."}}));
}

TEST_F(ZoneApply, AnEmptyZoneStillReloads) {
  const auto row = apply();
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(steps_of(row), (std::vector<std::string>{R"({"kind":"records_collected","record_count":0})",
                                                     R"({"kind":"api_pushed"})", R"({"kind":"signal_reloaded"})"}));
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(ZoneApply, FailuresLeaveTheServerAsItWasWhereTheyCan) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;             // the job's error, or its start when `prefix`
    bool prefix = false;
    std::vector<std::string> steps;  // "kind" of each journalled step
    std::size_t reloads;
  };
  const std::vector<Case> cases = {
      {"an unsupported type",
       [&] {
         add("a", "A", "192.0.2.1");
         add("b", "SPF", "v=spf1 -all");
       },
       "validation: rtype: unsupported record type: SPF", false, {"records_collected"}, 0},
      {"a name outside the zone",
       [&] {
         add("a", "A", "192.0.2.1");
         add("mail.elsewhere.test.", "A", "192.0.2.2");
       },
       "validation: name: mail.elsewhere.test. A: mail.elsewhere.test. is not inside the zone " + zone + ".; ", true,
       {"records_collected"}, 0},
      {"content the server cannot parse",
       [&] {
         add("a", "A", "192.0.2.1");
         add("b", "A", "not-an-address");
       },
       "validation: content: b." + apex + " A: must be an IPv4 address", true, {"records_collected"}, 0},
      {"a CNAME beside other data",
       [&] {
         add("a", "A", "192.0.2.1");
         add("a", "CNAME", "elsewhere.example.");
       },
       "validation: name: a." + apex + " has a CNAME beside other records (A)", false, {"records_collected"}, 0},
      {"a refusal of the server, without a retry",
       [&] {
         // A CNAME where an RRset made outside the panel already is.
         pdns::RRset manual{"m." + apex, {{"192.0.2.99", false}}, 3600, pdns::RecordType::A};
         ASSERT_TRUE(run(pdns->replace_rrset(apex, manual)));
         add("a", "A", "192.0.2.1");
         add("m", "CNAME", "edge.example.net.");
       },
       "helper: pdns record_replace: api error 422: ", true, {"records_collected"}, 0},
      {"a wrong answer of the helper",
       [&] {
         add("a", "A", "192.0.2.1");
         helper->script(hc::Verb::PdnsSignalReload, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong));
       },
       "helper: unexpected response to PdnsSignalReload: Pong", false, {"records_collected", "api_pushed"}, 1},
      {"a helper error",
       [&] {
         add("a", "A", "192.0.2.1");
         helper->script(hc::Verb::PdnsSignalReload, dev_helper::Fault::error(-32000, "pdns_control failed"));
       },
       "helper: rpc: ", true, {"records_collected", "api_pushed"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(exec("DELETE FROM dns_records"));
    helper->clear_received();
    helper->clear_faults();
    c.arrange();
    const auto row = apply();
    ASSERT_EQ(row.status, "failed");
    const std::string error = row.error.value_or("");
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    std::vector<std::string> kinds;
    for (const auto& s : steps_of(row)) kinds.push_back(std::string(hv::json::parse(s)->at("kind").as_string()));
    EXPECT_EQ(kinds, c.steps);
    EXPECT_EQ(reloads(), c.reloads);
    if (c.steps.size() == 1) {
      // Refused whole, by the check or by the server: the good row is not on the server, nor
      // noted as published.
      EXPECT_FALSE(served().contains({"a." + apex, "A"}));
      EXPECT_EQ(published(), "");
    }
  }
}

// One conflicting row stops the run before the server is touched: the zone stays as the last
// good run left it. Once the row is fixed, every record is published, the deletion included.
TEST_F(ZoneApply, AConflictChangesNothingAndTheFixedZoneIsPublishedWhole) {
  add("www", "A", "192.0.2.1");
  add("old", "TXT", "\"gone soon\"");
  add("keep", "TXT", "\"kept\"");
  ASSERT_EQ(apply().status, "succeeded");

  remove("old");
  add("www", "CNAME", "edge.example.net.");
  add("new", "TXT", "\"fresh\"");
  add("@", "MX", "mx.example.net.", 3600, 10);
  const auto refused = apply();
  ASSERT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error.value_or(""), "validation: name: www." + apex + " has a CNAME beside other records (A)");
  ServedZone z = served();
  EXPECT_EQ(z.at({"www." + apex, "A"}), (ServedRRset{3600, {"192.0.2.1"}}));
  EXPECT_FALSE(z.contains({"www." + apex, "CNAME"}));
  EXPECT_FALSE(z.contains({"new." + apex, "TXT"}));
  EXPECT_FALSE(z.contains({apex, "MX"}));
  EXPECT_EQ(txt("old." + apex).value_or(std::vector<std::string>{}), std::vector<std::string>{"gone soon"});

  run(exec(fmt::format("DELETE FROM dns_records WHERE zone_id = '{}' AND rtype = 'CNAME'",
                       halvenord::ids::to_string(zone_id))));
  const auto fixed = apply();
  ASSERT_EQ(fixed.status, "succeeded") << fixed.error.value_or("");
  z = served();
  EXPECT_EQ(z.at({"www." + apex, "A"}), (ServedRRset{3600, {"192.0.2.1"}}));
  EXPECT_EQ(z.at({apex, "MX"}), (ServedRRset{3600, {"10 mx.example.net."}}));
  EXPECT_FALSE(z.contains({"old." + apex, "TXT"}));
  EXPECT_EQ(txt("new." + apex).value_or(std::vector<std::string>{}), std::vector<std::string>{"fresh"});
  EXPECT_EQ(txt("keep." + apex).value_or(std::vector<std::string>{}), std::vector<std::string>{"kept"});
  EXPECT_FALSE(txt("old." + apex).has_value());
}

// What the published set holds decides what is deleted: an RRset counts as published once the
// server took it; one noted by a run that died before the server answered is deleted once its
// rows are gone; one the server could never hold (a name an earlier version let in) is forgotten
// without a request, which the server would refuse and so stop the zone.
TEST_F(ZoneApply, ThePublishedSetFollowsWhatTheServerTook) {
  add("a", "A", "192.0.2.1");
  ASSERT_EQ(apply().status, "succeeded");
  EXPECT_EQ(published(), "a." + apex + " A true");

  pdns::RRset ghost{"ghost." + apex, {{"192.0.2.66", false}}, 3600, pdns::RecordType::A};
  ASSERT_TRUE(run(pdns->replace_rrset(apex, ghost)));
  run(exec(fmt::format("INSERT INTO dns_published_rrsets (zone_id, name, rtype, accepted) VALUES "
                       "('{0}', 'ghost.{1}', 'A', false), ('{0}', 'a b.{1}', 'A', true), ('{0}', 't6' || chr(10) || "
                       "'.{1}', 'TXT', true)",
                       halvenord::ids::to_string(zone_id), apex)));
  add("b", "A", "192.0.2.2");
  const auto row = apply();
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(published(), "a." + apex + " A true\nb." + apex + " A true");
  const ServedZone z = served();
  EXPECT_FALSE(z.contains({"ghost." + apex, "A"}));
  EXPECT_TRUE(z.contains({"b." + apex, "A"}));
}

// A row at an RRset made outside the panel (one the record routes could not check, the server
// not answering them) never replaces it: the run fails naming it before anything is sent; once
// the row is gone the zone publishes again, the installer's RRset as it was.
TEST_F(ZoneApply, AnRRsetMadeOutsideThePanelIsNeverReplaced) {
  pdns::RRset legacy{"legacy." + apex, {{"198.51.100.7", false}}, 3600, pdns::RecordType::A};
  ASSERT_TRUE(run(pdns->replace_rrset(apex, legacy)));
  add("www", "A", "192.0.2.1");
  add("legacy", "A", "192.0.2.77");
  const auto refused = apply();
  ASSERT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error.value_or(""), "validation: name: legacy." + apex +
                                            " A is held by the zone from outside the panel: its records cannot be "
                                            "written here");
  EXPECT_EQ(reloads(), 0u);
  EXPECT_EQ(published(), "");
  ServedZone z = served();
  EXPECT_EQ(z.at({"legacy." + apex, "A"}), (ServedRRset{3600, {"198.51.100.7"}}));
  EXPECT_FALSE(z.contains({"www." + apex, "A"}));

  remove("legacy");
  const auto fixed = apply();
  ASSERT_EQ(fixed.status, "succeeded") << fixed.error.value_or("");
  z = served();
  EXPECT_EQ(z.at({"legacy." + apex, "A"}), (ServedRRset{3600, {"198.51.100.7"}}));
  EXPECT_EQ(z.at({"www." + apex, "A"}), (ServedRRset{3600, {"192.0.2.1"}}));
}

TEST_F(ZoneApply, AZoneWithoutItsRowFailsBeforeReadingRecords) {
  run(exec("DELETE FROM dns_zones"));
  const auto row = apply();
  ASSERT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "validation: zone_id: no dns_zones row for " + halvenord::ids::to_string(zone_id));
  EXPECT_TRUE(steps_of(row).empty());
  EXPECT_EQ(reloads(), 0u);
}

}  // namespace
