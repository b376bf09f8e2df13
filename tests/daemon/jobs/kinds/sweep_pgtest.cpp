// The journal of the sweeping kinds: progress in chunks of the newest steps, the whole list
// stored once at the end, and a resumed sweep that skips what its earlier attempt did. A test
// kind stands in for the roll-ups so that 10,000 rows take no helper.
#include "daemon/jobs/jobs_fixture.hpp"

#include "daemon/jobs/kinds/helper_calls.hpp"

#include <fmt/format.h>

namespace jobstest {
namespace {

namespace kinds = halvenord::jobs::kinds;

struct SweepPayload {
  std::int64_t items = 0;
  std::int64_t gate_at = -1;  // the first run stops before this item at the gate "sweep"
};
BOOST_DESCRIBE_STRUCT(SweepPayload, (), (items, gate_at))
struct Item {
  std::int64_t index = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (index))
using SweepStep = std::variant<Item>;

}  // namespace
}  // namespace jobstest

template <>
struct hv::json::Traits<jobstest::SweepPayload> {
  static constexpr std::string_view name = "Payload";
  static constexpr bool defaulted(std::string_view) { return true; }
};
template <>
struct hv::json::Traits<jobstest::SweepStep> {
  static constexpr std::string_view name = "Step";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};

namespace jobstest {
namespace {

// Items 0, 1, ... in order, one step each; each run notes where it started.
struct SweepKind {
  static constexpr jobs::JobKind kind = jobs::JobKind::trash_prune;
  using Payload = SweepPayload;
  using Step = SweepStep;

  static asio::awaitable<jobs::JobResult> run(AppState, Payload p, std::vector<Step>& steps,
                                              jobs::Journal<Step>& journal) {
    kinds::SweepJournal<Step> progress(steps, journal);
    const auto earlier = co_await progress.resume();
    if (!earlier) co_return std::unexpected(earlier.error());
    const auto first = static_cast<std::int64_t>(earlier->size());
    const int run_no = recorder.begin(fmt::format("sweep from {}", first));
    for (std::int64_t i = first; i < p.items; ++i) {
      if (i == p.gate_at && run_no == 1 && first == 0) {
        auto flushed = co_await progress.flush();
        if (!flushed) co_return flushed;
        recorder.note("waiting sweep");
        co_await gates.get("sweep")->wait(asio::as_tuple(asio::use_awaitable));
      }
      steps.push_back(Item{i});
      auto recorded = co_await progress.row_done();
      if (!recorded) co_return recorded;
    }
    co_return co_await progress.finish(boost::json::value(boost::json::array{}));
  }
  static asio::awaitable<jobs::JobResult> rollback(AppState, Step) { co_return jobs::JobResult{}; }
};

const jobs::KindHandler<SweepKind> sweep_handler;
const jobs::JobKindHandler* sweep_lookup(jobs::JobKind kind) {
  return kind == SweepKind::kind ? &sweep_handler : nullptr;
}

class SweepJournalTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    auto config = quick_config();
    config.handlers = &sweep_lookup;
    start_pool(config);
  }

  Uuid queue_sweep(SweepPayload p) {
    return run([&]() -> asio::awaitable<Uuid> {
      auto id = co_await jobs::queue::enqueue(*pool, SweepKind::kind, hv::json::to_value(p), new_id());
      if (!id) {
        ADD_FAILURE() << id.error().to_string();
        co_return Uuid{};
      }
      co_return *id;
    }());
  }
  bool ends_as(const Uuid& id, std::string status) {
    return run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == status; }, 60s);
  }
  std::string value(std::string query) {
    return run([](pg::Pool p, std::string q) -> asio::awaitable<std::string> {
      auto conn = co_await p.acquire();
      if (!conn) co_return "no connection";
      auto row = co_await conn->query_one(q);
      if (!row) co_return row.error().message();
      auto v = row->get<std::optional<std::string>>(0);
      co_return v && *v ? **v : std::string();
    }(*pool, std::move(query)));
  }
  // The indexes in the row's final journal, in order.
  std::vector<std::int64_t> items_of(const Uuid& id) {
    const auto row = run(row_of(id));
    std::vector<std::int64_t> out;
    if (!row || !row->result) return out;
    for (const auto& s : row->result->as_object().at("steps").as_array()) out.push_back(s.as_object().at("index").as_int64());
    return out;
  }
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

// 10,000 rows: a few writes of bounded size, not one write of the whole list per row.
TEST_F(SweepJournalTest, TenThousandRowsAreJournalledInAFewSmallWrites) {
  ASSERT_EQ(hv::test::exec_sql(conninfo, "CREATE TABLE journal_writes (bytes bigint NOT NULL); "
                     "CREATE FUNCTION note_result() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "INSERT INTO journal_writes VALUES (coalesce(pg_column_size(NEW.result), 0)); RETURN NEW; END $$; "
                     "CREATE FUNCTION note_progress() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "INSERT INTO journal_writes VALUES (pg_column_size(NEW.steps)); RETURN NEW; END $$; "
                     "CREATE TRIGGER note_result AFTER UPDATE OF result ON jobs FOR EACH ROW "
                     "EXECUTE FUNCTION note_result(); "
                     "CREATE TRIGGER note_progress AFTER INSERT ON job_progress FOR EACH ROW "
                     "EXECUTE FUNCTION note_progress()"),
            "");
  const Uuid id = queue_sweep({.items = 10000});
  ASSERT_TRUE(ends_as(id, "succeeded"));
  EXPECT_EQ(items_of(id), range(0, 10000));
  // 20 chunks of 500, the whole list once, the success mark.
  EXPECT_LE(std::stoll(value("SELECT count(*) FROM journal_writes")), 25);
  EXPECT_LT(std::stoll(value("SELECT sum(bytes) FROM journal_writes")), 2 * 1024 * 1024);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM job_progress WHERE job_id = '{}'", halvenord::ids::to_string(id))),
            "0");
}

// A sweep taken up again after its worker was lost goes on after the rows its earlier attempt
// recorded; the final journal holds every row once.
TEST_F(SweepJournalTest, AResumedSweepSkipsTheRowsItsEarlierAttemptDid) {
  const Uuid id = queue_sweep({.items = 2000, .gate_at = 1200});
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting sweep"); }, 60s));
  // As the watchdog does for a worker that stopped beating.
  ASSERT_EQ(run(exec(fmt::format("UPDATE jobs SET status = 'pending' WHERE id = '{}'", halvenord::ids::to_string(id)))),
            1);
  ASSERT_EQ(run(exec("NOTIFY jobs_inserted")), 0);
  ASSERT_TRUE(ends_as(id, "succeeded"));
  EXPECT_EQ(recorder.run_count("sweep from 1200"), 1);
  EXPECT_EQ(items_of(id), range(0, 2000));
}

}  // namespace
}  // namespace jobstest
