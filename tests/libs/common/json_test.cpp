/*
 * Pins down the JSON reader and writer in hv::json by exact output and mostly exact error text.
 * The described types in namespace jt supply the shapes to decode, and specialisations of Traits
 * and Codec, placed before the tests use them, adjust names, defaults, tagging and string forms.
 * Most tests push an input through text_error, which reads raw text and usually gets a position in
 * the message, or through value_error, which decodes an already parsed boost::json::value and gets
 * none. The later tests write values with to_string and read them back. Because whole strings are
 * compared, a change of wording, member order or column counting in the library shows up here.
 */
#include "common/json.hpp"

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace jt {

using boost::uuids::uuid;

// The declared order differs from the byte order of the keys: user_id stands second here but sorts
// last. That lets the tests tell the two orders apart, since writing follows the declaration while
// decoding a parsed object visits keys in sorted order.
struct ProvisionSite {
  uuid site_id;
  uuid user_id;
  std::string php_version;
  std::string initial_domain;
};
// The order in this list is the order members are written in and the order in which the array form
// supplies them. A member missing from the list would be invisible to the library.
BOOST_DESCRIBE_STRUCT(ProvisionSite, (), (site_id, user_id, php_version, initial_domain))

struct AttachDomain {
  uuid site_id;
  std::string domain;
  // Signed and 64 bits wide, so the integer tests can use both edges: the minimum decodes, and
  // 9223372036854775808 is one too many.
  std::int64_t verified_at_unix_secs;
};
BOOST_DESCRIBE_STRUCT(AttachDomain, (), (site_id, domain, verified_at_unix_secs))

struct OneId {
  // A single member keeps the column arithmetic short and brings out the singular wording "with 1
  // element".
  uuid site_id;
};
BOOST_DESCRIBE_STRUCT(OneId, (), (site_id))

struct ProvisionAccount {
  uuid user_id;
  // Optional but not defaulted: an object may omit it, while the array form must still give it a
  // place, if just a null.
  std::optional<std::string> initial_domain;
  // The last member, and the one its Traits call defaulted, so the array form may end before it.
  std::optional<uuid> host_id;
};
BOOST_DESCRIBE_STRUCT(ProvisionAccount, (), (user_id, initial_domain, host_id))

struct Scalars {
  // The member types cover the narrow, signed, unsigned, boolean and floating point kinds. An
  // input usually gives a single bad member and leaves out the rest, which works because a bad
  // present member is reported ahead of missing ones.
  std::uint8_t small;
  std::int32_t medium;
  std::uint64_t big;
  bool flag;
  double ratio;
  float single;
};
BOOST_DESCRIBE_STRUCT(Scalars, (), (small, medium, big, flag, ratio, single))

struct Strict {
  std::string a;
  // Even though it is optional, this name appears in the list of expected fields when an unknown
  // member is refused.
  std::optional<int> b;
};
BOOST_DESCRIBE_STRUCT(Strict, (), (a, b))

struct Renamed {
  // The wire name is "type", through rename in the Traits below. The member name itself means
  // nothing in the input.
  std::string type_;
  // Sits between two members that are written regardless, so leaving it out also checks the comma
  // handling: {"type":"t","after":3}.
  std::optional<int> count;
  int after;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (type_, count, after))

struct Empty {};
// Describing a type with two empty lists is different from not describing it: the library then
// sees a record that has no members.
BOOST_DESCRIBE_STRUCT(Empty, (), ())

// A change whose member may be kept (absent), cleared (null) or set.
struct Change {
  // The outer optional says whether the member was present, the inner one whether it held a
  // number. Absent gives an empty outer value, null a filled outer with an empty inner, and 7
  // fills both.
  std::optional<std::optional<std::int64_t>> limit;
  // With one level of optional, absent and null both end up as nullopt, in contrast to limit.
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(Change, (), (limit, name))

enum class FsEntryKind { file, dir, symlink, other };
// The enumerator names are the wire names, matched with case, so "File" is refused. Their order
// here is the order in which the error message lists them.
BOOST_DESCRIBE_ENUM(FsEntryKind, file, dir, symlink, other)

struct FsEntry {
  std::string name;
  FsEntryKind kind;
  // Unsigned 64-bit on purpose: the round trip test stores 18446744073709551615, which a signed
  // integer or a double could not hold exactly.
  std::uint64_t size;
  std::uint32_t mode;
  std::int64_t mtime_unix;
};
BOOST_DESCRIBE_STRUCT(FsEntry, (), (name, kind, size, mode, mtime_unix))

struct FsDirListing {
  std::vector<FsEntry> entries;
};
BOOST_DESCRIBE_STRUCT(FsDirListing, (), (entries))

// Internally tagged by "mode", nested inside a record.
struct FullAccount {};
// Its Traits give no variant names, so an internally tagged alternative takes its type name in
// snake case: FullAccount travels as "full_account" and SingleDb as "single_db".
BOOST_DESCRIBE_STRUCT(FullAccount, (), ())
struct SingleDb {
  std::string db_name;
};
BOOST_DESCRIBE_STRUCT(SingleDb, (), (db_name))
using Mode = std::variant<FullAccount, SingleDb>;

// The member and the tag share the name "mode", so the correct form nests them:
// {"mode":{"mode":"single_db","db_name":"x"}}. Putting the tag and db_name directly in this record
// is refused.
struct RestoreRun {
  uuid account_id;
  std::string snapshot_id;
  Mode mode;
  uuid requested_by;
};
BOOST_DESCRIBE_STRUCT(RestoreRun, (), (account_id, snapshot_id, mode, requested_by))

// A step journal entry, internally tagged by "kind".
struct AccountRowCreated {
  uuid account_id;
};
BOOST_DESCRIBE_STRUCT(AccountRowCreated, (), (account_id))
struct UserProvisioned {
  std::string name;
  // Required: an entry with a name and a home but no uid fails with "missing field `uid`".
  std::uint32_t uid;
  std::string home;
};
BOOST_DESCRIBE_STRUCT(UserProvisioned, (), (name, uid, home))
struct QuotaApplied {};
// Without members, this alternative is written as an object that holds nothing but its tag.
BOOST_DESCRIBE_STRUCT(QuotaApplied, (), ())
using Step = std::variant<AccountRowCreated, UserProvisioned, QuotaApplied>;

// Externally tagged.
struct BackupRun {
  uuid account_id;
};
BOOST_DESCRIBE_STRUCT(BackupRun, (), (account_id))
struct Restore {
  uuid account_id;
  std::string snapshot_id;
  // A plain string here, not the Mode variant above, so the reader accepts whatever text it holds.
  std::string mode;
  // May be absent or null in an object. In the array form it still counts, so a Restore array
  // needs four elements. An empty one is written as null.
  std::optional<std::string> db_name;
};
BOOST_DESCRIBE_STRUCT(Restore, (), (account_id, snapshot_id, mode, db_name))
struct HostEnroll {
  uuid host_id;
};
BOOST_DESCRIBE_STRUCT(HostEnroll, (), (host_id))
struct SystemReboot {};
// As an externally tagged alternative without members it is written as the bare string
// "SystemReboot". Reading also takes {"SystemReboot":null}, but not an empty object in place of
// the null.
BOOST_DESCRIBE_STRUCT(SystemReboot, (), ())
using ConfirmIntent = std::variant<BackupRun, Restore, HostEnroll, SystemReboot>;

struct ConfirmWire {
  // A string, not a uuid, so the reader does not check its format.
  std::string user_id_hex;
  ConfirmIntent intent;
  std::int64_t expires_at_unix;
};
BOOST_DESCRIBE_STRUCT(ConfirmWire, (), (user_id_hex, intent, expires_at_unix))

// Untagged.
struct RpcError {
  // A number with a fraction, such as 1.5, does not fit, and that makes this alternative fail. The
  // untagged variant then reports that nothing matched.
  std::int32_t code;
  std::string message;
  // A null in the input leaves this optional empty; it is not stored as a JSON null value.
  std::optional<boost::json::value> data;
};
BOOST_DESCRIBE_STRUCT(RpcError, (), (code, message, data))
struct Pong {
  std::string pong;
};
BOOST_DESCRIBE_STRUCT(Pong, (), (pong))
using Outcome = std::variant<Pong, RpcError>;

// Explicit wire names; a unit alternative in an untagged enum.
struct Circle {
  double r;
};
BOOST_DESCRIBE_STRUCT(Circle, (), (r))
struct Square {
  double side;
};
BOOST_DESCRIBE_STRUCT(Square, (), (side))
using Shape = std::variant<Circle, Square>;
// As the unit alternative of an untagged variant it stands for null, in reading and in writing. It
// does not take an empty array, although the record Empty does.
struct Nothing {};
BOOST_DESCRIBE_STRUCT(Nothing, (), ())
using MaybePong = std::variant<Nothing, Pong>;

// An id type with its own codec.
struct SiteId {
  // This type has no description. The Codec below forwards to the uuid, so on the wire a SiteId is
  // just the string, with no object around it.
  uuid value;
  bool operator==(const SiteId&) const = default;
};

// A closed set of names with its own expected text.
enum class Php { v74, v83 };

struct Times {
  hv::TimePoint at;
  std::optional<hv::TimePoint> until;
  // An ordered map, so the keys come out sorted: inserting b before a still writes {"a":-1,"b":2}.
  std::map<std::string, std::int64_t> counts;
  // Takes whatever JSON stands there. Objects inside it are written with sorted keys, so their
  // text may differ from the input while the values compare equal.
  boost::json::value extra;
};
BOOST_DESCRIBE_STRUCT(Times, (), (at, until, counts, extra))

struct WithIds {
  SiteId site;
  Php php;
};
BOOST_DESCRIBE_STRUCT(WithIds, (), (site, php))

}  // namespace jt

// These specialisations stand at global scope, after the types and ahead of the tests, because a
// template must be specialised before its first use would instantiate the general one.
template <>
struct hv::json::Traits<jt::ProvisionSite> {
  // Replaces the C++ type name in messages, which is why the tests expect "struct Payload" and not
  // "struct ProvisionSite".
  static constexpr std::string_view name = "Payload";
};
template <>
struct hv::json::Traits<jt::AttachDomain> {
  static constexpr std::string_view name = "Payload";
};
template <>
struct hv::json::Traits<jt::OneId> {
  static constexpr std::string_view name = "Payload";
};
template <>
struct hv::json::Traits<jt::ProvisionAccount> {
  static constexpr std::string_view name = "Payload";
  // Given the members by name, this picks out host_id alone. So [id,null] decodes, while [id]
  // fails with length 1, because initial_domain has no default to fall back on.
  static constexpr bool defaulted(std::string_view m) { return m == "host_id"; }
};
template <>
struct hv::json::Traits<jt::Strict> {
  // Without this flag an unknown member is skipped. With it the reader stops at the member's name
  // and lists the names it would have taken.
  static constexpr bool deny_unknown_members = true;
};
template <>
struct hv::json::Traits<jt::Renamed> {
  // Maps a described name to its wire name for both directions; other names pass through
  // unchanged. The old spelling is then just an unknown member, so an input with "type_" ends in a
  // missing "type".
  static constexpr std::string_view rename(std::string_view m) { return m == "type_" ? "type" : m; }
  // Answers yes for whichever member is asked about, yet it matters just for empty optionals:
  // type_ and after are still written.
  static constexpr bool skip_if_none(std::string_view) { return true; }
};
template <>
struct hv::json::Traits<jt::RestoreRun> {
  static constexpr std::string_view name = "Payload";
};
template <>
struct hv::json::Traits<jt::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  // The key that holds the variant's name inside the object. It is written first, but the reader
  // finds it wherever it stands.
  static constexpr std::string_view tag = "mode";
};
template <>
struct hv::json::Traits<jt::Step> {
  static constexpr std::string_view name = "Step";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};
template <>
struct hv::json::Traits<jt::ConfirmIntent> {
  static constexpr std::string_view name = "ConfirmIntent";
  // The variant's name is the single key around its content, as in {"BackupRun":{...}}. Here the
  // type names are used as they are, not turned into snake case.
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::external;
};
template <>
struct hv::json::Traits<jt::Outcome> {
  // Differs from the C++ alias Outcome, so a test can see that the message takes its name from
  // here.
  static constexpr std::string_view name = "RpcOutcome";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::untagged;
};
template <>
struct hv::json::Traits<jt::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "type";
  // Matched to the alternatives by position: "circle" is Circle and "sq" is Square. Reordering the
  // variant means reordering this array. The type name "Square" is not accepted on the wire.
  static constexpr std::array<std::string_view, 2> variants = {"circle", "sq"};
};
template <>
struct hv::json::Traits<jt::MaybePong> {
  static constexpr std::string_view name = "MaybePong";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::untagged;
};
template <>
struct hv::json::Codec<jt::SiteId> {
  // Returns the uuid decoder's result as it is, so a bad SiteId gives the same messages as a bad
  // uuid, such as "expected a formatted UUID string".
  static bool decode(Deserializer& d, jt::SiteId& out) { return hv::json::decode(d, out.value); }
  static void encode(Writer& w, const jt::SiteId& v) { hv::json::encode(w, v.value); }
};
template <>
struct hv::json::Codec<jt::Php> {
  static bool decode(Deserializer& d, jt::Php& out) {
    // decode_str hands the string to the lambda, which either sets out or leaves it alone and
    // reports the value. "9.9" takes the last branch and becomes: invalid value: string "9.9",
    // expected a PHP version.
    return hv::json::decode_str(d, "a PHP version", [&](Ctx& c, std::string_view s) {
      if (s == "7.4") out = jt::Php::v74;
      else if (s == "8.3") out = jt::Php::v83;
      else return c.invalid_value(Unexpected::str(s), "a PHP version");
      return true;
    });
  }
  // Whatever is not v74 is written as "8.3". A new enumerator needs its own case both here and in
  // decode, or it would read back as v83.
  static void encode(Writer& w, jt::Php v) { w.string(v == jt::Php::v74 ? "7.4" : "8.3"); }
};

namespace {

using namespace jt;
namespace json = hv::json;

// The expected columns depend on its length: 36 characters, 38 once quoted. Changing it for an id
// of another length would shift several positions below.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Differs from kId so that swapped or overwritten ids can be seen in the output.
constexpr const char* kId2 = "00000000-0000-0000-0000-000000000001";

// Returns the error message, or a marker that no error uses when decoding succeeds. The marker
// lets a table list accepted and refused inputs side by side, and an unexpected success shows as a
// plain mismatch.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::from_str<T>(text);
  if (r) return "<decoded>";
  return r.error().message;
}

template <class T>
std::string value_error(std::string_view text) {
  // The text must be valid JSON here, because boost::json::parse throws on a syntax error before
  // from_value is reached. Repeated keys have also been merged by then, so syntax and duplicate
  // checks belong with text_error.
  auto r = json::from_value<T>(boost::json::parse(text));
  if (r) return "<decoded>";
  return r.error().message;
}

// Adds the quotes without escaping, which is enough for the ids it is used on.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

struct Case {
  const char* input;
  // Compared in full in most tables, but as the start of the message where both readers share a
  // row, since the text reader adds a position.
  const char* message;
};

// ---- payload records from a parsed value (no positions) ----

TEST(JsonFromValue, PayloadRecordMessages) {
  const std::string id = quoted(kId);
  // The rows are built by concatenation, so they own their strings; a const char* into such a
  // temporary would dangle once the initialiser is done. Some rows break two rules at once to fix
  // which one is reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `site_id`"},
      {R"({"site_id":)" + id + R"(,"user_id":)" + id + R"(,"php_version":"8.3"})",
       "missing field `initial_domain`"},
      {R"({"site_id":)" + id + R"(,"user_id":)" + id + R"(,"php_version":"8.3","initial_domain":null})",
       "invalid type: null, expected a string"},
      // php_version sorts before user_id, so its problem is the one reported.
      {R"({"site_id":)" + id + R"(,"user_id":5,"php_version":6,"initial_domain":"a"})",
       "invalid type: integer `6`, expected a string"},
      // A present member that fails wins over a missing one.
      {R"({"php_version":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"SITE_ID":)" + id + R"(,"user_id":)" + id + R"(,"php_version":"8.3","initial_domain":"a"})",
       "missing field `site_id`"},
      {"null", "invalid type: null, expected struct Payload"},
      {"true", "invalid type: boolean `true`, expected struct Payload"},
      {"5", "invalid type: integer `5`, expected struct Payload"},
      {R"("x")", "invalid type: string \"x\", expected struct Payload"},
      {R"({"site_id":"not-a-uuid","user_id":)" + id + "}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed "
       "by [0-9a-fA-F-], found `n` at 1"},
      {R"({"site_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"site_id":""})", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {R"({"site_id":"67e55044-10b1-426f-9247"})", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {R"({"site_id":"67e5504-410b1-426f-9247-bb680e5fe0c8"})",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
  };
  for (const auto& [in, msg] : cases) EXPECT_EQ(value_error<ProvisionSite>(in), msg) << in;
}

TEST(JsonFromValue, IntegerRules) {
  const std::string id = quoted(kId);
  // The value goes in as raw JSON, so the caller chooses the kind of token: 5 is a number and "5",
  // with its quotes, a string.
  auto attach = [&](const std::string& v) {
    return R"({"site_id":)" + id + R"(,"domain":"a.example","verified_at_unix_secs":)" + v + "}";
  };
  EXPECT_EQ(value_error<AttachDomain>(attach("-1")), "<decoded>");
  EXPECT_EQ(value_error<AttachDomain>(attach("1.5")), "invalid type: floating point `1.5`, expected i64");
  // The exponent makes it a floating point number even though the value is whole, and the message
  // prints it back as 1000.0.
  EXPECT_EQ(value_error<AttachDomain>(attach("1e3")), "invalid type: floating point `1000.0`, expected i64");
  // This is 2^63, one above the largest i64. It still fits an unsigned 64-bit integer, so it
  // counts as an integer with a bad value and not as a wrong type.
  EXPECT_EQ(value_error<AttachDomain>(attach("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(value_error<AttachDomain>(attach("\"5\"")), "invalid type: string \"5\", expected i64");
  // The smallest i64 has no positive counterpart, so a reader that parsed the digits first and
  // negated them in i64 would overflow.
  auto r = json::from_value<AttachDomain>(boost::json::parse(attach("-9223372036854775808")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verified_at_unix_secs, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonFromValue, ArrayForm) {
  const std::string id = quoted(kId);
  EXPECT_EQ(value_error<OneId>("[" + id + "]"), "<decoded>");
  EXPECT_EQ(value_error<OneId>("[]"), "invalid length 0, expected struct Payload with 1 element");
  // An element too many is worded differently from one too few: the message gives the actual
  // length but no expected count.
  EXPECT_EQ(value_error<OneId>("[" + id + ",1]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(value_error<AttachDomain>("[" + id + ",\"d\"]"),
            "invalid length 2, expected struct Payload with 3 elements");
  // Only a defaulted trailing member may be left off; an optional one elsewhere must be present.
  auto r = json::from_value<ProvisionAccount>(boost::json::parse("[" + id + ",null]"));
  ASSERT_TRUE(r);
  // The null filled this member's place in the array, while host_id below got its default because
  // the array had ended.
  EXPECT_FALSE(r->initial_domain);
  EXPECT_FALSE(r->host_id);
  EXPECT_EQ(value_error<ProvisionAccount>("[" + id + "]"),
            "invalid length 1, expected struct Payload with 3 elements");
  // An object may leave out both optional members.
  EXPECT_EQ(value_error<ProvisionAccount>(R"({"user_id":)" + id + "}"), "<decoded>");
  // A record without members takes any object and the empty array.
  EXPECT_EQ(value_error<Empty>(R"({"x":1,"y":[2]})"), "<decoded>");
  EXPECT_EQ(value_error<Empty>("[]"), "<decoded>");
  // The array form stays strict about surplus elements even though the object form ignores unknown
  // members.
  EXPECT_EQ(value_error<Empty>("[1]"), "invalid length 1, expected fewer elements in array");
}

TEST(JsonFromValue, MembersVisitedInKeyOrder) {
  // Both members fail; "medium" < "small" in byte order, whatever order they were written in.
  EXPECT_EQ(value_error<Scalars>(R"({"small":300,"medium":"x"})"),
            "invalid type: string \"x\", expected i32");
}

TEST(JsonScalars, WrongTypeForEachKind) {
  const std::vector<Case> cases = {
      {R"({"small":300})", "invalid value: integer `300`, expected u8"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"medium":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"medium":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"medium":null})", "invalid type: null, expected i32"},
      {R"({"big":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"big":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"big":[]})", "invalid type: sequence, expected u64"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"ratio":{}})", "invalid type: map, expected f64"},
      {R"({"single":false})", "invalid type: boolean `false`, expected f32"},
  };
  // The same rows run through both readers, so their wording cannot drift apart unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Scalars>(c.input), c.message) << c.input;
    // The text reader says the same, followed by a position.
    const std::string t = text_error<Scalars>(c.input);
    // Compares just the beginning, since the columns differ from row to row. The next check makes
    // sure that a position follows.
    EXPECT_EQ(t.substr(0, std::strlen(c.message)), c.message) << c.input;
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
  }
}

TEST(JsonScalars, NumbersDecode) {
  // Takes the integers to their limits: 255 for u8, -2147483648 for i32 and 2^64 - 1 for u64. The
  // ratio is written as a plain 2, so an integer token must be accepted for a double.
  auto r = json::from_str<Scalars>(
      R"({"small":255,"medium":-2147483648,"big":18446744073709551615,"flag":true,"ratio":2,"single":0.1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->medium, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r->big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->single, 0.1f);
  // An integer cannot keep the sign of a negative zero, so the reader treats -0 as floating point
  // and an integer member refuses it.
  EXPECT_EQ(text_error<std::int64_t>("-0"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
  // This is 2^64, one above what a u64 holds. The reader falls back to floating point, so the
  // complaint is about the type and not the value. Column 20 is the last of its 20 digits.
  EXPECT_EQ(text_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(*json::from_str<double>("1.7976931348623157e308"), 1.7976931348623157e308);
  // Too small for a double rounds to zero without an error, whereas 1e400 in the syntax table is
  // refused as out of range.
  EXPECT_EQ(*json::from_str<double>("1e-400"), 0.0);
}

// ---- text: syntax errors and positions ----

TEST(JsonFromStr, SyntaxMessages) {
  // Columns count bytes from 1, and at the end of input the column is the number of bytes read, so
  // the empty text gives 0. UTF-8 errors are placed at the closing quote: the overlong pair is a
  // quote, two bytes and a quote, hence column 4.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"\"abcdefgh\xE2\x82\"", "invalid unicode code point at line 1 column 12"},  // cut short
  };
  for (const auto& c : cases) {
    // Reads into an untyped value, so no rule about expected types can come in ahead of the syntax
    // error.
    auto r = json::parse(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(JsonFromStr, ErrorCategories) {
  EXPECT_EQ(json::parse("[1").error().category, json::DecodeError::Category::eof);
  // The list is unclosed here too, but the reader meets the x first, so this is a syntax error and
  // not an early end.
  EXPECT_EQ(json::parse("[1 x").error().category, json::DecodeError::Category::syntax);
  // Well-formed JSON that does not fit the type falls into a third category, which lets a caller
  // tell broken text from wrong content.
  EXPECT_EQ(json::from_str<OneId>("{}").error().category, json::DecodeError::Category::data);
}

TEST(JsonFromStr, RecursionLimit) {
  // The deepest nesting accepted is 127 levels. The 128th opening bracket is refused at its own
  // column.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(deep127));
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  auto r = json::parse(deep128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");
  // Nothing is closed here, yet the limit is reported and not the early end, because the reader
  // stops at bracket 128 and does not get to the end of the text.
  EXPECT_EQ(json::parse(std::string(129, '[')).error().message, "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // One round adds 5 bytes, so 127 rounds fill 635 columns and the 128th brace stands at column
  // 636.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects).error().message, "recursion limit exceeded at line 1 column 636");
  // The limit holds for typed decoding too.
  EXPECT_EQ(json::from_str<std::vector<boost::json::value>>(deep128).error().message,
            "recursion limit exceeded at line 1 column 128");
  // An unknown member is skipped without a depth limit.
  const std::string skipped = R"({"a":"x","deep":)" + std::string(500, '[') + std::string(500, ']') + "}";
  // Column 15 is the closing quote of "deep". The name is refused before its value is looked at,
  // so the 500 brackets play no part here.
  EXPECT_EQ(text_error<Strict>(skipped), "unknown field `deep`, expected `a` or `b` at line 1 column 15");
  struct Loose {};
  // Empty has no members, so both are skipped as unknown, and the 500 levels pass although 128
  // would be refused in a value that is read.
  auto loose = json::from_str<Empty>(skipped);
  EXPECT_TRUE(loose);
}

TEST(JsonFromStr, RecordPositions) {
  // A missing field is reported at the closing brace and a wrong scalar at its last byte. An array
  // in the wrong place is reported before it is entered: its bracket is at column 13 and the
  // message says 12.
  const std::vector<Case> cases = {
      {"{}", "missing field `site_id` at line 1 column 2"},
      {"{\n}", "missing field `site_id` at line 2 column 1"},
      {"{\n  \"site_id\": \"x\"\n}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1 at line 2 column 16"},
      {"{\"site_id\": 5}", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 13"},
      {"{\"site_id\": [1,2]}", "invalid type: sequence, expected a formatted UUID string at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Payload with 1 element at line 1 column 2"},
      {"null", "invalid type: null, expected struct Payload at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Payload at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<OneId>(c.input), c.message) << c.input;

  const std::string id = quoted(kId);
  // The bracket takes column 1, the quoted id columns 2 to 39 and the comma column 40, so the
  // surplus 1 is at column 41. The text reader stops there instead of counting the length as the
  // value reader does.
  EXPECT_EQ(text_error<OneId>("[" + id + ",1]"), "trailing characters at line 1 column 41");
  // Reported at the closing quote of the repeated name: two spaces and nine bytes give column 11
  // on the second line. The second value is not read.
  EXPECT_EQ(text_error<OneId>("{\"site_id\":" + id + ",\n  \"site_id\": " + id + "}"),
            "duplicate field `site_id` at line 2 column 11");
  EXPECT_EQ(text_error<Strict>("{\"a\":\"x\",\"zz\":1}"), "unknown field `zz`, expected `a` or `b` at line 1 column 13");
}

TEST(JsonFromStr, ObjectMembersInAnyOrderUnknownSkipped) {
  // The members arrive in the reverse of their declared order, after an unknown one whose nested
  // value has to be skipped whole. The escaped quote in the name checks that escapes are decoded
  // on the way.
  auto r = json::from_str<FsEntry>(
      R"({"owner":{"x":[1,{"y":null}]},"mtime_unix":-1,"mode":420,"size":5,"kind":"dir","name":"a\"b"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "a\"b");
  EXPECT_EQ(r->kind, FsEntryKind::dir);
  EXPECT_EQ(r->size, 5u);
  EXPECT_EQ(r->mode, 420u);
  EXPECT_EQ(r->mtime_unix, -1);
  // Column 36 is the last byte of 1.0, so a number is judged after it has been read to its end.
  EXPECT_EQ(text_error<FsEntry>(R"({"name":"a","kind":"file","size":1.0,"mode":1,"mtime_unix":1})"),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 36");
  EXPECT_EQ(text_error<FsEntry>(R"({"name":"a","kind":"file","size":1,"mode":4294967296,"mtime_unix":1})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 52");
}

TEST(JsonFromStr, PathOfTheFailingValue) {
  auto r = json::from_str<FsDirListing>(
      R"({"entries":[{"name":"a","kind":"file","size":1,"mode":1,"mtime_unix":1},{"name":5}]})");
  ASSERT_FALSE(r);
  // Array positions in the path count from 0, so the second entry is entries[1].
  EXPECT_EQ(r.error().path, "entries[1].name");
  // The path names the failing value and not the missing member: here that is the top level, so it
  // is empty.
  EXPECT_EQ(json::from_str<FsDirListing>("{}").error().path, "");
}

TEST(JsonFromStr, NulCharactersAreRefusedWhereTheReaderIsTold) {
  const json::ReadOptions refuse{.refuse_nul = true};
  // Hides the table type of the same name above and adds a label and the expected path.
  struct Case {
    const char* name;
    std::string text;
    std::string path;
  };
  const std::vector<Case> cases{
      {"a member", R"({"entries":[{"name":"a\u0000b","kind":"file","size":1,"mode":1,"mtime_unix":1}]})", "entries[0].name"},
      {"a member name", R"({"entries":[],"x\u0000":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_str<FsDirListing>(c.text, refuse);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().nul);
    // The text is valid JSON, so refusing the character counts as a data error and not a syntax
    // error.
    EXPECT_EQ(r.error().category, json::DecodeError::Category::data);
    EXPECT_TRUE(r.error().message.starts_with("NUL character in string at line 1 column ")) << r.error().message;
    // An empty path in the table means that the path is not checked, which is the case for the NUL
    // in a member name.
    if (!c.path.empty()) EXPECT_EQ(r.error().path, c.path);
  }
  // An unknown member's value is skipped, not read: nothing of it is kept.
  EXPECT_TRUE(json::from_str<FsDirListing>(R"({"entries":[],"owner":{"k":"\u0000"}})", refuse));
  // Without the option the strings are read as they are.
  auto kept = json::from_str<FsDirListing>(cases[0].text);
  ASSERT_TRUE(kept) << kept.error().message;
  // The length is passed explicitly, because building the string from the literal alone would stop
  // at the NUL and leave just "a".
  EXPECT_EQ(kept->entries[0].name, std::string("a\0b", 3));
  // A boost::json::value member too (jsonb cannot hold it either).
  auto value = json::from_str<boost::json::value>(R"({"a":["\u0000"]})", refuse);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().nul);
}

// ---- enumerations ----

TEST(JsonEnum, UnitEnum) {
  EXPECT_EQ(*json::from_str<FsEntryKind>("\"symlink\""), FsEntryKind::symlink);
  // A plain enumerator may also be written like an externally tagged variant without content: one
  // key, with null as its value.
  EXPECT_EQ(*json::from_str<FsEntryKind>("{\"dir\":null}"), FsEntryKind::dir);
  EXPECT_EQ(*json::from_value<FsEntryKind>(boost::json::parse("{\"dir\":null}")), FsEntryKind::dir);
  EXPECT_EQ(text_error<FsEntryKind>("\"socket\""),
            "unknown variant `socket`, expected one of `file`, `dir`, `symlink`, `other` at line 1 column 8");
  EXPECT_EQ(value_error<FsEntryKind>("\"File\""),
            "unknown variant `File`, expected one of `file`, `dir`, `symlink`, `other`");
  // The value reader names what it wanted, while the text reader, given the same 2 further down,
  // says "expected ident". This is one place where the two differ in wording.
  EXPECT_EQ(value_error<FsEntryKind>("2"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(value_error<FsEntryKind>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<FsEntryKind>("{\"dir\":1}"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(text_error<FsEntryKind>("2"), "expected ident at line 1 column 1");
  EXPECT_EQ(json::to_string(FsEntryKind::other), "\"other\"");
  EXPECT_EQ(json::enum_name(FsEntryKind::dir), "dir");
}

TEST(JsonEnum, InternallyTaggedNested) {
  const std::string id = quoted(kId);
  // Inserts the mode as raw JSON so that a row can supply an object, an array or a bare string.
  auto payload = [&](const std::string& mode) {
    return R"({"account_id":)" + id + R"(,"snapshot_id":"s1","mode":)" + mode + R"(,"requested_by":)" + id + "}";
  };
  // In the array form the tag comes first and the members follow in declared order, so
  // ["single_db","x"] decodes. In an object the tag may come after the members, and a member that
  // the chosen alternative lacks is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {payload(R"({"mode":"full_account","db_name":"stray"})"), "<decoded>"},
      {payload(R"({"db_name":"x","mode":"single_db"})"), "<decoded>"},
      {payload(R"(["single_db","x"])"), "<decoded>"},
      {payload(R"("full_account")"), "invalid type: string \"full_account\", expected internally tagged enum Mode"},
      {payload(R"({"mode":"single_db"})"), "missing field `db_name`"},
      {payload(R"({"mode":"partial"})"), "unknown variant `partial`, expected `full_account` or `single_db`"},
      {payload(R"({"db_name":"x"})"), "missing field `mode`"},
      {payload(R"({"mode":5})"), "invalid type: integer `5`, expected variant identifier"},
      {payload("[]"), "missing field `mode`"},
      {payload(R"({"mode":"single_db","db_name":7})"), "invalid type: integer `7`, expected a string"},
      {R"({"account_id":)" + id + R"(,"snapshot_id":"s1","mode":"single_db","db_name":"x","requested_by":)" +
           id + "}",
       "invalid type: string \"single_db\", expected internally tagged enum Mode"},
      {"{}", "missing field `account_id`"},
  };
  for (const auto& [in, msg] : cases) {
    EXPECT_EQ(value_error<RestoreRun>(in), msg) << in;
    const std::string t = text_error<RestoreRun>(in);
    // The marker for success carries no position, so the prefix comparison works for the accepted
    // rows too.
    EXPECT_EQ(t.substr(0, msg.size()), msg) << in;
  }
  auto r = json::from_value<RestoreRun>(boost::json::parse(payload(R"({"db_name":"x","mode":"single_db"})")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->mode.index(), 1u);
  EXPECT_EQ(std::get<SingleDb>(r->mode).db_name, "x");
  // The input had db_name first. The output starts with the tag regardless, since the decoded
  // value keeps no trace of the input order.
  EXPECT_EQ(json::to_string(r->mode), R"({"mode":"single_db","db_name":"x"})");
  EXPECT_EQ(json::to_string(Mode{FullAccount{}}), R"({"mode":"full_account"})");
}

TEST(JsonEnum, StepJournalEntries) {
  const std::string id = quoted(kId);
  const std::vector<Step> steps = {AccountRowCreated{*json::parse_uuid(kId)},
                                   UserProvisioned{"u1", 1001, "/home/u1"}, QuotaApplied{}};
  const std::string text = json::to_string(steps);
  EXPECT_EQ(text, R"([{"kind":"account_row_created","account_id":)" + id +
                      R"(},{"kind":"user_provisioned","name":"u1","uid":1001,"home":"/home/u1"},)"
                      R"({"kind":"quota_applied"}])");
  // Reads the text back by way of a parsed value, whose member order carries no meaning, so
  // finding the alternative depends on the tag's key alone.
  auto back = json::from_value<std::vector<Step>>(boost::json::parse(text));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(std::get<UserProvisioned>((*back)[1]).uid, 1001u);
  EXPECT_EQ(value_error<Step>(R"({"kind":"nope"})"),
            "unknown variant `nope`, expected one of `account_row_created`, `user_provisioned`, `quota_applied`");
  EXPECT_EQ(value_error<Step>(R"({"name":"u"})"), "missing field `kind`");
  EXPECT_EQ(value_error<Step>(R"({"kind":"user_provisioned","name":"u","home":"h"})"), "missing field `uid`");
  EXPECT_EQ(value_error<Step>(R"({"kind":"quota_applied","extra":1})"), "<decoded>");
  // The tag is not counted: of the two elements one remains, and an alternative without members
  // expects 0.
  EXPECT_EQ(value_error<Step>(R"(["quota_applied",1])"), "invalid length 1, expected 0 elements in sequence");
  // Again the tag is left out of the count: one element is present where three are needed. The
  // message names both the variant and the alternative.
  EXPECT_EQ(value_error<Step>(R"(["user_provisioned","u"])"),
            "invalid length 1, expected struct variant Step::UserProvisioned with 3 elements");
  EXPECT_EQ(value_error<Step>("null"), "invalid type: null, expected internally tagged enum Step");
  // The tag is found wherever it stands; a second one is refused.
  EXPECT_EQ(text_error<Step>(R"({"uid":1,"kind":"user_provisioned","kind":"x"})"),
            "duplicate field `kind` at line 1 column 41");
}

TEST(JsonEnum, ExternallyTagged) {
  const std::string id = quoted(kId);
  auto wire = [&](const std::string& intent) {
    return R"({"user_id_hex":)" + id + R"(,"intent":)" + intent + R"(,"expires_at_unix":1700000000})";
  };
  // The second string of a row is unused: these inputs are expected to decode, so there is no
  // message to compare.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {wire(R"("SystemReboot")"), ""},
      {wire(R"({"SystemReboot":null})"), ""},
      {wire(R"({"BackupRun":{"account_id":)" + id + "}}"), ""},
      {wire(R"({"HostEnroll":[)" + id + "]}"), ""},
      {wire(R"({"Restore":{"account_id":)" + id + R"(,"snapshot_id":"s","mode":"full"}})"), ""},
      {wire(R"({"Restore":{"account_id":)" + id + R"(,"snapshot_id":"s","mode":"full","db_name":null}})"), ""},
  };
  for (const auto& [in, _] : ok) {
    auto r = json::from_str<ConfirmWire>(in);
    // GoogleTest evaluates the streamed part just when the check fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(r) << in << ": " << r.error().message;
  }
  // A name alone is enough for an alternative without members, but BackupRun has one. Column 74 is
  // the closing quote of "BackupRun", reached after 63 bytes of text and the 11 bytes of the
  // quoted name.
  EXPECT_EQ(text_error<ConfirmWire>(wire(R"("BackupRun")")),
            "invalid type: unit variant, expected struct variant at line 1 column 74");
  EXPECT_EQ(value_error<ConfirmWire>(wire(R"("BackupRun")")),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(value_error<ConfirmWire>(wire(R"({"Reboot":null})")),
            "unknown variant `Reboot`, expected one of `BackupRun`, `Restore`, `HostEnroll`, `SystemReboot`");
  EXPECT_EQ(value_error<ConfirmWire>(wire(R"({"Restore":{"account_id":)" + id + R"(,"mode":"m"}})")),
            "missing field `snapshot_id`");
  // db_name is optional but not defaulted, so it is part of the expected four.
  EXPECT_EQ(value_error<ConfirmWire>(wire(R"({"Restore":[)" + id + "]}")),
            "invalid length 1, expected struct variant ConfirmIntent::Restore with 4 elements");
  EXPECT_EQ(value_error<ConfirmWire>(wire(R"({"SystemReboot":{}})")), "invalid type: map, expected unit");
  EXPECT_EQ(text_error<ConfirmWire>(R"({"intent":"SystemReboot"})"),
            "missing field `user_id_hex` at line 1 column 25");

  ConfirmWire w{kId, Restore{*json::parse_uuid(kId), "snap", "single_db", std::nullopt}, 42};
  // An empty optional is written as null unless its Traits ask for it to be skipped, as those of
  // Renamed do.
  EXPECT_EQ(json::to_string(w), R"({"user_id_hex":)" + id + R"(,"intent":{"Restore":{"account_id":)" + id +
                                    R"(,"snapshot_id":"snap","mode":"single_db","db_name":null}},"expires_at_unix":42})");
  EXPECT_EQ(json::to_string(ConfirmIntent{SystemReboot{}}), "\"SystemReboot\"");
}

TEST(JsonEnum, Untagged) {
  auto a = json::from_str<Outcome>(R"({"pong":"x"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->index(), 0u);
  auto b = json::from_str<Outcome>(R"({"code":-32000,"message":"x","data":null})");
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->index(), 1u);
  EXPECT_FALSE(std::get<RpcError>(*b).data);
  // The message carries no position although the input was text: when no alternative fits, no
  // single place is to blame.
  EXPECT_EQ(text_error<Outcome>(R"({"code":1.5,"message":"x"})"),
            "data did not match any variant of untagged enum RpcOutcome");
  // Syntax errors are not swallowed by the attempts.
  EXPECT_EQ(text_error<Outcome>(R"({"code":1)"), "EOF while parsing an object at line 1 column 9");
}

TEST(JsonEnum, ExplicitWireNamesAndUntaggedUnit) {
  // A whole number in a double member is written with ".0", so it reads back as floating point.
  EXPECT_EQ(json::to_string(Shape{Square{2}}), R"({"type":"sq","side":2.0})");
  // The side arrives before the tag that says which alternative it belongs to, so the reader has
  // to set it aside until the tag is known.
  auto s = json::from_str<Shape>(R"({"side":1.5,"type":"sq"})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(std::get<Square>(*s).side, 1.5);
  EXPECT_EQ(text_error<Shape>(R"({"type":"Square"})"),
            "unknown variant `Square`, expected `circle` or `sq` at line 1 column 16");
  // Once the tag has chosen circle, errors come from that alternative alone and other shapes are
  // not tried.
  EXPECT_EQ(value_error<Shape>(R"({"type":"circle"})"), "missing field `r`");
  auto n = json::from_str<MaybePong>("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index(), 0u);
  auto p = json::from_str<MaybePong>(R"({"pong":"x"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index(), 1u);
  EXPECT_EQ(json::to_string(MaybePong{Nothing{}}), "null");
  EXPECT_EQ(text_error<MaybePong>("[]"), "data did not match any variant of untagged enum MaybePong");
}

struct Held {
  std::int64_t id;
  // Keeps the content undecided while the rest of the record is decoded, so a caller can look at
  // id first and then choose a type for it.
  json::Buffered result;
};
BOOST_DESCRIBE_STRUCT(Held, (), (id, result))

TEST(JsonBuffered, DecidedAfterLooking) {
  auto held = json::from_str<Held>(R"({"result":{"dir":{}},"id":1})");
  ASSERT_TRUE(held) << held.error().message;
  // Read twice, as two different types.
  EXPECT_EQ(*json::from_buffered<FsEntryKind>(held->result), FsEntryKind::dir);
  // Decoding leaves the kept content intact, so a second attempt with another type is possible.
  // The message has no position.
  EXPECT_EQ(json::from_buffered<Pong>(held->result).error().message, "missing field `pong`");
  // The rules of set-aside content: an empty object stands for null, arrival order, repeats kept.
  EXPECT_EQ(value_error<FsEntryKind>(R"({"dir":{}})"), "invalid type: map, expected unit");
  // A parsed value would have merged the two equal names. The buffered form keeps both, and the
  // repeat is noticed when the content is read as a record.
  auto twice = json::from_str<json::Buffered>(std::string(R"({"site_id":")") + kId + R"(","site_id":")" + kId + R"("})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(json::from_buffered<OneId>(*twice).error().message, "duplicate field `site_id`");
  // The same object as in the key order test, with the opposite outcome: kept content is visited
  // as it arrived, so small is reported here, and medium there.
  auto order = json::from_str<json::Buffered>(R"({"small":300,"medium":"x"})");
  ASSERT_TRUE(order);
  EXPECT_EQ(json::from_buffered<Scalars>(*order).error().message, "invalid value: integer `300`, expected u8");
  auto five = json::from_str<json::Buffered>("5");
  ASSERT_TRUE(five);
  EXPECT_EQ(json::from_buffered<FsEntryKind>(*five).error().message,
            "invalid type: integer `5`, expected string or map");
  // The empty object is written back as {}, even though decoding it as an enumerator above let it
  // stand for null.
  EXPECT_EQ(json::to_string(held->result), R"({"dir":{}})");
  EXPECT_EQ(json::to_string(*twice), std::string(R"({"site_id":")") + kId + R"(","site_id":")" + kId + R"("})");
  // Setting content aside still checks its syntax, so broken text fails here and not later in
  // from_buffered.
  EXPECT_EQ(json::from_str<json::Buffered>("[1,").error().message, "EOF while parsing a value at line 1 column 3");
}

// ---- own codecs, times, maps, raw values ----

TEST(JsonCodec, CustomTypes) {
  auto r = json::from_str<WithIds>(std::string(R"({"site":")") + kId + R"(","php":"8.3"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->php, Php::v83);
  EXPECT_EQ(json::to_string(*r), std::string(R"({"site":")") + kId + R"(","php":"8.3"})");
  EXPECT_EQ(value_error<WithIds>(std::string(R"({"site":")") + kId + R"(","php":"9.9"})"),
            "invalid value: string \"9.9\", expected a PHP version");
  EXPECT_EQ(value_error<WithIds>(R"({"site":1})"), "invalid type: integer `1`, expected a formatted UUID string");
}

TEST(JsonCodec, Times) {
  using namespace std::chrono;
  // The other expected times in this test are built from this one by adding a fraction.
  const hv::TimePoint t = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(json::format_time(t), "2026-01-02T03:04:05Z");
  // The fraction is written in groups of three digits: none for whole seconds, three for 120 ms,
  // six for 123456 us. Trailing zeros inside a group stay.
  EXPECT_EQ(json::format_time(t + milliseconds(120)), "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(json::format_time(t + microseconds(123456)), "2026-01-02T03:04:05.123456Z");
  // The offset is subtracted to reach UTC: 04:04:05 at +01:00 is 03:04:05Z.
  EXPECT_EQ(*json::parse_time("2026-01-02T04:04:05+01:00"), t);
  // The reader is more lenient than the writer: a space may replace the T, and the z may be lower
  // case.
  EXPECT_EQ(*json::parse_time("2026-01-02 03:04:05.000001z"), t + microseconds(1));
  std::string why;
  // The reason goes through an optional pointer, which the calls above leave out. A date without a
  // time counts as input that ended too soon.
  EXPECT_FALSE(json::parse_time("2026-01-02", &why));
  EXPECT_EQ(why, "premature end of input");
  EXPECT_FALSE(json::parse_time("2026-13-02T03:04:05Z", &why));
  EXPECT_EQ(why, "input is out of range");
  EXPECT_FALSE(json::parse_time("2026-01-02T03:04:05Zx", &why));
  EXPECT_EQ(why, "trailing input");

  // Gives both the counts and the extra object out of order, so that the expected text shows the
  // sorting of the two.
  Times v{t, std::nullopt, {{"b", 2}, {"a", -1}}, boost::json::parse(R"({"z":1,"a":[true,null]})")};
  const std::string text = json::to_string(v);
  EXPECT_EQ(text, R"({"at":"2026-01-02T03:04:05Z","until":null,"counts":{"a":-1,"b":2},"extra":{"a":[true,null],"z":1}})");
  auto back = json::from_str<Times>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->at, t);
  EXPECT_EQ(back->counts.at("a"), -1);
  EXPECT_EQ(back->extra, v.extra);
  // The counts and extra members are missing as well, but the bad value that is present is the one
  // reported.
  EXPECT_EQ(value_error<Times>(R"({"at":5})"),
            "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp");
}

// ---- writing ----

TEST(JsonWrite, CompactEscapedUtf8) {
  // Control characters below 0x20 are escaped, with the short form where there is one. The byte
  // 0x7f and the non-ASCII characters pass through unescaped.
  EXPECT_EQ(json::to_string(std::string("a\"b\\c\nd\te\x01\x1f\x7f é ✓")),
            "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f é ✓\"");
  EXPECT_EQ(json::to_string(std::string("\b\f\r")), "\"\\b\\f\\r\"");
  // The byte 0xFF cannot occur in UTF-8, so it is written as U+FFFD, the three bytes EF BF BD, and
  // the output stays valid.
  EXPECT_EQ(json::to_string(std::string("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  // Each byte of an ill-formed sequence becomes one replacement character.
  EXPECT_EQ(json::to_string(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Plain notation is used from 0.00001 up to 1000000000000000.0. The exponent form takes over at
  // 1e-6 and at 1e16. NaN and infinity have no JSON spelling and become null.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},       {0.1, "0.1"},        {-2.5, "-2.5"},        {1e300, "1e300"},
      {1e16, "1e16"},     {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"},     {123456.789, "123456.789"}, {1.5e-7, "1.5e-7"}, {0.0, "0.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, s] : floats) EXPECT_EQ(json::to_string(v), s);
  // A float needs its own shortest form: widened to double, the same value would print as
  // 0.10000000149011612.
  EXPECT_EQ(json::to_string(0.1f), "0.1");
  // A vector of bytes is an array of numbers like other vectors, not a string.
  EXPECT_EQ(json::to_string(std::vector<std::uint8_t>{104, 105}), "[104,105]");
  EXPECT_EQ(json::to_string(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(json::to_string(std::optional<int>{}), "null");
}

TEST(JsonWrite, DeclaredOrderForStructsSortedKeysForObjects) {
  ProvisionSite p{*json::parse_uuid(kId), *json::parse_uuid(kId2), "8.3", "a.example"};
  EXPECT_EQ(json::to_string(p), std::string(R"({"site_id":")") + kId + R"(","user_id":")" + kId2 +
                                    R"(","php_version":"8.3","initial_domain":"a.example"})");
  boost::json::object o;
  json::set(o, "user_id", *json::parse_uuid(kId2));
  json::set(o, "account_id", *json::parse_uuid(kId));
  // An empty optional stores a null member. It does not leave the key out.
  json::set(o, "host_id", std::optional<boost::uuids::uuid>{});
  // Setting a key again replaces its value, so the output holds user_id once, with kId and not
  // kId2.
  json::set(o, "user_id", *json::parse_uuid(kId));
  // A string literal decays to a pointer, which converts to bool implicitly, so this checks that
  // it is stored as text and not as true.
  json::set(o, "note", "literal");
  json::set(o, "view", std::string_view("v"));
  EXPECT_EQ(json::to_string(o), std::string(R"({"account_id":")") + kId + R"(","host_id":null,"note":"literal","user_id":")" +
                                    kId + R"(","view":"v"})");
  // Byte order: upper case before lower case, shorter prefix first; nested objects too.
  EXPECT_EQ(json::to_string(boost::json::parse(R"({"b":{"y":1,"x":2},"a":1,"B":0,"ab":2})")),
            R"({"B":0,"a":1,"ab":2,"b":{"x":2,"y":1}})");
  // to_value keeps the same content.
  EXPECT_EQ(json::to_string(json::to_value(p)), std::string(R"({"initial_domain":"a.example","php_version":"8.3","site_id":")") +
                                                    kId + R"(","user_id":")" + kId2 + R"("})");
}

TEST(JsonWrite, RenameAndSkipNone) {
  Renamed r{"t", std::nullopt, 3};
  EXPECT_EQ(json::to_string(r), R"({"type":"t","after":3})");
  r.count = 2;
  EXPECT_EQ(json::to_string(r), R"({"type":"t","count":2,"after":3})");
  auto back = json::from_str<Renamed>(R"({"type":"x","after":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type_, "x");
  // The unknown "type_" is skipped, so the failure appears at the closing brace, column 23, as a
  // missing member under its wire name.
  EXPECT_EQ(text_error<Renamed>(R"({"type_":"x","after":1})"), "missing field `type` at line 1 column 23");
}

TEST(JsonFromStr, AChangeTellsAnAbsentMemberFromANullOne) {
  using Limit = std::optional<std::optional<std::int64_t>>;
  struct Row {
    const char* input;
    Limit limit;
  };
  // The array form has a place for both members and so cannot express an absent limit: a null
  // there means cleared, just as in an object.
  const Row rows[] = {
      {"{}", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"({"limit":null})", Limit(std::optional<std::int64_t>())},
      {R"({"limit":7})", Limit(7)},
      {"[null,null]", Limit(std::optional<std::int64_t>())},
      {"[5,null]", Limit(5)},
  };
  for (const auto& row : rows) {
    auto c = json::from_str<Change>(row.input);
    ASSERT_TRUE(c) << row.input << ": " << c.error().message;
    EXPECT_EQ(c->limit, row.limit) << row.input;
  }
  EXPECT_EQ(text_error<Change>(R"({"limit":"7"})"),
            "invalid type: string \"7\", expected i64 at line 1 column 12");
  // The null before it counts as a first occurrence, so presence is tracked apart from the value.
  // Column 21 is the closing quote of the second "limit".
  EXPECT_EQ(text_error<Change>(R"({"limit":null,"limit":1})"), "duplicate field `limit` at line 1 column 21");
  EXPECT_EQ(json::to_string(Change{Limit(std::optional<std::int64_t>()), std::nullopt}),
            R"({"limit":null,"name":null})");
  EXPECT_EQ(json::to_string(Change{Limit(3), std::nullopt}), R"({"limit":3,"name":null})");
}

TEST(JsonWrite, RoundTrips) {
  // Picks values that are easily damaged: escaped quotes, a non-ASCII name, the largest u64, a
  // negative time, and the octal mode 0755, which is 493 in decimal.
  FsDirListing l{{FsEntry{"a \"q\"", FsEntryKind::symlink, 18446744073709551615ull, 0755, -5},
                  FsEntry{"é", FsEntryKind::file, 0, 0, 0}}};
  const std::string text = json::to_string(l);
  auto back = json::from_str<FsDirListing>(text);
  ASSERT_TRUE(back) << back.error().message;
  // The records define no equality, so the second writing is compared with the first instead.
  EXPECT_EQ(json::to_string(*back), text);
  // The second trip replaces the text with a value tree, which must keep the largest u64 as an
  // integer too.
  auto via_value = json::from_value<FsDirListing>(json::to_value(l));
  ASSERT_TRUE(via_value) << via_value.error().message;
  EXPECT_EQ(json::to_string(*via_value), text);
  auto v = json::parse(R"({"a":[1,-2,3.5,"x",true,null,{"b":18446744073709551615}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"a":[1,-2,3.5,"x",true,null,{"b":18446744073709551615}]})");
}

TEST(JsonQuote, DebugQuoting) {
  EXPECT_EQ(json::debug_quote("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  // The length is needed because the string begins with a NUL; from the literal alone it would be
  // empty.
  EXPECT_EQ(json::debug_quote(std::string("\0x", 2)), R"("\0x")");
  // Control characters without a short form are written in hexadecimal inside braces, without
  // leading zeros. Unlike in the JSON writer, 0x7f is escaped here as well.
  EXPECT_EQ(json::debug_quote("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(json::debug_quote("é'"), "\"é'\"");
}

}  // namespace
