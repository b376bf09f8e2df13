// The rules of a zone as a whole that no single record shows: an RRset's answer must fit in one
// DNS message (the server takes a larger one and then fails every query of it).
#include "daemon/dns/zone_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::dns {
namespace {

Record row(std::string name, std::string type, std::string content) {
  return {std::move(name), std::move(type), std::move(content), 3600, std::nullopt};
}

std::string refusal(const hv::Result<std::vector<RRset>, validate::FieldError>& r) {
  return r ? "" : r.error().field + ": " + r.error().message;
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
