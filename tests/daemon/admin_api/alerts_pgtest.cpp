// The administrator's alert routing table, the events it routes, the recent outgoing webhooks
// of the platform and the fired alerts, over the admin listener on the real database.
#include "admin_fixture.hpp"

#include "daemon/auth/authenticate.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "daemon/routes/actions.hpp"
#include "pg/pool.hpp"

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace admintest {
namespace {

using http::Method;

// Each test starts with an administrator's session in root, so admin_id is already set when a test
// body runs. The helpers go through the real route or producer and read the row back with SQL,
// which keeps what was answered apart from what was stored.
class AlertsTest : public AdminFixture {
 protected:
  As root;
  void SetUp() override {
    AdminFixture::SetUp();
    root = admin();
  }

  std::string create(const std::string& body) {
    const Reply r = send(root, Method::post, "/alerts/config", body);
    EXPECT_EQ(r.status, 201) << r.body;
    // On a refusal the failed expectation is recorded and the test goes on with an empty id.
    return r.status == 201 ? std::string(body_of(r).at("id").as_string()) : std::string();
  }
  // Queues the event as every producer does; the number of webhooks queued.
  std::uint64_t produce(const std::string& event, boost::json::value payload) {
    auto queued = run(halvenord::jobs::kinds::webhook_dispatch::enqueue(state.db, event, std::move(payload)));
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().to_string());
    // Zero stands both for a failure and for an event that no rule routes; the expectation above
    // tells them apart.
    return queued ? *queued : 0;
  }
  // The stored row as "alert_type|severity|threshold_json|channel_ids|enabled".
  std::string stored(const std::string& id) {
    // The jsonb text is PostgreSQL's own form, with spaces and reordered keys, so {"z":1,"a":[2]}
    // reads back as {"a": [2], "z": 1}. A NULL in one column would make the whole concatenation
    // NULL, which value returns as "".
    return value("SELECT alert_type || '|' || severity || '|' || threshold_json::text || '|' || channel_ids::text || "
                 "'|' || enabled FROM alerts_config WHERE id = '" + id + "'");
  }
};

TEST_F(AlertsTest, CreationRulesAndDefaults) {
  const std::string c1 = text(random_id()), c2 = text(random_id());
  struct Case {
    std::string body;
    int status;
    std::string says;    // the refusal (problem detail or the plain text's beginning)
    std::string stored;  // the row as stored after a 201
  };
  // The accepted bodies show that null counts as not given, that an alert_type of blanks is kept
  // untrimmed, and that a channel listed twice stays twice and in order. Severity is matched
  // exactly, so "Info" and " info" are refused. It is also judged before alert_type: with both
  // empty, the answer names severity.
  const std::vector<Case> cases = {
      {R"({"alert_type":"backup.failed","severity":"info","channel_ids":[")" + c1 + R"("]})", 201, "",
       "backup.failed|info|{}|{" + c1 + "}|true"},
      {R"({"alert_type":"a","severity":"warning","channel_ids":[],"threshold_json":null,"enabled":null})", 201, "",
       "a|warning|{}|{}|true"},
      {R"({"alert_type":"  ","severity":"critical","channel_ids":[")" + c1 + R"(",")" + c2 + R"(",")" + c1 +
           R"("],"threshold_json":{"z":1,"a":[2]},"enabled":false})",
       201, "", "  |critical|{\"a\": [2], \"z\": 1}|{" + c1 + "," + c2 + "," + c1 + "}|false"},
      {R"({"alert_type":"a","severity":"Info","channel_ids":[]})", 422,
       "input validation: severity: must be one of: info, warning, critical", ""},
      {R"({"alert_type":"a","severity":" info","channel_ids":[]})", 422,
       "input validation: severity: must be one of: info, warning, critical", ""},
      {R"({"alert_type":"","severity":"info","channel_ids":[]})", 422, "input validation: alert_type: must not be empty",
       ""},
      {R"({"alert_type":"","severity":"","channel_ids":[]})", 422,
       "input validation: severity: must be one of: info, warning, critical", ""},
      {R"({"alert_type":"a","severity":"info","channel_ids":["not-a-uuid"]})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {R"({"alert_type":"a","severity":"info"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `channel_ids`", ""},
      {R"("a")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"a\", expected struct "
       "CreateAlertConfigBody",
       ""},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::post, "/alerts/config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      ++made;
      const auto answer = body_of(r).as_object();
      ASSERT_EQ(answer.size(), 1u) << r.body;
      EXPECT_EQ(stored(std::string(answer.at("id").as_string())), c.stored);
      continue;
    }
    // Refusals come in two forms: a problem document, which has a slug, for a broken rule, and
    // plain text for a body that does not fit the expected type. Without a slug the raw body is
    // compared. Only the beginning is checked, since the text for a bad uuid goes on after the
    // prefix given in the table.
    const std::string said = problem_slug(r).empty() ? r.body : problem_detail(r);
    EXPECT_TRUE(said.starts_with(c.says)) << said;
  }
  // Three bodies were accepted, so three rows must exist; one more would mean that a refused body
  // was stored.
  EXPECT_EQ(count("SELECT count(*) FROM alerts_config"), made);
}

TEST_F(AlertsTest, ListIsOrderedByTypeWithSortedMembersAtEveryDepth) {
  EXPECT_EQ(send(root, Method::get, "/alerts/config").body, R"({"items":[]})");
  const std::string ch = text(random_id());
  // Inserted first but expected last, so the order of insertion cannot pass for the order by type.
  const std::string late = create(R"({"alert_type":"zz.late","severity":"info","channel_ids":[]})");
  const std::string early = create(R"({"alert_type":"account.created","severity":"warning","channel_ids":[")" + ch +
                                   R"("],"threshold_json":{"b":{"y":1,"x":[{"q":1,"p":2}]},"a":null},"enabled":false})");
  const Reply list = send(root, Method::get, "/alerts/config");
  ASSERT_EQ(list.status, 200);
  // The whole text is compared, so the order of members counts and not just their values. The
  // threshold went in with b before a, y before x and, inside the array, q before p; each pair
  // comes back the other way round. The late rule also shows the defaults for members not given:
  // enabled is true and the threshold is {}.
  EXPECT_EQ(list.body, R"({"items":[{"alert_type":"account.created","channel_ids":[")" + ch +
                           R"("],"enabled":false,"id":")" + early +
                           R"(","severity":"warning","threshold_json":{"a":null,"b":{"x":[{"p":2,"q":1}],"y":1}}},)"
                           R"({"alert_type":"zz.late","channel_ids":[],"enabled":true,"id":")" +
                           late + R"(","severity":"info","threshold_json":{}}]})");
}

TEST_F(AlertsTest, ChangeKeepsWhatIsNotGivenAndDeleteRemoves) {
  const std::string c1 = text(random_id()), c2 = text(random_id());
  const std::string id = create(R"({"alert_type":"site.deploy.failed","severity":"info","channel_ids":[")" + c1 +
                                R"("],"threshold_json":{"n":1}})");
  const std::string path = "/alerts/config/" + id;
  struct Case {
    std::string body;
    int status;
    std::string after;  // the row after the change (or the refusal's detail)
  };
  // The cases run against one row in this order, and each expected row builds on the one before. A
  // null leaves the stored value alone just as a missing member does, so {"n": 1} survives the
  // second case. The threshold may be replaced by something other than an object, here an array,
  // and an empty alert_type is accepted in a change although creation refuses it.
  const std::vector<Case> cases = {
      {"{}", 200, "site.deploy.failed|info|{\"n\": 1}|{" + c1 + "}|true"},
      {R"({"alert_type":null,"severity":null,"threshold_json":null,"channel_ids":null,"enabled":null})", 200,
       "site.deploy.failed|info|{\"n\": 1}|{" + c1 + "}|true"},
      {R"({"severity":"critical","channel_ids":[")" + c2 + R"(",")" + c2 + R"("]})", 200,
       "site.deploy.failed|critical|{\"n\": 1}|{" + c2 + "," + c2 + "}|true"},
      {R"({"threshold_json":[1,"x"],"enabled":false,"channel_ids":[]})", 200,
       "site.deploy.failed|critical|[1, \"x\"]|{}|false"},
      {R"({"alert_type":""})", 200, "|critical|[1, \"x\"]|{}|false"},
      {R"({"severity":"CRITICAL","alert_type":"x"})", 422,
       "input validation: severity: must be one of: info, warning, critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::patch, path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"id":")" + id + R"("})");
      EXPECT_EQ(stored(id), c.after);
    } else {
      EXPECT_EQ(problem_detail(r), c.after);
    }
  }
  // The refused body also carried a usable alert_type of "x", so a partly applied change would
  // show up here.
  EXPECT_EQ(stored(id), "|critical|[1, \"x\"]|{}|false");  // the refused change changed nothing

  const std::string unknown = "/alerts/config/" + text(random_id());
  EXPECT_EQ(send(root, Method::patch, unknown, R"({"enabled":true})").status, 404);
  EXPECT_EQ(send(root, Method::delete_, unknown).status, 404);
  // An id that is no uuid fails while the path is read and gives 400 as plain text; a well-formed
  // id without a row gives 404.
  const Reply bad_id = send(root, Method::patch, "/alerts/config/12", "{}");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_TRUE(bad_id.body.starts_with("Invalid URL: ")) << bad_id.body;

  const Reply gone = send(root, Method::delete_, path);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(count("SELECT count(*) FROM alerts_config"), 0);
  // Deleting is not silently repeatable: the second call finds no row and says so.
  EXPECT_EQ(send(root, Method::delete_, path).status, 404);
  // A change of a row that is gone is told so: nothing answers 200 for it.
  EXPECT_EQ(send(root, Method::patch, path, "{}").status, 404);
}

TEST_F(AlertsTest, EnabledRowsRouteEventsOneWebhookPerChannel) {
  const std::string c = text(random_id()), d = text(random_id());
  // The configuration of the first example: one channel for an SSH key added.
  const std::string rule = create(R"({"alert_type":"ssh.key.added","severity":"info","channel_ids":[")" + c + R"("]})");
  // A second rule of the same event listing d twice, and a rule of another event.
  create(R"({"alert_type":"ssh.key.added","severity":"warning","channel_ids":[")" + d + R"(",")" + d + R"("]})");
  create(R"({"alert_type":"ssh.key.removed","severity":"info","channel_ids":[")" + c + R"("]})");

  // One webhook for c from the first rule and two for d from the second, because a channel listed
  // twice is served twice. The rule for ssh.key.removed adds none.
  EXPECT_EQ(produce("ssh.key.added", boost::json::object{{"account_id", "a"}}), 3u);
  // Sorting by the comparison with c in descending order puts true first, so c leads whatever the
  // random ids are; the two entries for d are equal and need no order.
  EXPECT_EQ(value("SELECT string_agg(target_channel::text, ',' ORDER BY target_channel::text = '" + c +
                  "' DESC) FROM outgoing_webhooks WHERE event_type = 'ssh.key.added'"),
            c + "," + d + "," + d);

  // The newest webhook of the platform is listed first, pending.
  exec("UPDATE outgoing_webhooks SET created_at = now() - interval '1 minute'");
  // The three earlier webhooks were just moved back by a minute, so this one is clearly the newest
  // by created_at.
  EXPECT_EQ(produce("ssh.key.removed", boost::json::object{}), 1u);
  const auto events = body_of(send(root, Method::get, "/webhooks/recent")).at("events").as_array();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.at(0).at("event_type"), "ssh.key.removed");
  EXPECT_EQ(events.at(0).at("status"), "pending");

  // Switched off, the rule routes nothing more; the webhooks already queued stay.
  ASSERT_EQ(send(root, Method::patch, "/alerts/config/" + rule, R"({"enabled":false})").status, 200);
  // The second rule of the same event is still enabled and would queue two webhooks for d, so it
  // has to go before the disabled rule can be seen to route nothing.
  exec("DELETE FROM alerts_config WHERE alert_type = 'ssh.key.added' AND id <> '" + rule + "'");
  EXPECT_EQ(produce("ssh.key.added", boost::json::object{}), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM outgoing_webhooks"), 4);
  ASSERT_EQ(send(root, Method::patch, "/alerts/config/" + rule, R"({"enabled":true})").status, 200);
  // One and not three: only the rule with the single channel c is left for this event.
  EXPECT_EQ(produce("ssh.key.added", boost::json::object{}), 1u);
}

TEST_F(AlertsTest, RecentWebhooksShowTheTwentyNewestWithTheirDeliveryState) {
  EXPECT_EQ(send(root, Method::get, "/webhooks/recent").body, R"({"events":[]})");
  const std::string channel = text(random_id());
  // Seconds back from noon of 1 May 2025, the row's state, and what the list says of it.
  struct Row {
    std::string id, at, delivered_at, last_error, status;
  };
  // The status is derived from two columns. A delivery time wins, so the first row is delivered
  // although it still carries an error; an error alone means failed, and neither means pending.
  // The times differ by fractions of a second, so an order by whole seconds could mix up the
  // second and third rows.
  const std::vector<Row> rows = {
      {text(random_id()), "2025-05-01 12:00:00+00", "now()", "'500 Internal Server Error'", "delivered"},
      {text(random_id()), "2025-05-01 11:59:59.5+00", "NULL", "'channel disabled or missing'", "failed"},
      {text(random_id()), "2025-05-01 11:59:59.25+00", "NULL", "NULL", "pending"},
      {text(random_id()), "2025-05-01 11:59:58.123456+00", "now()", "NULL", "delivered"},
  };
  for (const auto& r : rows)
    exec(fmt::format("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at, delivered_at, "
                     "last_error, attempts) VALUES ('{}', 'backup.failed', '{{}}', '{}', '{}', {}, {}, 1)",
                     r.id, channel, r.at, r.delivered_at, r.last_error));
  // Older rows of another event and account beyond the twenty.
  exec(fmt::format("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at) SELECT "
                   "gen_random_uuid(), 'fs.bulk_delete', jsonb_build_object('account_id', gen_random_uuid()), '{}', "
                   "timestamptz '2025-05-01 11:00:00+00' - make_interval(secs => i) FROM generate_series(1, 30) i",
                   channel));

  const Reply r = send(root, Method::get, "/webhooks/recent");
  ASSERT_EQ(r.status, 200);
  // Fractions are written only as far as they are needed: none for a whole second, .5 and .25 as
  // they are, and all six digits for microseconds.
  const std::string fired[] = {"2025-05-01T12:00:00Z", "2025-05-01T11:59:59.5Z", "2025-05-01T11:59:59.25Z",
                               "2025-05-01T11:59:58.123456Z"};
  std::string head;
  for (std::size_t i = 0; i < rows.size(); ++i)
    head += fmt::format(R"({{"id":"{}","event_type":"backup.failed","fired_at":"{}","status":"{}"}},)", rows[i].id,
                        fired[i], rows[i].status);
  // The prefix ends with a comma after the fourth event, so it also demands that older events
  // follow.
  EXPECT_TRUE(r.body.starts_with(R"({"events":[)" + head)) << r.body;
  const auto events = body_of(r).at("events").as_array();
  ASSERT_EQ(events.size(), 20u);
  // The older rows lie i seconds before 11:00:00. Four places go to the rows above, so index 4 is
  // i = 1, or 10:59:59, and index 19 is i = 16, or 10:59:44. The rows for i = 17 to 30 fall
  // outside the twenty.
  EXPECT_EQ(events.at(4).at("fired_at"), "2025-05-01T10:59:59Z");
  EXPECT_EQ(events.at(19).at("fired_at"), "2025-05-01T10:59:44Z");
}

TEST_F(AlertsTest, FiredAlertsNewestFirstAndAcknowledged) {
  EXPECT_EQ(send(root, Method::get, "/alerts/fired").body, R"({"items":[]})");
  const std::string newest = text(random_id());
  exec("INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload, fired_at) VALUES ('" + newest +
       R"(', 'disk.full', 'critical', 'host-1/disk', '{"z":[{"b":1,"a":2}],"m":"x"}', '2025-05-01 12:00:00+00'))");
  // With the row above this makes 201 alerts, one more than the list returns. Each is i seconds
  // older than 11:00:00, so fp-i lands at index i.
  exec("INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, fired_at) SELECT gen_random_uuid(), "
       "'load.high', 'warning', 'fp-' || i, timestamptz '2025-05-01 11:00:00+00' - make_interval(secs => i) "
       "FROM generate_series(1, 200) i");

  const Reply list = send(root, Method::get, "/alerts/fired");
  ASSERT_EQ(list.status, 200);
  // The payload was inserted with z before m and b before a; the list sorts the members of the
  // nested object too. An alert nobody has acknowledged keeps both acknowledgement members, as
  // null.
  EXPECT_TRUE(list.body.starts_with(
      R"({"items":[{"acknowledged_at":null,"acknowledged_by":null,"alert_type":"disk.full","fingerprint":"host-1/disk",)"
      R"("fired_at":"2025-05-01T12:00:00Z","id":")" + newest +
      R"(","payload":{"m":"x","z":[{"a":2,"b":1}]},"severity":"critical"},)"))
      << list.body;
  const auto items = body_of(list).at("items").as_array();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.at(199).at("fingerprint"), "fp-199");  // fp-200, the oldest, is left out

  const Reply ack = send(root, Method::post, "/alerts/fired/" + newest + "/ack");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(ack.body, R"({"acknowledged":true,"id":")" + newest + R"("})");
  auto first = body_of(send(root, Method::get, "/alerts/fired")).at("items").at(0);
  EXPECT_EQ(first.at("acknowledged_by"), boost::json::value(text(admin_id)));
  EXPECT_TRUE(first.at("acknowledged_at").is_string());

  // A second administrator's acknowledgement replaces the first.
  const uuid other = add_user("second@example.test", "admin");
  // Moving the first acknowledgement back by an hour makes the comparison below strict without a
  // wait between the two requests.
  exec("UPDATE alerts_fired SET acknowledged_at = acknowledged_at - interval '1 hour' WHERE id = '" + newest + "'");
  const std::string before = value("SELECT acknowledged_at FROM alerts_fired WHERE id = '" + newest + "'");
  EXPECT_EQ(send(admin_session(other), Method::post, "/alerts/fired/" + newest + "/ack").status, 200);
  EXPECT_EQ(value("SELECT acknowledged_by FROM alerts_fired WHERE id = '" + newest + "'"), text(other));
  // PostgreSQL writes a true boolean as "t" when it is selected directly, unlike the "true" that
  // concatenation gives in stored().
  EXPECT_EQ(value("SELECT acknowledged_at > '" + before + "' FROM alerts_fired WHERE id = '" + newest + "'"), "t");

  EXPECT_EQ(send(root, Method::post, "/alerts/fired/" + text(random_id()) + "/ack").status, 404);
  EXPECT_EQ(send(root, Method::post, "/alerts/fired/x/ack").status, 400);
  // The row acknowledged twice counts once, and the two refused requests marked nothing.
  EXPECT_EQ(count("SELECT count(*) FROM alerts_fired WHERE acknowledged_at IS NOT NULL"), 1);
}

// Authenticate as another function: the front's hook is then no longer authenticate itself, and
// the lists are read in a statement of their own after the caller's lookup.
asio::awaitable<hv::Result<halvenord::auth::AuthUser, halvenord::ApiError>> authenticate_apart(http::Request head,
                                                                                               halvenord::AppState state) {
  // Forwards its arguments unchanged, so callers are accepted or refused exactly as before; only
  // the function's address differs.
  co_return co_await halvenord::auth::authenticate(std::move(head), std::move(state));
}

// An event of the recent webhooks as the list wrote it before: a described struct per row.
struct TreeEvent {
  std::string id;
  std::string event_type;
  std::string fired_at;
  std::string status;
};
// The order given here is the order expected in the answer's text: id, event_type, fired_at,
// status. Reordering the names would change what the webhook list is compared with.
BOOST_DESCRIBE_STRUCT(TreeEvent, (), (id, event_type, fired_at, status))

// The two lists over rows with awkward texts, compared with what the writers of a value tree per
// row made of the same rows (each row read into values, an object per row, serialized at once).
class AlertListsTest : public AlertsTest {
 protected:
  // The inner coroutine captures by reference, which holds because run hands back the result
  // before the temporary lambda and sql go out of scope. A failed query is recorded as a failure
  // and gives no rows, so the caller then builds an empty list.
  pg::Rows rows_of(const std::string& sql) {
    auto rows = run([&]() -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query(sql);
    }());
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    return rows ? *rows : pg::Rows();
  }

  std::string fired_by_tree() {
    boost::json::array items;
    // The order and the limit must match what the route lists, or the texts would differ for
    // reasons unrelated to how they are written.
    for (const auto& row :
         rows_of("SELECT id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, acknowledged_by "
                 "FROM alerts_fired ORDER BY fired_at DESC LIMIT 200")) {
      // The order of these assignments does not matter: id is set first, yet the text expected in
      // the test begins with acknowledged_at, because the members are sorted when written.
      boost::json::object a;
      a["id"] = text(row.get<uuid>("id").value());
      a["alert_type"] = row.get<std::string>("alert_type").value();
      a["severity"] = row.get<std::string>("severity").value();
      a["fingerprint"] = row.get<std::string>("fingerprint").value();
      a["payload"] = row.get<boost::json::value>("payload").value();
      a["fired_at"] = halvenord::routes::time_text(row.get<hv::TimePoint>("fired_at").value());
      const auto at = row.get<std::optional<hv::TimePoint>>("acknowledged_at").value();
      // A NULL column stays in the object as a JSON null; leaving the member out would give a
      // different text.
      a["acknowledged_at"] = at ? boost::json::value(halvenord::routes::time_text(*at)) : nullptr;
      const auto by = row.get<std::optional<uuid>>("acknowledged_by").value();
      a["acknowledged_by"] = by ? boost::json::value(text(*by)) : nullptr;
      items.emplace_back(std::move(a));
    }
    boost::json::object answer;
    answer["items"] = std::move(items);
    return hv::json::to_string(boost::json::value(answer));
  }

  std::string events_by_tree() {
    std::vector<TreeEvent> events;
    for (const auto& row : rows_of("SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks "
                                   "ORDER BY created_at DESC LIMIT 20")) {
      // Only the presence of a value counts. An empty last_error is still a value, so such a
      // webhook is failed and not pending.
      const bool delivered = row.get<std::optional<hv::TimePoint>>("delivered_at").value().has_value();
      const bool failed = row.get<std::optional<std::string>>("last_error").value().has_value();
      events.push_back({text(row.get<uuid>("id").value()), row.get<std::string>("event_type").value(),
                        halvenord::routes::time_text(row.get<hv::TimePoint>("created_at").value()),
                        delivered ? "delivered" : failed ? "failed" : "pending"});
    }
    // The outer object is put together by hand around the serialized vector, so it has to match
    // the route's text to the byte, without spaces.
    return "{\"events\":" + hv::json::to_string(events) + "}";
  }

  // GET `target` answered both ways: read in the caller's lookup, and in a statement of its own.
  std::vector<Reply> both_ways(const std::string& target) {
    std::vector<Reply> replies;
    replies.push_back(send(root, Method::get, target));
    // Requests after this call meet a hook that is not authenticate itself, which moves the list
    // into its own statement. Both requests use the same session and see the same rows, so their
    // answers can be compared directly.
    halvenord::auth::set_authenticate_hook(&authenticate_apart);
    replies.push_back(send(root, Method::get, target));
    // Put back so that later requests of the same test start from the usual hook again.
    halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
    return replies;
  }

  // Both ways, the route answers 200 with `body` as JSON.
  void expect_both_ways(const std::string& target, const std::string& body) {
    // Both answers are held against the same text, byte for byte; equal JSON with other spacing,
    // escapes or member order fails.
    for (const Reply& r : both_ways(target)) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, body);
    }
  }
};

// Dollar-quoted, so that any byte but NUL goes in as it is.
std::string sql_text(const std::string& s) { return "$q$" + s + "$q$"; }

// Compares the route with fired_by_tree over texts, numbers and times that are easy to write
// differently, then checks the beginning of that text against a literal. The literal is needed
// because the comparison alone would accept a mistake made on both sides.
TEST_F(AlertListsTest, FiredListIsTheTreeWritersTextForAwkwardRows) {
  expect_both_ways("/alerts/fired", R"({"items":[]})");
  struct Row {
    // Here acknowledged_at is a piece of SQL, either NULL or a literal with its own quotes, while
    // fired_at is bare text that gets its quotes in the statement.
    std::string alert_type, fingerprint, payload, fired_at, acknowledged_at;
    bool by_admin;
  };
  // Seventy arrays inside each other, more than the 32 levels Boost.JSON's parser accepts by
  // default, so reading this payload into a value needs a higher limit.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The payload is stored as jsonb, which keeps numbers as numeric: 1e2 prints as 100, and 100.50
  // keeps a trailing zero that a double cannot carry. 12345678901234567890 is above the largest
  // signed 64-bit integer but fits an unsigned one. Payloads that are an array, a string or a JSON
  // null check that the writer does not rely on an object. The times fall from row to row, so the
  // list keeps this order.
  const std::vector<Row> rows = {
      {"quote \" back \\ nl \n tab \t ctl \x01 del \x7f", "fp/1", R"({"z":[{"b":1,"a":2}],"m":"x","aa":{}})",
       "2025-05-01 12:00:00+00", "NULL", false},
      {"Überlast 日本 😀", "ü/é", R"({"ü":"é","emoji":"\ud83d\ude00","ctl":"\u0001","q":"a\"b\\c\nd"})",
       "2025-05-01 11:59:59.5+00", "'2025-05-01 12:30:00+00'", true},
      {"escaped names", "fp/3", R"({"a\"b":1,"a\nb":{"y":2,"x":1},"b":[]})", "2025-05-01 11:59:59.25+00",
       "'2025-05-01 12:30:00.000001+00'", true},
      {"numbers", "fp/4", R"({"n":[0,-7,1.5,1.0,100.50,1e2,-0.0,1e-7,123456789012345678,12345678901234567890,1e300]})",
       "2025-05-01 11:59:58.123456+00", "NULL", false},
      {"empty object", "", "{}", "2025-05-01 11:59:58.1+00", "NULL", false},
      {"array", "fp/6", R"([{"b":null,"a":true},false,"s"])", "2025-05-01 11:59:58+00", "NULL", false},
      {"string", "fp/7", R"("just text")", "2025-05-01 11:59:57+00", "NULL", false},
      {"json null", "fp/8", "null", "2025-05-01 11:59:56+00", "NULL", false},
      {"deep", "fp/9", deep, "2025-05-01 11:59:55+00", "NULL", false},
      {"last year", "fp/10", R"({"k":1})", "1969-12-31 23:59:59.999999+00", "'9999-12-31 23:59:59.999999+00'", true},
      {"year zero", "fp/11", R"({"k":2})", "0001-12-31 23:59:59.5+00 BC", "'0001-01-01 00:00:00+00 BC'", false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The row's index picks the severity, so rows 0, 1 and 2 are info, warning and critical and
    // row 3 is info again.
    exec("INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, "
         "acknowledged_by) VALUES (gen_random_uuid(), " +
         sql_text(r.alert_type) + ", '" + (i % 3 == 0 ? "info" : i % 3 == 1 ? "warning" : "critical") + "', " +
         sql_text(r.fingerprint) + ", " + sql_text(r.payload) + "::jsonb, '" + r.fired_at + "', " + r.acknowledged_at +
         ", " + (r.by_admin ? "'" + text(admin_id) + "'" : std::string("NULL")) + ")");
  }
  // Taken once before the requests; nothing changes the rows in between, so one text serves both
  // answers.
  const std::string expected = fired_by_tree();
  expect_both_ways("/alerts/fired", expected);
  // What the tree's writer made of the first two, as it stands.
  const std::string first = value("SELECT id FROM alerts_fired WHERE fingerprint = 'fp/1'");
  const std::string second = value("SELECT id FROM alerts_fired WHERE fingerprint = 'ü/é'");
  EXPECT_TRUE(expected.starts_with(
      R"({"items":[{"acknowledged_at":null,"acknowledged_by":null,)"
      R"("alert_type":"quote \" back \\ nl \n tab \t ctl \u0001 del )" "\x7f" R"(","fingerprint":"fp/1",)"
      R"("fired_at":"2025-05-01T12:00:00Z","id":")" + first +
      R"(","payload":{"aa":{},"m":"x","z":[{"a":2,"b":1}]},"severity":"info"},)"
      R"({"acknowledged_at":"2025-05-01T12:30:00Z","acknowledged_by":")" + text(admin_id) +
      R"(","alert_type":"Überlast 日本 😀","fingerprint":"ü/é","fired_at":"2025-05-01T11:59:59.5Z","id":")" + second +
      R"(","payload":{"ctl":"\u0001","emoji":"😀","q":"a\"b\\c\nd","ü":"é"},"severity":"warning"},)"))
      << expected;
}

TEST_F(AlertListsTest, RecentWebhooksAreTheTreeWritersTextForAwkwardRows) {
  const std::string channel = text(random_id());
  struct Row {
    std::string event_type, created_at, delivered_at, last_error;
  };
  // The rows are not in list order: the one of year 9999 is inserted fourth but listed first, and
  // the one before our era comes last. The second row has an empty error text, the third no error
  // at all, so they must come out as failed and pending. An empty event_type still has to appear
  // as an empty string.
  const std::vector<Row> rows = {
      {"quote \" back \\ nl \n ctl \x1f", "2025-05-01 12:00:00+00", "now()", "'500'"},
      {"Überlast 😀", "2025-05-01 11:59:59.5+00", "NULL", "''"},
      {"", "2025-05-01 11:59:59.000001+00", "NULL", "NULL"},
      {"last year", "9999-12-31 23:59:59.999999+00", "NULL", "NULL"},
      {"year zero", "0001-12-31 23:59:59.5+00 BC", "now()", "NULL"},
  };
  for (const auto& r : rows)
    exec("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at, delivered_at, "
         "last_error) VALUES (gen_random_uuid(), " +
         sql_text(r.event_type) + ", '{}', '" + channel + "', '" + r.created_at + "', " + r.delivered_at + ", " +
         r.last_error + ")");
  const std::string expected = events_by_tree();
  expect_both_ways("/webhooks/recent", expected);
  const std::string last = value("SELECT id FROM outgoing_webhooks WHERE event_type = 'last year'");
  const std::string zero = value("SELECT id FROM outgoing_webhooks WHERE event_type = 'year zero'");
  EXPECT_TRUE(expected.starts_with(R"({"events":[{"id":")" + last +
                                   R"(","event_type":"last year","fired_at":"9999-12-31T23:59:59.999999Z","status":"pending"},)"))
      << expected;
  // The year 1 BC is written as 0000, since ISO 8601 counts a year zero. The closing brackets
  // belong to the expected text, so nothing may follow this oldest event.
  EXPECT_TRUE(expected.ends_with(R"(,{"id":")" + zero +
                                 R"(","event_type":"year zero","fired_at":"0000-12-31T23:59:59.5Z","status":"delivered"}]})"))
      << expected;
}

// No token can be granted these scopes: a token whose row holds them anyway is refused with the
// scope named, after its body was read, and a session passes.
TEST_F(AlertsTest, TokensAreRefusedTheScopeTheirRowHolds) {
  const std::vector<std::string> all = {"alerts.read", "alerts.write", "audit.read", "acme.read", "acme.write"};
  // The token belongs to the same administrator as root and its row holds every scope the table
  // names. A refusal therefore comes neither from the user's role nor from a scope missing in the
  // row.
  const As holder = token(admin_id, all);
  // No row has this id, so a 403 instead of a 404 for the paths that use it shows that the scope
  // is judged before the row is looked up.
  const std::string id = text(random_id());
  struct Case {
    Method method;
    std::string target, body, scope;
  };
  const std::vector<Case> cases = {
      {Method::get, "/alerts/config", "", "alerts.read"},
      {Method::post, "/alerts/config", R"({"alert_type":"a","severity":"info","channel_ids":[]})", "alerts.write"},
      {Method::patch, "/alerts/config/" + id, "{}", "alerts.write"},
      {Method::delete_, "/alerts/config/" + id, "", "alerts.write"},
      {Method::get, "/alerts/fired", "", "alerts.read"},
      {Method::post, "/alerts/fired/" + id + "/ack", "", "alerts.write"},
      {Method::get, "/webhooks/recent", "", "audit.read"},
      {Method::get, "/acme/eab", "", "acme.read"},
      {Method::post, "/acme/eab", R"({"provider":"zerossl","eab_kid":"k","eab_hmac_key_b64":"AAAA"})", "acme.write"},
      {Method::delete_, "/acme/eab", "", "acme.write"},
      {Method::post, "/acme/eab/register", R"({"contact_email":"a@b.test"})", "acme.write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = send(holder, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(problem_detail(r), "scope denied: " + c.scope);
    if (c.body.empty()) continue;
    // The same token with a broken body gets 400 and not 403, which proves that the body is parsed
    // before the scope is checked. Requests without a body have nothing to parse and are skipped.
    const Reply malformed = send(holder, c.method, c.target, "{");
    EXPECT_EQ(malformed.status, 400) << malformed.body;
    EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON")) << malformed.body;
  }
  // The refused requests included valid bodies for creating rules and credentials, so an empty set
  // of tables shows that none of them took effect, left a job behind or wrote to the audit log.
  EXPECT_EQ(count("SELECT count(*) FROM alerts_config") + count("SELECT count(*) FROM acme_eab_credentials") +
                count("SELECT count(*) FROM jobs") + count("SELECT count(*) FROM audit_log"),
            0);
  EXPECT_EQ(send(root, Method::get, "/webhooks/recent").status, 200);

  // A session's changes, those without a body included, carry the CSRF header.
  const As no_header{root.cookie, {}, {}};
  // The cookie is still root's, so the caller is known and only the CSRF values are missing. The
  // refusal comes before the lookup of the unknown id, which would otherwise answer 404.
  for (const auto& c : cases) {
    if (c.method == Method::get) continue;
    SCOPED_TRACE(c.target);
    EXPECT_EQ(problem_slug(send(no_header, c.method, c.target, c.body)), "csrf-invalid");
  }
}

}  // namespace
}  // namespace admintest
