// Values to and from the server: every supported type through typed columns, NULLs,
// edge values, and the errors of reading a value into the wrong type.
#include "common/json.hpp"
#include "pg/struct_rows.hpp"
#include "pg_test_util.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cmath>
#include <limits>

namespace pgtest {
namespace {

using boost::uuids::uuid;
using hv::TimePoint;

// The text goes through pg::decode, and a literal that fails to decode is recorded as a test
// failure showing that text. EXPECT_TRUE does not stop the test, so the function still returns
// whatever u then holds.
uuid make_uuid(std::string_view text) {
  uuid u{};
  EXPECT_TRUE(pg::decode(text, u)) << text;
  return u;
}

// Expected instants are built with pg::decode itself, so these literals must be in a form the
// decoder accepts. Comparing two at() results therefore tests the decoder without a server.
TimePoint at(std::string_view text) {
  TimePoint t{};
  EXPECT_TRUE(pg::decode(text, t)) << text;
  return t;
}

// All the supported types, one column each.
struct Sample {
  // Each member has the name of its column in the sample table, and the declarations follow the
  // column order after n. The insert passes them one by one, so a new member also needs a column,
  // a placeholder and an argument.
  std::int16_t i2 = 0;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  bool b = false;
  double d = 0;
  std::string s;
  uuid u{};
  TimePoint ts{};
  boost::json::value j;
  boost::json::value js;
  pg::Bytes by;
  std::vector<std::string> sa;
  std::vector<uuid> ua;
};

Sample full_sample() {
  Sample v;
  // The integers sit at the ends of their ranges, so a lost sign or a narrower type on the way
  // shows up as a different value.
  v.i2 = std::numeric_limits<std::int16_t>::min();
  v.i4 = std::numeric_limits<std::int32_t>::max();
  v.i8 = std::numeric_limits<std::int64_t>::min();
  v.b = true;
  // 0.1 has no exact binary form, and the test compares with plain equality. It passes only if the
  // text sent and the text returned carry enough digits to give the same double.
  v.d = 0.1;
  // Two-byte UTF-8, both kinds of quote, a backslash, a newline and a tab must all arrive
  // unchanged. The l after \xa9 is not a hex digit, so it ends the escape.
  v.s = "h\xc3\xa9llo 'single' \"double\" back\\slash\nnew line\ttab";
  v.u = make_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // A leap day with all six fractional digits in use, which is the full microsecond resolution of
  // timestamptz.
  v.ts = at("2024-02-29 23:59:59.123456+00");
  // 5.0 a double, 5 an integer: each read back as it went.
  v.j = boost::json::parse(R"({"b":[1,2.5,{"c":null}],"a":"x\"y","t":true,"w":5.0,"i":5,"x":7.300000190734863})");
  // This one goes to the json column, which keeps the text as sent, while j goes to jsonb, which
  // stores a parsed form and may reorder keys.
  v.js = boost::json::parse(R"(["keeps", {"z":1, "a":2}])");
  // Every byte value from 0x00 to 0xff occurs once, so zero bytes, quotes and backslashes are all
  // covered for bytea.
  for (int i = 0; i < 256; ++i) v.by.push_back(static_cast<std::uint8_t>(i));
  // Each element after the first would be misread if written bare in an array literal: the empty
  // string would be malformed, NULL would become a null element, outer spaces would be trimmed,
  // and commas, braces, quotes and backslashes have syntactic meaning.
  v.sa = {"plain", "", "with,comma", "with \"quote\"", "back\\slash", "NULL", " spaced ", "{brace}"};
  v.ua = {make_uuid("00000000-0000-0000-0000-000000000000"), make_uuid("ffffffff-ffff-ffff-ffff-ffffffffffff")};
  return v;
}

// The order matters to the read by index: n is 0, i2 is 1, i4 is 2 and i8 is 3. There is no IF NOT
// EXISTS, so each test that runs this must start without a sample table.
constexpr std::string_view create_sample_table =
    "CREATE TABLE sample (n int, i2 int2, i4 int4, i8 int8, b bool, d float8, s text, u uuid, ts timestamptz, "
    "j jsonb, js json, by bytea, sa text[], ua uuid[])";
// $1 is the key n that the tests select by; $2 to $14 follow the member order of Sample. The
// target columns give each parameter its type, which is what lets an untyped null be passed.
constexpr const char* insert_sample =
    "INSERT INTO sample (n, i2, i4, i8, b, d, s, u, ts, j, js, by, sa, ua) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";

using ValueTest = PgTest;

// Turns a read that should fail into a value to inspect: the error if there was one, nullopt if
// the read succeeded. T is named by the caller, while Column is deduced, so a column name and an
// index both work.
template <class T, class Column>
std::optional<pg::Error> error_of(const pg::Row& row, Column column) {
  auto v = row.get<T>(column);
  if (v) return std::nullopt;
  return std::move(v).error();
}

TEST_F(ValueTest, EveryTypeRoundTripsThroughTypedColumns) {
  auto pool = make_pool();
  // The lambda is called at once and its coroutine handed to run. The captures live in the lambda
  // object, which lasts until this full expression ends, so the coroutine may use pool only while
  // run is executing.
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute(create_sample_table));
    const Sample v = full_sample();
    PG_REQUIRE(co_await conn.execute(insert_sample, 1, v.i2, v.i4, v.i8, v.b, v.d, v.s, v.u, v.ts, v.j, v.js, v.by,
                                     v.sa, v.ua));
    auto row = PG_REQUIRE(co_await conn.query_one("SELECT * FROM sample WHERE n = 1"));
    EXPECT_EQ(PG_REQUIRE(row.get<std::int16_t>("i2")), v.i2);
    EXPECT_EQ(PG_REQUIRE(row.get<std::int32_t>("i4")), v.i4);
    EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>("i8")), v.i8);
    EXPECT_EQ(PG_REQUIRE(row.get<bool>("b")), v.b);
    EXPECT_EQ(PG_REQUIRE(row.get<double>("d")), v.d);
    EXPECT_EQ(PG_REQUIRE(row.get<std::string>("s")), v.s);
    EXPECT_EQ(PG_REQUIRE(row.get<uuid>("u")), v.u);
    EXPECT_EQ(PG_REQUIRE(row.get<TimePoint>("ts")), v.ts);
    // Boost.JSON compares objects without regard to key order, so the reordering done by jsonb
    // does not matter. It does tell a double from an integer, so 5.0 coming back as 5 would fail.
    EXPECT_EQ(PG_REQUIRE(row.get<boost::json::value>("j")), v.j);
    EXPECT_EQ(PG_REQUIRE(row.get<boost::json::value>("js")), v.js);
    EXPECT_EQ(PG_REQUIRE(row.get<pg::Bytes>("by")), v.by);
    EXPECT_EQ(PG_REQUIRE(row.get<std::vector<std::string>>("sa")), v.sa);
    EXPECT_EQ(PG_REQUIRE(row.get<std::vector<uuid>>("ua")), v.ua);
    // The same through std::optional, present.
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::string>>("s")), std::optional<std::string>(v.s));
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<uuid>>("u")), std::optional<uuid>(v.u));
    // By index: column 3 is i8.
    EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>(3)), v.i8);
  }());
}

TEST_F(ValueTest, AbsentOptionalsAreStoredAsNullAndReadBackAsNullopt) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute(create_sample_table));
    // The js argument is a bare std::nullopt with no value type at all; the others are empty
    // optionals of the matching type. Both forms must end up as SQL NULL.
    PG_REQUIRE(co_await conn.execute(insert_sample, 2, std::optional<std::int16_t>(), std::optional<std::int32_t>(),
                                     std::optional<std::int64_t>(), std::optional<bool>(), std::optional<double>(),
                                     std::optional<std::string>(), std::optional<uuid>(), std::optional<TimePoint>(),
                                     std::optional<boost::json::value>(), std::nullopt, std::optional<pg::Bytes>(),
                                     std::optional<std::vector<std::string>>(), std::optional<std::vector<uuid>>()));
    auto row = PG_REQUIRE(co_await conn.query_one(
        "SELECT *, num_nulls(i2, i4, i8, b, d, s, u, ts, j, js, by, sa, ua) AS nulls FROM sample WHERE n = 2"));
    // The server does the counting, so storing is checked apart from reading: 14 columns less n
    // leaves 13. A JSON null stored in j or js would not count, because num_nulls sees only SQL
    // NULL.
    EXPECT_EQ(PG_REQUIRE(row.get<int>("nulls")), 13);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::int16_t>>("i2")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::int64_t>>("i8")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<bool>>("b")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<double>>("d")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::string>>("s")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<uuid>>("u")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<TimePoint>>("ts")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<boost::json::value>>("j")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<pg::Bytes>>("by")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::vector<std::string>>>("sa")), std::nullopt);
    EXPECT_EQ(PG_REQUIRE(row.get<std::optional<std::vector<uuid>>>("ua")), std::nullopt);
    // A NULL read into a non-optional type is an error that names the column.
    auto s = error_of<std::string>(row, "s");
    // If the read wrongly succeeded, s is empty and the fallback kind usage makes the comparison
    // fail, instead of an empty optional being dereferenced.
    EXPECT_EQ(s ? s->kind() : pg::Error::Kind::usage, pg::Error::Kind::decode);
    EXPECT_EQ(s ? s->message() : "", "column \"s\" is NULL; expected text");
    EXPECT_TRUE(error_of<uuid>(row, "u"));
    EXPECT_TRUE(error_of<TimePoint>(row, "ts"));
    // An empty string is not NULL.
    auto empty = PG_REQUIRE(co_await conn.query_one("SELECT $1::text AS v, $1::text IS NULL AS is_null", ""));
    // The value and the server's own IS NULL answer are checked separately, so a mix-up while
    // sending can be told from one while reading.
    EXPECT_EQ(PG_REQUIRE(empty.get<std::optional<std::string>>("v")), std::optional<std::string>(""));
    EXPECT_FALSE(PG_REQUIRE(empty.get<bool>("is_null")));
  }());
}

// Edge values, each sent as a parameter, cast by the server and read back.
template <class T>
asio::awaitable<void> expect_round_trip(pg::Conn& conn, std::string sql_type, std::vector<T> values) {
  // sql_type and values are taken by value, so they live in the coroutine frame across each
  // co_await. conn is a reference and must outlive the call.
  for (const auto& v : values) {
    // The cast fixes the parameter's type, as in SELECT $1::int2 AS v. sql_type becomes part of
    // the statement text, so it has to be a type name and not data.
    auto row = co_await conn.query_one("SELECT $1::" + sql_type + " AS v", v);
    if (!row) {
      // A failed value is reported and skipped, so the remaining values of the list are still
      // tried.
      ADD_FAILURE() << sql_type << ": " << row.error().message();
      continue;
    }
    // The type of row depends on T, so the template keyword is needed for the < to be parsed as
    // the start of template arguments.
    auto back = row->template get<T>("v");
    if (!back) {
      ADD_FAILURE() << sql_type << ": " << back.error().message();
      continue;
    }
    if constexpr (std::is_same_v<T, double>) {
      // NaN is unequal even to itself, so it is checked with isnan, and the continue keeps it away
      // from the equality check below.
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(*back));
        continue;
      }
      // -0.0 == 0.0 holds, so equality alone would not notice a lost minus sign on zero.
      EXPECT_EQ(std::signbit(*back), std::signbit(v)) << v;
    }
    if constexpr (std::is_same_v<T, TimePoint>) {
      // The message shows the parameter form of the instant, which tells the listed timestamps
      // apart; the SQL type name would be the same for all of them.
      EXPECT_EQ(*back, v) << pg::to_param(v).value;
    } else {
      EXPECT_EQ(*back, v) << sql_type;
    }
  }
}

TEST_F(ValueTest, EdgeValuesRoundTrip) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    co_await expect_round_trip<std::int16_t>(conn, "int2", {0, -1, 32767, -32768});
    co_await expect_round_trip<std::int32_t>(conn, "int4", {0, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()});
    co_await expect_round_trip<std::int64_t>(conn, "int8", {0, std::numeric_limits<std::int64_t>::min(),
                                                           std::numeric_limits<std::int64_t>::max()});
    // The largest uint32, 4294967295, is beyond int4's 2147483647, so it is cast to int8.
    co_await expect_round_trip<std::uint32_t>(conn, "int8", {0, std::numeric_limits<std::uint32_t>::max()});
    // The largest uint64, 18446744073709551615, is beyond int8's 9223372036854775807, so numeric
    // is used to hold it.
    co_await expect_round_trip<std::uint64_t>(conn, "numeric", {0, std::numeric_limits<std::uint64_t>::max()});
    co_await expect_round_trip<bool>(conn, "bool", {true, false});
    // 1.0 / 3.0 needs full precision in the text, 5e-324 is the smallest subnormal, and the
    // infinities and NaN travel as words, not digits.
    co_await expect_round_trip<double>(
        conn, "float8",
        {0.0, -0.0, 1.0 / 3.0, 1e308, 5e-324, -2.5, std::numeric_limits<double>::infinity(),
         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()});
    // The space after \xac is needed: a hex digit there, such as the letter e, would be read as
    // part of the escape.
    co_await expect_round_trip<std::string>(conn, "text", {"", " ", "\xe2\x82\xac uro", std::string(100'000, 'x')});
    // The list crosses the points where date arithmetic changes sign: the last microsecond of
    // 1969, the first day of year 1, and 44 BC, which is year -43 when counted through zero. The
    // fraction .000007 must read as 7 microseconds, leading zeros included.
    co_await expect_round_trip<TimePoint>(conn, "timestamptz",
                                          {TimePoint{}, at("1969-12-31 23:59:59.999999+00"),
                                           at("0001-01-01 00:00:00+00"), at("9999-12-31 23:59:59.999999+00"),
                                           at("2001-02-03 04:05:06.000007+00"), at("0044-03-15 12:00:00+00 BC")});
    co_await expect_round_trip<pg::Bytes>(conn, "bytea", {pg::Bytes{}, pg::Bytes{0}, pg::Bytes(70'000, 0xab)});
    // An empty array and an array holding one empty string are different values and must stay so.
    // The last array mixes backslashes and quotes in both orders with a space and braces.
    co_await expect_round_trip<std::vector<std::string>>(conn, "text[]",
                                                         {{}, {""}, {"a"}, {"\\\"", "\"\\", "a b", "}{"}});
    // The first value is a JSON null, not an SQL NULL, so it must come back through the
    // non-optional read. The last is 40 arrays deep, past Boost.JSON's default limit of 32, so
    // reading it back needs the higher limit too.
    co_await expect_round_trip<boost::json::value>(
        conn, "jsonb",
        {boost::json::value(nullptr), boost::json::parse("[]"), boost::json::parse(R"({"k":"\u00e9\n"})"),
         boost::json::parse("-12.5"), boost::json::parse(R"("just a string")"),
         // Deeper than Boost.JSON's default parser allows.
         hv::json::parse(std::string(40, '[') + std::string(40, ']')).value()});
  }());
}

TEST_F(ValueTest, TimestampsReadInAnyOffsetAndAsUtc) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    // The session is set to UTC; values given in another offset come back as the same instant.
    auto row = PG_REQUIRE(co_await conn.query_one(
        "SELECT '2024-06-01 12:00:00+05:30'::timestamptz AS a, current_setting('TimeZone') AS tz"));
    // 12:00 at five and a half hours ahead of UTC is 06:30 UTC.
    EXPECT_EQ(PG_REQUIRE(row.get<TimePoint>("a")), at("2024-06-01 06:30:00Z"));
    EXPECT_EQ(PG_REQUIRE(row.get<std::string>("tz")), "UTC");
    // now() is the local clock's time while the statement ran (to within a second).
    const auto before = hv::SystemClock{}.now();
    auto now_row = PG_REQUIRE(co_await conn.query_one("SELECT now() AS n"));
    const auto after = hv::SystemClock{}.now();
    const auto server_now = PG_REQUIRE(now_row.get<TimePoint>("n"));
    // The server's time has whole microseconds and may come from another clock, so it can fall
    // slightly outside the local readings; a second of slack on each side allows for that.
    EXPECT_GE(server_now, before - std::chrono::seconds(1));
    EXPECT_LE(server_now, after + std::chrono::seconds(1));
  }());
  // Offsets with minutes and seconds, as other sessions may print them.
  EXPECT_EQ(at("2024-06-01 12:00:00-03:30"), at("2024-06-01 15:30:00+00"));
  // The offset has seconds: midnight less 19 minutes 32 seconds is 23:40:28 on the day before.
  EXPECT_EQ(at("1900-01-01 00:00:00+00:19:32"), at("1899-12-31 23:40:28+00"));
  // A T separator and a Z suffix are accepted, and .5 means 500000 microseconds, not 5.
  EXPECT_EQ(at("2024-06-01T12:00:00.5Z"), at("2024-06-01 12:00:00.500000+00"));
}

TEST_F(ValueTest, ReadingAValueAsTheWrongTypeIsADecodeError) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    // One row holds a column for each bad read below. 70000 is a valid int4 but exceeds the int16
    // limit of 32767, and holey has a null element that a vector of plain strings cannot
    // represent.
    auto row = PG_REQUIRE(co_await conn.query_one(
        "SELECT 'abc'::text AS word, 70000::int4 AS big, 1.5::float8 AS frac, 'x'::text AS notjson, "
        "ARRAY['a', NULL]::text[] AS holey, '{1,2}'::int4[] AS ints"));
    struct Case {
      const char* what;
      std::optional<pg::Error> error;
      std::string message;
    };
    // The reads happen while this array is being built. The expected messages name the type asked
    // for, not the column's own: every integer width is called integer, and text read as int says
    // integer too.
    const Case cases[] = {
        {"text as integer", error_of<int>(row, "word"), "column \"word\" does not read as integer"},
        {"int4 beyond int16", error_of<std::int16_t>(row, "big"), "column \"big\" does not read as integer"},
        {"float as integer", error_of<std::int64_t>(row, "frac"), "column \"frac\" does not read as integer"},
        {"text as json", error_of<boost::json::value>(row, "notjson"), "column \"notjson\" does not read as json"},
        {"array with a NULL as strings", error_of<std::vector<std::string>>(row, "holey"),
         "column \"holey\" does not read as text[]"},
        {"int array as uuids", error_of<std::vector<uuid>>(row, "ints"), "column \"ints\" does not read as uuid[]"},
        {"missing column", error_of<int>(row, "nope"), "no column \"nope\" in the result"},
        {"column index out of range", error_of<int>(row, 42), "column index 42 is out of range"},
    };
    for (const auto& c : cases) {
      // An empty error means the value was read after all; the continue keeps the checks below
      // from dereferencing it.
      if (!c.error) {
        ADD_FAILURE() << c.what << ": read without error";
        continue;
      }
      EXPECT_EQ(c.error->kind(), pg::Error::Kind::decode) << c.what;
      EXPECT_EQ(c.error->message(), c.message) << c.what;
    }
    // Any column reads as text.
    EXPECT_EQ(PG_REQUIRE(row.get<std::string>("big")), "70000");
  }());
}

struct Entry {
  uuid id{};
  std::string name;
  // The only member that can take NULL; a NULL in id or name is a decode error.
  std::optional<std::int64_t> size;
};
// The empty list is for base classes. The member list must keep the column order of the queries
// below, since Boost.Describe sees only the members named here, in this order.
BOOST_DESCRIBE_STRUCT(Entry, (), (id, name, size))

// A described struct reads its members from the columns in order; a column that does not read
// as its member, or a row of another width, is the decode error of that row.
TEST_F(ValueTest, RowsReadAsDescribedStructs) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    const auto a = make_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // $1 appears in both rows, so one parameter gives them the same id; the rows differ in name
    // and in the NULL size.
    auto rows = PG_REQUIRE(co_await conn.query(
        "SELECT * FROM (VALUES ($1::uuid, 'first', 7::int8), ($1::uuid, 'second', NULL)) AS t(id, name, size)", a));
    auto entries = PG_REQUIRE(pg::all_as<Entry>(rows));
    EXPECT_EQ(entries.size(), 2u);
    // EXPECT_EQ only records a mismatch, and GoogleTest's ASSERT macros use a plain return, which
    // a coroutine does not allow. This co_return keeps the indexing below within bounds.
    if (entries.size() != 2) co_return;
    EXPECT_EQ(entries[0].id, a);
    EXPECT_EQ(entries[0].name, "first");
    EXPECT_EQ(entries[0].size, 7);
    EXPECT_EQ(entries[1].name, "second");
    EXPECT_EQ(entries[1].size, std::nullopt);

    struct Case {
      const char* what;
      const char* sql;
      std::string message;
    };
    // The first two cases have the right width of 3 and fail on a single column; the last two,
    // with 2 and 4 columns, fail on the width.
    const Case cases[] = {
        {"a NULL where a value is needed", "SELECT NULL::uuid AS id, 'x' AS name, 1::int8 AS size",
         "column \"id\" is NULL; expected uuid"},
        {"a later column of the wrong type", "SELECT gen_random_uuid() AS id, 'x' AS name, 'big' AS size",
         "column \"size\" does not read as integer"},
        {"a column short", "SELECT gen_random_uuid() AS id, 'x' AS name",
         "a row of 2 columns read as a struct of 3 members"},
        {"a column over", "SELECT gen_random_uuid() AS id, 'x' AS name, 1::int8 AS size, 2 AS extra",
         "a row of 4 columns read as a struct of 3 members"},
    };
    for (const auto& c : cases) {
      // The statement itself must succeed here; the expected error comes from all_as when it
      // converts the rows.
      auto bad = PG_REQUIRE(co_await conn.query(c.sql));
      auto read = pg::all_as<Entry>(bad);
      if (read) {
        ADD_FAILURE() << c.what << ": read without error";
        continue;
      }
      EXPECT_EQ(read.error().kind(), pg::Error::Kind::decode) << c.what;
      EXPECT_EQ(read.error().message(), c.message) << c.what;
    }
  }());
}

TEST_F(ValueTest, UntypedParametersTakeTheirTypeFromTheStatement) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("CREATE TYPE mood AS ENUM ('calm', 'busy')"));
    PG_REQUIRE(co_await conn.execute("CREATE TABLE items (id uuid PRIMARY KEY, m mood, doc jsonb)"));
    const auto a = boost::uuids::random_generator()();
    const auto b = boost::uuids::random_generator()();
    const auto doc = boost::json::parse(R"({"n":1})");
    // "busy" is sent as plain text, and the server takes it as mood because of the column it is
    // inserted into. $1 to $3 fill the first row, while the second takes only its id from $4.
    PG_REQUIRE(co_await conn.execute("INSERT INTO items VALUES ($1, $2, $3), ($4, 'calm', '{}')", a, "busy", doc, b));
    // A uuid array against = ANY, a uuid compared as text, a jsonb operator.
    const std::vector<uuid> both{a, b};
    auto rows = PG_REQUIRE(co_await conn.query("SELECT id FROM items WHERE id = ANY($1) ORDER BY m", both));
    EXPECT_EQ(rows.size(), 2u);
    // The cast of id makes $1 a text parameter, so the uuid is passed as a string. Boost and
    // PostgreSQL both print uuids in lowercase with hyphens, so the two texts match.
    auto one = PG_REQUIRE(co_await conn.query_one("SELECT doc->>'n' AS n FROM items WHERE id::text = $1",
                                                  boost::uuids::to_string(a)));
    EXPECT_EQ(PG_REQUIRE(one.get<std::string>("n")), "1");
    // pg_notify takes text: a uuid parameter goes there as well.
    PG_REQUIRE(co_await conn.execute("SELECT pg_notify('nobody_listens', $1)", a));
    // In one statement $1 is taken as jsonb from the jsonb_set signature and $2 as mood from the
    // comparison.
    auto updated = PG_REQUIRE(co_await conn.execute(
        "UPDATE items SET doc = jsonb_set(doc, '{n}', $1) WHERE m = $2", boost::json::value(7), "busy"));
    // execute yields the number of affected rows; only the row with id a is busy, so it is 1.
    EXPECT_EQ(updated, 1u);
  }());
}

TEST_F(ValueTest, TextWithANulByteIsRefusedNotTruncated) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    // The length is given because a construction from the bare literal would stop at the NUL: 6
    // characters, the NUL and 5 more make 12.
    const std::string with_nul("before\0after", 12);
    // The first parameter is fine and the second is not, so the message has to name the right one,
    // counting from 1 as the placeholders do.
    auto r = co_await conn.query("SELECT $1::text AS v, $2::text AS w", "fine", with_nul);
    EXPECT_TRUE(!r && r.error().kind() == pg::Error::Kind::usage);
    if (!r) EXPECT_EQ(r.error().message(), "parameter $2 contains a NUL byte");
    // The refusal must leave the connection usable; the bytea query below runs on the same one.
    EXPECT_FALSE(conn.is_broken());
    // Binary data goes as bytea, NULs and all.
    const pg::Bytes bytes{'a', 0, 'b'};
    auto row = PG_REQUIRE(co_await conn.query_one("SELECT length($1::bytea) AS n", bytes));
    // The server counts the bytes it received: 3 shows that nothing was cut at the zero byte,
    // which would have left 1.
    EXPECT_EQ(PG_REQUIRE(row.get<int>("n")), 3);
  }());
}

}  // namespace
}  // namespace pgtest
