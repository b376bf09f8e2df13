// Rows read by handlers as described structs on the real database: by column name with a
// prefix beside other columns (the caller's lookup joined to a list), and on a connection or
// transaction the handler holds, where a failure is the database problem answer.
#include "daemon/middleware/problem.hpp"
#include "daemon/routes/rows.hpp"
#include "web_support.hpp"

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

namespace routes = halvenord::routes;

struct Job {
  uuid id{};
  std::string kind;
  std::optional<std::int64_t> size;
};
BOOST_DESCRIBE_STRUCT(Job, (), (id, kind, size))

struct Name {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Name, (), (name))

class Rows : public WebFixture {
 protected:
  pg::Pool pool() { return *state.db; }
};

// The members come from their prefixed columns wherever they stand, the other columns
// (another `id` first among them) are passed over.
TEST_F(Rows, NamedMembersReadTheirPrefixedColumnsWhateverElseTheRowHolds) {
  const uuid caller = random_id();
  const uuid job = random_id();
  auto read = run([&]() -> asio::awaitable<hv::Result<Job, pg::Error>> {
    auto conn = co_await pool().acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto row = co_await conn->query_one(
        "SELECT $1::uuid AS id, 'caller' AS kind, 9::int8 AS job_size, 'build' AS job_kind, $2::uuid AS job_id",
        caller, job);
    if (!row) co_return std::unexpected(row.error());
    co_return routes::named_as<Job>(*row, "job_");
  }());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, job);
  EXPECT_EQ(read->kind, "build");
  EXPECT_EQ(read->size, 9);
}

// The first member, in declaration order, that does not read is the error: a missing column,
// a NULL where a value is needed, a value of another type.
TEST_F(Rows, TheFirstMemberThatDoesNotReadIsTheError) {
  struct Case {
    const char* what;
    const char* sql;
    std::string message;
  };
  const Case cases[] = {
      {"a column missing", "SELECT gen_random_uuid() AS job_id, 1::int8 AS job_size", "no column \"job_kind\" in the result"},
      {"a NULL id", "SELECT NULL::uuid AS job_id, 'x' AS job_kind, NULL::int8 AS job_size",
       "column \"job_id\" is NULL; expected uuid"},
      {"a size that is no number, after a missing kind", "SELECT gen_random_uuid() AS job_id, 'big' AS job_size",
       "no column \"job_kind\" in the result"},
      {"a size that is no number", "SELECT gen_random_uuid() AS job_id, 'x' AS job_kind, 'big' AS job_size",
       "column \"job_size\" does not read as integer"},
  };
  for (const auto& c : cases) {
    auto read = run([&]() -> asio::awaitable<hv::Result<Job, pg::Error>> {
      auto conn = co_await pool().acquire();
      if (!conn) co_return std::unexpected(conn.error());
      auto row = co_await conn->query_one(c.sql);
      if (!row) co_return std::unexpected(row.error());
      co_return routes::named_as<Job>(*row, "job_");
    }());
    if (read) {
      ADD_FAILURE() << c.what << ": read without error";
      continue;
    }
    EXPECT_EQ(read.error().kind(), pg::Error::Kind::decode) << c.what;
    EXPECT_EQ(read.error().message(), c.message) << c.what;
  }
}

// On a held transaction the reads see its own uncommitted rows, and a row that does not read,
// like a statement that fails, is the database problem answer (503 to the client, the error's
// text kept for the log).
TEST_F(Rows, ReadsOnAHeldTransactionSeeItsRowsAndAnswerTheirFailures) {
  struct Seen {
    std::vector<Name> names;
    std::optional<Name> first;
    std::optional<Name> none;
    std::optional<http::Response> bad_row;
    std::optional<http::Response> bad_statement;
  };
  auto seen = run([&]() -> asio::awaitable<hv::Result<Seen, pg::Error>> {
    auto conn = co_await pool().acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return std::unexpected(tx.error());
    auto made = co_await tx->execute("CREATE TEMP TABLE held_names (name text) ON COMMIT DROP");
    if (!made) co_return std::unexpected(made.error());
    auto added = co_await tx->execute("INSERT INTO held_names VALUES ('b'), ('a')");
    if (!added) co_return std::unexpected(added.error());
    Seen out;
    auto names = co_await routes::query_all<Name>(*tx, "SELECT name FROM held_names ORDER BY name");
    if (names) out.names = std::move(*names);
    auto first = co_await routes::query_opt<Name>(*tx, "SELECT name FROM held_names WHERE name = $1", std::string("b"));
    if (first) out.first = std::move(*first);
    auto none = co_await routes::query_opt<Name>(*tx, "SELECT name FROM held_names WHERE name = $1", std::string("z"));
    if (none) out.none = std::move(*none);
    auto wide = co_await routes::query_all<Name>(*tx, "SELECT name, name FROM held_names");
    if (!wide) out.bad_row = std::move(wide).error();
    auto wrong = co_await routes::query_opt<Name>(*tx, "SELECT name FROM no_such_table");
    if (!wrong) out.bad_statement = std::move(wrong).error();
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->names.size(), 2u);
  EXPECT_EQ(seen->names[0].name, "a");
  EXPECT_EQ(seen->names[1].name, "b");
  ASSERT_TRUE(seen->first.has_value());
  EXPECT_EQ(seen->first->name, "b");
  EXPECT_FALSE(seen->none.has_value());
  const auto failure = [](const http::Response& res) {
    const auto* kept = res.extensions().get<halvenord::middleware::DatabaseFailure>();
    return kept != nullptr ? kept->text : std::string("(none)");
  };
  ASSERT_TRUE(seen->bad_row.has_value());
  EXPECT_EQ(seen->bad_row->status(), 503);
  EXPECT_EQ(failure(*seen->bad_row), "a row of 2 columns read as a struct of 1 members");
  ASSERT_TRUE(seen->bad_statement.has_value());
  EXPECT_EQ(seen->bad_statement->status(), 503);
  EXPECT_NE(failure(*seen->bad_statement).find("no_such_table"), std::string::npos) << failure(*seen->bad_statement);
}

}  // namespace
}  // namespace hv::test::web
