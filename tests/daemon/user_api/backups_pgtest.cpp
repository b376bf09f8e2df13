// The backup routes of the user tree: the configuration, the run history and the snapshot list
// as the answers show them, and the two-request confirmations of a backup run and of a restore
// against the real Redis token store (one use, expiry, the intent and the user it was issued
// for), with the jobs and audit rows they leave.
#include "user_fixture.hpp"

#include "daemon/confirm_token.hpp"
#include "daemon/routes/user/me/backups/backups.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace usertest {
namespace {

namespace hc = helper_client;
using http::Method;

class Backups : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    if (HasFatalFailure()) return;
    state.confirms = std::make_shared<halvenord::RedisConfirmStore>(state.redis, clock);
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
  uuid configure(const Tenant& t, const std::string& url = "/srv/backups/repo") {
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule, "
                     "retention_daily, retention_weekly, retention_monthly, encrypted_credentials) VALUES "
                     "('{}', '{}', 'local', '{}', 'daily', 7, 4, 6, '\\x00')",
                     text(id), text(t.account), url));
    return id;
  }
  std::string token_of(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    const auto v = body_of(r);
    EXPECT_EQ(v.as_object().at("ttl_secs").as_int64(), 60);
    return std::string(v.as_object().at("confirm_token").as_string());
  }
  Reply confirm(const As& as, const std::string& what, const std::string& token) {
    return send(as, Method::post, "/me/backups/" + what + "/confirm", R"({"token":")" + token + R"("})");
  }
  std::string init_restore(const As& as, const std::string& mode_json, const std::string& snapshot = "4f2a9c1d") {
    return token_of(send(as, Method::post, "/me/backups/restore/init",
                         R"({"snapshot_id":")" + snapshot + R"(","mode":)" + mode_json + "}"));
  }
  std::string job_of(const Reply& r) {
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return {};
    return std::string(body_of(r).as_object().at("job_id").as_string());
  }
};

TEST_F(Backups, ConfigIsTheAccountsRowWithItsUrlRedactedAndTimesAsNineIntegers) {
  const Tenant t = tenant();
  Reply none = send(t.as, Method::get, "/me/backups/config");
  EXPECT_EQ(none.status, 404) << none.body;

  const uuid id = configure(t, "s3:https://key:secret@s3.example.test/bucket?token=x");
  exec("UPDATE backups_config SET last_succeeded_at = '2024-03-01 12:00:05.25+00', next_due_at = now() WHERE id = '" +
       text(id) + "'");
  const Reply r = send(t.as, Method::get, "/me/backups/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format(R"({{"id":"{}","account_id":"{}","destination_kind":"local",)"
                                R"("destination_url":"s3:https://***@s3.example.test/bucket","schedule":"daily",)"
                                R"("retention_daily":7,"retention_weekly":4,"retention_monthly":6,)"
                                R"("last_succeeded_at":[2024,61,12,0,5,250000000,0,0,0]}})",
                                text(id), text(t.account)));

  // Another tenant sees its own (none), never this one.
  const Tenant other = tenant();
  EXPECT_EQ(send(other.as, Method::get, "/me/backups/config").status, 404);
}

TEST_F(Backups, NineIntegerTimesCountTheDayOfTheYear) {
  using namespace std::chrono;
  const struct {
    sys_days day;
    std::string want;
  } cases[] = {
      {sys_days{2024y / January / 1}, "[2024,1,0,0,0,0,0,0,0]"},
      {sys_days{2024y / December / 31}, "[2024,366,0,0,0,0,0,0,0]"},
      {sys_days{2023y / December / 31}, "[2023,365,0,0,0,0,0,0,0]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boost::json::serialize(halvenord::routes::user::backups::timestamp_json(
                  time_point_cast<microseconds>(c.day))),
              c.want);
}

TEST_F(Backups, RunsAreTheNewestHundredOfTheAccountNewestFirst) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  exec(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, status) SELECT gen_random_uuid(), "
                   "'{}', gen_random_uuid(), '2024-01-01'::timestamptz + n * interval '1 minute', 'running' "
                   "FROM generate_series(1, 101) n",
                   text(t.account)));
  exec(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, finished_at, status, snapshot_id, "
                   "bytes_written) VALUES (gen_random_uuid(), '{}', gen_random_uuid(), '2025-01-01', "
                   "'2025-01-01 00:00:41', 'succeeded', '4f2a9c1d', 512)",
                   text(other.account)));
  const Reply r = send(t.as, Method::get, "/me/backups/runs");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto all = body_of(r);
  const auto& runs = all.as_array();
  ASSERT_EQ(runs.size(), 100u);
  // 2024-01-01 plus 101 minutes: 01:41, day 1.
  EXPECT_EQ(boost::json::serialize(runs[0].at("started_at")), "[2024,1,1,41,0,0,0,0,0]");
  EXPECT_EQ(boost::json::serialize(runs[99].at("started_at")), "[2024,1,0,2,0,0,0,0,0]");
  EXPECT_TRUE(runs[0].at("finished_at").is_null());

  const Reply theirs = send(other.as, Method::get, "/me/backups/runs");
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  const auto listed = body_of(theirs);
  const auto& one = listed.as_array();
  ASSERT_EQ(one.size(), 1u);
  const std::string body = boost::json::serialize(one[0]);
  EXPECT_NE(body.find(R"("status":"succeeded","snapshot_id":"4f2a9c1d","bytes_written":512})"), std::string::npos)
      << body;
}

TEST_F(Backups, SnapshotsAreRestics_ListOnTheAccountsHost) {
  const Tenant t = tenant();
  EXPECT_EQ(send(t.as, Method::get, "/me/backups/snapshots").status, 404);
  configure(t, "/srv/backups/repo");
  router->mark_remote(t.account);
  const std::string listing =
      R"([{"id":"4f2a9c1d","time":"2024-03-01T12:00:05.25+01:00","paths":["/home/u1"],"tags":["a",5]},)"
      R"({"time":7},"x"])";
  remote_helper->script(hc::Verb::ResticRun, dev_helper::Fault::replying(hc::resp::ResticRan{listing, "", 0}));
  const Reply r = send(t.as, Method::get, "/me/backups/snapshots");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"id":"4f2a9c1d","time":"2024-03-01T12:00:05.25+01:00","paths":["/home/u1"],"tags":["a"]},)"
                    R"({"id":"","time":"","paths":[],"tags":[]},{"id":"","time":"","paths":[],"tags":[]}])");
  // The account's own repository, its own tag, on its own host.
  bool asked = false;
  for (const auto& got : remote_helper->received()) {
    const auto* run = std::get_if<hc::req::ResticRun>(&got.request.variant());
    if (run == nullptr) continue;
    asked = true;
    EXPECT_EQ(run->args.action, hc::ResticAction::Snapshots);
    EXPECT_EQ(run->args.repo.value, "/srv/backups/repo");
    EXPECT_EQ(run->args.tags, std::vector<std::string>{text(t.account)});
  }
  EXPECT_TRUE(asked);
  for (const auto& got : local_helper->received()) EXPECT_NE(got.verb, hc::Verb::ResticRun);

  const struct {
    dev_helper::Fault reply;
    std::string detail;
  } failures[] = {
      {dev_helper::Fault::replying(hc::resp::ResticRan{"", "Fatal: repository does not exist", 1}),
       "internal: restic snapshots exit 1: Fatal: repository does not exist"},
      {dev_helper::Fault::replying(hc::resp::ResticRan{"[{", "", 0}), "internal: parse restic JSON: "},
      {dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong), "internal: helper: unexpected response: Pong"},
  };
  for (const auto& f : failures) {
    remote_helper->script(hc::Verb::ResticRun, f.reply);
    const Reply bad = send(t.as, Method::get, "/me/backups/snapshots");
    EXPECT_EQ(bad.status, 500) << bad.body;
    EXPECT_TRUE(problem_detail(bad).starts_with(f.detail)) << bad.body;
  }
}

// Each snapshot names the run that took it. Only a snapshot whose run succeeded is offered for
// restore, and one taken before snapshots named their run; never one whose run failed after its
// snapshot began (taken over with its outcome unknown: what it holds is not known to be whole),
// is still under way, or is not a run of this account.
TEST_F(Backups, OnlySnapshotsOfRunsThatSucceededAreOffered) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  const uuid config = configure(t);
  const uuid other_config = configure(other);
  router->mark_remote(t.account);
  const auto run_of = [&](const Tenant& owner, const uuid& cfg, const std::string& status) {
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, status, restic_stderr) VALUES "
                     "('{}', '{}', '{}', now(), '{}', 'restic backup: its outcome is unknown')",
                     text(id), text(owner.account), text(cfg), status));
    return text(id);
  };
  const struct {
    const char* id;
    std::string run;  // its tag; empty: none
    bool offered;
  } snapshots[] = {
      {"aaaa1111", run_of(t, config, "succeeded"), true},
      {"bbbb2222", run_of(t, config, "failed"), false},
      {"cccc3333", run_of(t, config, "running"), false},
      {"dddd4444", run_of(other, other_config, "succeeded"), false},
      {"eeee5555", text(random_id()), false},
      {"ffff6666", "", true},
  };
  boost::json::array listing;
  std::string expected = "[";
  for (const auto& s : snapshots) {
    boost::json::array tags{text(t.account)};
    if (!s.run.empty()) tags.emplace_back("run:" + s.run);
    boost::json::object o{{"id", s.id}, {"time", "2024-03-01T12:00:05Z"}, {"paths", boost::json::array{"/home/u1"}},
                          {"tags", tags}};
    if (s.offered) expected += (expected.size() > 1 ? "," : "") + boost::json::serialize(o);
    listing.push_back(std::move(o));
  }
  expected += "]";
  // The tenant's listing and the administrator's.
  const As admin = admin_session(add_user("admin"));
  for (const bool as_admin : {false, true}) {
    SCOPED_TRACE(as_admin ? "admin" : "user");
    remote_helper->script(hc::Verb::ResticRun,
                          dev_helper::Fault::replying(hc::resp::ResticRan{boost::json::serialize(listing), "", 0}));
    const Reply r = as_admin ? send_admin(admin, Method::get, "/accounts/" + text(t.account) + "/snapshots")
                             : send(t.as, Method::get, "/me/backups/snapshots");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(Backups, ABackupTokenWorksOnceForItsUserAndIntentWithinAMinute) {
  const Tenant a = tenant();
  const Tenant b = tenant();
  const uuid config = configure(a);

  // Once: the job and its audit row, then the token is gone.
  std::string token = token_of(send(a.as, Method::post, "/me/backups/runs/init"));
  EXPECT_EQ(token.size(), 43u);
  const std::string job = job_of(confirm(a.as, "runs", token));
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(value("SELECT kind || ' ' || payload::text FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"(backup_run {{"manual": true, "config_id": "{}", "account_id": "{}"}})", text(config),
                        text(a.account)));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM audit_log WHERE action = 'backups.run.user_manual' AND actor_user_id = "
                              "'{}' AND target_id = '{}' AND details->>'job_id' = '{}'",
                              text(a.user), text(a.account), job)),
            1);
  Reply again = confirm(a.as, "runs", token);
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(problem_detail(again), "input validation: token: missing or expired");

  // Expired after its minute.
  token = token_of(send(a.as, Method::post, "/me/backups/runs/init"));
  clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(problem_detail(confirm(a.as, "runs", token)), "input validation: token: missing or expired");

  // Another user: refused, and the owner cannot use it afterwards.
  token = token_of(send(a.as, Method::post, "/me/backups/runs/init"));
  Reply stolen = confirm(b.as, "runs", token);
  EXPECT_EQ(stolen.status, 403);
  EXPECT_EQ(problem_detail(stolen), "scope denied: self");
  EXPECT_EQ(confirm(a.as, "runs", token).status, 422);

  // The other intent, both ways, spends the token.
  token = token_of(send(a.as, Method::post, "/me/backups/runs/init"));
  Reply crossed = confirm(a.as, "restore", token);
  EXPECT_EQ(crossed.status, 422);
  EXPECT_EQ(problem_detail(crossed), "input validation: token: wrong intent");
  EXPECT_EQ(problem_detail(confirm(a.as, "runs", token)), "input validation: token: missing or expired");
  token = init_restore(a.as, R"({"mode":"full_account"})");
  EXPECT_EQ(problem_detail(confirm(a.as, "runs", token)), "input validation: token: wrong intent");
  EXPECT_EQ(problem_detail(confirm(a.as, "restore", token)), "input validation: token: missing or expired");

  // Without a configuration: the token is issued, and spent by the refusal.
  token = token_of(send(b.as, Method::post, "/me/backups/runs/init"));
  EXPECT_EQ(confirm(b.as, "runs", token).status, 404);
  EXPECT_EQ(confirm(b.as, "runs", token).status, 422);

  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind IN ('backup_run', 'restore_run')"), 1);
}

TEST_F(Backups, TwoConfirmedRunsAreTwoJobs) {
  const Tenant t = tenant();
  configure(t);
  const std::string first = job_of(confirm(t.as, "runs", token_of(send(t.as, Method::post, "/me/backups/runs/init"))));
  const std::string second = job_of(confirm(t.as, "runs", token_of(send(t.as, Method::post, "/me/backups/runs/init"))));
  EXPECT_NE(first, second);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'backup_run' AND status = 'pending'"), 2);
}

TEST_F(Backups, RestoreInitChecksTheSnapshotIdAndTheDatabase) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  exec(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES (gen_random_uuid(), '{}', 'mine_{}'), "
                   "(gen_random_uuid(), '{}', 'theirs_{}')",
                   text(t.account), text(t.account).substr(0, 8), text(other.account), text(other.account).substr(0, 8)));
  const std::string mine = "mine_" + text(t.account).substr(0, 8);
  const std::string theirs = "theirs_" + text(other.account).substr(0, 8);
  const struct {
    std::string snapshot, mode;
    int status;
    std::string detail;
  } cases[] = {
      {"4f2a9c1d", R"({"mode":"full_account"})", 200, ""},
      {std::string(64, 'a'), R"({"mode":"full_account"})", 200, ""},
      {"", R"({"mode":"full_account"})", 422, "input validation: snapshot_id: 1..=128 chars"},
      {std::string(129, 'a'), R"({"mode":"full_account"})", 422, "input validation: snapshot_id: 1..=128 chars"},
      {std::string(128, 'a'), R"({"mode":"full_account"})", 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {"4f2a9c1", R"({"mode":"full_account"})", 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {"4F2A9C1D", R"({"mode":"full_account"})", 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {"--password-file=/etc/shadow", R"({"mode":"full_account"})", 422,
       "input validation: snapshot_id: must be a restic snapshot id"},
      {"4f2a9c1d", R"({"mode":"single_db","db_name":")" + mine + "\"}", 200, ""},
      {"4f2a9c1d", R"({"mode":"single_db","db_name":")" + theirs + "\"}", 422,
       "input validation: db_name: no such database in this account"},
      {"4f2a9c1d", R"({"mode":"single_db","db_name":"mysql"})", 422,
       "input validation: db_name: no such database in this account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot + " " + c.mode);
    const Reply r = send(t.as, Method::post, "/me/backups/restore/init",
                         R"({"snapshot_id":")" + c.snapshot + R"(","mode":)" + c.mode + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail);
  }
  // Shapes the JSON reader refuses (plain text, not a problem).
  for (const std::string body : {R"({"snapshot_id":"4f2a9c1d","mode":{"mode":"single_db"}})",
                                 R"({"snapshot_id":"4f2a9c1d","mode":{"mode":"everything"}})",
                                 R"({"snapshot_id":"4f2a9c1d","mode":"full_account"})", R"({"mode":{"mode":"full_account"}})"}) {
    const Reply r = send(t.as, Method::post, "/me/backups/restore/init", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(problem_slug(r), "") << r.body;
  }
}

TEST_F(Backups, AConfirmedRestoreQueuesItsModeAndRequester) {
  const Tenant t = tenant();
  const std::string db = "shop_" + text(t.account).substr(0, 8);
  exec(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES (gen_random_uuid(), '{}', '{}')",
                   text(t.account), db));
  const struct {
    std::string mode, payload_mode;
  } cases[] = {
      {R"({"db_name":"ignored","mode":"full_account"})", R"({"mode": "full_account"})"},
      {R"({"mode":"single_db","db_name":")" + db + "\"}", R"({"mode": "single_db", "db_name": ")" + db + "\"}"},
  };
  for (const auto& c : cases) {
    const std::string job = job_of(confirm(t.as, "restore", init_restore(t.as, c.mode)));
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE kind = 'restore_run' AND id = '" + job + "'"),
              fmt::format(R"({{"mode": {}, "account_id": "{}", "snapshot_id": "4f2a9c1d", "requested_by": "{}"}})",
                          c.payload_mode, text(t.account), text(t.user)));
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM audit_log WHERE action = 'backups.restore.user' AND actor_user_id = "
                                "'{}' AND target_id = '{}' AND details->>'job_id' = '{}'",
                                text(t.user), text(t.account), job)),
              1);
  }
}

}  // namespace
}  // namespace usertest
