// The job event hub: channels per job, lag reporting, close after the last sender, and the
// JSON form of the events.
#include "daemon/jobs/events.hpp"
#include "support/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using halvenord::JobEventHub;
using halvenord::jobs::JobEvent;
using halvenord::jobs::JobEventReceiver;
namespace asio = boost::asio;

// Exercises an in-process hub that fans job events out over one channel per job id, and the JSON
// text those events turn into. The hub tests register a job to get a sender, subscribe to get a
// receiver, send events and read them back through try_recv or recv, whose result is an event or
// one of the markers Empty, Lagged and Closed. Registration has to come before subscription, and a
// channel reports its close once the hub entry and the sender copies are gone. The JSON tests need
// no hub and compare whole strings.
boost::uuids::uuid new_id() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}

JobEvent step(std::uint64_t i) { return JobEvent{JobEvent::StepFinished{i, boost::json::value(i)}}; }

// Throws std::bad_variant_access when the item is a marker or another kind of event, so a wrong
// item fails the test instead of passing as a number.
std::uint64_t index_of(const JobEventReceiver::Item& item) {
  const auto& e = std::get<JobEvent>(item);
  return std::get<JobEvent::StepFinished>(e.value).step_index;
}

TEST(JobEventHub, SubscribeNeedsARegisteredJob) {
  JobEventHub hub;
  const auto id = new_id();
  EXPECT_FALSE(hub.subscribe(id).has_value());
  auto sender = hub.register_job(id);
  EXPECT_TRUE(hub.subscribe(id).has_value());
  hub.remove(id);
  EXPECT_FALSE(hub.subscribe(id).has_value());
  hub.remove(id);  // absent: nothing happens
}

TEST(JobEventHub, TwoRegistrationsShareOneChannel) {
  JobEventHub hub;
  const auto id = new_id();
  auto first = hub.register_job(id);
  auto rx = *hub.subscribe(id);
  auto second = hub.register_job(id);
  // The count returned is of receivers reached, not of senders: one subscriber gives 1 from either
  // sender.
  EXPECT_EQ(first.send(step(6)), 1u);
  EXPECT_EQ(second.send(step(7)), 1u);
  EXPECT_EQ(index_of(rx.try_recv()), 6u);
  EXPECT_EQ(index_of(rx.try_recv()), 7u);
}

TEST(JobEventHub, LateSubscriberSeesOnlyLaterEvents) {
  JobEventHub hub;
  const auto id = new_id();
  auto tx = hub.register_job(id);
  EXPECT_EQ(tx.send(step(0)), 0u);  // nobody follows: dropped
  auto rx = *hub.subscribe(id);
  tx.send(step(1));
  EXPECT_EQ(index_of(rx.try_recv()), 1u);
  EXPECT_TRUE(std::holds_alternative<JobEventReceiver::Empty>(rx.try_recv()));
}

TEST(JobEventHub, LaggingReceiverIsToldHowManyItLost) {
  JobEventHub hub;
  const auto id = new_id();
  auto tx = hub.register_job(id);
  auto rx = *hub.subscribe(id);
  // Nothing is read during the 1100 sends, so the channel overflows: it keeps the newest 1100 - 76
  // = 1024, the lag report says 76, and reading resumes at step 77.
  for (std::uint64_t i = 1; i <= 1100; ++i) tx.send(step(i));
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<JobEventReceiver::Lagged>(first));
  EXPECT_EQ(std::get<JobEventReceiver::Lagged>(first).count, 76u);
  EXPECT_EQ(index_of(rx.try_recv()), 77u);
  std::uint64_t last = 77;
  for (;;) {
    auto item = rx.try_recv();
    // Ends on Empty, as tx is still alive here. A second Lagged would end it too, and last would
    // then fall short of 1100.
    if (!std::holds_alternative<JobEvent>(item)) break;
    EXPECT_EQ(index_of(item), last + 1);
    last = index_of(item);
  }
  EXPECT_EQ(last, 1100u);
}

TEST(JobEventHub, ReceiverDrainsThenSeesCloseAfterTheLastSender) {
  JobEventHub hub;
  const auto id = new_id();
  auto runner = hub.register_job(id);
  auto persist = runner;  // a persist task's clone
  auto rx = *hub.subscribe(id);
  runner.send(JobEvent{JobEvent::Done{"succeeded", std::nullopt}});
  hub.remove(id);
  // Assigning an empty sender gives up this copy's hold on the channel; persist keeps it open
  // although the hub entry is already gone.
  runner = {};
  EXPECT_TRUE(std::holds_alternative<JobEvent>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<JobEventReceiver::Empty>(rx.try_recv()));  // persist still holds one
  persist = {};
  EXPECT_TRUE(std::holds_alternative<JobEventReceiver::Closed>(rx.try_recv()));
}

TEST(JobEventHub, RecvWaitsForEventsSentFromAnotherThread) {
  // The producer's last wake-up may still release its hold on the context after the follower
  // has read the close and run_co has returned: the context outlives the producer thread.
  asio::io_context ioc;
  JobEventHub hub;
  const auto id = new_id();
  auto tx = hub.register_job(id);
  auto rx = *hub.subscribe(id);
  std::thread producer([tx = std::move(tx), &hub, id]() mutable {
    for (std::uint64_t i = 0; i < 50; ++i) {
      tx.send(step(i));
      // Pauses after steps 0, 10, 20, 30 and 40 give the follower time to drain the channel and
      // wait in recv.
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tx.send(JobEvent{JobEvent::Done{"succeeded", std::nullopt}});
    // Both this sender and the hub entry have to go before recv can report the close.
    tx = {};
    hub.remove(id);
  });
  // The receiver goes in as a parameter, not a capture, so the coroutine frame holds it across
  // suspensions.
  auto kinds = hv::test::run_co(ioc, [](JobEventReceiver r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto item = co_await r.recv();
      if (auto* e = std::get_if<JobEvent>(&item)) {
        seen.emplace_back(e->kind_name());
        continue;
      }
      if (std::holds_alternative<JobEventReceiver::Closed>(item)) seen.emplace_back("closed");
      if (std::holds_alternative<JobEventReceiver::Lagged>(item)) seen.emplace_back("lagged");
      co_return seen;
    }
  }(rx));
  // Joined before the ASSERT, which may return early: destroying a joinable std::thread ends the
  // process.
  producer.join();
  // 50 steps, the done event and the close marker make 52.
  ASSERT_EQ(kinds.size(), 52u);
  EXPECT_EQ(kinds[49], "step_finished");
  EXPECT_EQ(kinds[50], "done");
  EXPECT_EQ(kinds[51], "closed");
}

TEST(JobEventJson, EveryVariantInItsWireForm) {
  const auto id = *halvenord::ids::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // 2026-12-12T12:56:18.5Z
  const hv::TimePoint t = hv::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 12}) +
                          std::chrono::hours(12) + std::chrono::minutes(56) + std::chrono::milliseconds(18'500);
  // Filled with kind first, yet expected with a first: the keys of a step object are written in
  // sorted order.
  boost::json::object s;
  s["kind"] = "write_vhost";
  s["a"] = 1;
  struct Case {
    JobEvent event;
    std::string json;
  };
  // Times are arrays of year, day of the year, hour, minute, second and nanosecond, then three
  // zeros: 12 December 2026 is day 334 + 12 = 346, and 18'500 ms becomes 18 s and 500000000 ns.
  const Case cases[] = {
      {JobEvent{JobEvent::Started{id, "provision_site", t, t}},
       R"({"kind":"started","job_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","job_kind":"provision_site",)"
       R"("queued_at":[2026,346,12,56,18,500000000,0,0,0],"started_at":[2026,346,12,56,18,500000000,0,0,0]})"},
      {JobEvent{JobEvent::StepStarted{2, nullptr}}, R"({"kind":"step_started","step_index":2,"step":null})"},
      {JobEvent{JobEvent::StepFinished{0, s}}, R"({"kind":"step_finished","step_index":0,"step":{"a":1,"kind":"write_vhost"}})"},
      {JobEvent{JobEvent::StepLog{3, "say \"hi\"\n"}}, R"({"kind":"step_log","step_index":3,"line":"say \"hi\"\n"})"},
      {JobEvent{JobEvent::Lag{17}}, R"({"kind":"lag","dropped":17})"},
      {JobEvent{JobEvent::Done{"succeeded", std::nullopt}}, R"({"kind":"done","status":"succeeded","error":null})"},
      {JobEvent{JobEvent::Done{"failed", "db error: x"}}, R"({"kind":"done","status":"failed","error":"db error: x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(halvenord::jobs::event_json(c.event), c.json);
}

TEST(JobEventJson, TimestampsOnYearBoundaries) {
  using namespace std::chrono;
  // 2024 is a leap year, so its last day is 366; one microsecond into 2025 shows as 1000 ns on day
  // 1.
  EXPECT_EQ(halvenord::jobs::timestamp_json(hv::TimePoint(sys_days{year{2024} / 12 / 31})), "[2024,366,0,0,0,0,0,0,0]");
  EXPECT_EQ(halvenord::jobs::timestamp_json(hv::TimePoint(sys_days{year{2025} / 1 / 1}) + microseconds(1)),
            "[2025,1,0,0,0,1000,0,0,0]");
}

}  // namespace
