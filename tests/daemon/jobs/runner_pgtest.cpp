// The run sequence of one job and the worker pool, end to end on a real PostgreSQL with the
// scripted test kind.
#include "jobs_fixture.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

#include <limits>
#include <set>
#include <thread>

namespace jobstest {
namespace {

using jobs::JobEvent;
namespace queue = jobs::queue;
namespace runner = jobs::runner;
namespace worker_pool = jobs::worker_pool;

std::string id_text(const Uuid& id) { return halvenord::ids::to_string(id); }

std::string steps_json(std::initializer_list<std::int64_t> indexes, const std::string& name, bool undo_fails = false) {
  std::string out = "[";
  for (auto i : indexes) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"index":{},"kind":"did","name":"{}","undo_fails":{}}})", i, name, undo_fails);
  }
  return out + "]";
}

class RunnerTest : public JobsTest {
 protected:
  // Claims the given job, subscribes to its events and executes it.
  struct Outcome {
    jobs::JobResult result;
    std::vector<JobEvent> events;
  };
  asio::awaitable<Outcome> claim_and_execute(jobs::RunnerConfig config) {
    Outcome out;
    auto claimed = co_await worker_pool::claim_one(*pool);
    if (!claimed || !*claimed) {
      ADD_FAILURE() << "nothing claimed";
      co_return out;
    }
    const Uuid id = (*claimed)->id;
    auto keep = hub->register_job(id);  // so the test can follow from the start
    auto receiver = hub->subscribe(id);
    out.result = co_await runner::execute(std::move(**claimed), state, config);
    out.events = drain(*receiver);
    co_return out;
  }

  // Follows the job `id` from before its next attempt starts: subscribes to its events, claims
  // it and starts the attempt in the background, and waits until the kind has reached the gate
  // `gate`. The attempt's result is set once it has ended.
  struct Attempt {
    std::optional<jobs::JobEventReceiver> follower;
    std::shared_ptr<std::optional<jobs::JobResult>> result = std::make_shared<std::optional<jobs::JobResult>>();
  };
  asio::awaitable<Attempt> start_attempt_until_gate(Uuid id, std::string gate) {
    Attempt out;
    hub->register_job(id);
    out.follower = hub->subscribe(id);
    auto claimed = co_await worker_pool::claim_one(*pool);
    if (!claimed || !*claimed) {
      ADD_FAILURE() << "nothing claimed";
      co_return out;
    }
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [this, result = out.result, job = std::move(**claimed)]() mutable -> asio::awaitable<void> {
          *result = co_await runner::execute(std::move(job), state, quick_runner());
        },
        asio::detached);
    const std::string line = "waiting " + gate;
    if (!co_await poll_until([line] { return recorded(line); }, 120s)) ADD_FAILURE() << "the kind did not reach " << gate;
    co_return out;
  }

  // Opens the gate and waits for the attempt started above to end.
  asio::awaitable<bool> finish_attempt(const Attempt& attempt, std::string gate) {
    gates.open(gate);
    auto result = attempt.result;
    co_return co_await poll_until([result]() -> asio::awaitable<bool> { co_return result->has_value(); }, 120s);
  }
};

TEST_F(RunnerTest, ASucceedingJobJournalsEveryStepAndEndsWithDone) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("ok").steps(3));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(kinds_of(out.events),
              (std::vector<std::string>{"started", "step_finished", "step_finished", "step_finished", "done"}));
    const auto& started = std::get<JobEvent::Started>(out.events[0].value);
    EXPECT_EQ(started.job_id, id);
    EXPECT_EQ(started.job_kind, "account_apply_limits");
    EXPECT_LE(started.queued_at, started.started_at);
    const auto& third = std::get<JobEvent::StepFinished>(out.events[3].value);
    EXPECT_EQ(third.step_index, 2u);
    EXPECT_EQ(hv::json::to_string(third.step), R"({"index":2,"kind":"did","name":"ok","undo_fails":false})");
    EXPECT_EQ(std::get<JobEvent::Done>(out.events[4].value), (JobEvent::Done{"succeeded", std::nullopt}));
    EXPECT_FALSE(hub->contains(id));

    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "succeeded");
    EXPECT_TRUE(row->finished_at.has_value());
    EXPECT_EQ(hv::json::to_string(*row->result), R"({"completed":true,"steps":)" + steps_json({0, 1, 2}, "ok") + "}");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run ok"}));
  }());
}

TEST_F(RunnerTest, AFailingStepRollsBackTheFinishedOnesNewestFirstAndRecordsRollbackFailures) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("bad").steps(3).fail_at(3).rollback_fail(std::vector<std::int64_t>{1, 2}));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error(), jobs::JobError::helper("boom bad"));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"run bad", "rollback bad 2", "rollback bad 1", "rollback bad 0"}));
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error, "helper: boom bad");
    EXPECT_EQ(hv::json::to_string(*row->result),
              R"({"rollback":{"rollback_failures":[)"
              R"("rollback Did { index: 2, name: \"bad\", undo_fails: true }: helper: cannot undo 2",)"
              R"("rollback Did { index: 1, name: \"bad\", undo_fails: true }: helper: cannot undo 1"]},"steps":)"
                  R"([{"index":0,"kind":"did","name":"bad","undo_fails":false},)"
                  R"({"index":1,"kind":"did","name":"bad","undo_fails":true},)"
                  R"({"index":2,"kind":"did","name":"bad","undo_fails":true}]})");
    CO_ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(std::get<JobEvent::Done>(out.events.back().value), (JobEvent::Done{"failed", "helper: boom bad"}));
    EXPECT_FALSE(hub->contains(id));
  }());
}

TEST_F(RunnerTest, AKindThatFailsBeforeAnyStepStoresAnEmptyFailureList) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("early").steps(2).fail_at(0));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    auto row = co_await row_of(id);
    EXPECT_EQ(hv::json::to_string(*row->result), R"({"rollback":{"rollback_failures":[]}})");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run early"}));
  }());
}

// A resumed job is undone, never continued: the earlier steps are rolled back newest first
// after `started`, the journal is emptied, and the kind runs again from its first step.
TEST_F(RunnerTest, AResumedJobIsRolledBackAndRunAgainFromTheStart) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("again").steps(2));
    co_await exec(fmt::format(R"(UPDATE jobs SET result = '{{"steps": {}}}' WHERE id = '{}')",
                              steps_json({0, 1, 2}, "old"), id_text(id)));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"rollback old 2", "rollback old 1", "rollback old 0",
                                                          "run again"}));
    CO_ASSERT_EQ(kinds_of(out.events),
              (std::vector<std::string>{"started", "step_finished", "step_finished", "done"}));
    EXPECT_EQ(std::get<JobEvent::StepFinished>(out.events[1].value).step_index, 0u);
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "succeeded");
    EXPECT_EQ(hv::json::to_string((*row->result).at("steps")), steps_json({0, 1}, "again"));
  }());
}

TEST_F(RunnerTest, ResumeFailuresAreDroppedOnSuccessAndStoredFirstOnFailure) {
  for (const bool run_fails : {false, true}) {
    recorder.reset();
    run([&]() -> asio::awaitable<void> {
      TestPayload p = P("r");
      p.steps = 1;
      if (run_fails) p.fail_at = 1;
      p.rollback_fail = {0};
      const Uuid id = co_await enqueue(p);
      co_await exec(fmt::format(R"(UPDATE jobs SET result = '{{"steps": {}}}' WHERE id = '{}')",
                                steps_json({0}, "old", true), id_text(id)));
      auto out = co_await claim_and_execute(quick_runner());
      auto row = co_await row_of(id);
      if (!run_fails) {
        EXPECT_TRUE(out.result.has_value());
        EXPECT_EQ(row->status, "succeeded");
        EXPECT_EQ(hv::json::to_string(*row->result).find("rollback_failures"), std::string::npos);
      } else {
        EXPECT_FALSE(out.result.has_value());
        EXPECT_EQ(row->status, "failed");
        EXPECT_EQ(hv::json::to_string((*row->result).at("rollback")),
                  R"({"rollback_failures":["rollback Did { index: 0, name: \"old\", undo_fails: true }: helper: cannot undo 0",)"
                  R"("rollback Did { index: 0, name: \"r\", undo_fails: true }: helper: cannot undo 0"]})");
      }
    }());
  }
}

// Input that cannot be decoded fails the job at once (it would fail the same way on every
// later claim): no `started`, no run, no rollback of the stored steps; a follower is told that
// the job failed.
TEST_F(RunnerTest, UndecodableInputFailsTheJob) {
  struct Case {
    std::string payload;
    std::string result;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {R"("just text")", "NULL", R"(internal: deserialise payload: invalid type: string "just text", expected struct Payload)"},
      {R"({"steps": 1})", "NULL", "internal: deserialise payload: missing field `name`"},
      {R"({"name": "p"})",
       R"('{"steps": [{"kind":"did","index":0,"name":"x","undo_fails":false},{"kind":"warped"},{"kind":"noted"}]}')",
       "internal: deserialise previous_steps: unknown variant `warped`"},
  };
  for (const auto& c : cases) {
    recorder.reset();
    run([&]() -> asio::awaitable<void> {
      const Uuid id = new_id();
      co_await exec(fmt::format(
          "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, result) "
          "VALUES ('{}', gen_random_uuid(), 'account_apply_limits', '{}', 'pending', now(), {})",
          id_text(id), c.payload, c.result));
      auto out = co_await claim_and_execute(quick_runner());
      CO_ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error().to_string().rfind(c.error_prefix, 0), 0u) << out.result.error().to_string();
      EXPECT_TRUE(recorder.lines().empty());
      auto row = co_await row_of(id);
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->error, out.result.error().to_string());
      CO_ASSERT_EQ(kinds_of(out.events), (std::vector<std::string>{"done"}));
      EXPECT_EQ(std::get<JobEvent::Done>(out.events[0].value), (JobEvent::Done{"failed", row->error}));
      EXPECT_FALSE(hub->contains(id));
    }());
  }
}

// A kind that throws fails its job like one that returns an error; the worker goes on.
TEST_F(RunnerTest, AKindThatThrowsFailsItsJobAndRollsBack) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("thrower").steps(2).throws());
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_string(), "internal: job kind run threw: kaboom");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run thrower", "rollback thrower 1", "rollback thrower 0"}));
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error, "internal: job kind run threw: kaboom");
  }());
}

TEST_F(RunnerTest, AKindWithoutAHandlerFails) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = JOBS_REQUIRE(
        co_await queue::enqueue(*pool, jobs::JobKind::wordpress_install, hv::json::parse("{}").value(), new_id()));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_string(), "internal: no handler for job kind wordpress_install");
    EXPECT_EQ(co_await status_of(id), "failed");
  }());
}

// Finished work is never undone and redone because its success mark did not go through: the
// completion marker is stored first, a later attempt that finds it only marks the job.
// The success mark is one statement: when it cannot be written, the row keeps no half of it
// (no completion marker without the status), and the attempt that takes the job up again
// undoes the journalled steps and runs it again.
TEST_F(RunnerTest, ASuccessMarkThatCannotBeWrittenLeavesTheJobWhole) {
  run([&]() -> asio::awaitable<void> {
    co_await exec(R"(CREATE FUNCTION refuse_success() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN IF NEW.status = 'succeeded' THEN RAISE EXCEPTION 'success refused'; END IF; RETURN NEW; END $$)");
    co_await exec("CREATE TRIGGER refuse_success BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_success()");
    const Uuid id = co_await enqueue(P("done").steps(2));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_string().rfind("internal: mark succeeded: db error: mark succeeded: ", 0), 0u)
        << out.result.error().to_string();
    // The job is not finished yet: its stream stays open for the attempt that marks it.
    EXPECT_EQ(kinds_of(out.events), (std::vector<std::string>{"started", "step_finished", "step_finished"}));
    EXPECT_TRUE(hub->contains(id));
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "running");
    EXPECT_FALSE((*row->result).as_object().contains("completed"));

    co_await exec("DROP TRIGGER refuse_success ON jobs");
    co_await exec(fmt::format("UPDATE jobs SET status = 'pending' WHERE id = '{}'", id_text(id)));
    auto again = co_await claim_and_execute(quick_runner());
    CO_ASSERT_TRUE(again.result.has_value()) << again.result.error().to_string();
    EXPECT_EQ(co_await status_of(id), "succeeded");
    EXPECT_EQ((*(co_await row_of(id))->result).at("completed"), boost::json::value(true));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"run done", "rollback done 1", "rollback done 0", "run done"}));
    EXPECT_FALSE(hub->contains(id));
  }());
}

// A job that fails after the watchdog requeued its row (the row may already run again
// elsewhere) writes nothing: it undoes only the steps it had not journalled, since the next
// attempt undoes the journalled ones, and reports the lost row.
TEST_F(RunnerTest, AJobThatFailsAfterItsRowWasRequeuedLeavesTheRowToTheNextAttempt) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("lost").steps(1).fail_at(1).gate("lost"));
    // While the kind waits before failing, the row goes back to the queue.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await poll_until([] { return recorded("waiting lost"); }, 120s);
          co_await exec(fmt::format("UPDATE jobs SET status = 'pending' WHERE id = '{}'", id_text(id)));
          gates.open("lost");
        },
        asio::detached);
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_string(),
              "internal: mark failed: internal error: mark_failed: job " + id_text(id) +
                  " no longer running (requeued under us)");
    // The journalled step stays, for the next attempt to undo.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run lost", "waiting lost"}));
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "pending");
    EXPECT_FALSE(row->error.has_value());
    EXPECT_EQ(hv::json::to_string(*row->result), R"({"steps":)" + steps_json({0}, "lost") + "}");
    EXPECT_EQ(kinds_of(out.events), (std::vector<std::string>{"started", "step_finished"}));
    EXPECT_TRUE(hub->contains(id));
  }());
}

// An attempt whose row the watchdog put back while it ran writes no final status and ends no
// stream: a follower stays with the job through its next attempt and sees one `done`, that
// attempt's, and then the end of the stream.
TEST_F(RunnerTest, AFollowerStaysWithARequeuedJobThroughItsNextAttempt) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("moved").steps(2).gate("moved"));
    // The first attempt journals its steps and waits; meanwhile the watchdog requeues its row.
    auto first = co_await start_attempt_until_gate(id, "moved");
    co_await exec(fmt::format("UPDATE jobs SET status = 'pending' WHERE id = '{}'", id_text(id)));
    CO_ASSERT_TRUE(co_await finish_attempt(first, "moved"));
    EXPECT_FALSE(first.result->value().has_value());
    EXPECT_TRUE(hub->contains(id));

    auto second = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(second.has_value());
    auto result = co_await runner::execute(std::move(*second), state, quick_runner());
    CO_ASSERT_TRUE(result.has_value()) << result.error().to_string();

    std::vector<JobEvent> events;
    for (;;) {
      auto item = first.follower->try_recv();
      if (auto* e = std::get_if<JobEvent>(&item)) {
        events.push_back(std::move(*e));
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<jobs::JobEventReceiver::Closed>(item)) << "the stream did not end";
      break;
    }
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"started", "step_finished", "step_finished", "started",
                                                          "step_finished", "step_finished", "done"}));
    CO_ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<JobEvent::Done>(events.back().value), (JobEvent::Done{"succeeded", std::nullopt}));
    EXPECT_FALSE(hub->contains(id));
  }());
}

// A job's keys are rows that live as long as its attempt owns its row, not in a database
// session: when every session of the daemon goes at once (the server restarted, connections
// broke), the attempt keeps them and goes on to its end, run once; another job on the account,
// queued meanwhile, is kept out until then.
TEST_F(RunnerTest, AJobKeepsItsKeysAndGoesOnWhenTheDatabaseSessionsGo) {
  start_pool(quick_config());
  const Uuid account = new_id();
  Uuid first{}, second{};
  run([&]() -> asio::awaitable<void> { first = co_await enqueue(P("blipped").steps(2).account(account).gate("blipped")); }(),
      60s, 4);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting blipped"); }, 20s));
  run([&]() -> asio::awaitable<void> {
    const auto ended = co_await exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
    EXPECT_GE(ended, 1);
    second = co_await enqueue(P("kept out").steps(1).account(account));
  }(), 60s, 4);
  // The second job was claimed and put back: its account is still held.
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        auto row = co_await jobs::queue::find(*pool, second);
        co_return row && *row && (*row)->status == "pending" && (*row)->scheduled_for > (*row)->queued_at;
      },
      20s));
  EXPECT_EQ(recorder.run_count("kept out"), 0);
  gates.open("blipped");
  ASSERT_TRUE(run_until_succeeded({first, second}, 20s));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run blipped", "waiting blipped", "run kept out"}));
  const auto row = run(row_of(first));
  EXPECT_EQ(row->attempt, 1);
}

// A serialisation key that cannot be looked up now (the database failed the lookup) may be
// found on the next try: the job waits as for a busy key instead of failing for good, and
// the claim that did not run does not count as an attempt.
TEST_F(RunnerTest, AKeyLookupThatFailsOnTheDatabaseDefersTheJob) {
  run([&]() -> asio::awaitable<void> {
    co_await exec("ALTER TABLE sites RENAME TO sites_away");
    const Uuid id = co_await enqueue(P("looked-up").steps(1).look_up_account(new_id()));
    auto out = co_await claim_and_execute(quick_runner());
    EXPECT_TRUE(out.result.has_value()) << out.result.error().to_string();
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "pending");
    EXPECT_FALSE(row->error.has_value());
    EXPECT_EQ(row->attempt, 0);
    EXPECT_GT(row->scheduled_for, row->queued_at);
    EXPECT_TRUE(recorder.lines().empty());

    co_await exec("ALTER TABLE sites_away RENAME TO sites");
    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() WHERE id = '{}'", id_text(id)));
    auto again = co_await claim_and_execute(quick_runner());
    CO_ASSERT_TRUE(again.result.has_value()) << again.result.error().to_string();
    row = co_await row_of(id);
    EXPECT_EQ(row->status, "succeeded");
    EXPECT_EQ(row->attempt, 1);
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run looked-up"}));
  }());
}

// A run that fails transiently (its host out of reach) is deferred while it has deferrals left:
// back to pending with its journal, the failure and the count in its wait record, nothing
// undone, no attempt spent; the next attempt goes on after the journalled steps. Once the
// deferrals are spent, the failure fails the job as any other would.
TEST_F(RunnerTest, ATransientFailureDefersTheJobWhichGoesOnFromItsJournal) {
  const struct {
    const char* name;
    std::int64_t transient_runs;
    std::int64_t max_deferrals;
    const char* status;
    std::vector<std::string> lines;
  } cases[] = {
      {"host back on the third run", 2, 6, "succeeded", {"run t", "run t", "run t"}},
      {"deferrals spent", 3, 2, "failed", {"run t", "run t", "run t", "rollback t 1", "rollback t 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.reset();
    run([&]() -> asio::awaitable<void> {
      co_await exec("DELETE FROM jobs");
      auto config = quick_runner();
      config.max_deferrals = c.max_deferrals;
      config.first_deferral = 0ms;
      const Uuid id = co_await enqueue(P("t").steps(3).fail_at(2).transient_runs(c.transient_runs));
      for (std::int64_t run = 1; run <= c.transient_runs && run <= c.max_deferrals; ++run) {
        auto out = co_await claim_and_execute(config);
        CO_ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
        auto row = co_await row_of(id);
        CO_ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->status, "pending");
        EXPECT_EQ(row->attempt, 0) << "a deferral spent an attempt";
        EXPECT_FALSE(row->error.has_value());
        const auto& waiting = row->result->at("waiting");
        EXPECT_EQ(waiting.at("deferrals").to_number<std::int64_t>(), run);
        EXPECT_EQ(hv::json::to_string(waiting.at("deferred_for")), R"("helper: host away t")");
        EXPECT_EQ(hv::json::to_string(row->result->at("steps")), steps_json({0, 1}, "t"));
      }
      auto last = co_await claim_and_execute(config);
      auto row = co_await row_of(id);
      CO_ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->status, c.status);
      if (std::string_view(c.status) == "succeeded") {
        EXPECT_TRUE(last.result.has_value());
        EXPECT_EQ(hv::json::to_string(row->result->at("steps")), steps_json({0, 1, 2}, "t"));
      } else {
        EXPECT_EQ(row->error, "helper: host away t");
      }
      EXPECT_EQ(recorder.lines(), c.lines);
    }());
  }
}

// Keys a run takes as it goes are held beside its own until it gives them back; a run that
// finds one busy is deferred, and runs once it is free.
TEST_F(RunnerTest, KeysTakenDuringARunAreHeldAndABusyOneDefersTheJob) {
  // Another daemon's session holds the key.
  pg::Pool other = make_pool({});
  run([&]() -> asio::awaitable<void> {
    const std::string key = "test:opening";
    auto holder = co_await other.acquire();
    CO_ASSERT_TRUE(holder.has_value());
    auto locked = co_await holder->query("SELECT pg_advisory_lock(hashtextextended($1, 0))", key);
    CO_ASSERT_TRUE(locked.has_value());
    auto config = quick_runner();
    config.first_deferral = 0ms;
    const Uuid id = co_await enqueue(P("k").steps(1).run_keys({key}).gate("held"));
    auto busy = co_await claim_and_execute(config);
    CO_ASSERT_TRUE(busy.result.has_value()) << busy.result.error().to_string();
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "pending");
    EXPECT_EQ(hv::json::to_string(row->result->at("waiting").at("deferred_for")), R"("internal: keys busy k")");
    auto unlocked = co_await holder->query("SELECT pg_advisory_unlock(hashtextextended($1, 0))", key);
    CO_ASSERT_TRUE(unlocked.has_value());
    recorder.reset();  // the next run is the first to reach the gate

    auto attempt = co_await start_attempt_until_gate(id, "k");
    // As a route tries the key.
    const auto try_key = [&]() -> asio::awaitable<bool> {
      auto got = co_await holder->query_one("SELECT job_keys_try_lock($1, false)", key);
      if (!got) co_return false;
      const bool mine = got->get<bool>(0).value_or(false);
      if (mine) (void)co_await holder->query("SELECT pg_advisory_unlock(hashtextextended($1, 0))", key);
      co_return mine;
    };
    EXPECT_FALSE(co_await try_key()) << "the run's key was free while it ran";
    CO_ASSERT_TRUE(co_await finish_attempt(attempt, "held"));
    EXPECT_TRUE(co_await try_key()) << "the run's key was kept after it ended";
    EXPECT_EQ(co_await status_of(id), "succeeded");
  }());
}

// Five attempts that all ended without a final status (their worker died each time, and the
// watchdog requeued the row): the sixth claim gives the job up, runs none of its code, and
// tells its followers.
TEST_F(RunnerTest, AJobThatLostItsWorkerOnEveryAttemptIsGivenUp) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("doomed").steps(1));
    co_await exec(fmt::format(R"(UPDATE jobs SET attempt = 5, result = '{{"steps": {}}}' WHERE id = '{}')",
                              steps_json({0}, "doomed"), id_text(id)));
    auto out = co_await claim_and_execute(quick_runner());
    CO_ASSERT_FALSE(out.result.has_value());
    const std::string text = "internal: gave up after 5 attempts: the worker was lost every time";
    EXPECT_EQ(out.result.error().to_string(), text);
    auto row = co_await row_of(id);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error, text);
    EXPECT_TRUE(recorder.lines().empty());  // neither run nor rolled back
    CO_ASSERT_EQ(kinds_of(out.events), (std::vector<std::string>{"done"}));
    EXPECT_EQ(std::get<JobEvent::Done>(out.events[0].value), (JobEvent::Done{"failed", text}));
    EXPECT_FALSE(hub->contains(id));
  }());
}

TEST_F(RunnerTest, ASuccessMarkThatFailsBrieflyIsRetried) {
  run([&]() -> asio::awaitable<void> {
    // A sequence is not rolled back with the refused statement: the first two marks fail.
    co_await exec("CREATE SEQUENCE refusals");
    co_await exec(R"(CREATE FUNCTION refuse_twice() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN IF NEW.status = 'succeeded' AND nextval('refusals') <= 2 THEN RAISE EXCEPTION 'not yet'; END IF;
      RETURN NEW; END $$)");
    co_await exec("CREATE TRIGGER refuse_twice BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_twice()");
    const Uuid id = co_await enqueue(P("retry").steps(1));
    auto out = co_await claim_and_execute(quick_runner());  // three tries
    EXPECT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(co_await status_of(id), "succeeded");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run retry"}));
  }());
}

// The heartbeat keeps going through database errors and beats again once they pass.
TEST_F(RunnerTest, TheHeartbeatRetriesAfterATransientError) {
  run([&]() -> asio::awaitable<void> {
    // While `refusing` holds a row, every heartbeat fails; a sequence (not rolled back with the
    // refused statement) counts the failures.
    co_await exec("CREATE TABLE refusing (x int)");
    co_await exec("CREATE SEQUENCE refusals");
    co_await exec(R"(CREATE FUNCTION refuse_heartbeat() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN IF NEW.heartbeat_at IS DISTINCT FROM OLD.heartbeat_at AND EXISTS (SELECT 1 FROM refusing) THEN
        PERFORM nextval('refusals'); RAISE EXCEPTION 'heartbeat refused'; END IF; RETURN NEW; END $$)");
    co_await exec("CREATE TRIGGER refuse_heartbeat BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_heartbeat()");
    const Uuid id = co_await enqueue(P("beating").steps(1).gate("beating"));
    auto claimed = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(claimed.has_value());
    co_await exec("INSERT INTO refusing VALUES (1)");
    auto before = co_await row_of(id);
    CO_ASSERT_TRUE(before && before->heartbeat_at);
    std::optional<jobs::JobResult> result;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { result = co_await runner::execute(std::move(*claimed), state, quick_runner()); },
        asio::detached);
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> {
          co_return co_await exec("SELECT 1 FROM refusals WHERE is_called AND last_value >= 2") == 1;
        },
        120s));
    co_await exec("DELETE FROM refusing");
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> {
          auto row = co_await row_of(id);
          co_return row && row->heartbeat_at && *row->heartbeat_at > *before->heartbeat_at;
        },
        120s));
    gates.open("beating");
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return result.has_value(); }, 120s));
    EXPECT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(co_await status_of(id), "succeeded");
  }());
}

TEST_F(RunnerTest, ARunLongerThanThePeriodGetsHeartbeats) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = co_await enqueue(P("slow").gate("slow"));
    auto claimed = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(claimed.has_value());
    std::optional<jobs::JobResult> result;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { result = co_await runner::execute(std::move(*claimed), state, quick_runner()); },
        asio::detached);
    // While the kind runs, heartbeat_at moves on, two periods past the claim and more.
    const auto period = quick_runner().heartbeat_period;
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> {
          auto row = co_await row_of(id);
          co_return row && row->heartbeat_at && row->started_at && *row->heartbeat_at - *row->started_at >= 2 * period;
        },
        120s));
    gates.open("slow");
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return result.has_value(); }, 120s));
    EXPECT_TRUE(result->has_value()) << result->error().to_string();
  }());
}

// ---- the worker pool ----------------------------------------------------------------------

TEST_F(RunnerTest, AWorkerWakesOnTheNotificationWithoutWaitingForItsPoll) {
  // A worker that waited for its next look would outlast the test.
  auto config = quick_config();
  config.idle_wait = 1h;
  start_pool(config);
  Uuid id{};
  // Let the workers claim nothing and go idle.
  run([&]() -> asio::awaitable<void> { co_await sleep_for(500ms); }(), 60s, 4);
  run([&]() -> asio::awaitable<void> { id = co_await enqueue(P("woken")); }(), 60s, 4);
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
}

// With a runner lease, the check of the lease's session is the takeover sweep: a job left
// running by a runner whose session is gone goes back and is run by this pool's workers, long
// before its heartbeat would age and without anything else waking them.
TEST_F(RunnerTest, TheLeaseCheckTakesOverTheJobsOfARunnerThatIsGone) {
  auto config = quick_config();
  config.idle_wait = 30s;
  jobs::RunnerLeaseSettings quick;
  quick.check_period = 100ms;
  const auto lease = jobs::RunnerLease::create(quick);
  config.lease = lease;
  start_pool(config);
  Uuid id{};
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return lease->key().has_value(); }, 120s));
    // Not due for an hour, so that no worker claims it before it is made another runner's.
    const hv::TimePoint later = std::chrono::time_point_cast<std::chrono::microseconds>(hv::system_clock()->now() + 1h);
    id = JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("orphan")), new_id(), later));
    // Running for a runner whose key no session holds (this lease's key is held, the next one
    // is not), with a heartbeat the watchdog will not find old.
    const std::int32_t mine = *lease->key();
    const std::int32_t gone = mine == std::numeric_limits<std::int32_t>::max() ? 1 : mine + 1;
    EXPECT_EQ(co_await exec(fmt::format("UPDATE jobs SET status = 'running', attempt = 1, runner = {}, "
                                        "scheduled_for = now(), heartbeat_at = now() + interval '1 hour' "
                                        "WHERE id = '{}'",
                                        gone, id_text(id))),
              1);
  }(), 60s, 4);
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
  lease->stop();
}

// An idle worker does not sleep through the due time of a job scheduled for later (nor of one
// put back because its account was busy).
TEST_F(RunnerTest, AJobScheduledForLaterRunsWhenDue) {
  // A worker that slept through the due time would outlast the test.
  auto config = quick_config();
  config.idle_wait = 1h;
  start_pool(config);
  Uuid id{};
  run([&]() -> asio::awaitable<void> { co_await sleep_for(300ms); }(), 60s, 4);
  const auto enqueued = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    const hv::TimePoint at = std::chrono::time_point_cast<std::chrono::microseconds>(hv::system_clock()->now() + 1s);
    id = JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("due")), new_id(), at));
  }(), 60s, 4);
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
  EXPECT_GE(std::chrono::steady_clock::now() - enqueued, 950ms);
}

// (The job is inserted without a notification before the listener goes, so that it is there
// whenever the listener comes back; only the look after its return can find it, as the
// workers' own look is an hour away.)
TEST_F(RunnerTest, WorkersLookForJobsInsertedWhileTheListenerWasAway) {
  auto config = quick_config();
  config.idle_wait = 1h;
  start_pool(config);
  Uuid id{};
  run([&]() -> asio::awaitable<void> {
    const std::string listening =
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'";
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return co_await exec(listening) == 1; }, 120s));
    // Missed by the listener: inserted without a notification.
    id = new_id();
    co_await exec(fmt::format(
        "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) "
        "VALUES ('{}', gen_random_uuid(), 'account_apply_limits', '{{\"name\":\"gap\"}}', 'pending', now())",
        id_text(id)));
    const auto ended = co_await exec("SELECT pg_terminate_backend(pid) FROM (" + listening + ") AS l");
    EXPECT_EQ(ended, 1);
  }(), 180s, 4);
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
}

// A worker that dies mid-job leaves a running row without heartbeats; the watchdog requeues it
// and another worker rolls the journalled steps back and runs the job again.
TEST_F(RunnerTest, AKilledWorkersJobIsRequeuedByTheWatchdogAndResumed) {
  auto first_config = quick_config();
  first_config.workers = 1;
  first_config.watchdog_period = 1h;
  start_pool(first_config);
  Uuid id{};
  run([&]() -> asio::awaitable<void> { id = co_await enqueue(P("k").steps(2).hold_first_run_ms(60'000)); }(),
      60s, 4);
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        auto row = co_await jobs::queue::find(*pool, id);
        co_return row && *row && (*row)->result && (*row)->result->at("steps").as_array().size() == 2;
      },
      120s));
  // Kill the first pool's worker (inside the job) and its watchdog; its listener may stay.
  for (std::size_t i = 1; i < tasks.size(); ++i) tasks[i].abort();
  EXPECT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        co_return std::all_of(tasks.begin() + 1, tasks.end(), [](const auto& t) { return t.finished(); });
      },
      120s));
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> { co_return co_await status_of(id); }()), "running");

  start_pool(quick_config());
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run k", "rollback k 1", "rollback k 0", "run k"}));
  auto row = run([&]() -> asio::awaitable<std::optional<jobs::JobRow>> { co_return co_await row_of(id); }());
  EXPECT_EQ(row->attempt, 2);
}

// Jobs on one account never overlap; a site job shares its account with other site jobs but
// not with an account-wide job; jobs on other accounts run alongside.
// The session locks of running jobs live on connections of their own (the pool's companion):
// with as many keyed jobs inside their runs as the pool has connections free, the jobs' steps,
// their heartbeats and anyone else still get connections of the pool.
TEST_F(RunnerTest, KeyedJobsHoldNoConnectionOfThePoolWhileTheyRun) {
  pg::PoolSettings small;
  small.max_connections = 3;  // the job listener keeps one
  small.acquire_timeout = 10s;
  *pool = make_pool(small);
  start_pool(quick_config());
  std::vector<Uuid> ids;
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("first").steps(2).account(new_id()).gate("first")));
    ids.push_back(co_await enqueue(P("second").steps(2).account(new_id()).gate("second")));
  }(), 60s, 4);
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        co_return co_await recorded("waiting first") && co_await recorded("waiting second");
      },
      120s));
  // Both jobs hold their locks at their gates: a connection of the pool is still had.
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await pool->acquire();
    EXPECT_TRUE(conn) << conn.error().message();
    if (conn) EXPECT_TRUE(co_await conn->query("SELECT 1"));
  }(), 60s, 4);
  for (const char* gate : {"first", "second"}) gates.open(gate);
  ASSERT_TRUE(run_until_succeeded(ids, 120s));
}

// Workers given the executors of two I/O threads run their jobs there, one worker on each.
TEST_F(RunnerTest, WorkersRunTheirJobsOnTheThreadsTheyAreSpreadOver) {
  // The connections the workers used are served by these contexts from then on, also in the
  // pool that the fixture's context may still hold after this body (a connection attempt of
  // that pool in flight ends there): the contexts outlive the fixture.
  static asio::io_context first_context, second_context;
  first_context.restart();
  second_context.restart();
  auto first_work = asio::make_work_guard(first_context);
  auto second_work = asio::make_work_guard(second_context);
  std::thread first_thread([&] { first_context.run(); });
  std::thread second_thread([&] { second_context.run(); });
  auto config = quick_config();
  config.workers = 2;
  config.worker_executors = {first_context.get_executor(), second_context.get_executor()};
  start_pool(config);
  std::vector<Uuid> ids;
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("one").gate("one")));
    ids.push_back(co_await enqueue(P("two").gate("two")));
  }(), 60s, 4);
  // Both at their gates: each worker holds one of them.
  EXPECT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting one") && co_await recorded("waiting two"); },
      120s));
  const std::set<std::thread::id> ran_on{recorder.thread_of("one"), recorder.thread_of("two")};
  const std::set<std::thread::id> spread_over{first_thread.get_id(), second_thread.get_id()};
  EXPECT_EQ(ran_on, spread_over);
  for (const char* gate : {"one", "two"}) gates.open(gate);
  EXPECT_TRUE(run_until_succeeded(ids, 120s));
  // The workers end before their threads do, and the connections they used are closed before
  // the threads end.
  stop_tasks();
  *pool = make_pool({});
  first_work.reset();
  second_work.reset();
  first_thread.join();
  second_thread.join();
}

TEST_F(RunnerTest, JobsOnOneAccountOrSiteDoNotRunAtTheSameTime) {
  start_pool(quick_config());
  const Uuid account = new_id();
  const Uuid other = new_id();
  const Uuid site_a = new_id();
  const Uuid site_b = new_id();
  std::vector<Uuid> ids;
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("site_a").site(account, site_a).gate("site_a")));
    ids.push_back(co_await enqueue(P("site_b").site(account, site_b).gate("site_b")));
    ids.push_back(co_await enqueue(P("whole").account(account)));
    ids.push_back(co_await enqueue(P("elsewhere").account(other).gate("elsewhere")));
    ids.push_back(co_await enqueue(P("site_a_again").site(account, site_a)));
  }(), 60s, 4);
  // Both site jobs and the other account's job are inside their runs at once.
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        co_return co_await recorded("waiting site_a") && co_await recorded("waiting site_b") &&
            co_await recorded("waiting elsewhere");
      },
      120s));
  for (const char* gate : {"site_a", "site_b", "elsewhere"}) gates.open(gate);
  ASSERT_TRUE(run_until_succeeded(ids, 120s));
  auto overlap = [](const std::vector<Recorder::Interval>& a, const std::vector<Recorder::Interval>& b) {
    for (const auto& x : a)
      for (const auto& y : b)
        if (x.start < y.end && y.start < x.end) return true;
    return false;
  };
  const auto a = recorder.of("site_a"), b = recorder.of("site_b"), whole = recorder.of("whole"),
             again = recorder.of("site_a_again");
  ASSERT_TRUE(!a.empty() && !b.empty() && !whole.empty() && !again.empty());
  EXPECT_FALSE(overlap(whole, a)) << "account job overlapped a site job";
  EXPECT_FALSE(overlap(whole, b)) << "account job overlapped a site job";
  EXPECT_FALSE(overlap(again, a)) << "two jobs on one site overlapped";
}

// One worker. A job that waits for a place on its host gives the worker up: the jobs queued
// after it run meanwhile. Once as many wait without a worker as may, the next such job keeps
// its worker, and the jobs behind it wait for it. All of them end, and the pool is back to one
// worker: the loops of the jobs that gave their worker up end with them.
TEST_F(RunnerTest, AJobWaitingForAPlaceOnItsHostHoldsNoWorker) {
  auto config = quick_config();
  config.workers = 1;
  config.released_limit = 1;
  config.running = std::make_shared<jobs::RunningJobs>();
  start_pool(config);
  std::vector<Uuid> ids;
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("waiting").gate("place").waits_for_place()));
  }(), 60s, 4);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting waiting"); }, 120s));
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("meanwhile").steps(1)));
  }(), 60s, 4);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(ids[1]) == "succeeded"; }, 120s))
      << "the job queued after the waiting one did not run while it waited";

  // The limit: a second waiting job keeps the worker.
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("second").gate("second").waits_for_place()));
  }(), 60s, 4);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting second"); }, 120s));
  run([&]() -> asio::awaitable<void> {
    ids.push_back(co_await enqueue(P("behind").steps(1)));
  }(), 60s, 4);
  gates.open("second");
  gates.open("place");
  ASSERT_TRUE(run_until_succeeded(ids, 120s));
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return config.running->running().empty(); }, 120s));
  // The job behind it began only once the second had ended and given its worker back.
  const auto second = recorder.of("second"), behind = recorder.of("behind");
  ASSERT_TRUE(!second.empty() && !behind.empty());
  EXPECT_GE(behind.front().start, second.back().end)
      << "a second job waiting for a place gave up a worker beyond the limit";
}

// A key kept in queue order: a job claimed while one of its kind on the same account, queued
// before it, is unfinished goes back to pending without running (and without counting an
// attempt); the earlier job runs first. Jobs on another account, and jobs whose key keeps no
// order, are not held back.
TEST_F(RunnerTest, AnOrderedKeyRunsTheJobsOfAnAccountInQueueOrder) {
  run([&]() -> asio::awaitable<void> {
    const Uuid account = new_id();
    const Uuid first = co_await enqueue(P("first").account_in_queue_order(account));
    const Uuid second = co_await enqueue(P("second").account_in_queue_order(account));
    const Uuid elsewhere = co_await enqueue(P("elsewhere").account_in_queue_order(new_id()));
    const Uuid unordered = co_await enqueue(P("unordered").account(new_id()));
    // The first job waits (as a deferred claim does): the claims reach the later ones first.
    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() + interval '1 hour' WHERE id = '{}'",
                              id_text(first)));

    // A held job stays away until the test makes it due again.
    auto config = quick_runner();
    config.busy_retry_delay = std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
      auto out = co_await claim_and_execute(config);
      CO_ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    }
    auto held = co_await row_of(second);
    EXPECT_EQ(held->status, "pending");
    EXPECT_EQ(held->attempt, 0);
    EXPECT_GT(held->scheduled_for, held->queued_at);
    EXPECT_EQ(co_await status_of(elsewhere), "succeeded");
    EXPECT_EQ(co_await status_of(unordered), "succeeded");

    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() - interval '1 second' WHERE id = '{}'",
                              id_text(first)));
    auto ran = co_await claim_and_execute(config);
    CO_ASSERT_TRUE(ran.result.has_value()) << ran.result.error().to_string();
    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() WHERE id = '{}'", id_text(second)));
    ran = co_await claim_and_execute(config);
    CO_ASSERT_TRUE(ran.result.has_value()) << ran.result.error().to_string();
    EXPECT_EQ(co_await status_of(first), "succeeded");
    EXPECT_EQ(co_await status_of(second), "succeeded");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"run elsewhere", "run unordered", "run first", "run second"}));
  }());
}

TEST_F(RunnerTest, ShutdownEndsIdleWorkersAndTheWatchdogButLetsARunningJobFinish) {
  auto config = quick_config();
  config.workers = 2;
  start_pool(config);
  Uuid id{};
  run([&]() -> asio::awaitable<void> { id = co_await enqueue(P("last").gate("last")); }(), 60s, 4);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting last"); }, 120s));
  shutdown->raise();
  // tasks: listener, watchdog, worker 0, worker 1. The watchdog and the idle worker end; the
  // busy worker stays in its job.
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> { co_return tasks[1].finished() && (tasks[2].finished() || tasks[3].finished()); },
      120s));
  EXPECT_FALSE(tasks[0].finished());  // the listener ignores shutdown
  EXPECT_FALSE(tasks[2].finished() && tasks[3].finished());
  Uuid later{};
  run([&]() -> asio::awaitable<void> { later = co_await enqueue(P("never")); }(), 60s, 4);
  gates.open("last");
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return tasks[2].finished() && tasks[3].finished(); }, 120s));
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> { co_return co_await status_of(later); }()), "pending");
}

// A step not safe to repeat is never started twice for one job. An attempt cut off inside it
// (here: its row taken back under it, as a takeover does) leaves the row saying so: the next
// attempt goes on from the journal instead of undoing it, and fails at the step, saying that its
// outcome is unknown. An attempt cut off after the step's end was journalled is taken up from the
// journal, nothing undone, the step not run again. An attempt cut off before its step went out
// sends nothing once it comes to it (its row is no longer its own), and the next attempt runs the
// job as any other, the step once.
TEST_F(RunnerTest, AStepNotSafeToRepeatIsNeverStartedAgain) {
  const struct {
    const char* name;
    const char* cut_at;  // the gate where the first attempt is cut off
    bool in_flight;      // the row says the step is under way when it is cut off
    bool goes_on;        // the next attempt goes on from the journal
    const char* status;
    std::optional<std::string> error;
    int undone;  // the journalled steps the next attempt undoes
  } cases[] = {
      {"inside", "once inside", true, true, "failed",
       "helper: once inside: its outcome is unknown: an earlier attempt of this job started it and was cut off "
       "before the host answered; it is not run again",
       2},
      {"after", "after once after", false, true, "succeeded", std::nullopt, 0},
      {"before", "before", false, false, "succeeded", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.reset();
    run([&]() -> asio::awaitable<void> {
      co_await exec("DELETE FROM jobs");
      const std::string name = c.name;
      const Uuid id = co_await enqueue(P(name).steps(2).once().gate(name == "before" ? name : ""));
      if (name == "after") gates.open("once after");
      auto first = co_await start_attempt_until_gate(id, c.cut_at);
      auto row = co_await row_of(id);
      EXPECT_EQ(row->result->as_object().contains("in_flight"), c.in_flight);
      EXPECT_EQ(co_await exec(fmt::format("UPDATE jobs SET status = 'pending' WHERE id = '{}'", id_text(id))), 1);

      auto second = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
      CO_ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->unrepeatable, c.goes_on);
      co_await runner::execute(std::move(*second), state, quick_runner());
      row = co_await row_of(id);
      EXPECT_EQ(row->status, c.status);
      EXPECT_EQ(row->error, c.error);
      // The cut-off attempt ends without writing anything more.
      CO_ASSERT_TRUE(co_await finish_attempt(first, c.cut_at));
      EXPECT_EQ((co_await row_of(id))->status, c.status);
    }());
    const std::string once = std::string("once ") + c.name;
    const auto lines = recorder.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1) << "the step ran again, or never";
    const std::string undone = std::string("rollback ") + c.name;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(undone); }),
              c.undone);
  }
}

// At shutdown a job inside a step not safe to repeat is not handed back until the step has
// ended (its end journalled), however long past the drain's bound; no such step begins once the
// jobs are being handed back (a job that comes to one hands itself back without it), and the
// jobs outside one are handed back with the rest. The next start takes the job up from its
// journal: every step ran once.
TEST_F(RunnerTest, TheDrainLetsAStepNotSafeToRepeatEndBeforeItHandsItsJobBack) {
  auto config = quick_config();
  config.workers = 3;
  auto running = std::make_shared<jobs::RunningJobs>();
  config.running = running;
  start_pool(config);
  Uuid inside{}, late{}, outside{};
  run([&]() -> asio::awaitable<void> {
    inside = co_await enqueue(P("inside").steps(1).once());
    late = co_await enqueue(P("late").steps(1).once().gate("late"));
    outside = co_await enqueue(P("outside").steps(1).gate("outside"));
  }(), 60s, 4);
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        co_return co_await recorded("waiting once inside") && co_await recorded("waiting outside") &&
            co_await recorded("waiting late");
      },
      20s));
  shutdown->raise();
  std::optional<std::vector<Uuid>> handed_back;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { handed_back = co_await jobs::worker_pool::drain(running, *pool, 0ms); },
      asio::detached);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return running->closed(); }, 20s));
  // A job that comes to its step now hands itself back without it.
  gates.open("late");
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(late) == "pending"; }, 20s));
  EXPECT_FALSE(run(recorded("once late")));
  EXPECT_FALSE(handed_back.has_value()) << "the drain ended while a step not safe to repeat was under way";
  EXPECT_EQ(run(status_of(inside)), "running");
  gates.open("once inside");
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return handed_back.has_value(); }, 20s));
  EXPECT_EQ(std::set<Uuid>(handed_back->begin(), handed_back->end()), (std::set<Uuid>{inside, outside}));
  const auto row = run(row_of(inside));
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->result->at("steps").as_array().size(), 2u) << "handed back before the step's end was journalled";
  // The first attempts end, writing nothing more.
  gates.open("after once inside");
  gates.open("outside");

  // The next start.
  shutdown = hv::ShutdownSignal::create();
  start_pool(quick_config());
  ASSERT_TRUE(run_until_succeeded({inside, late, outside}, 20s));
  const auto lines = recorder.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "once inside"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "once late"), 1);
}

// At shutdown the running jobs get a bounded time: one that ends within it is marked as usual;
// one still running at the bound goes back to pending at once, its journal kept, so that the
// next start takes it up without waiting for the watchdog.
TEST_F(RunnerTest, TheDrainHandsBackTheJobsStillRunningAtItsBound) {
  auto config = quick_config();
  config.workers = 2;
  auto running = std::make_shared<jobs::RunningJobs>();
  config.running = running;
  start_pool(config);
  Uuid quick{}, slow{};
  run([&]() -> asio::awaitable<void> {
    quick = co_await enqueue(P("quick").steps(1).gate("quick"));
    slow = co_await enqueue(P("slow").steps(2).gate("slow"));
  }(), 60s, 4);
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting quick") && co_await recorded("waiting slow"); },
      120s));
  shutdown->raise();
  gates.open("quick");
  const auto handed_back = run(jobs::worker_pool::drain(running, *pool, 3s), 60s, 4);
  EXPECT_EQ(handed_back, std::vector<Uuid>{slow});
  EXPECT_EQ(run(status_of(quick)), "succeeded");
  const auto row = run(row_of(slow));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "pending");
  ASSERT_TRUE(row->result.has_value());
  EXPECT_EQ(row->result->as_object().at("steps").as_array().size(), 2u);
}

// With nothing running, the drain ends as soon as the workers have.
TEST_F(RunnerTest, TheDrainOfIdleWorkersEndsAtOnce) {
  auto config = quick_config();
  config.workers = 2;
  auto running = std::make_shared<jobs::RunningJobs>();
  config.running = running;
  start_pool(config);
  shutdown->raise();
  EXPECT_TRUE(run(jobs::worker_pool::drain(running, *pool, std::chrono::hours(1)), 60s, 4).empty());
}

}  // namespace
}  // namespace jobstest
