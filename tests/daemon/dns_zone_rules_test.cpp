// The rules of a zone as a whole that no single record shows: an RRset has one TTL whatever the
// order its rows come in, the apex NS are the zone's own, and an RRset's answer must fit in one
// DNS message (the server takes a larger one and then fails every query of it).
#include "daemon/dns/zone_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvenord::dns {
namespace {

Record row(std::string name, std::string type, std::string content, std::int32_t ttl = 3600) {
  return {std::move(name), std::move(type), std::move(content), ttl, std::nullopt};
}

std::string refusal(const hv::Result<std::vector<RRset>, validate::FieldError>& r) {
  return r ? "" : r.error().field + ": " + r.error().message;
}

// The TTL of an RRset is its rows' shortest, in every order they are read in (rows of one set
// spelled apart included); another set keeps its own.
TEST(ZoneRules, AnRRsetsTtlIsTheShortestOfItsRowsInEveryOrder) {
  std::vector<Record> rows{row("www", "A", "192.0.2.1", 900), row("WWW.zone.test.", "A", "192.0.2.2", 600),
                           row("www", "A", "192.0.2.3", 3600), row("www", "TXT", "\"t\"", 120)};
  std::ranges::sort(rows, {}, &Record::content);
  do {
    const auto sets = zone_rrsets("zone.test", rows);
    ASSERT_TRUE(sets) << refusal(sets);
    std::vector<std::string> read;
    for (const auto& r : rows) read.push_back(r.content);
    SCOPED_TRACE(::testing::PrintToString(read));
    ASSERT_EQ(sets->size(), 2u);
    EXPECT_EQ(sets->at(0).owner + " " + sets->at(0).rtype + " " + std::to_string(sets->at(0).ttl), "www.zone.test. A 600");
    EXPECT_EQ(sets->at(1).owner + " " + sets->at(1).rtype + " " + std::to_string(sets->at(1).ttl), "www.zone.test. TXT 120");
  } while (std::ranges::next_permutation(rows, {}, &Record::content).found);
}

// The zone's name servers are its own: no record writes NS at the apex; below it, an NS is a
// delegation.
TEST(ZoneRules, TheApexNsAreTheZonesOwn) {
  const std::string own =
      "name: zone.test. NS: the NS records of the zone's apex are its name servers, which are the zone's own: a record "
      "cannot change them (a delegation's NS records go at a name below the apex)";
  for (const std::string name : {"@", "", "zone.test.", "Zone.Test"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(zone_rrsets("zone.test.", {row(name, "NS", "ns9.example.net.")})), own);
    EXPECT_EQ(refusal(zone_rrsets("zone.test", {row(name, "ns", "ns9.example.net.")})), own);
  }
  EXPECT_EQ(refusal(zone_rrsets("zone.test", {row("sub", "NS", "ns9.example.net.")})), "");
  EXPECT_EQ(refusal(zone_rrsets("zone.test", {row("@", "TXT", "\"x\"")})), "");
}

// "t.zone.test." is 13 bytes on the wire: a message of one RRset at it is 12 (header) + 13 + 4
// (question) + 12 per record (compressed name, type, class, TTL, length) + its data + 11 (EDNS).
TEST(ZoneRules, AnRRsetsAnswerFitsInOneMessage) {
  const std::size_t room = 65535 - 12 - 13 - 4 - 11;
  // One TXT string of n bytes is n bytes and a length byte per 255: 65227 + 256 = 65483 = room - 12.
  const auto txt = [](std::size_t n) { return row("t", "TXT", "\"" + std::string(n, 'x') + "\""); };
  EXPECT_EQ(refusal(zone_rrsets("zone.test", {txt(65227)})), "");
  EXPECT_EQ(refusal(zone_rrsets("zone.test", {txt(65228)})),
            "content: t.zone.test. TXT: the RRset is 65536 bytes in a DNS answer, more than a message holds (65535)");

  // Many small records add up: an A record is 16 bytes in an answer, and a content sent twice
  // is sent once.
  const std::size_t fit = room / 16;
  std::vector<Record> addresses;
  for (std::size_t i = 0; i < fit; ++i) addresses.push_back(row("t", "A", fmt::format("10.0.{}.{}", i / 256, i % 256)));
  addresses.push_back(row("T.zone.test.", "a", "10.0.0.0"));
  const auto fitted = zone_rrsets("zone.test", addresses);
  ASSERT_TRUE(fitted) << refusal(fitted);
  ASSERT_EQ(fitted->size(), 1u);
  EXPECT_EQ(fitted->front().contents.size(), fit);
  addresses.push_back(row("t", "A", "10.255.255.255"));
  EXPECT_EQ(refusal(zone_rrsets("zone.test", addresses)),
            fmt::format("content: t.zone.test. A: the RRset is {} bytes in a DNS answer, more than a message holds "
                        "(65535)",
                        65535 - room + (fit + 1) * 16));
  // Another name or type is another message.
  addresses.back() = row("u", "A", "10.255.255.255");
  EXPECT_EQ(refusal(zone_rrsets("zone.test", addresses)), "");
}

}  // namespace
}  // namespace halvenord::dns
