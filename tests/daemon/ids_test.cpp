/*
 * Checks the typed ids that wrap a UUID: their text, debug and JSON forms, how they compare and
 * hash, and the helpers that write them into a JSON object. Text of several shapes goes in through
 * parse_uuid, and one lower-case hyphenated form comes out, whichever writer is used. The id types
 * do not convert into one another, which is checked at compile time. The object writers keep the
 * keys sorted as they insert, so the order of the calls does not show in the output.
 */
#include "daemon/ids.hpp"

#include "common/json.hpp"

#include <boost/describe/class.hpp>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace halvenord::ids {
namespace {

// A payload as job runners and handlers decode it.
struct Payload {
  SiteId site_id;
  // May be left out of the input: a missing key decodes to an empty optional, which is then
  // written as null and not omitted.
  std::optional<AccountId> account_id;
  std::vector<DbUserId> users;
};
// Gives hv::json the members by name. The order listed here is the order in which they are
// written, whatever order the input had.
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, account_id, users))

Uuid uuid(std::string_view text) {
  auto u = parse_uuid(text);
  // Not an ASSERT, which cannot be used in a function that returns a value. A bad literal marks
  // the test as failed, and the nil UUID lets it run on.
  EXPECT_TRUE(u) << text;
  return u.value_or(Uuid{});
}

// Already in the canonical form, so it can be compared directly with what to_string() returns.
constexpr std::string_view sample = "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7";

TEST(Ids, TextFormIsLowerCaseHyphenated) {
  EXPECT_EQ(to_string(Uuid{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(to_string(uuid("6F1C3B2A-9D4E-4F8A-B0C1-D2E3F4A5B6C7")), sample);
  Uuid bytes{};
  // Sixteen different bytes, f0 to ff, so that a swapped or skipped byte would show. Byte 0 is
  // printed first, and hyphens follow bytes 4, 6, 8 and 10.
  for (std::size_t i = 0; i < 16; ++i) bytes.data[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(to_string(bytes), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(Ids, ParseAcceptsTheUsualForms) {
  const Uuid want = uuid(sample);
  for (std::string_view text : {"6f1c3b2a9d4e4f8ab0c1d2e3f4a5b6c7", "{6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7}",
                                "urn:uuid:6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7"}) {
    EXPECT_EQ(parse_uuid(text), want) << text;
  }
}

TEST(Ids, ParseRefusesMalformedText) {
  // Several of these have the right length of 36 and fail for another reason: a hyphen one place
  // late, a "g" among the digits, or a leading space that makes up for a missing digit. The last
  // opens a brace and does not close it.
  for (std::string_view text : {"", "not-a-uuid", "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c",
                                "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7a", "6f1c3b2a9-d4e-4f8a-b0c1-d2e3f4a5b6c7",
                                "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6cg", " 6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c",
                                "{6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Ids, DebugFormsNameTheType) {
  EXPECT_EQ(debug(SiteId(uuid(sample))), "SiteId(6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7)");
  EXPECT_EQ(debug(AccountId()), "AccountId(00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(debug(DomainId()), "DomainId(00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(debug(DbId()), "DbId(00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(debug(DbUserId()), "DbUserId(00000000-0000-0000-0000-000000000000)");
  EXPECT_EQ(debug(CertId(uuid("ABCDEF01-2345-6789-ABCD-EF0123456789"))),
            "CertId(abcdef01-2345-6789-abcd-ef0123456789)");
  // The pretty form puts the value on a line of its own, indented by four spaces and followed by a
  // comma.
  EXPECT_EQ(debug_pretty(SiteId(uuid(sample))), "SiteId(\n    6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7,\n)");
}

TEST(Ids, JsonAndDisplayAreThePlainText) {
  const SiteId id(uuid("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(id)), "\"abcdef01-2345-6789-abcd-ef0123456789\"");
  EXPECT_EQ(fmt::format("{}", id), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(to_string(id), "abcdef01-2345-6789-abcd-ef0123456789");

  Uuid back{};
  // The UUID comes back through the second argument, and the result says whether the JSON value
  // was a string that holds one. A number and a malformed string are both refused without an
  // exception.
  EXPECT_TRUE(uuid_from_json(boost::json::value("abcdef01-2345-6789-abcd-ef0123456789"), back));
  EXPECT_EQ(back, id.value);
  EXPECT_FALSE(uuid_from_json(boost::json::value(42), back));
  EXPECT_FALSE(uuid_from_json(boost::json::value("nope"), back));
}

TEST(Ids, ValueSemantics) {
  const AccountId a(uuid(sample));
  EXPECT_EQ(a, AccountId::parse(sample));
  EXPECT_NE(a, AccountId());
  EXPECT_LT(AccountId(), a);
  // The repeated id is stored once, which needs the hash and the equality to agree; the nil id is
  // the second element.
  std::unordered_set<AccountId> set{a, a, AccountId()};
  EXPECT_EQ(set.size(), 2u);
  static_assert(!std::is_convertible_v<SiteId, AccountId>, "ids of different rows do not mix");
  static_assert(!std::is_convertible_v<Uuid, SiteId>, "a bare UUID needs an explicit wrap");
}

TEST(Ids, HvJsonDecodesAndEncodesTheTextForm) {
  // Gives users before site_id, leaves out account_id and uses upper case, so the output below
  // shows the declared order, the null and the lower case.
  auto p = hv::json::from_str<Payload>(
      R"({"users":["ABCDEF01-2345-6789-ABCD-EF0123456789"],"site_id":"6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->site_id, SiteId(uuid(sample)));
  EXPECT_FALSE(p->account_id);
  ASSERT_EQ(p->users.size(), 1u);
  EXPECT_EQ(to_string(p->users[0]), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(hv::json::to_string(*p),
            R"({"site_id":"6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7","account_id":null,)"
            R"("users":["abcdef01-2345-6789-abcd-ef0123456789"]})");
  EXPECT_EQ(hv::json::to_string(AccountId()), R"("00000000-0000-0000-0000-000000000000")");
}

TEST(Ids, HvJsonRefusesWhatIsNotAUuid) {
  auto bad = hv::json::from_str<Payload>(R"({"site_id":"nope","users":[]})");
  ASSERT_FALSE(bad);
  // Only the start is compared, as the rest of the message describes the particular fault in the
  // text.
  EXPECT_TRUE(bad.error().message.starts_with("UUID parsing failed: ")) << bad.error().message;
  auto number = hv::json::from_str<SiteId>("42");
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().message.starts_with("invalid type: integer `42`, expected a formatted UUID string"))
      << number.error().message;
}

// ---- the id-field writers ----

TEST(IdWriters, WriteTheTextForm) {
  boost::json::object o;
  serialize_site_id(o, uuid("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_EQ(boost::json::serialize(o), R"({"site_id":"abcdef01-2345-6789-abcd-ef0123456789"})");
}

TEST(IdWriters, HostIdIsNullForTheLocalHost) {
  boost::json::object o;
  // No host is written as null, with the key present. The nil UUID is a value like another and is
  // written as text, so the two stay distinct.
  insert_host_id(o, std::nullopt);
  EXPECT_EQ(boost::json::serialize(o), R"({"host_id":null})");
  insert_host_id(o, Uuid{});
  EXPECT_EQ(boost::json::serialize(o), R"({"host_id":"00000000-0000-0000-0000-000000000000"})");
}

TEST(IdWriters, SecondWriteReplacesTheFirst) {
  boost::json::object o;
  serialize_site_id(o, Uuid{});
  serialize_site_id(o, uuid(sample));
  EXPECT_EQ(boost::json::serialize(o), R"({"site_id":"6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7"})");
}

TEST(IdWriters, KeysStayInByteOrder) {
  boost::json::object o;
  serialize_user_id(o, Uuid{});
  serialize_account_id(o, Uuid{});
  insert_host_id(o, std::nullopt);
  // A boost::json::object keeps its members in the order of insertion, so a sorted result means
  // that each write finds its place among the keys already there. "aaa" comes after "zone" here
  // and must still end up first.
  put_sorted(o, "zone", 1);
  put_sorted(o, "aaa", 2);
  serialize_site_id(o, Uuid{});
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"aaa", "account_id", "host_id", "site_id", "user_id", "zone"}));
}

TEST(IdWriters, UserThenAccountSerialisesAccountFirst) {
  boost::json::object o;
  serialize_user_id(o, Uuid{});
  serialize_account_id(o, uuid(sample));
  const std::string want =
      R"({"account_id":"6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7","user_id":"00000000-0000-0000-0000-000000000000"})";
  EXPECT_EQ(boost::json::serialize(o), want);
  // Both serializers write the object's members in their stored order, so they must agree.
  EXPECT_EQ(hv::json::to_string(o), want);
}

}  // namespace
}  // namespace halvenord::ids
