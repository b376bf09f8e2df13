// Answer text written straight from rows: every value in the bytes the JSON writer gives the
// same value (a stored json or jsonb text as PostgreSQL prints it, times, UUIDs), and columns
// found by name once per statement with the errors of a read by name.
#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/answer_text.hpp"
#include "web_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

namespace routes = halvenord::routes;

class AnswerText : public WebFixture {
 protected:
  // What PostgreSQL prints for `literal` read as `type` (json keeps the text, jsonb its own form).
  std::string printed(const std::string& literal, const std::string& type) {
    auto text = run([&]() -> asio::awaitable<hv::Result<std::string, pg::Error>> {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(conn.error());
      auto row = co_await conn->query_one("SELECT $1::" + type + "::text AS t", literal);
      if (!row) co_return std::unexpected(row.error());
      co_return row->get<std::string>("t");
    }());
    EXPECT_TRUE(text) << literal << ": " << (text ? "" : text.error().message());
    return text ? *text : std::string();
  }
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The stored text is written as the JSON writer writes what the reader makes of it, behind
// what the answer holds already; a text it does not copy leaves the answer as it was, and a
// text the reader refuses is never copied.
TEST_F(AnswerText, StoredJsonIsTheWritersTextOfWhatItReadsAs) {
  struct Case {
    std::string literal;
    std::string type;  // "jsonb", "json", or "" for the text as it stands
    bool copies;
  };
  const std::vector<Case> cases = {
      {"{}", "jsonb", true},
      {"[]", "jsonb", true},
      {"null", "jsonb", true},
      {"true", "jsonb", true},
      {"false", "jsonb", true},
      {R"("plain")", "jsonb", true},
      // jsonb keeps names shortest first: the writer's order is that of their bytes.
      {R"({"b": 1, "a": 2, "aa": 3, "B": 4, "": 5})", "jsonb", true},
      {R"({"z": [{"b": 1, "a": {"d": [], "c": {}}}], "m": "x", "limits": {"warn": 80, "crit": 95}})", "jsonb",
       true},
      {R"({"ü": "é", "a": "日本語", "😀": "\ud83d\ude00", "z": "\u00e9", "u": "\u007f"})", "jsonb", true},
      {R"({"q": "say \"hi\" \\ / \n\t\r\b\f \u0001 \u001f end"})", "jsonb", true},
      {R"([0, -12, 1.5, 1.0, 100.50, 1e2, -0, -0.0, 1e-7, 0.1, 123456789012345678, -123456789012345678,
          1234567890123456789, 9223372036854775808, 18446744073709551616, 99999999999999999999999, 1e300])",
       "jsonb", true},
      {R"({"a\"b": 1, "a\nb": {"y": 2, "x": 1}})", "jsonb", false},
      {nested(64), "jsonb", true},
      {nested(100), "jsonb", false},
      {R"({"a": 1, "a": 2})", "json", false},
      {" { \"b\" : [ 1 , 2 ] ,\n\"a\" : 1E5 , \"c\":\t-0 } ", "json", true},
      {R"({"k": "\u00e9\/", "s": "\ud83d\ude00"})", "json", true},
      {R"("\u0000")", "", true},
      {"1.5e-400", "", true},
      {"", "", false},
      {" ", "", false},
      {R"({"a":1,})", "", false},
      {"[1,]", "", false},
      {"[1 2]", "", false},
      {R"({"a" 1})", "", false},
      {"{1:2}", "", false},
      {R"({"a":1)", "", false},
      {R"("abc)", "", false},
      {"tru", "", false},
      {"nul", "", false},
      {"01", "", false},
      {"1.", "", false},
      {"-", "", false},
      {"+1", "", false},
      {"[1e400]", "", false},
      {R"({"a":1} x)", "", false},
      {"\"a\x01\"", "", false},
      {"\"\xff\"", "", false},
      {"{\"\xff\":1}", "", false},
      {R"("\ud800")", "", false},
      {R"("\x")", "", false},
  };
  for (const auto& c : cases) {
    const std::string text = c.type.empty() ? c.literal : printed(c.literal, c.type);
    SCOPED_TRACE(c.type + " " + c.literal + " printed as " + text);
    auto read = hv::json::parse(text);
    std::string out = R"({"before":1,"payload":)";
    const bool copied = routes::append_stored_json(out, text);
    EXPECT_EQ(copied, c.copies);
    if (copied) {
      ASSERT_TRUE(read) << "copied a text the reader refuses";
      EXPECT_EQ(out, R"({"before":1,"payload":)" + hv::json::to_string(*read));
    } else {
      EXPECT_EQ(out, R"({"before":1,"payload":)");
    }
  }
}

// Times in time_text's form as a JSON string: the fraction only when it is not zero and without
// its trailing zeros, times before 1970, the first and the last year of the form.
TEST_F(AnswerText, TimesAreTheTimeTextOfTheWriter) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, std::int64_t micros) {
    return hv::TimePoint(time_point_cast<microseconds>(sys_days(year(y) / month(m) / day(d))) + hours(h) +
                         minutes(min) + seconds(s) + microseconds(micros));
  };
  const std::vector<hv::TimePoint> times = {
      at(1970, 1, 1, 0, 0, 0, 0),        at(2025, 5, 1, 12, 0, 0, 500000),  at(2025, 5, 1, 11, 59, 59, 250000),
      at(2025, 5, 1, 11, 59, 58, 123456), at(2026, 3, 1, 12, 0, 1, 1),       at(2026, 3, 1, 12, 0, 1, 100000),
      at(2026, 3, 1, 12, 0, 1, 10),      at(1969, 12, 31, 23, 59, 59, 999999), at(2024, 2, 29, 7, 5, 9, 0),
      at(0, 1, 1, 0, 0, 0, 0),           at(9999, 12, 31, 23, 59, 59, 999999),
  };
  for (const auto t : times) {
    const std::string expected = hv::json::to_string(boost::json::value(routes::time_text(t)));
    std::string out = "x";
    routes::append_time(out, t);
    EXPECT_EQ(out, "x" + expected);
  }
  std::string pinned;
  routes::append_time(pinned, at(2025, 5, 1, 11, 59, 58, 120000));
  EXPECT_EQ(pinned, R"("2025-05-01T11:59:58.12Z")");
}

// A year outside 0 to 9999 has the plain form, from the time's whole seconds.
TEST_F(AnswerText, TimesOutsideTheYearsOfTheFormHaveThePlainForm) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, std::int64_t micros) {
    return hv::TimePoint(time_point_cast<microseconds>(sys_days(year(y) / month(m) / day(d))) + hours(h) +
                         minutes(min) + seconds(s) + microseconds(micros));
  };
  const std::vector<std::pair<hv::TimePoint, std::string>> cases = {
      {at(10000, 1, 1, 0, 0, 0, 0), "10000-01-01 00:00:00 UTC"},
      {at(20000, 6, 30, 12, 34, 56, 999999), "20000-06-30 12:34:56 UTC"},
      {at(-1, 12, 31, 23, 59, 59, 500000), "-001-12-31 23:59:59 UTC"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(routes::time_text(t), text);
    std::string out;
    routes::append_time(out, t);
    EXPECT_EQ(out, "\"" + text + "\"");
  }
}

TEST_F(AnswerText, UuidsAreQuotedLowerCaseHyphenated) {
  boost::uuids::uuid max{};
  for (auto& b : max.data) b = 0xFF;
  for (const auto& u : {boost::uuids::uuid{}, max, *halvenord::ids::parse_uuid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9")}) {
    std::string out = "x";
    routes::append_uuid(out, u);
    EXPECT_EQ(out, "x\"" + halvenord::ids::to_string(u) + "\"");
  }
}

// A UUID or time column is copied from its text when that is the writer's form already, and is
// otherwise read and written: either way the bytes of the writer for the value the column reads
// as, null for a nullable NULL, and the read's own error for a NULL or a text that does not read.
TEST_F(AnswerText, UuidAndTimeColumnsAreTheWritersTextOfWhatTheyReadAs) {
  const std::vector<std::string> times = {
      "'2025-05-01 12:00:00+00'::timestamptz", "'2025-05-01 11:59:59.5+00'::timestamptz",
      "'2025-05-01 11:59:58.123456+00'::timestamptz", "'2026-03-01 12:00:01.000001+00'::timestamptz",
      "'1969-12-31 23:59:59.999999+00'::timestamptz", "'0001-01-01 00:00:00+00'::timestamptz",
      "'9999-12-31 23:59:59.999999+00'::timestamptz", "'0001-12-31 23:59:59.5+00 BC'::timestamptz",
      "'2025-05-01 14:00:00.25+02'", "'2025-05-01 12:00:00.120+00'", "'2025-05-01T12:00:00+00'",
      "NULL::timestamptz", "'noon'",
  };
  const std::vector<std::string> uuids = {
      "'0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9'::uuid", "'0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9'",
      "'00000000-0000-0000-0000-000000000000'::uuid", "NULL::uuid", "'nope'",
  };
  // The column written both ways: by the function, and by reading it and writing the value.
  struct Seen {
    std::string sql, copied, expected;
  };
  auto seen = run([&]() -> asio::awaitable<hv::Result<std::vector<Seen>, pg::Error>> {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    std::vector<Seen> out;
    for (const bool is_time : {true, false}) {
      for (const auto& sql : is_time ? times : uuids) {
        auto row = co_await conn->query_one("SELECT " + sql + " AS v");
        if (!row) co_return std::unexpected(row.error());
        for (const bool nullable : {true, false}) {
          Seen s{sql + (nullable ? " (nullable)" : ""), "", ""};
          auto written = is_time ? routes::append_time_column(s.copied, *row, 0, nullable)
                                 : routes::append_uuid_column(s.copied, *row, 0, nullable);
          if (!written) s.copied = "error: " + written.error().message();
          if (is_time) {
            auto v = row->get<std::optional<hv::TimePoint>>(0);
            if (!nullable) {
              auto plain = row->get<hv::TimePoint>(0);
              if (!plain) v = std::unexpected(plain.error());
            }
            s.expected = !v ? "error: " + v.error().message()
                         : *v ? hv::json::to_string(boost::json::value(routes::time_text(**v)))
                              : "null";
          } else {
            auto v = row->get<std::optional<boost::uuids::uuid>>(0);
            if (!nullable) {
              auto plain = row->get<boost::uuids::uuid>(0);
              if (!plain) v = std::unexpected(plain.error());
            }
            s.expected = !v ? "error: " + v.error().message()
                         : *v ? "\"" + halvenord::ids::to_string(**v) + "\""
                              : "null";
          }
          out.push_back(std::move(s));
        }
      }
    }
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error().message();
  for (const auto& s : *seen) EXPECT_EQ(s.copied, s.expected) << s.sql;
  // Among them, as they stand.
  const auto of = [&](const std::string& sql) {
    for (const auto& s : *seen)
      if (s.sql == sql) return s.copied;
    return std::string("(none)");
  };
  EXPECT_EQ(of("'2025-05-01 14:00:00.25+02'"), R"("2025-05-01T12:00:00.25Z")");
  EXPECT_EQ(of("'2025-05-01 12:00:00.120+00'"), R"("2025-05-01T12:00:00.12Z")");
  EXPECT_EQ(of("'0001-12-31 23:59:59.5+00 BC'::timestamptz"), R"("0000-12-31T23:59:59.5Z")");
  EXPECT_EQ(of("NULL::timestamptz"), R"(error: column "v" is NULL; expected timestamptz)");
  EXPECT_EQ(of("NULL::timestamptz (nullable)"), "null");
  EXPECT_EQ(of("'0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9'"), R"("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9")");
}

// Columns found once by name serve every row of the statement, and a column that does not read
// fails with the error of a read by name, in the order the columns are read.
TEST_F(AnswerText, ColumnsByNameReadEveryRowWithTheErrorsOfAReadByName) {
  struct Seen {
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> notes;
    std::vector<std::string> ids;
  };
  auto seen = run([&]() -> asio::awaitable<hv::Result<Seen, pg::Error>> {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto rows = co_await conn->query(
        "SELECT 'caller' AS name, v.* FROM (VALUES ('00000000-0000-4000-8000-000000000001'::uuid, 'first', NULL), "
        "('00000000-0000-4000-8000-000000000002'::uuid, 'second', 'noted')) v(x_id, x_name, x_note)");
    if (!rows) co_return std::unexpected(rows.error());
    routes::ColumnsByName<3> at("x_", {"id", "name", "note"});
    Seen out;
    for (const auto& row : *rows) {
      auto id = HV_CO_TRY(at.read<boost::uuids::uuid>(row, 0));
      out.ids.push_back(halvenord::ids::to_string(id));
      auto name = HV_CO_TRY(at.optional_text(row, 1));
      out.texts.emplace_back(name.value_or("(null)"));
      auto note = HV_CO_TRY(at.optional_text(row, 2));
      out.notes.push_back(note ? std::optional<std::string>(*note) : std::nullopt);
    }
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->ids, (std::vector<std::string>{"00000000-0000-4000-8000-000000000001",
                                                 "00000000-0000-4000-8000-000000000002"}));
  EXPECT_EQ(seen->texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen->notes, (std::vector<std::optional<std::string>>{std::nullopt, "noted"}));

  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"a column missing", "SELECT gen_random_uuid() AS x_id"},
      {"a NULL id", "SELECT NULL::uuid AS x_id, 'a' AS x_name"},
      {"an id that is no UUID", "SELECT 'nope' AS x_id, 'a' AS x_name"},
      {"a NULL name", "SELECT gen_random_uuid() AS x_id, NULL::text AS x_name"},
  };
  for (const auto& c : cases) {
    // The first failure of reading the id as a UUID, then the name as text: once by name, once
    // through the columns found once.
    auto errors = run([&]() -> asio::awaitable<hv::Result<std::pair<std::string, std::string>, pg::Error>> {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(conn.error());
      auto row = co_await conn->query_one(c.sql);
      if (!row) co_return std::unexpected(row.error());
      std::string by_name, by_columns;
      if (auto id = row->get<boost::uuids::uuid>("x_id"); !id) by_name = id.error().message();
      else if (auto name = row->get<std::string>("x_name"); !name) by_name = name.error().message();
      routes::ColumnsByName<2> at("x_", {"id", "name"});
      if (auto id = at.read<boost::uuids::uuid>(*row, 0); !id) by_columns = id.error().message();
      else if (auto name = at.index(*row, 1); !name) by_columns = name.error().message();
      else if (std::string sink; !routes::append_text_column(sink, *row, *name))
        by_columns = routes::append_text_column(sink, *row, *name).error().message();
      co_return std::pair(by_name, by_columns);
    }());
    ASSERT_TRUE(errors) << c.what << ": " << errors.error().message();
    EXPECT_FALSE(errors->first.empty()) << c.what;
    EXPECT_EQ(errors->second, errors->first) << c.what;
  }
}

}  // namespace
}  // namespace hv::test::web
