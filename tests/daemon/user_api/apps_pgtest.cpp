// The application routes of a Node or Python site (settings, control, environment) and the
// runtime list, with the daemon's own authentication and the development helpers: what each
// route answers and stores, what reached the helper of the account's host and in which order,
// and what a refused request leaves alone.
#include "overlap.hpp"
#include "user_fixture.hpp"

#include "../jobs/local_host.hpp"

#include "daemon/apps/app_env.hpp"
#include "daemon/routes/user/sites/app.hpp"
#include "daemon/secretbox.hpp"
#include "support/lock_holder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace usertest {
namespace {

namespace hc = helper_client;
using http::Method;
const Method GET = Method::get;
const Method POST = Method::post;
const Method PUT = Method::put;
const Method PATCH = Method::patch;

// One user with one hosting account and a session, and one enabled version of each runtime: node
// 20 and python 3.12. The tests send requests through the routes, then compare the rows with what
// local_helper and remote_helper recorded.
class AppRoutes : public UserFixture {
 protected:
  uuid me{}, account{};
  As session;
  halvenord::Key32 key{};
  // Given out by site() to each site that names no port. The fixture is new for each test, so a
  // test's first site has 31001, which some expected texts spell out.
  int next_port = 31001;

  void SetUp() override {
    UserFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this stops the rest from
    // running on a half-built fixture.
    if (HasFatalFailure()) return;
    // A fixed key with differing bytes (1, 8, 15, ...). The fixture keeps its own copy so that a
    // test can open what the routes have sealed.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    state.master_key = std::make_shared<const halvenord::Key32>(key);
    const fs::path runtimes = dir / "runtimes";
    fs::create_directories(runtimes / "node-20/bin");
    fs::create_directories(runtimes / "python-3.12/bin");
    // Empty files, so that each bin_path inserted below names something that exists under
    // runtimes_root.
    std::ofstream(runtimes / "node-20/bin/node") << "";
    std::ofstream(runtimes / "python-3.12/bin/python3") << "";
    exec(fmt::format("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
                     "(gen_random_uuid(), 'node', '20', '{0}/node-20/bin/node', true), "
                     "(gen_random_uuid(), 'python', '3.12', '{0}/python-3.12/bin/python3', true)",
                     runtimes.string()));
    state.runtimes_root = std::make_shared<const std::string>(runtimes.string() + "/");
    // Serves once the key and the runtimes root are in the state; the user and the account can
    // follow, as they are only rows.
    serve();
    me = add_user();
    account = make_account(me);
    session = user_session(me);
  }

  // A site of `owner` with these launch settings (SQL literals).
  uuid site(const uuid& owner, const std::string& app_type = "node", const std::string& runtime_version = "'20'",
            const std::string& startup = "'npm:start'", const std::string& server = "NULL",
            std::string port = "") {
    const uuid id = random_id();
    // An empty port takes the next number, while "NULL" stores none, as for a site whose
    // provisioning did not get that far.
    if (port.empty()) port = std::to_string(next_port++);
    // Version, startup, server and port go in as SQL literals, so a text brings its own quotes
    // ("'20'"), but app_type is quoted here. The last part of document_root is the first 8
    // characters of the id, which the drop-in test expects to find in WorkingDirectory.
    exec("INSERT INTO sites (id, account_id, slug, app_type, document_root, status, runtime_version, app_startup, "
         "app_server, app_status, app_port) VALUES ('" + text(id) + "', '" + text(owner) + "', 's" +
         text(id).substr(0, 8) + "', '" + app_type + "', '/home/u/apps/" + text(id).substr(0, 8) + "', 'active', " +
         runtime_version + ", " + startup + ", " + server + ", 'stopped', " + port + ")");
    return id;
  }
  // concat_ws leaves out NULLs, so a site without a version reads "npm:start|-|stopped", with no
  // empty field in front. Only the server has a placeholder.
  std::string settings(const uuid& s) {
    return value("SELECT concat_ws('|', runtime_version, app_startup, coalesce(app_server, '-'), app_status) FROM "
                 "sites WHERE id = '" + text(s) + "'");
  }
  // Keeps the order of arrival, so comparing the whole list checks which calls were made, how
  // many, and in which order.
  static std::vector<hc::Verb> verbs(const dev_helper::DevHelper& h) {
    std::vector<hc::Verb> out;
    for (const auto& r : h.received()) out.push_back(r.verb);
    return out;
  }
  // Picks the requests of one type, in order of arrival. They are copies, so they stay usable
  // after clear_received().
  template <class T>
  static std::vector<T> received(const dev_helper::DevHelper& h) {
    std::vector<T> out;
    for (const auto& r : h.received())
      if (const auto* v = r.request.get_if<T>()) out.push_back(*v);
    return out;
  }
  static std::string file_of(const hc::req::WriteAppEnv& w) {
    const auto& b = w.rendered_env_bytes.value;
    return std::string(b.begin(), b.end());
  }
  // The map cannot hold a name twice and hands the names over in byte order, so a test about
  // duplicates has to write its JSON by hand. `extra` is pasted after the vars object and must
  // bring its own comma, as in ,"restart":true.
  std::string put_env(const std::map<std::string, std::string>& vars, const std::string& extra = "") {
    boost::json::object v;
    for (const auto& [k, val] : vars) v[k] = val;
    return R"({"vars":)" + hv::json::to_string(boost::json::value(v)) + extra + "}";
  }
  std::string uid() { return value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'"); }
};

// The live state is an extra to the stored settings: when the helper fails, answers with another
// kind or cannot be reached, the reply is still 200 with the same settings and live_status null.
// Bodies are compared whole, so the order of the members counts too.
TEST_F(AppRoutes, GetAnswersTheStoredSettingsAndTheUnitsLiveState) {
  const uuid s = site(account, "python", "'3.12'", "'app:main'", "'uvicorn'");
  const std::string stored = R"({"app_port":31001,"app_server":"uvicorn","app_startup":"app:main","app_status":"stopped",)"
                             R"("app_type":"python","live_status":)";
  const std::string tail = R"(,"runtime":"python","runtime_version":"3.12","site_id":")" + text(s) + R"("})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string live;
  };
  // The unroutable case comes last because nothing in this test makes the account routable again;
  // even the token's read after the loop is answered under that condition.
  const std::vector<Case> cases{
      {"scripted state",
       [&] { local_helper->set_app_status(text(s), hc::resp::AppStatusReport{false, "failed", 3}); },
       R"({"active":false,"exec_main_status":3,"sub_state":"failed"})"},
      {"helper error", [&] { local_helper->script(hc::Verb::ReadAppStatus, dev_helper::Fault::error(-32000, "down")); },
       "null"},
      {"wrong kind",
       [&] { local_helper->script(hc::Verb::ReadAppStatus, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong)); },
       "null"},
      {"no route to the host", [&] { router->mark_unroutable(account); }, "null"},
  };
  for (const auto& c : cases) {
    c.arrange();
    Reply r = send(session, GET, "/sites/" + text(s) + "/app");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, stored + c.live + tail) << c.name;
  }
  // A token reads it with sites.read.
  EXPECT_EQ(send(token(me, {"sites.read"}), GET, "/sites/" + text(s) + "/app").status, 200);
}

// Each field a PATCH leaves out or sends as null keeps its stored value, and the unit is written
// from the merged result. Even "{}" therefore writes the drop-in and leaves an audit row, which is
// why two of each are expected after two requests.
TEST_F(AppRoutes, PatchRewritesTheDropInThenStoresAndAuditsTheMergedSettings) {
  const uuid s = site(account, "python", "'3.12'", "'app:main'", "'gunicorn'");
  Reply r = send(session, PATCH, "/sites/" + text(s) + "/app", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"app_server":"gunicorn","app_startup":"app:main","note":"restart required for changes to take effect",)"
                    R"("runtime_version":"3.12","site_id":")" + text(s) + R"("})");
  auto units = received<hc::req::WriteAppUnit>(*local_helper);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].site_id, text(s));
  const std::string drop_in(units[0].drop_in_bytes.begin(), units[0].drop_in_bytes.end());
  const std::string user = value("SELECT os_username FROM hosting_accounts WHERE id = '" + text(account) + "'");
  // Only the two ends of the drop-in are compared; the command after ExecStart= is left open. The
  // port at the end is 31001 because this is the test's first site.
  EXPECT_TRUE(drop_in.starts_with("[Service]\nUser=" + user + "\nWorkingDirectory=/home/u/apps/" + text(s).substr(0, 8) +
                                  "\nExecStart="))
      << drop_in;
  EXPECT_TRUE(drop_in.ends_with("\nEnvironment=PORT=31001\nEnvironmentFile=/run/halvenore/app-env/" + text(s) + ".env\n"))
      << drop_in;

  // Null keeps, a value replaces; an unknown member such as "restart" is ignored.
  r = send(session, PATCH, "/sites/" + text(s) + "/app", R"({"app_server":"uvicorn","app_startup":null,"restart":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(settings(s), "3.12|app:main|uvicorn|stopped");
  // The database's text form of the details has a space after each colon and comma, unlike the
  // compact reply bodies. The newest row is taken because the "{}" request wrote one before it.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.app.config_changed' ORDER BY id DESC LIMIT 1"),
            R"({"app_server": "uvicorn", "app_startup": "app:main", "runtime_version": "3.12"})");
  EXPECT_EQ(audit_rows("site.app.config_changed"), 2);
  // Checked before the Node site below is patched, since that request would add a third call to
  // the list.
  EXPECT_EQ(verbs(*local_helper), (std::vector<hc::Verb>{hc::Verb::WriteAppUnit, hc::Verb::WriteAppUnit}));
  EXPECT_TRUE(remote_helper->received().empty());

  // A Node site stores a server it never uses.
  const uuid n = site(account);
  EXPECT_EQ(send(session, PATCH, "/sites/" + text(n) + "/app", R"({"app_server":"anything"})").status, 200);
  EXPECT_EQ(settings(n), "20|npm:start|anything|stopped");
}

// Each case has a site of its own, and its settings are read before and after the request. That no
// helper was asked and no audit row written is checked once at the end, for both loops together.
TEST_F(AppRoutes, APatchThatFailsAChangesNothingAndAsksNoHelper) {
  struct Case {
    std::string name;
    std::string type, version, startup, server, port;
    std::string body;
    int status;
    std::string detail;
  };
  // An empty port means the next free one and "NULL" means none. The "version first" site lacks
  // everything, yet the reply names the version, so that check comes before those of startup and
  // port. A missing port is a conflict (409) and not bad input, because the caller cannot supply
  // one.
  const std::vector<Case> cases{
      {"no version", "node", "NULL", "'npm:start'", "NULL", "", "{}", 422,
       "input validation: runtime_version: no runtime_version set"},
      {"no startup", "node", "'20'", "NULL", "NULL", "", "{}", 422, "input validation: app_startup: no app_startup set"},
      {"version first", "node", "NULL", "NULL", "NULL", "NULL", "{}", 422,
       "input validation: runtime_version: no runtime_version set"},
      {"not enabled", "node", "'20'", "'npm:start'", "NULL", "", R"({"runtime_version":"99"})", 422,
       "input validation: runtime_version: no enabled node runtime version '99'"},
      {"other kind's version", "python", "'3.12'", "'app:main'", "'gunicorn'", "", R"({"runtime_version":"20"})",
       422, "input validation: runtime_version: no enabled python runtime version '20'"},
      {"python without server", "python", "'3.12'", "'app:main'", "NULL", "", "{}", 422,
       "input validation: app_server: required for python sites"},
      {"python server", "python", "'3.12'", "'app:main'", "'gunicorn'", "", R"({"app_server":"flask"})", 422,
       "input validation: app_server: must be 'gunicorn' or 'uvicorn'"},
      {"no port", "node", "'20'", "'npm:start'", "NULL", "NULL", "{}", 409,
       "conflict: app has no allocated port — provision incomplete"},
  };
  for (const auto& c : cases) {
    const uuid s = site(account, c.type, c.version, c.startup, c.server, c.port);
    const std::string before = settings(s);
    Reply r = send(session, PATCH, "/sites/" + text(s) + "/app", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(problem_detail(r), c.detail) << c.name;
    EXPECT_EQ(settings(s), before) << c.name;
  }
  // Startups that would reach the unit's command line: blanks, control characters, '%'.
  struct Startup {
    std::string type, server, startup;
  };
  // In a systemd unit a blank starts a new argument, a newline starts a new directive and '%'
  // introduces a specifier, so any of them would change more than the startup's own text. The last
  // entry has none of these: it is refused because a Python startup needs both module and
  // callable, as in app:main.
  for (const auto& bad : std::vector<Startup>{{"node", "NULL", "npm:st art"},
                                              {"node", "NULL", "npm:start\nExecStartPre=/bin/sh"},
                                              {"node", "NULL", "npm:a%n"},
                                              {"node", "NULL", "server.js\t"},
                                              {"python", "'gunicorn'", "app:main --bind=0.0.0.0"},
                                              {"python", "'gunicorn'", "app:ma%in"},
                                              {"python", "'gunicorn'", "app\r:main"},
                                              {"python", "'gunicorn'", "app"}}) {
    // The stored startup is a valid one, so the 422 can only come from the value in the body.
    const uuid s = site(account, bad.type, bad.type == "node" ? "'20'" : "'3.12'",
                        bad.type == "node" ? "'npm:start'" : "'app:main'", bad.server);
    // Built by the JSON library so that tabs and line ends are escaped and reach the rule as
    // characters, instead of breaking the body's syntax.
    Reply r = send(session, PATCH, "/sites/" + text(s) + "/app",
                   hv::json::to_string(boost::json::value(boost::json::object{{"app_startup", bad.startup}})));
    EXPECT_EQ(r.status, 422) << bad.startup;
    EXPECT_TRUE(problem_detail(r).starts_with("input validation: app_startup: ")) << problem_detail(r);
    EXPECT_EQ(settings(s), bad.type == "node" ? "20|npm:start|-|stopped" : "3.12|app:main|gunicorn|stopped");
  }
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_EQ(audit_rows("site.app.config_changed"), 0);
}

// The helper has to accept the new unit before the row changes. If the row were stored first, a
// failed write would leave settings that the unit on the host does not have.
TEST_F(AppRoutes, APatchWhoseHelperFailsKeepsTheOldSettings) {
  const uuid s = site(account);
  struct Case {
    std::string name;
    dev_helper::Fault fault;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"error", dev_helper::Fault::error(-32000, "disk full"), "internal: helper: "},
           {"wrong kind", dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong),
            "internal: unexpected WriteAppUnit response: Pong"}}) {
    // Scripted anew for each case. Both faults end in a 500, but the detail tells a helper that
    // refused from one that answered with the wrong kind.
    local_helper->script(hc::Verb::WriteAppUnit, c.fault);
    Reply r = send(session, PATCH, "/sites/" + text(s) + "/app", R"({"app_startup":"npm:serve"})");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(problem_detail(r).starts_with(c.prefix)) << c.name << ": " << problem_detail(r);
    EXPECT_EQ(settings(s), "20|npm:start|-|stopped") << c.name;
  }
  EXPECT_EQ(audit_rows("site.app.config_changed"), 0);
}

// The stored status comes from what the helper reports after the action, not from the action
// alone. Active is "running" whatever was asked; inactive is "stopped" after a stop and "starting"
// after a start or restart. A stop after which the unit is still active thus stores "running".
TEST_F(AppRoutes, ControlStoresWhatTheUnitBecameAndPushesTheEnvironmentFirst) {
  struct Case {
    std::string action;
    std::optional<bool> scripted;  // none: the stand-in follows the action
    bool active;
    std::string status;
  };
  const std::vector<Case> cases{
      {"start", std::nullopt, true, "running"},   {"restart", std::nullopt, true, "running"},
      {"stop", std::nullopt, false, "stopped"},   {"start", false, false, "starting"},
      {"restart", false, false, "starting"},      {"stop", true, true, "running"},
      {"stop", false, false, "stopped"},
  };
  for (const auto& c : cases) {
    const std::string name = c.action + (c.scripted ? (*c.scripted ? " (stays active)" : " (stays inactive)") : "");
    // A new site for each case, so that neither a scripted state nor an audit row of one case
    // shows up in the next.
    const uuid s = site(account);
    if (c.scripted) local_helper->set_app_status(text(s), hc::resp::AppStatusReport{*c.scripted, "x", 0});
    local_helper->clear_received();
    // The body asks for a stop each time, yet the start and restart cases still do what their path
    // says: the action is taken from the path alone.
    Reply r = send(session, POST, "/sites/" + text(s) + "/app/" + c.action, R"({"action":"stop"})");
    ASSERT_EQ(r.status, 200) << name << ": " << r.body;
    EXPECT_EQ(r.body, fmt::format(R"({{"active":{},"app_status":"{}","site_id":"{}"}})", c.active, c.status, text(s)))
        << name;
    EXPECT_EQ(value("SELECT app_status FROM sites WHERE id = '" + text(s) + "'"), c.status) << name;
    EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.app." + c.action +
                    "' AND target_id = '" + text(s) + "'"),
              fmt::format(R"({{"active": {}}})", c.active))
        << name;
    // A stop needs no environment, so it makes one call. Start and restart write the file first,
    // because the unit reads it when it starts.
    const auto expected = c.action == "stop" ? std::vector<hc::Verb>{hc::Verb::AppControl}
                                             : std::vector<hc::Verb>{hc::Verb::WriteAppEnv, hc::Verb::AppControl};
    EXPECT_EQ(verbs(*local_helper), expected) << name;
    const auto control = received<hc::req::AppControl>(*local_helper);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].action, c.action == "start"  ? hc::AppAction::Start
                                 : c.action == "stop" ? hc::AppAction::Stop
                                                      : hc::AppAction::Restart);
  }
  // Stopping a stopped application asks again and records again.
  const uuid s = site(account);
  // The filter on target_id is needed here, as the stop cases of the loop have written rows with
  // the same action for other sites.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send(session, POST, "/sites/" + text(s) + "/app/stop").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'site.app.stop' AND target_id = '" + text(s) + "'"), 2);
}

// All cases share one site, since each must leave it "stopped" for the next. The count at the end
// then covers them all: no site.app row of any action.
TEST_F(AppRoutes, AFailedControlLeavesTheStatusAndWritesNoAuditRow) {
  const uuid s = site(account);
  struct Case {
    std::string name;
    std::string action;
    std::function<void()> arrange;
    std::string prefix;
    bool control_asked;
  };
  // control_asked tells how far the request got. When the environment cannot be written or the
  // host cannot be reached, AppControl must not arrive at all. The unroutable case is last because
  // the account stays that way.
  const std::vector<Case> cases{
      {"control error", "stop", [&] { local_helper->script(hc::Verb::AppControl, dev_helper::Fault::error(-32000, "no")); },
       "internal: helper: ", true},
      {"control wrong kind", "restart",
       [&] { local_helper->script(hc::Verb::AppControl, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong)); },
       "internal: unexpected AppControl response: Pong", true},
      // The start never follows an environment that could not be written.
      {"environment not written", "start",
       [&] { local_helper->script(hc::Verb::WriteAppEnv, dev_helper::Fault::error(-32000, "no")); }, "internal: helper: ",
       false},
      {"no route to the host", "start", [&] { router->mark_unroutable(account); }, "internal: host router: ", false},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so that the count of AppControl requests below belongs to this
    // case only.
    local_helper->clear_received();
    c.arrange();
    Reply r = send(session, POST, "/sites/" + text(s) + "/app/" + c.action);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(problem_detail(r).starts_with(c.prefix)) << c.name << ": " << problem_detail(r);
    EXPECT_EQ(value("SELECT app_status FROM sites WHERE id = '" + text(s) + "'"), "stopped") << c.name;
    EXPECT_EQ(received<hc::req::AppControl>(*local_helper).size(), c.control_asked ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'site.app.%'"), 0);
}

// Two different refusals: the caller's own site of another type is a 409 that names the type,
// while a site of someone else is a plain 404, the same answer whatever its type.
TEST_F(AppRoutes, ASiteThatIsNoManagedAppOrNotTheCallersIsRefusedWithoutAHelperCall) {
  const uuid php = site(account, "php", "NULL", "NULL");
  // The type is compared with its case: "Node" is not "node", and the reply repeats it as stored.
  const uuid capital = site(account, "Node");
  const uuid other_account = make_account(add_user());
  const uuid theirs = site(other_account);
  struct Route {
    Method method;
    std::string suffix, body;
  };
  // The environment listing is left out of this table because it has no rule about the type; it is
  // checked separately below.
  const std::vector<Route> routes{{GET, "/app", ""},          {PATCH, "/app", "{}"},
                                  {POST, "/app/start", ""},   {POST, "/app/stop", ""},
                                  {POST, "/app/restart", ""}, {PUT, "/app/env", R"({"vars":{"A":"1"}})"}};
  for (const auto& rt : routes) {
    for (const auto& [s, type] : std::vector<std::pair<uuid, std::string>>{{php, "php"}, {capital, "Node"}}) {
      Reply r = send(session, rt.method, "/sites/" + text(s) + rt.suffix, rt.body);
      EXPECT_EQ(r.status, 409) << rt.suffix;
      EXPECT_EQ(problem_detail(r), "conflict: site app_type '" + type + "' is not a managed app (node/python)");
    }
    Reply r = send(session, rt.method, "/sites/" + text(theirs) + rt.suffix, rt.body);
    EXPECT_EQ(r.status, 404) << rt.suffix;
    EXPECT_EQ(problem_detail(r), "not found");
  }
  EXPECT_EQ(send(session, GET, "/sites/" + text(theirs) + "/app/env").status, 404);
  // The listing answers for any owned site.
  Reply listed = send(session, GET, "/sites/" + text(php) + "/app/env");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"items":[]})");
  // Covers all the requests above, including the PUTs, which must not have stored a row either.
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_TRUE(remote_helper->received().empty());
  EXPECT_EQ(count("SELECT count(*) FROM site_app_env"), 0);
}

TEST(AppEnvFile, ValuesAreQuotedWithBackslashAndQuoteEscaped) {
  struct Case {
    std::string value, line;
  };
  const std::vector<Case> cases{
      {"plain", R"(V="plain")"},
      {R"(say "hi")", R"(V="say \"hi\"")"},
      {R"(C:\dir\)", R"(V="C:\\dir\\")"},
      {"\\", R"(V="\\")"},
      {"$HOME and ${PATH}", R"(V="$HOME and ${PATH}")"},
      {"  blanks\tand tab  ", "V=\"  blanks\tand tab  \""},
      {"a=b=c", R"(V="a=b=c")"},
      {"'single'", R"(V="'single'")"},
      {"grüße ✓", "V=\"grüße ✓\""},
      {"", R"(V="")"},
  };
  for (const auto& c : cases) EXPECT_EQ(halvenord::apps::render_env({{"V", c.value}}), c.line + "\n") << c.value;
  // The lines come out in byte order whatever the input order: capitals, then the underscore, then
  // small letters. An empty set renders as an empty text, without a line end.
  EXPECT_EQ(halvenord::apps::render_env({{"B", "2"}, {"A", "1"}, {"a", "3"}, {"_", "4"}}),
            "A=\"1\"\nB=\"2\"\n_=\"4\"\na=\"3\"\n");
  EXPECT_EQ(halvenord::apps::render_env({}), "");
}

// Follows one set to each place it goes: the file sent to the helper has the escaped plaintext,
// the table has sealed values, and the listing and the audit row have names only. The body holds
// "B" twice; the later value wins, so five members count as 4.
TEST_F(AppRoutes, PutEnvSealsTheSetWritesTheEscapedFileAndListsOnlyNames) {
  const uuid s = site(account);
  Reply r = send(session, PUT, "/sites/" + text(s) + "/app/env",
                 R"({"vars":{"b":"x","DB_URL":"postgres://u:p@h/d?a=1&b=\"2\"","_T":"tail\\","B":"2","B":"3"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"count":4,"restarted":false,"site_id":")" + text(s) + R"("})");

  // The mask has the same eight characters for each value, so it does not tell the length. A token
  // with sites.read gets it as well.
  Reply listed = send(token(me, {"sites.read"}), GET, "/sites/" + text(s) + "/app/env");
  EXPECT_EQ(listed.body, R"({"items":[{"key":"B","value":"********"},{"key":"DB_URL","value":"********"},)"
                         R"({"key":"_T","value":"********"},{"key":"b","value":"********"}]})");

  const auto written = received<hc::req::WriteAppEnv>(*local_helper);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].site_id, text(s));
  EXPECT_EQ(std::to_string(written[0].account_uid), uid());
  EXPECT_EQ(file_of(written[0]), "B=\"3\"\nDB_URL=\"postgres://u:p@h/d?a=1&b=\\\"2\\\"\"\n_T=\"tail\\\\\"\nb=\"x\"\n");

  // The stored values open to the plaintext; none is stored in the clear.
  const std::map<std::string, std::string> plain{
      {"B", "3"}, {"DB_URL", "postgres://u:p@h/d?a=1&b=\"2\""}, {"_T", "tail\\"}, {"b", "x"}};
  for (const auto& [name, expected] : plain) {
    const std::string hex = value("SELECT value FROM site_app_env WHERE site_id = '" + text(s) + "' AND key = '" + name + "'");
    // Sealing adds 28 bytes and hex doubles the size: "3" is 1 + 28 = 29 bytes, stored as 58
    // digits.
    EXPECT_EQ(hex.size(), 2 * (expected.size() + 28)) << name;
    std::vector<std::uint8_t> sealed;
    // Reads two digits at a time back into a byte, since open takes the raw bytes. Encoding them
    // again below must give the stored text exactly, so the case of the digits is checked too.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) sealed.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    auto opened = halvenord::secretbox::open(key, sealed);
    ASSERT_TRUE(opened.has_value()) << name;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), expected) << name;
    EXPECT_EQ(hex, halvenord::routes::user::sites::app::to_hex(sealed)) << name;
  }
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.app.env_changed'"),
            R"({"keys": ["B", "DB_URL", "_T", "b"]})");

  // An empty set clears the rows and writes an empty file.
  r = send(session, PUT, "/sites/" + text(s) + "/app/env", R"({"vars":{}})");
  EXPECT_EQ(r.body, R"({"count":0,"restarted":false,"site_id":")" + text(s) + R"("})");
  EXPECT_EQ(count("SELECT count(*) FROM site_app_env"), 0);
  EXPECT_EQ(file_of(received<hc::req::WriteAppEnv>(*local_helper).back()), "");
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.app.env_changed' ORDER BY id DESC LIMIT 1"),
            R"({"keys": []})");

  // The array form: vars, then restart.
  EXPECT_EQ(send(session, PUT, "/sites/" + text(s) + "/app/env", R"([{"A":"1"}])").status, 200);
  // An empty array lacks even vars, which is required; restart may be left out, as the line before
  // shows.
  EXPECT_EQ(send(session, PUT, "/sites/" + text(s) + "/app/env", R"([])").status, 422);
}

// Two replacements of one site's set that overlap (both held up by a writer of the stored rows)
// leave one of the two sets, never their union.
TEST_F(AppRoutes, TwoOverlappingEnvReplacementsLeaveOneOfTheSets) {
  const uuid s = site(account);
  const std::string path = "/sites/" + text(s) + "/app/env";
  // Gives the holder a row to lock. Both replacements must remove it, so neither gets past it
  // while the lock is held.
  ASSERT_EQ(send(session, PUT, path, put_env({{"OLD", "0"}})).status, 200);
  hv::test::LockHolder holder(conninfo, "SELECT 1 FROM site_app_env WHERE site_id = '" + text(s) + "' FOR UPDATE", 2);
  ASSERT_EQ(holder.wait_locked(), "");
  // Returns once both replies are in, so the lock has been released by then; finish() only reports
  // how the holder itself fared.
  const auto [a, b] = run(both_at_once(user_port(), put_call(session, path, put_env({{"A1", "1"}, {"A2", "2"}})),
                                       put_call(session, path, put_env({{"B1", "1"}}))));
  ASSERT_EQ(holder.finish(), "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  const std::string keys =
      value("SELECT string_agg(key, ',' ORDER BY key) FROM site_app_env WHERE site_id = '" + text(s) + "'");
  // "A1,A2,B1" would mean that both had inserted after deleting only what they saw at first. OLD
  // must be gone either way.
  EXPECT_TRUE(keys == "A1,A2" || keys == "B1") << keys;
}

// A name starts with an ASCII letter or underscore, goes on with letters, digits or underscores,
// and has at most 256 bytes. A value may hold anything but NUL, CR and LF, since the file has one
// line per variable. A set has at most 200 entries.
TEST_F(AppRoutes, EnvNamesValuesAndCountFollowOneRule) {
  const uuid s = site(account);
  // A stored set that the refused requests below must leave as it is.
  ASSERT_EQ(send(session, PUT, "/sites/" + text(s) + "/app/env", put_env({{"KEEP", "1"}})).status, 200);
  local_helper->clear_received();
  std::map<std::string, std::string> two_hundred, too_many;
  // V000 to V199 are exactly 200 names and are accepted; V200 makes 201 and is refused.
  for (int i = 0; i < 200; ++i) two_hundred[fmt::format("V{:03}", i)] = "x";
  too_many = two_hundred;
  too_many["V200"] = "x";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"1A", put_env({{"1A", "x"}}), 422, R"(input validation: env.key: invalid env var name: "1A")"},
      {"A-B", put_env({{"A-B", "x"}}), 422, R"(input validation: env.key: invalid env var name: "A-B")"},
      {"A.B", put_env({{"A.B", "x"}}), 422, R"(input validation: env.key: invalid env var name: "A.B")"},
      {"accent", put_env({{"CAFÉ", "x"}}), 422, "input validation: env.key: invalid env var name: \"CAFÉ\""},
      {"empty", put_env({{"", "x"}}), 422, R"(input validation: env.key: invalid env var name: "")"},
      {"257 bytes", put_env({{std::string(257, 'N'), "x"}}), 422,
       "input validation: env.key: invalid env var name: \"" + std::string(257, 'N') + "\""},
      {"escaped", R"({"vars":{"A\"\\\t\n\u0000\u0001":"x"}})", 422,
       R"(input validation: env.key: invalid env var name: "A\"\\\t\n\0\u{1}")"},
      {"CR", put_env({{"A", "a\rb"}}), 422, "input validation: vars: value for A contains NUL/newline"},
      {"LF", put_env({{"A", "a\nb"}}), 422, "input validation: vars: value for A contains NUL/newline"},
      {"NUL", R"({"vars":{"A":"a\u0000b"}})", 422, "input validation: vars: value for A contains NUL/newline"},
      {"first in byte order", put_env({{"a", "x\n"}, {"B", "y\r"}}), 422,
       "input validation: vars: value for B contains NUL/newline"},
      {"name before value", put_env({{"A", "\n"}, {"0", "x"}}), 422,
       R"(input validation: env.key: invalid env var name: "0")"},
      {"the panel's port", put_env({{"NODE_ENV", "production"}, {"PORT", "3000"}}), 422,
       "input validation: env.key: PORT is set by the panel"},
      {"201", put_env(too_many), 422, "input validation: vars: too many env vars (max 200)"},
      {"restart null", R"({"vars":{},"restart":null})", 422, ""},
      {"no vars", R"({"restart":true})", 422, ""},
      {"vars not an object", R"({"vars":[]})", 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = send(session, PUT, "/sites/" + text(s) + "/app/env", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty detail marks a body refused while it was being read, before the rules for names and
    // values. That reply is a plain message and has no problem detail to compare.
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << c.name;
    else EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body")) << c.name << ": " << r.body;
  }
  EXPECT_EQ(value("SELECT string_agg(key, ',') FROM site_app_env"), "KEEP");
  EXPECT_TRUE(local_helper->received().empty());

  // The accepted side of the same limits: 200 entries, a name of 256 bytes, and "port", which is
  // free because only the capital PORT belongs to the panel. "path" and "PATH" are two names.
  const std::vector<std::pair<std::string, std::string>> accepted{
      {"200", put_env(two_hundred)},
      {"names", put_env({{"_1", "x"}, {"a", "x"}, {"Z_9", "x"}, {"path", "x"}, {"PATH", "x"}, {"port", "x"},
                         {std::string(256, 'N'), "x"}})},
      {"values", put_env({{"A", "tab\there = \"quoted\" 'single' $X \\"}})},
  };
  for (const auto& [name, body] : accepted) {
    Reply r = send(session, PUT, "/sites/" + text(s) + "/app/env", body);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  }
  // Each accepted PUT replaced the one before, so of the 200 rows and the seven names only the
  // last set's single row is left.
  EXPECT_EQ(count("SELECT count(*) FROM site_app_env"), 1);
  EXPECT_EQ(file_of(received<hc::req::WriteAppEnv>(*local_helper).back()),
            "A=\"tab\there = \\\"quoted\\\" 'single' $X \\\\\"\n");
}

// Once the environment has been written, a restart that fails does not fail the request: the reply
// is 200 with restarted false. A failed write of the file is a 500, and the restart is then not
// reached. The new rows are stored in both cases.
TEST_F(AppRoutes, PutEnvRestartsOnRequestAndKeepsTheNewRowsWhenTheHelperFails) {
  const uuid s = site(account);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool restarted;
    std::string status;
  };
  // The cases share one site and their order matters: the two failures come first, while the
  // status is still "stopped", so that an unwanted change would show. restarted says that the
  // helper took the restart, not that the application is up: the last case has it true with the
  // status "starting".
  const std::vector<Case> cases{
      {"refused", [&] { local_helper->script(hc::Verb::AppControl, dev_helper::Fault::error(-32000, "no")); }, false,
       "stopped"},
      {"wrong kind",
       [&] { local_helper->script(hc::Verb::AppControl, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong)); },
       false, "stopped"},
      {"comes up", [] {}, true, "running"},
      {"still coming up",
       [&] { local_helper->set_app_status(text(s), hc::resp::AppStatusReport{false, "activating", 0}); }, true,
       "starting"},
  };
  for (const auto& c : cases) {
    local_helper->clear_received();
    // A scripted fault must be used up by one call, as "comes up" arranges nothing and expects the
    // restart to work.
    c.arrange();
    Reply r = send(session, PUT, "/sites/" + text(s) + "/app/env", put_env({{"A", "1"}}, R"(,"restart":true)"));
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(body_of(r).at("restarted").as_bool(), c.restarted) << c.name;
    EXPECT_EQ(value("SELECT app_status FROM sites WHERE id = '" + text(s) + "'"), c.status) << c.name;
    EXPECT_EQ(verbs(*local_helper), (std::vector<hc::Verb>{hc::Verb::WriteAppEnv, hc::Verb::AppControl})) << c.name;
  }
  // Without `restart` nothing restarts.
  local_helper->clear_received();
  EXPECT_EQ(send(session, PUT, "/sites/" + text(s) + "/app/env", put_env({{"A", "1"}})).status, 200);
  EXPECT_EQ(verbs(*local_helper), std::vector<hc::Verb>{hc::Verb::WriteAppEnv});

  // A helper that fails the write: 500, yet the new names are stored (the next start writes
  // them), and the stored change has its audit row.
  const auto audited = audit_rows("site.app.env_changed");
  local_helper->script(hc::Verb::WriteAppEnv, dev_helper::Fault::error(-32000, "disk full"));
  Reply r = send(session, PUT, "/sites/" + text(s) + "/app/env", put_env({{"NEW", "v"}}, R"(,"restart":true)"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: helper: ")) << problem_detail(r);
  EXPECT_EQ(send(session, GET, "/sites/" + text(s) + "/app/env").body, R"({"items":[{"key":"NEW","value":"********"}]})");
  EXPECT_EQ(audit_rows("site.app.env_changed"), audited + 1);
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.app.env_changed' ORDER BY id DESC LIMIT 1"),
            R"({"keys": ["NEW"]})");
  local_helper->clear_received();
  // The start reads the rows again, so the host gets the set that the failed write did not
  // deliver.
  ASSERT_EQ(send(session, POST, "/sites/" + text(s) + "/app/start").status, 200);
  const auto written = received<hc::req::WriteAppEnv>(*local_helper);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(file_of(written[0]), "NEW=\"v\"\n");
}

// Runs each kind of request once for an account marked remote. The local helper's empty record
// shows that no call fell back to the panel's host.
TEST_F(AppRoutes, AnAccountOnAnotherHostIsServedByThatHostsHelperOnly) {
  router->mark_remote(account);
  const uuid s = site(account);
  EXPECT_EQ(send(session, PUT, "/sites/" + text(s) + "/app/env", put_env({{"A", "1"}})).status, 200);
  EXPECT_EQ(send(session, PATCH, "/sites/" + text(s) + "/app", "{}").status, 200);
  EXPECT_EQ(send(session, POST, "/sites/" + text(s) + "/app/restart").status, 200);
  remote_helper->set_app_status(text(s), hc::resp::AppStatusReport{true, "running", 0});
  Reply got = send(session, GET, "/sites/" + text(s) + "/app");
  EXPECT_EQ(body_of(got).at("live_status").at("sub_state").as_string(), "running");
  // In order: the PUT writes the environment, the PATCH the unit, the restart the environment
  // again and then the control, and the GET reads the status.
  EXPECT_EQ(verbs(*remote_helper), (std::vector<hc::Verb>{hc::Verb::WriteAppEnv, hc::Verb::WriteAppUnit,
                                                          hc::Verb::WriteAppEnv, hc::Verb::AppControl,
                                                          hc::Verb::ReadAppStatus}));
  EXPECT_TRUE(local_helper->received().empty());
}

// The daemon's own host router in front of the in-process helper of the panel's host and an
// enrolled host's helper reached over mutual TLS.
class AppRoutesOnHosts : public AppRoutes {
 protected:
  // Brings its own helpers, apart from the base fixture's local_helper and remote_helper, which
  // are expected to receive nothing here.
  jobstest::LocalHost host;
  void SetUp() override {
    AppRoutes::SetUp();
    if (HasFatalFailure()) return;
    // Comes after the base SetUp, so that the state it is given already has the key and the
    // runtimes. serve() follows so that the application uses the state as it is after this.
    ASSERT_EQ(host.start(ioc, conninfo, dir / "host", state), "");
    serve();
  }
  void TearDown() override {
    // The base goes first and host.stop last, so the helpers are still there while the application
    // is taken down.
    AppRoutes::TearDown();
    host.stop(ioc);
  }
};

TEST_F(AppRoutesOnHosts, AnAccountOnAnEnrolledHostIsServedThereOverMutualTls) {
  const uuid local_site = site(account);
  const uuid far = add_user();
  const uuid remote_account = make_account(far);
  // The host_id on the account decides where its calls go; the session's own account keeps the one
  // it was made with and stays on the panel's host.
  exec("UPDATE hosting_accounts SET host_id = '" + host.remote->host_id_text() + "' WHERE id = '" +
       text(remote_account) + "'");
  const uuid remote_site = site(remote_account);
  // The same four requests for both accounts, so that one expected list of calls holds for both
  // helpers.
  for (const auto& [s, who] : std::vector<std::pair<uuid, As>>{{remote_site, user_session(far)}, {local_site, session}}) {
    ASSERT_EQ(send(who, PUT, "/sites/" + text(s) + "/app/env", put_env({{"K", "v w"}})).status, 200);
    ASSERT_EQ(send(who, PATCH, "/sites/" + text(s) + "/app", "{}").status, 200);
    Reply r = send(who, POST, "/sites/" + text(s) + "/app/restart");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r).at("app_status").as_string(), "running");
    r = send(who, GET, "/sites/" + text(s) + "/app");
    EXPECT_TRUE(body_of(r).at("live_status").at("active").as_bool()) << r.body;
  }
  const std::vector<hc::Verb> expected{hc::Verb::WriteAppEnv, hc::Verb::WriteAppUnit, hc::Verb::WriteAppEnv,
                                       hc::Verb::AppControl, hc::Verb::ReadAppStatus};
  for (const auto* h : {&host.remote->helper(), host.helper.get()}) {
    // Each helper must have seen its own account's site only, so a request sent to the wrong host
    // shows up as a foreign site id.
    const std::string expected_site = h == host.helper.get() ? text(local_site) : text(remote_site);
    std::vector<hc::Verb> app_verbs;
    for (const auto& r : h->received()) {
      // Pings are not caused by one of the four requests, so they are left out of the comparison.
      if (r.verb == hc::Verb::Ping) continue;
      app_verbs.push_back(r.verb);
      if (const auto* w = r.request.get_if<hc::req::WriteAppEnv>()) {
        EXPECT_EQ(w->site_id, expected_site);
        EXPECT_EQ(file_of(*w), "K=\"v w\"\n");
      }
    }
    EXPECT_EQ(app_verbs, expected) << expected_site;
  }
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_TRUE(remote_helper->received().empty());
}

TEST_F(AppRoutes, RuntimesListsTheEnabledRowsInTextOrder) {
  // Removes the two versions that SetUp inserted, which also gives the empty list to check first.
  exec("DELETE FROM runtime_versions");
  Reply r = send(session, GET, "/runtimes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[]})");
  exec("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
       "(gen_random_uuid(), 'python', '3.12', '/p', true), (gen_random_uuid(), 'node', '8', '/n', true), "
       "(gen_random_uuid(), 'node', '20', '/n', true), (gen_random_uuid(), 'node', '18', '/n', true), "
       "(gen_random_uuid(), 'node', '16', '/n', false), (gen_random_uuid(), 'python', '2.7', '/p', false)");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Versions sort as text, character by character: "18", "20", "8". The disabled 16 and 2.7 do not
  // appear.
  const std::string node = R"({"runtime":"node","version":"18"},{"runtime":"node","version":"20"},)"
                           R"({"runtime":"node","version":"8"})";
  const std::string python = R"({"runtime":"python","version":"3.12"})";
  const std::vector<Case> cases{
      {"", 200, R"({"items":[)" + node + "," + python + "]}"},
      {"?runtime=node", 200, R"({"items":[)" + node + "]}"},
      {"?runtime=python&other=1", 200, R"({"items":[)" + python + "]}"},
  };
  for (const auto& c : cases) {
    r = send(token(me, {"sites.read"}), GET, "/runtimes" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // The filter takes the two exact names only. An empty value is refused as well, unlike a missing
  // parameter, which lists everything.
  for (const std::string q : {"ruby", "Node", "", "php"}) {
    r = send(session, GET, "/runtimes?runtime=" + q);
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_EQ(problem_detail(r), "input validation: runtime: must be 'node' or 'python'") << q;
  }
  // A repeated parameter is a 400, as the query itself cannot be read, while an unknown value is a
  // 422.
  r = send(session, GET, "/runtimes?runtime=node&runtime=python");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(send(nobody(), GET, "/runtimes").status, 401);
  // A valid token without the right scope is a 403, as opposed to the 401 for no caller at all.
  // sites.read was enough in the loop above.
  EXPECT_EQ(send(token(me, {"mail.read"}), GET, "/runtimes").status, 403);
}

}  // namespace
}  // namespace usertest
