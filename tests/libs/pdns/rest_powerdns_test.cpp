// The PowerDNS client against the throwaway PowerDNS server: every operation, checked by what the
// server holds after it, and the server's refusals (wrong key, unknown zone, a zone that exists
// already) reported with its status. A busy server may make the client wait and try again (as it
// does in production); which answers are tried again is the stub tests' (rest_test.cpp).
#include "pdns/rest.hpp"

#include "support/powerdns.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pdns::PdnsClient;
using pdns::PdnsError;
using pdns::RecordType;
using pdns::RRset;
using hv::test::ServedRRset;

class RealPowerDns : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::string zone = hv::test::unique_zone() + ".";

  std::shared_ptr<PdnsClient> client(std::string key) {
    auto c = PdnsClient::create(hv::test::powerdns().api_url + "/", std::move(key));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::shared_ptr<PdnsClient> client() { return client(hv::test::powerdns().api_key); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), 5min);
  }
  void expect_ok(const pdns::PdnsResult& r) { EXPECT_TRUE(r) << r.error().to_string(); }
  hv::test::ZoneRead read() { return run(hv::test::read_zone(zone)); }
};

TEST_F(RealPowerDns, ZonesAndRRsetsAreCreatedReplacedAndDeleted) {
  auto pdns = client();
  expect_ok(run(pdns->create_zone(zone, pdns::ZoneKind::Native)));
  auto created = read();
  ASSERT_TRUE(created.zone) << created.error;
  EXPECT_TRUE(created.zone->contains({zone, "SOA"}));

  RRset www{"www." + zone, {{"192.0.2.1", false}, {"192.0.2.2", false}}, 300, RecordType::A};
  expect_ok(run(pdns->replace_rrset(zone, www)));
  RRset note{"note." + zone, {{R"("hello" "world")", false}}, 120, RecordType::TXT};
  expect_ok(run(pdns->replace_rrset(zone, note)));
  auto filled = read();
  ASSERT_TRUE(filled.zone) << filled.error;
  EXPECT_EQ(filled.zone->at({"www." + zone, "A"}), (ServedRRset{300, {"192.0.2.1", "192.0.2.2"}}));
  EXPECT_EQ(filled.zone->at({"note." + zone, "TXT"}), (ServedRRset{120, {R"("hello" "world")"}}));

  // A replacement is the whole new content; an empty one leaves no RRset.
  www.records = {{"192.0.2.3", false}};
  expect_ok(run(pdns->replace_rrset(zone, www)));
  RRset emptied{"note." + zone, {}, 120, RecordType::TXT};
  expect_ok(run(pdns->replace_rrset(zone, emptied)));
  auto replaced = read();
  ASSERT_TRUE(replaced.zone) << replaced.error;
  EXPECT_EQ(replaced.zone->at({"www." + zone, "A"}), (ServedRRset{300, {"192.0.2.3"}}));
  EXPECT_FALSE(replaced.zone->contains({"note." + zone, "TXT"}));

  expect_ok(run(pdns->delete_rrset(zone, "www." + zone, RecordType::A)));
  auto deleted = read();
  ASSERT_TRUE(deleted.zone) << deleted.error;
  EXPECT_FALSE(deleted.zone->contains({"www." + zone, "A"}));

  expect_ok(run(pdns->delete_zone(zone)));
  EXPECT_EQ(read().status, 404);
}

// What a zone holds, read back by name and type: what the server made, what was written (in any
// letter case) and nothing of another zone; an unknown zone is the server's 404.
TEST_F(RealPowerDns, TheRRsetsAZoneHoldsAreReadByNameAndType) {
  auto pdns = client();
  expect_ok(run(pdns->create_zone(zone, pdns::ZoneKind::Native)));
  RRset ns{zone, {{"ns1.example.net.", false}, {"ns2.example.net.", false}}, 3600, RecordType::NS};
  expect_ok(run(pdns->replace_rrset(zone, ns)));
  RRset www{"WWW." + zone, {{"192.0.2.1", false}}, 300, RecordType::A};
  expect_ok(run(pdns->replace_rrset(zone, www)));
  RRset mail{"www." + zone, {{"\"v=spf1 -all\"", false}}, 300, RecordType::TXT};
  expect_ok(run(pdns->replace_rrset(zone, mail)));
  auto held = run(pdns->held_rrsets(zone, std::nullopt, pdns::Attempts::one));
  ASSERT_TRUE(held) << held.error().to_string();
  std::vector<pdns::HeldRRset> sorted = *held;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted,
            (std::vector<pdns::HeldRRset>{{"www." + zone, "A"}, {"www." + zone, "TXT"}, {zone, "NS"}, {zone, "SOA"}}));

  // One RRset asked for: it, or nothing.
  struct One {
    pdns::HeldRRset asked;
    std::vector<pdns::HeldRRset> held;
  };
  for (const auto& c : std::vector<One>{{{"www." + zone, "TXT"}, {{"www." + zone, "TXT"}}},
                                        {{zone, "NS"}, {{zone, "NS"}}},
                                        {{"www." + zone, "MX"}, {}},
                                        {{"mail." + zone, "A"}, {}}}) {
    SCOPED_TRACE(c.asked.name + " " + c.asked.rtype);
    auto one = run(pdns->held_rrsets(zone, c.asked, pdns::Attempts::one));
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(*one, c.held);
  }

  auto unknown = run(pdns->held_rrsets("nowhere-" + zone, std::nullopt, pdns::Attempts::one));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PdnsError::Kind::Api);
  EXPECT_EQ(unknown.error().status, 404) << unknown.error().to_string();
  expect_ok(run(pdns->delete_zone(zone)));
}

TEST_F(RealPowerDns, RefusalsComeBackWithTheServersStatus) {
  auto pdns = client();
  expect_ok(run(pdns->create_zone(zone, pdns::ZoneKind::Master)));
  auto wrong_key = client("not-the-key");
  const RRset www{"www." + zone, {{"192.0.2.1", false}}, 300, RecordType::A};
  struct Case {
    std::string name;
    std::function<asio::awaitable<pdns::PdnsResult>()> op;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"wrong key", [&] { return wrong_key->replace_rrset(zone, www); }, 401},
      {"unknown zone", [&] { return pdns->replace_rrset("nowhere-" + zone, www); }, 404},
      {"unknown zone deleted", [&] { return pdns->delete_zone("nowhere-" + zone); }, 404},
      {"zone exists", [&] { return pdns->create_zone(zone, pdns::ZoneKind::Native); }, 409},
      {"record out of zone", [&] {
         RRset outside{"www.elsewhere.test.", {{"192.0.2.1", false}}, 300, RecordType::A};
         return pdns->replace_rrset(zone, outside);
       }, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.op());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PdnsError::Kind::Api);
    EXPECT_EQ(r.error().status, c.status) << r.error().to_string();
  }
  // The refused changes left the zone as it was: the server holds no record of this test's.
  auto held = read();
  ASSERT_TRUE(held.zone) << held.error;
  EXPECT_FALSE(held.zone->contains({"www." + zone, "A"}));
  expect_ok(run(pdns->delete_zone(zone)));
}

}  // namespace
