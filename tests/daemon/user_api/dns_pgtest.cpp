// The DNS zone and record routes of the user tree with the daemon's own authentication: what a
// body may hold, what is stored and listed, the zone-apply job each write asks for (one pending
// job serves every write until it starts; a running one may have read the records already) and
// that the zone list shows, the audit rows, writes of one zone at once (in this process and
// across daemons), and other tenants' zones and records.
#include "overlap.hpp"

#include "daemon/accounts/turns.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/user/zones/records.hpp"
#include "pdns/rest.hpp"
#include "support/services.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

namespace usertest {
namespace {

using http::Method;

class Dns : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    if (HasFatalFailure()) return;
    // The stack's DNS server, which holds none of these tests' zones.
    auto pdns = pdns::PdnsClient::create(hv::test::powerdns().api_url, hv::test::powerdns().api_key);
    ASSERT_TRUE(pdns.has_value());
    state.dns = *pdns;
    serve();
  }

  struct Tenant {
    uuid user{}, account{};
    As as;
  };
  Tenant tenant() {
    Tenant t;
    t.user = add_user();
    t.account = make_account(t.user);
    t.as = user_session(t.user);
    return t;
  }
  std::string add_zone(const Tenant& t, const std::string& name) {
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO dns_zones (id, name, account_id) VALUES ('{}', '{}', '{}')", id, name,
                     text(t.account)));
    return id;
  }
  Reply create(const Tenant& t, const std::string& zone, const std::string& body) {
    return send(t.as, Method::post, "/zones/" + zone + "/records", body);
  }
  std::string create_ok(const Tenant& t, const std::string& zone, const std::string& body) {
    const Reply r = create(t, zone, body);
    EXPECT_EQ(r.status, 201) << r.body;
    const auto v = body_of(r);
    return v.is_object() ? std::string(v.as_object().at("id").as_string()) : std::string();
  }
  std::int64_t jobs_of(const std::string& zone) {
    return count("SELECT count(*) FROM jobs WHERE kind = 'dns_zone_apply' AND payload->>'zone_id' = '" + zone + "'");
  }
  std::int64_t records_of(const std::string& zone) {
    return count("SELECT count(*) FROM dns_records WHERE zone_id = '" + zone + "'");
  }
};

// ---- bodies ------------------------------------------------------------------------------------

// The form a refused name or content is expected in, as the refusal ends.
const std::string name_form =
    "; expected '@', or labels of letters, digits, '-' and '_' (at most 63 bytes each, 253 in all, '*' only as the "
    "first label) relative to the zone or absolute inside it with a final '.'";

TEST_F(Dns, RecordBodiesAreCheckedBeforeAnythingIsStored) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const std::string all_types = "A, AAAA, CNAME, MX, TXT, NS, SRV, CAA, PTR";
  struct Case {
    std::string body;
    int status;
    std::string detail;  // problem detail, or the start of a plain-text refusal; "" for 201
  };
  const std::vector<Case> cases{
      {R"({"name":"www","rtype":"A","content":"192.0.2.1"})", 201, ""},
      {R"({"name":"www","rtype":"AAAA","content":"2001:db8::1","ttl":60})", 201, ""},
      {R"({"name":"alias","rtype":"CNAME","content":"www.example.test.","ttl":86400})", 201, ""},
      {R"({"name":"@","rtype":"MX","content":"mail.example.test.","prio":10})", 201, ""},
      {R"({"name":"@","rtype":"MX","content":"mx0.example.test.","prio":0})", 201, ""},
      {R"({"name":"_sip._tcp","rtype":"SRV","content":"5 5060 sip.example.test.","prio":65535})", 201, ""},
      {R"({"name":"","rtype":"TXT","content":"\"\""})", 201, ""},
      {R"({"name":"sub","rtype":"NS","content":"ns1.example.net.","prio":null})", 201, ""},
      {R"({"name":"@","rtype":"CAA","content":"0 issue \"letsencrypt.org\"","ttl":null,"prio":null})", 201, ""},
      {R"({"name":"1","rtype":"PTR","content":"host.example.test.","extra":"ignored"})", 201, ""},
      {R"({"name":"WWW.Example.Test.","rtype":"A","content":"192.0.2.2"})", 201, ""},
      {R"({"name":"x","rtype":"a","content":"1.2.3.4"})", 422,
       "input validation: rtype: unsupported record type 'a'; allowed: " + all_types},
      {R"({"name":"x","rtype":"Mx","content":"m","prio":1})", 422,
       "input validation: rtype: unsupported record type 'Mx'; allowed: " + all_types},
      {R"({"name":"x","rtype":"SOA","content":"s"})", 422,
       "input validation: rtype: unsupported record type 'SOA'; allowed: " + all_types},
      {R"({"name":"x","rtype":"","content":"s"})", 422,
       "input validation: rtype: unsupported record type ''; allowed: " + all_types},
      {R"({"name":"x","rtype":"A ","content":"s"})", 422,
       "input validation: rtype: unsupported record type 'A '; allowed: " + all_types},
      {R"({"name":"x","rtype":"ANY","content":"s","ttl":5})", 422,
       "input validation: rtype: unsupported record type 'ANY'; allowed: " + all_types},
      {R"({"name":"x","rtype":"A","content":"s","ttl":59})", 422, "input validation: ttl: must be at least 60 seconds"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":0})", 422, "input validation: ttl: must be at least 60 seconds"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":-1})", 422, "input validation: ttl: must be at least 60 seconds"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":86401})", 422,
       "input validation: ttl: must be at most 86400 seconds (24 h)"},
      {R"({"name":"@","rtype":"MX","content":"mail.example.test."})", 422,
       "input validation: prio: required for MX and SRV, 0..=65535"},
      {R"({"name":"@","rtype":"SRV","content":"5 5060 sip","prio":null})", 422,
       "input validation: prio: required for MX and SRV, 0..=65535"},
      {R"({"name":"@","rtype":"MX","content":"mail","prio":65536})", 422,
       "input validation: prio: required for MX and SRV, 0..=65535"},
      {R"({"name":"@","rtype":"MX","content":"mail","prio":-1})", 422,
       "input validation: prio: required for MX and SRV, 0..=65535"},
      // A priority is stored only where it is served.
      {R"({"name":"sub","rtype":"NS","content":"ns1.example.net.","prio":-7})", 422,
       "input validation: prio: NS records take no priority (only MX and SRV records do)"},
      {R"({"name":"x","rtype":"A","content":"192.0.2.1","prio":0})", 422,
       "input validation: prio: A records take no priority (only MX and SRV records do)"},
      // The zone's name servers are its own.
      {R"({"name":"@","rtype":"NS","content":"ns9.example.net."})", 422,
       "input validation: name: the NS records of the zone's apex are its name servers, which are the zone's own: a "
       "record cannot change them (a delegation's NS records go at a name below the apex)"},
      {R"({"name":"www.other.test.","rtype":"A","content":"192.0.2.1"})", 422,
       "input validation: name: www.other.test. is not inside the zone example.test." + name_form},
      {R"({"name":"www.badexample.test.","rtype":"A","content":"192.0.2.1"})", 422,
       "input validation: name: www.badexample.test. is not inside the zone example.test." + name_form},
      {R"({"name":"a b","rtype":"A","content":"192.0.2.1"})", 422,
       "input validation: name: label 'a b' holds a character other than letters, digits, '-' and '_'" + name_form},
      // The name is looked at before the content.
      {R"({"name":"t6\n","rtype":"A","content":"not-an-ip"})", 422,
       "input validation: name: must not hold control characters" + name_form},
      {R"({"name":"x","rtype":"A","content":"999.1.1.1"})", 422,
       "input validation: content: must be an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without "
       "leading zeros)"},
      {R"({"name":"x","rtype":"CNAME","content":"www"})", 422,
       "input validation: content: must be an absolute name ending in '.', such as host.example.com. (inside a label "
       "\\. for a dot, \\\\ for a backslash and \\DDD for a blank or a byte outside printable ASCII)"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":2147483648})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":300.5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":"300"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"x","rtype":"A","content":"s","prio":-2147483649})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"x","rtype":"A","content":"s","ttl":300,"ttl":400})", 422, "duplicate field `ttl`"},
      {R"({"rtype":"A","content":"s"})", 422, "missing field `name`"},
      {R"({"name":"x","rtype":"A"})", 422, "missing field `content`"},
      {R"({"name":"x",)", 400, "Failed to parse the request body as JSON"},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = create(t, zone, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      ++stored;
    } else if (c.detail.starts_with("input validation")) {
      EXPECT_EQ(problem_detail(r), c.detail);
    } else {
      EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
    }
    EXPECT_EQ(records_of(zone), stored);
    EXPECT_EQ(audit_rows("dns.record_added"), stored);
  }
}

TEST_F(Dns, ACreatedRecordIsAnsweredAndStoredWithItsDefaults) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const Reply r = create(t, zone, R"({"name":"Www","rtype":"TXT","content":"\"v=spf1 -all\""})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = std::string(body_of(r).as_object().at("id").as_string());
  EXPECT_EQ(r.body, fmt::format(R"({{"content":"\"v=spf1 -all\"","id":"{}","name":"Www","prio":null,"rtype":"TXT",)"
                                R"("ttl":3600,"zone_id":"{}"}})",
                                id, zone));
  EXPECT_EQ(value("SELECT name || '|' || content || '|' || ttl || '|' || coalesce(prio::text, 'NULL') FROM "
                  "dns_records WHERE id = '" + id + "'"),
            "Www|\"v=spf1 -all\"|3600|NULL");
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'dns.record_added'"),
            fmt::format(R"({{"ttl": 3600, "name": "Www", "prio": null, "rtype": "TXT", "content": "\"v=spf1 -all\"", )"
                        R"("zone_id": "{}", "record_id": "{}"}})",
                        zone, id));
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id FROM audit_log WHERE action = 'dns.record_added'"),
            "dns_zone " + zone);
}

// ---- lists ---------------------------------------------------------------------------------------

TEST_F(Dns, ZonesAndRecordsAreListedInNameOrder) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  EXPECT_EQ(send(t.as, Method::get, "/zones").body, R"({"items":[],"next_cursor":null})");
  const std::string b = add_zone(t, "b.test");
  const std::string a = add_zone(t, "a.test");
  add_zone(other, "c.test");
  EXPECT_EQ(send(t.as, Method::get, "/zones").body,
            fmt::format(R"({{"items":[{{"id":"{}","name":"a.test","publication":null}},)"
                        R"({{"id":"{}","name":"b.test","publication":null}}],"next_cursor":null}})",
                        a, b));
  EXPECT_EQ(send(t.as, Method::get, "/zones/" + a + "/records").body, R"({"items":[],"next_cursor":null})");

  create_ok(t, a, R"({"name":"www","rtype":"TXT","content":"\"t\""})");
  create_ok(t, a, R"({"name":"www","rtype":"A","content":"192.0.2.1","ttl":300})");
  const std::string mx = create_ok(t, a, R"({"name":"@","rtype":"MX","content":"mail.a.test.","prio":5})");
  const auto listed = body_of(send(t.as, Method::get, "/zones/" + a + "/records")).as_object();
  std::vector<std::string> order;
  for (const auto& item : listed.at("items").as_array()) {
    const auto& o = item.as_object();
    order.push_back(std::string(o.at("name").as_string()) + "/" + std::string(o.at("rtype").as_string()));
    EXPECT_EQ(o.at("zone_id").as_string(), a);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"@/MX", "www/A", "www/TXT"}));
  EXPECT_EQ(boost::json::serialize(listed.at("items").as_array().at(0)),
            fmt::format(R"({{"content":"mail.a.test.","id":"{}","name":"@","prio":5,"rtype":"MX","ttl":3600,)"
                        R"("zone_id":"{}"}})",
                        mx, a));

  // A user without a hosting account has no zones to list.
  const uuid loner = add_user();
  EXPECT_EQ(send(user_session(loner), Method::get, "/zones").status, 404);
}

// ---- changes -----------------------------------------------------------------------------------

TEST_F(Dns, APatchChangesContentTtlAndPriorityAndKeepsWhatItOmits) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const std::string mx = create_ok(t, zone, R"({"name":"@","rtype":"MX","content":"mail.example.test.","prio":10,"ttl":600})");
  const std::string path = "/zones/" + zone + "/records/" + mx;
  auto stored = [&] { return value("SELECT content || ' ' || ttl || ' ' || prio FROM dns_records WHERE id = '" + mx + "'"); };

  Reply r = send(t.as, Method::patch, path, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format(R"({{"content":"mail.example.test.","id":"{}","prio":10,"ttl":600,"zone_id":"{}"}})",
                                mx, zone));
  EXPECT_EQ(audit_rows("dns.record_updated"), 1);

  r = send(t.as, Method::patch, path, R"({"content":"mx2.example.net.","prio":null,"ttl":120})");
  EXPECT_EQ(r.body, fmt::format(R"({{"content":"mx2.example.net.","id":"{}","prio":10,"ttl":120,"zone_id":"{}"}})", mx,
                                zone));
  r = send(t.as, Method::patch, path, R"({"prio":20})");
  EXPECT_EQ(r.body, fmt::format(R"({{"content":"mx2.example.net.","id":"{}","prio":20,"ttl":120,"zone_id":"{}"}})", mx,
                                zone));
  EXPECT_EQ(stored(), "mx2.example.net. 120 20");

  struct Refused {
    std::string body, detail;
  };
  for (const auto& c : std::vector<Refused>{
           {R"({"ttl":59})", "input validation: ttl: must be at least 60 seconds"},
           {R"({"ttl":86401})", "input validation: ttl: must be at most 86400 seconds (24 h)"},
           {R"({"prio":70000})", "input validation: prio: required for MX and SRV, 0..=65535"},
           // The content is checked against the stored type.
           {R"({"content":"mail"})",
            "input validation: content: must be the mail server's absolute host name ending in '.' (labels of "
            "letters, digits and '-', not at either end), such as mail.example.com., or '.' for a domain that takes "
            "no mail (the preference goes in prio)"},
           {R"({"content":"mail.example.test.\n"})",
            "input validation: content: must not hold control characters; expected the mail server's absolute host "
            "name ending in '.' (labels of letters, digits and '-', not at either end), such as mail.example.com., or "
            "'.' for a domain that takes no mail (the preference goes in prio)"},
       }) {
    SCOPED_TRACE(c.body);
    r = send(t.as, Method::patch, path, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(stored(), "mx2.example.net. 120 20");
  EXPECT_EQ(audit_rows("dns.record_updated"), 3);

  // A stored MX without its preference (written before the rule) needs one from the body; a
  // stored TTL out of range is not the body's business.
  exec("UPDATE dns_records SET prio = NULL, ttl = 5 WHERE id = '" + mx + "'");
  r = send(t.as, Method::patch, path, R"({"content":"mx3.example.net."})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: prio: required for MX and SRV, 0..=65535");
  r = send(t.as, Method::patch, path, R"({"content":"mx3.example.net.","prio":1})");
  EXPECT_EQ(r.body, fmt::format(R"({{"content":"mx3.example.net.","id":"{}","prio":1,"ttl":5,"zone_id":"{}"}})", mx,
                                zone));
  r = send(t.as, Method::patch, path, R"({"ttl":1,"ttl":2})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("duplicate field `ttl`"), std::string::npos) << r.body;

  // A type without a priority is given none.
  const std::string a = create_ok(t, zone, R"({"name":"www","rtype":"A","content":"192.0.2.1"})");
  r = send(t.as, Method::patch, "/zones/" + zone + "/records/" + a, R"({"prio":1})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: prio: A records take no priority (only MX and SRV records do)");
  r = send(t.as, Method::patch, "/zones/" + zone + "/records/" + a, R"({"content":"192.0.2.2","prio":null})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(value("SELECT coalesce(prio::text, 'none') FROM dns_records WHERE id = '" + a + "'"), "none");
}

TEST_F(Dns, ADeletedRecordIsGoneAndASecondDeleteIsNotFound) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const std::string id = create_ok(t, zone, R"({"name":"www","rtype":"A","content":"192.0.2.1"})");
  Reply r = send(t.as, Method::delete_, "/zones/" + zone + "/records/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(records_of(zone), 0);
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'dns.record_deleted'"),
            fmt::format(R"({{"zone_id": "{}", "record_id": "{}"}})", zone, id));
  EXPECT_EQ(send(t.as, Method::delete_, "/zones/" + zone + "/records/" + id).status, 404);
  EXPECT_EQ(audit_rows("dns.record_deleted"), 1);
  EXPECT_EQ(send(t.as, Method::delete_, "/zones/" + zone + "/records/not-a-uuid").status, 400);
}

// ---- publication -------------------------------------------------------------------------------

TEST_F(Dns, WritesShareAPendingZoneJobAndGetTheirOwnWhileOneRuns) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const std::string other = add_zone(t, "other.test");
  const std::string first = create_ok(t, zone, R"({"name":"a","rtype":"A","content":"192.0.2.1"})");
  ASSERT_EQ(jobs_of(zone), 1);
  const std::string job = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply'");
  const std::string correlation = value("SELECT correlation_id FROM jobs WHERE id = '" + job + "'");
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"), R"({"zone_id": ")" + zone + "\"}");

  // Pending: every write of the zone leaves it to that job, and names it in its audit row.
  create_ok(t, zone, R"({"name":"b","rtype":"A","content":"192.0.2.2"})");
  EXPECT_EQ(send(t.as, Method::patch, "/zones/" + zone + "/records/" + first, R"({"ttl":300})").status, 200);
  EXPECT_EQ(jobs_of(zone), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'dns.record_%' AND correlation_id = '" +
                  correlation + "'"),
            3);
  // Another zone is another job.
  create_ok(t, other, R"({"name":"a","rtype":"A","content":"192.0.2.1"})");
  EXPECT_EQ(jobs_of(other), 1);

  // Running: it may have read the records already, so two writes now queue a job of their own
  // (the second shares the first one's, which is pending).
  exec("UPDATE jobs SET status = 'running', started_at = now() WHERE id = '" + job + "'");
  create_ok(t, zone, R"({"name":"c","rtype":"A","content":"192.0.2.3"})");
  EXPECT_EQ(send(t.as, Method::delete_, "/zones/" + zone + "/records/" + first).status, 200);
  EXPECT_EQ(jobs_of(zone), 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'dns_zone_apply' AND status = 'pending' AND "
                  "payload->>'zone_id' = '" + zone + "'"),
            1);
  // Finished jobs count for nothing.
  exec("UPDATE jobs SET status = 'succeeded' WHERE kind = 'dns_zone_apply'");
  create_ok(t, zone, R"({"name":"d","rtype":"A","content":"192.0.2.4"})");
  EXPECT_EQ(jobs_of(zone), 3);
}

// A write that finds the pending job held by another write still open keeps that job (the
// writers share their hold); one that finds it held by a worker's claim queues its own.
TEST_F(Dns, WritesAtTheSameMomentShareThePendingJobAndAClaimedOneIsLeftAlone) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  create_ok(t, zone, R"({"name":"a","rtype":"A","content":"192.0.2.1"})");
  ASSERT_EQ(jobs_of(zone), 1);
  const std::string job = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply'");

  struct Case {
    const char* holder;  // the other session's lock on the pending job
    std::int64_t jobs_after;
  };
  const Case cases[] = {
      {"FOR SHARE", 1},   // another record write, not yet committed
      {"FOR UPDATE", 2},  // a worker claiming the job
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    exec("DELETE FROM jobs WHERE kind = 'dns_zone_apply' AND id <> '" + job + "'");
    PGconn* other = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    PGresult* held = PQexec(other, ("BEGIN; SELECT id FROM jobs WHERE id = '" + job + "' " + c.holder).c_str());
    EXPECT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(other);
    PQclear(held);
    create_ok(t, zone, fmt::format(R"({{"name":"{}","rtype":"A","content":"192.0.2.9"}})", c.jobs_after == 1 ? "s" : "u"));
    EXPECT_EQ(jobs_of(zone), c.jobs_after);
    PQclear(PQexec(other, "ROLLBACK"));
    PQfinish(other);
  }
}

// Another daemon's write of a zone in progress: a transaction that holds the zone's key across
// daemons (and may have written a row it has not committed yet).
class OtherDaemonsWrite {
 public:
  OtherDaemonsWrite(const std::string& conninfo, const std::string& zone) : conn_(PQconnectdb(conninfo.c_str())) {
    const auto key = halvenord::routes::user::zones::records::zone_turn_key(*halvenord::ids::parse_uuid(zone));
    EXPECT_EQ(exec("BEGIN"), "");
    EXPECT_EQ(exec("SELECT pg_advisory_xact_lock(hashtextextended('" + key + "', 0))"), "");
  }
  ~OtherDaemonsWrite() { PQfinish(conn_); }
  OtherDaemonsWrite(const OtherDaemonsWrite&) = delete;
  OtherDaemonsWrite& operator=(const OtherDaemonsWrite&) = delete;

  // Runs `sql` in the write's transaction: "" or the server's error.
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    std::string error = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQerrorMessage(conn_);
    PQclear(r);
    return error;
  }
  // Commits, which gives the key back.
  std::string finish() { return exec("COMMIT"); }
  int pid() const { return PQbackendPID(conn_); }

 private:
  PGconn* conn_;
};

// Runs the io_context until `done` holds, for at most a minute; whether it held.
template <class Done>
bool pump_until(asio::io_context& ioc, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Requests sent at once, each from its own address, their replies filled in as they come.
struct InFlight {
  std::shared_ptr<std::vector<std::optional<Reply>>> replies;
  std::ptrdiff_t answered() const {
    return std::ranges::count_if(*replies, [](const auto& r) { return r.has_value(); });
  }
};
InFlight send_all(asio::io_context& ioc, std::uint16_t port, std::vector<Call> calls) {
  InFlight out{std::make_shared<std::vector<std::optional<Reply>>>(calls.size())};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i].headers.emplace_back("x-forwarded-for", fmt::format("198.51.100.{}", i + 1));
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(port, std::move(calls[i]), out.replies, i), asio::detached);
  }
  return out;
}

// Two writes of one zone at once that each pass the zone's check alone but not together (an A
// and a CNAME at one name): they take turns on the zone, so the second sees the first. Both are
// held up until one waits in the zone's line behind the other.
TEST_F(Dns, TwoWritesAtOnceThatConflictEndWithOneRefused) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  OtherDaemonsWrite other(conninfo, zone);
  const std::string path = "/zones/" + zone + "/records";
  const auto writes = send_all(ioc, user_port(),
                               {json_call(t.as, Method::post, path, R"({"name":"www","rtype":"A","content":"192.0.2.1"})"),
                                json_call(t.as, Method::post, path,
                                          R"({"name":"www","rtype":"CNAME","content":"edge.example.net."})")});
  const std::string line = halvenord::routes::user::zones::records::zone_turn_key(*halvenord::ids::parse_uuid(zone));
  ASSERT_TRUE(pump_until(ioc, [&] { return halvenord::accounts::waiting_turns(line) == 1; }));
  ASSERT_EQ(other.finish(), "");
  ASSERT_TRUE(pump_until(ioc, [&] { return writes.answered() == 2; }));
  const Reply& a = *writes.replies->at(0);
  const Reply& cname = *writes.replies->at(1);
  EXPECT_EQ((std::vector<int>{std::min(a.status, cname.status), std::max(a.status, cname.status)}),
            (std::vector<int>{201, 422}))
      << a.body << "\n" << cname.body;
  const Reply& refused = a.status == 422 ? a : cname;
  EXPECT_EQ(problem_detail(refused),
            "input validation: name: www.example.test. has a CNAME beside other records (A)");
  EXPECT_EQ(records_of(zone), 1);
}

// A write of a zone while another daemon's write of it is in progress (its row not yet
// committed): it waits, holding no pooled connection, until the other one has committed, and
// then checks the zone with the other's row in it.
TEST_F(Dns, AWriteWaitsForAnotherDaemonsWriteOfTheZoneAndSeesIt) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  OtherDaemonsWrite other(conninfo, zone);
  ASSERT_EQ(other.exec(fmt::format("INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl) VALUES ('{}', "
                                   "'{}', 'www', 'CNAME', 'edge.example.net.', 3600)",
                                   text(random_id()), zone)),
            "");
  const auto write = send_all(
      ioc, user_port(),
      {json_call(t.as, Method::post, "/zones/" + zone + "/records", R"({"name":"www","rtype":"A","content":"192.0.2.1"})")});
  // The write has asked for the zone's key and been told it is taken (it rolls back the
  // transaction it tried in), or it did not wait at all.
  const std::string tried = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> {} AND (query = "
      "'ROLLBACK' OR query LIKE 'SELECT pg_try_advisory_xact_lock(%')",
      other.pid());
  ASSERT_TRUE(pump_until(ioc, [&] { return write.answered() == 1 || count(tried) > 0; }));
  ASSERT_EQ(write.answered(), 0) << write.replies->at(0)->body;
  // Every pooled connection comes back while the write waits.
  EXPECT_TRUE(pump_until(ioc, [&] { return state.db->stats().open == state.db->stats().idle; }))
      << "the waiting write holds a pooled connection";
  ASSERT_EQ(write.answered(), 0);
  ASSERT_EQ(other.finish(), "");
  ASSERT_TRUE(pump_until(ioc, [&] { return write.answered() == 1; }));
  const Reply& r = *write.replies->at(0);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: name: www.example.test. has a CNAME beside other records (A)");
  EXPECT_EQ(records_of(zone), 1);
}

// The zone's key is held by the write's own transaction. A write held up in the middle (its row
// inserted, its audit row waiting for the audit log) holds the key on the session that writes;
// that session ending frees the key and rolls the write back, so another daemon that then takes
// the key and checks the zone never misses a row that commits later.
TEST_F(Dns, AWritesZoneKeyEndsWithItsOwnTransaction) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  const std::string key = halvenord::routes::user::zones::records::zone_turn_key(*halvenord::ids::parse_uuid(zone));
  PGconn* audit = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(audit), CONNECTION_OK) << PQerrorMessage(audit);
  struct Finish {
    PGconn* conn;
    ~Finish() { PQfinish(conn); }
  } finish_audit{audit};
  PQclear(PQexec(audit, "BEGIN"));
  PGresult* locked = PQexec(audit, "LOCK TABLE audit_log IN EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(audit);
  PQclear(locked);

  const auto write = send_all(
      ioc, user_port(),
      {json_call(t.as, Method::post, "/zones/" + zone + "/records", R"({"name":"www","rtype":"A","content":"192.0.2.1"})")});
  const std::string writer =
      "SELECT coalesce(min(pid), 0) FROM pg_locks WHERE locktype = 'relation' AND relation = 'audit_log'::regclass "
      "AND NOT granted";
  ASSERT_TRUE(pump_until(ioc, [&] { return write.answered() == 1 || count(writer) != 0; }));
  ASSERT_EQ(write.answered(), 0) << write.replies->at(0)->body;
  const std::int64_t holder = count(
      "SELECT coalesce(min(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND "
      "((classid::bigint << 32) | objid::bigint) = hashtextextended('" + key + "', 0)");
  EXPECT_EQ(holder, count(writer)) << "the zone's key is held by another session than the write's";

  // The key's session ends; another daemon's write takes the key.
  EXPECT_EQ(value(fmt::format("SELECT pg_terminate_backend({})", holder)), "t");
  OtherDaemonsWrite other(conninfo, zone);
  PQclear(PQexec(audit, "ROLLBACK"));
  ASSERT_TRUE(pump_until(ioc, [&] { return write.answered() == 1; }));
  const Reply& r = *write.replies->at(0);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(records_of(zone), 0);
  EXPECT_EQ(audit_rows("dns.record_added"), 0);
  ASSERT_EQ(other.finish(), "");
}

// The zone's line in this process is bounded: writes beyond it are told at once to come back
// later, and those in line are stored once the zone's key is free.
TEST_F(Dns, WritesOfAZoneBeyondItsLineAreToldToComeBack) {
  using halvenord::routes::user::zones::records::zone_turn_queue;
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  OtherDaemonsWrite other(conninfo, zone);
  const std::size_t writes = zone_turn_queue + 3;
  std::vector<Call> calls;
  for (std::size_t i = 0; i < writes; ++i) {
    calls.push_back(json_call(t.as, Method::post, "/zones/" + zone + "/records",
                              fmt::format(R"({{"name":"n{}","rtype":"A","content":"192.0.2.1"}})", i)));
  }
  const auto sent = send_all(ioc, user_port(), std::move(calls));
  const std::string line = halvenord::routes::user::zones::records::zone_turn_key(*halvenord::ids::parse_uuid(zone));
  const std::ptrdiff_t over = writes - 1 - zone_turn_queue;
  ASSERT_TRUE(pump_until(
      ioc, [&] { return halvenord::accounts::waiting_turns(line) == zone_turn_queue && sent.answered() == over; }));
  for (const auto& r : *sent.replies) {
    if (!r) continue;
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(problem_detail(*r), "service unavailable: record changes of this zone are queued to the limit");
    EXPECT_EQ(r->header("retry-after"), "5");
  }
  ASSERT_EQ(other.finish(), "");
  ASSERT_TRUE(pump_until(ioc, [&] { return sent.answered() == static_cast<std::ptrdiff_t>(writes); }));
  std::int64_t created = 0;
  for (const auto& r : *sent.replies) created += r->status == 201 ? 1 : 0;
  EXPECT_EQ(created, static_cast<std::int64_t>(zone_turn_queue + 1));
  EXPECT_EQ(records_of(zone), created);
}

// The zone list names the job that publishes the zone's last write, with its outcome: the
// owner sees a publication the DNS server refused, and can follow the job.
TEST_F(Dns, TheZoneListShowsItsLastPublication) {
  const Tenant t = tenant();
  const std::string zone = add_zone(t, "example.test");
  auto publication = [&] {
    const auto listed = body_of(send(t.as, Method::get, "/zones"));
    return boost::json::serialize(listed.at("items").at(0).at("publication"));
  };
  EXPECT_EQ(publication(), "null");
  create_ok(t, zone, R"({"name":"a","rtype":"A","content":"192.0.2.1"})");
  const std::string job = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply'");
  EXPECT_EQ(publication(), fmt::format(R"({{"error":null,"job_id":"{}","status":"pending"}})", job));

  exec("UPDATE jobs SET status = 'failed', error = 'helper: pdns record_replace: api error 422: refused' WHERE id = '" +
       job + "'");
  EXPECT_EQ(publication(),
            fmt::format(R"({{"error":"helper: pdns record_replace: api error 422: refused","job_id":"{}","status":"failed"}})",
                        job));
  const Reply followed = send(t.as, Method::get, "/jobs/" + job);
  EXPECT_EQ(followed.status, 200) << followed.body;

  // The next write's job is the zone's publication now.
  create_ok(t, zone, R"({"name":"b","rtype":"A","content":"192.0.2.2"})");
  const std::string next = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply' AND status = 'pending'");
  EXPECT_NE(next, job);
  EXPECT_EQ(publication(), fmt::format(R"({{"error":null,"job_id":"{}","status":"pending"}})", next));
}

// ---- other tenants -----------------------------------------------------------------------------

TEST_F(Dns, AnotherTenantsZonesAndRecordsAreUnknown) {
  const Tenant owner = tenant();
  const Tenant intruder = tenant();
  const std::string zone = add_zone(owner, "example.test");
  const std::string mine = add_zone(intruder, "mine.test");
  const std::string record = create_ok(owner, zone, R"({"name":"www","rtype":"A","content":"192.0.2.1"})");
  const std::string own_record = create_ok(intruder, mine, R"({"name":"www","rtype":"A","content":"192.0.2.1"})");
  const std::int64_t jobs_before = count("SELECT count(*) FROM jobs");
  struct Case {
    Method method;
    std::string path, body;
  };
  const std::vector<Case> cases{
      {Method::get, "/zones/" + zone + "/records", ""},
      // Ownership is decided before the body's values are looked at.
      {Method::post, "/zones/" + zone + "/records", R"({"name":"x","rtype":"BOGUS","content":"s","ttl":1})"},
      {Method::patch, "/zones/" + zone + "/records/" + record, R"({"content":"evil"})"},
      {Method::delete_, "/zones/" + zone + "/records/" + record, ""},
      // The intruder's own zone with the owner's record, and an unknown zone.
      {Method::patch, "/zones/" + mine + "/records/" + record, R"({"content":"evil"})"},
      {Method::delete_, "/zones/" + mine + "/records/" + record, ""},
      {Method::get, "/zones/" + text(random_id()) + "/records", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(intruder.as, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  EXPECT_EQ(value("SELECT content FROM dns_records WHERE id = '" + record + "'"), "192.0.2.1");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), jobs_before);
  EXPECT_EQ(audit_rows("dns.record_updated") + audit_rows("dns.record_deleted"), 0);
  // And the owner's record of another of its zones is not this zone's.
  const std::string second = add_zone(owner, "second.test");
  EXPECT_EQ(send(owner.as, Method::delete_, "/zones/" + second + "/records/" + record).status, 404);
  EXPECT_EQ(send(intruder.as, Method::delete_, "/zones/" + mine + "/records/" + own_record).status, 200);
}

}  // namespace
}  // namespace usertest
