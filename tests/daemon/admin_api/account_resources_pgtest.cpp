// The administrator's routes on one hosting account's resources over the admin listener: its
// files, its SSH keys and its backups. The account lives on the enrolled host of the
// remote-host fixture, whose development helper works on real files in its sandbox and runs
// restic for real on a repository of the test's own.
#include "../jobs/local_host.hpp"
#include "platform_fixture.hpp"
#include "support/services.hpp"

#include "daemon/secretbox.hpp"
#include "dev_helper/runner.hpp"
#include "helper_client/client.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace admintest {
namespace {

namespace fs = std::filesystem;
namespace hc = helper_client;
using http::Method;
const Method GET = Method::get, POST = Method::post, PUT = Method::put, DELETE = Method::delete_;

// Every byte percent-escaped, so that the query carries it as it is.
std::string escaped(const std::string& s) {
  std::string out;
  // Each byte gives a percent sign and two hex digits: "/" becomes %2F and NUL %00, so neither can
  // split or end the query value early.
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

// A JSON string's text ("" for anything else).
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

// A file that cannot be opened reads as "", so a comparison with "" holds for a missing file as
// well as for an empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent directories first, since an ofstream creates the file but not the directories
// on its way.
void put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// An OpenSSH public key made by ssh-keygen: type and base64 blob.
struct Key {
  std::string type, blob;
};
// Runs ssh-keygen in a shell and reads the public half back. The type given is ssh-keygen's name
// ("ed25519"), the one returned is the key file's own ("ssh-ed25519"). The random file name lets
// one test make several keys in the same directory. A failed command is recorded as a test failure
// but does not stop the caller.
Key keygen(const fs::path& dir, const std::string& type) {
  const fs::path key = dir / ("key-" + text(random_id()).substr(0, 8));
  const std::string cmd = "ssh-keygen -q -N '' -t " + type + " -C test -f " + key.string() + " </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Key k;
  std::istringstream words(slurp(key.string() + ".pub"));
  words >> k.type >> k.blob;
  return k;
}

// Shared ground of the tests here: a platform with the admin listener, an enrolled host with its
// own helper, an administrator and one hosting account on that host. The tests send requests as
// root and then look at the reply, the files in the helper's sandbox, the requests the helper
// recorded and the rows in the database.
class AccountResources : public PlatformFixture {
 protected:
  // Holds two helpers: the one of host.remote serves the enrolled host, host.helper is the panel's
  // own. Requests about the account must reach the first and leave the record of the second empty.
  jobstest::LocalHost host;
  halvenord::Key32 master{};
  As root;
  uuid owner{}, account{};
  std::string uid;
  fs::path repo;

  void SetUp() override {
    PlatformFixture::SetUp();
    // A fatal assertion ends only the function it stands in, so without this check a failed base
    // SetUp would be followed by calls on a half-built platform.
    if (HasFatalFailure()) return;
    // restic's own password for the one repository every backup of the enrolled host goes to.
    repo = dir / "repo";
    put_file(dir / "restic-password", "test repository password\n");
    dev_helper::DevHelperOptions remote;
    remote.restic = dev_helper::ResticBackend{
        .binary = "restic", .password_file = (dir / "restic-password").string(), .repository = repo.string()};
    ASSERT_EQ(host.start(ioc, conninfo, dir / "host", state, {}, std::move(remote)), "");
    for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i + 7);
    // The key is in the state before serve() brings the listener up, and the account is made after
    // the host has started, because on_host needs the enrolled host's id.
    state.master_key = std::make_shared<const halvenord::Key32>(master);
    serve();
    root = admin();
    owner = add_user("", "hosting_user");
    account = on_host(owner);
    uid = value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'");
    fs::create_directories(home());
    hv::test::give_to_account(home().string(), static_cast<std::uint32_t>(std::stoul(uid)));
  }
  // A file the account's own: the helper acts in the home as the account.
  void put(const fs::path& p, const std::string& content) {
    // Ownership is handed over for the home rather than for p, because put_file may also have made
    // directories on the way to p.
    put_file(p, content);
    hv::test::give_to_account(home().string(), static_cast<std::uint32_t>(std::stoul(uid)));
  }
  void TearDown() override {
    // The workers stop first, as stop_workers still takes the database from state, and the
    // platform is torn down next. The host itself goes last.
    host.stop_workers(ioc, *state.db);
    PlatformFixture::TearDown();
    host.stop(ioc);
  }

  // A hosting account of `user` on the enrolled host, home /home/u<uid>.
  uuid on_host(const uuid& user) {
    // make_account creates the row and the update moves it to the enrolled host. The home is
    // composed in SQL from the row's own os_uid: 5001 would give /home/u5001, the form home()
    // looks for below the sandbox.
    const uuid id = make_account(user);
    exec(fmt::format("UPDATE hosting_accounts SET host_id = '{}', home_dir = '/home/u' || os_uid WHERE id = '{}'",
                     host.remote->host_id_text(), text(id)));
    return id;
  }
  dev_helper::DevHelper& remote() { return host.remote->helper(); }
  // The real directory behind the home path in the account's row: requests carry the path without
  // the sandbox, the test opens the same files through it.
  fs::path home() { return remote().sandbox() / "root/home" / ("u" + uid); }
  std::string base() { return "/accounts/" + text(account); }

  // The requests of one verb that reached the enrolled host.
  template <class T>
  std::vector<T> received() {
    // The copies keep the order of the helper's record, so back() is read as the latest request;
    // clear_received() starts the record afresh.
    std::vector<T> out;
    for (const auto& r : remote().received())
      if (const auto* v = r.request.get_if<T>()) out.push_back(*v);
    return out;
  }
  // Looks at both helpers, so a request sent to the wrong one counts too.
  bool nothing_asked() { return remote().received().empty() && host.helper->received().empty(); }

  // The tests expect one row per subscribed channel: an event with three channels queues three.
  std::int64_t webhooks(const std::string& event) {
    return count("SELECT count(*) FROM outgoing_webhooks WHERE event_type = '" + event + "'");
  }
  // Stores an alert setting with random channel ids. They are joined as SQL expressions with a
  // comma before each but the first, so two channels give "gen_random_uuid(),gen_random_uuid()"
  // inside the ARRAY brackets.
  void subscribe(const std::string& event, int channels) {
    std::string ids;
    for (int i = 0; i < channels; ++i) ids += std::string(i ? "," : "") + "gen_random_uuid()";
    exec("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES (gen_random_uuid(), '" + event +
         "', ARRAY[" + ids + "])");
  }

  static std::string job_of(const Reply& r) {
    const auto doc = body_of(r);
    const auto* id = doc.is_object() ? doc.as_object().if_contains("job_id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }
  // The job's final status ("succeeded", "failed: <error>"), once the workers have given it one.
  std::string finished(const std::string& job) {
    // The workers are started on ioc, so the wait is spent running that io_context between
    // queries. The query finds no row until the status is final, and coalesce turns the NULL of a
    // missing error into "", leaving "succeeded" alone. After five minutes the text "still
    // running" fails the caller's comparison.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
      const std::string status = value("SELECT status::text || coalesce(': ' || error, '') FROM jobs WHERE id = '" +
                                       job + "' AND status IN ('succeeded', 'failed')");
      if (!status.empty()) return status;
      ioc.run_for(std::chrono::milliseconds(50));
    }
    return "still running";
  }
};

// ---- files ----

TEST_F(AccountResources, AWrittenFileIsListedAndReadBackOnTheAccountsHost) {
  // Follows one file through write, listing and read: the query carries path and mode, the helper
  // receives the mode with the account's uid and home, and the bytes land in the sandbox.
  const Reply put = send(root, PUT, base() + "/files/raw?path=probe.txt&mode=0640", "hello", "text/plain");
  ASSERT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(slurp(home() / "probe.txt"), "hello");
  const auto writes = received<hc::req::FsWriteFile>();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].mode, 0640);
  EXPECT_EQ(std::to_string(writes[0].account_uid), uid);
  EXPECT_EQ(writes[0].account_home, "/home/u" + uid);

  const Reply listed = send(root, GET, base() + "/files?path=");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto entries_doc = body_of(listed);
  // entries refers into entries_doc, so the document needs a name: taken from the temporary
  // body_of(listed), the array would be gone after this statement.
  const auto& entries = entries_doc.at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("name"), "probe.txt");
  EXPECT_EQ(entries[0].at("size"), 5);
  // The mask leaves out file type bits, should the listing carry them: 0100640 & 07777 is 0640.
  EXPECT_EQ(entries[0].at("mode").to_number<std::uint32_t>() & 07777, 0640u);

  const Reply raw = send(root, GET, base() + "/files/raw?path=probe.txt");
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.header("content-type"), "application/octet-stream");
  EXPECT_EQ(raw.body, "hello");

  // The change is recorded on the account, the reads are not; the panel's own helper saw nothing.
  const auto rows = audit_rows("admin.fs.write");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("target_kind"), "hosting_account");
  EXPECT_EQ(str(rows[0].at("target_id")), text(account));
  EXPECT_EQ(str(rows[0].at("actor_user_id")), text(admin_id));
  EXPECT_EQ(boost::json::serialize(rows[0].at("details")), R"({"path":"probe.txt"})");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'admin.fs.%'"), 1);
  EXPECT_TRUE(host.helper->received().empty());
}

TEST_F(AccountResources, PathsLeavingTheHomeAreRefusedAtEveryFileRouteBeforeAnythingIsAsked) {
  // Seven paths over seven requests, 49 in all: an absolute path, three that climb out (a/../../b
  // goes down one level and up two) and three with control characters. The explicit length keeps
  // the NUL, at which a plain literal would end.
  const std::vector<std::string> hostile{"/etc/passwd", "../../../etc/shadow", "..", "a/../../b", std::string("a\0b", 3),
                                         "a\rb", "a\nb"};
  for (const auto& p : hostile) {
    // The same path in two spellings: q percent-escaped for the query, j as a quoted JSON string
    // for a body. Rename appears twice below so that both its source and its destination are
    // tried.
    const std::string q = escaped(p), j = hv::json::to_string(p);
    const struct {
      Method method;
      std::string target, body;
    } calls[] = {
        {GET, "/files?path=" + q, ""},
        {DELETE, "/files?recursive=true&path=" + q, ""},
        {GET, "/files/raw?path=" + q, ""},
        {PUT, "/files/raw?path=" + q, "content"},
        {POST, "/files/rename", R"({"src":)" + j + R"(,"dst":"b"})"},
        {POST, "/files/rename", R"({"src":"a","dst":)" + j + "}"},
        {POST, "/files/chmod", R"({"path":)" + j + R"(,"mode":"644"})"},
    };
    // The text of the refusal is left unchecked only for a NUL inside a JSON body. The PUT has a
    // raw body and its path in the query, so even its NUL has to meet the path rule.
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
      const Reply r = send(root, c.method, base() + c.target, c.body);
      EXPECT_EQ(r.status, 422) << r.body;
      // NUL in a JSON text is refused by the body reader, the rest by the path rule.
      if (p.find('\0') == std::string::npos || c.body.empty() || c.method == PUT)
        EXPECT_TRUE(problem_detail(r).ends_with(": must be a relative path inside the home directory")) << r.body;
    }
  }
  EXPECT_TRUE(nothing_asked());
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'admin.fs.%'"), 0);
}

TEST_F(AccountResources, ARawReadStopsAtTheLimitWithoutReadingTheFile) {
  const std::uint64_t limit = hc::max_file_read_bytes;
  std::string content(limit, 'x');
  content.front() = 'a';
  content.back() = 'z';
  put(home() / "big/at-limit.bin", content);
  // 50 MiB travel from the helper as a JSON array of numbers: a slow exchange on a busy machine,
  // whose answer the servers may take their time to write.
  server_options.write_timeout = std::chrono::minutes(20);
  // The listener from SetUp was started before the new write timeout was set, so serve() runs
  // again, and admin_port() is asked only after it.
  serve();
  http::ClientOptions slow;
  // Three clocks cover this exchange: the server's write timeout, the client's total and the limit
  // given to run. All are set to 20 minutes, since the shortest would cut the transfer off.
  slow.total_timeout = std::chrono::minutes(20);
  auto client = http::Client::make(slow);
  ASSERT_TRUE(client.has_value());
  http::ClientRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(admin_port()) + "/api/admin/v1" + base() +
            "/files/raw?path=big/at-limit.bin";
  get.headers.add("cookie", root.cookie);
  auto whole = run(client->send(std::move(get)), std::chrono::minutes(20));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  ASSERT_EQ(whole->status, 200) << whole->body.substr(0, 300);
  // Compared inside EXPECT_TRUE, so a mismatch prints the size and not two bodies of 50 MiB.
  EXPECT_TRUE(whole->body == content) << whole->body.size();

  // One byte past the limit: the file has 52428801 bytes, while the refusal names the limit,
  // 52428800.
  content += 'y';
  put(home() / "big/over.bin", content);
  content = {};
  remote().clear_received();
  const Reply over = send(root, GET, base() + "/files/raw?path=big/over.bin");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(problem_detail(over), "body too large: 52428800 bytes");
  // Sized from its directory: the file itself was never asked for.
  EXPECT_EQ(received<hc::req::FsReadDir>().size(), 1u);
  EXPECT_TRUE(received<hc::req::FsReadFile>().empty());
}

TEST_F(AccountResources, ARecursiveDeleteOfMoreThanAHundredEntriesIsAnnouncedOnceDone) {
  // Three channels, so one announcement makes three rows: that is the 3 in the first case. Exactly
  // 100 entries, or a failed delete, make none.
  subscribe("fs.bulk_delete", 3);
  const struct {
    std::string name;
    int entries;
    bool delete_fails;
    int status;
    std::int64_t announced;
  } cases[] = {
      {"101 entries", 101, false, 204, 3},
      {"100 entries", 100, false, 204, 0},
      {"101 entries, delete fails", 101, true, 500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outgoing_webhooks");
    // Both cases of 101 entries need a directory of their own; the suffix gives tree-101 and
    // tree-101-f, the latter still on disk after its failed delete.
    const std::string dir_name = "tree-" + std::to_string(c.entries) + (c.delete_fails ? "-f" : "");
    for (int i = 0; i < c.entries; ++i) put(home() / dir_name / ("e" + std::to_string(i)), "x");
    // The fault meets this case's delete alone: the plain delete of one.txt at the end of the test
    // expects to succeed.
    if (c.delete_fails) remote().script(hc::Verb::FsDelete, dev_helper::Fault::error(-32000, "disk on fire"));
    const Reply r = send(root, DELETE, base() + "/files?recursive=true&path=" + dir_name);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(webhooks("fs.bulk_delete"), c.announced);
    EXPECT_EQ(fs::exists(home() / dir_name), c.delete_fails);
    if (c.announced > 0) {
      // The three rows carry one payload, which DISTINCT folds into a single value. The expected
      // text follows the key order of jsonb, shorter names first: host_id, recursive, account_id,
      // entry_count, root_rel_path.
      EXPECT_EQ(value("SELECT DISTINCT payload::text FROM outgoing_webhooks WHERE event_type = 'fs.bulk_delete'"),
                fmt::format(R"({{"host_id": "{}", "recursive": true, "account_id": "{}", "entry_count": 101, )"
                            R"("root_rel_path": "{}"}})",
                            host.remote->host_id_text(), text(account), dir_name));
    }
    if (c.delete_fails) EXPECT_EQ(problem_detail(r), "internal: helper: rpc: -32000: disk on fire") << r.body;
  }
  const auto rows = audit_rows("admin.fs.delete");
  // Two rows for three deletes: the failed one is not recorded.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(boost::json::serialize(rows[0].at("details")), R"({"path":"tree-101","recursive":true})");

  // Without `recursive` there is no count: one helper call.
  put(home() / "one.txt", "1");
  remote().clear_received();
  EXPECT_EQ(send(root, DELETE, base() + "/files?path=one.txt").status, 204);
  EXPECT_EQ(received<hc::req::FsDelete>().size(), 1u);
  EXPECT_TRUE(received<hc::req::FsReadDir>().empty());
  EXPECT_FALSE(fs::exists(home() / "one.txt"));
}

TEST_F(AccountResources, ModeTextsFollowTheOctalRuleAndTheAuditKeepsTheText) {
  put(home() / "m.txt", "m");
  // A leading plus is taken, also after a zero ("0+640" sets 0640), but a second sign, a minus, a
  // leading blank or the 0o prefix is refused. So is a text that is empty or all zeros. "200000"
  // is octal for 65536, the first value that does not fit 16 bits.
  const struct {
    std::string mode;
    int want;  // the mode bits set, or -1 for the refusal
  } cases[] = {{"0755", 0755}, {"644", 0644}, {"+600", 0600}, {"0+640", 0640}, {"1777", 01777},
               {"0", -1},      {"0000", -1},  {"", -1},       {"8", -1},       {"-644", -1},
               {"0o644", -1},  {"++644", -1}, {"200000", -1}, {" 644", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode '" + c.mode + "'");
    const std::string body = R"({"path":"m.txt","mode":)" + hv::json::to_string(c.mode) + "}";
    const Reply r = send(root, POST, base() + "/files/chmod", body);
    if (c.want < 0) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(problem_detail(r), "input validation: mode: invalid octal: " + c.mode);
      // The same refusal on the write, before anything is written.
      const Reply w = send(root, PUT, base() + "/files/raw?path=w.txt&mode=" + escaped(c.mode), "w");
      EXPECT_EQ(problem_detail(w), "input validation: mode: invalid octal: " + c.mode);
      continue;
    }
    ASSERT_EQ(r.status, 204) << r.body;
    // Bits above 0777 are passed on; the host keeps the permission bits.
    EXPECT_EQ(received<hc::req::FsChmod>().back().mode, c.want);
    // For "1777" the request above carries 01777, while only 0777 is compared on disk.
    EXPECT_EQ(static_cast<int>(fs::status(home() / "m.txt").permissions()) & 0777, c.want & 0777);
  }
  EXPECT_FALSE(fs::exists(home() / "w.txt"));
  // The mode is checked before the account is looked up.
  EXPECT_EQ(send(root, POST, "/accounts/" + text(random_id()) + "/files/chmod", R"({"path":"m.txt","mode":"9"})").status,
            422);
  const auto rows = audit_rows("admin.fs.chmod");
  // Five accepted modes give five rows; the nine refused ones give none.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(boost::json::serialize(rows[0].at("details")), R"({"mode":"0755","path":"m.txt"})");
}

TEST_F(AccountResources, FileRouteFailuresAnswerWithoutAChange) {
  put(home() / "a.txt", "a");
  // Rename: done and recorded.
  ASSERT_EQ(send(root, POST, base() + "/files/rename", R"({"src":"a.txt","dst":"b.txt"})").status, 204);
  EXPECT_EQ(slurp(home() / "b.txt"), "a");
  EXPECT_EQ(boost::json::serialize(audit_rows("admin.fs.rename").at(0).at("details")), R"({"dst":"b.txt","src":"a.txt"})");
  remote().clear_received();

  const std::string unknown = "/accounts/" + text(random_id());
  // An empty detail matches whatever the answer says, as the check below is starts_with; those
  // cases fix only the status, 400.
  const struct {
    std::string name;
    Method method;
    std::string target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"unknown account", GET, unknown + "/files?path=", "", 404, "not found"},
      {"unknown account write", PUT, unknown + "/files/raw?path=x", "x", 404, "not found"},
      {"missing path", GET, base() + "/files/raw?path=nope.txt", "", 404, "not found"},
      {"missing path query", GET, base() + "/files", "", 400, ""},
      {"bad recursive", DELETE, base() + "/files?path=b.txt&recursive=yes", "", 400, ""},
      {"bad id", GET, "/accounts/nope/files?path=", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(root, c.method, c.target, c.body, "text/plain");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail)) << r.body;
  }
  // Only the read of a missing file reached the host (its listing, then the read).
  EXPECT_TRUE(received<hc::req::FsWriteFile>().empty());

  // An API token never holds these scopes; the query is read before the scope.
  const As tok = token(admin_id, {"accounts.write"});
  EXPECT_EQ(problem_detail(send(tok, GET, base() + "/files?path=")), "scope denied: accounts.files.read");
  // The mode "0" would be refused with 422 by itself, so this answer also shows that the scope is
  // checked before the mode.
  EXPECT_EQ(problem_detail(send(tok, POST, base() + "/files/chmod", R"({"path":"b.txt","mode":"0"})")),
            "scope denied: accounts.files.write");
  EXPECT_EQ(send(tok, GET, base() + "/files").status, 400);
  // The answer is 401 although the id is malformed and the path missing: who is asking is settled
  // before the rest of the request.
  EXPECT_EQ(send(nobody(), GET, "/accounts/nope/files").status, 401);
}

// ---- SSH keys ----

class AccountKeys : public AccountResources {
 protected:
  // Joins the JSON without escaping: type and blob go between quotes as they are, and extra is a
  // ready piece of JSON with its own leading comma, or "" for a key without a label.
  std::string add_body(const Key& k, const std::string& extra = R"(,"label":"ops laptop")") {
    return R"({"key_type":")" + k.type + R"(","key_blob":")" + k.blob + "\"" + extra + "}";
  }
  fs::path authorized_keys() { return remote().sandbox() / "ssh" / uid / "authorized_keys"; }
  // The host's file as a sorted list of its lines; the table's keys the same way.
  std::vector<std::string> host_lines() {
    // Sorted, so the comparison with table_lines() is about which keys the host has and not about
    // their order in the file.
    std::vector<std::string> out;
    std::istringstream in(slurp(authorized_keys()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::ranges::sort(out);
    return out;
  }
  // Writes each row the way the host's file is expected to hold it: type, blob and label with one
  // space between. A key without a label still ends in a space, in the file too. The rows are
  // joined with newlines because value() reads a single value, then split again.
  std::vector<std::string> table_lines() {
    std::vector<std::string> out;
    std::istringstream in(value("SELECT string_agg(key_type || ' ' || key_blob || ' ' || coalesce(label, ''), "
                                "E'\\n' ORDER BY key_type || ' ' || key_blob || ' ' || coalesce(label, '')) "
                                "FROM account_ssh_keys WHERE account_id = '" + text(account) + "'"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::int64_t rows() { return count("SELECT count(*) FROM account_ssh_keys WHERE account_id = '" + text(account) + "'"); }
};

TEST_F(AccountKeys, AnImposedKeyIsStoredWrittenToTheHostAnnouncedAndRemoved) {
  subscribe("ssh.key.added", 2);
  subscribe("ssh.key.removed", 1);
  const Key k = keygen(dir, "ed25519");
  const Reply added = send(root, POST, base() + "/ssh-keys", add_body(k));
  ASSERT_EQ(added.status, 201) << added.body;
  const auto row = body_of(added).as_object();
  EXPECT_EQ(row.at("admin_imposed"), true);
  EXPECT_EQ(row.at("key_type"), "ssh-ed25519");
  EXPECT_EQ(row.at("label"), "ops laptop");
  const std::string key_id(row.at("id").as_string());
  EXPECT_TRUE(added.body.starts_with(R"({"id":")")) << added.body;
  EXPECT_EQ(host_lines(), table_lines());
  EXPECT_EQ(host_lines(), std::vector<std::string>{"ssh-ed25519 " + k.blob + " ops laptop"});
  EXPECT_EQ(webhooks("ssh.key.added"), 2);
  EXPECT_EQ(value("SELECT DISTINCT payload->>'admin_imposed' || ' ' || (payload->>'key_id') FROM outgoing_webhooks"),
            "true " + key_id);
  const auto audit = audit_rows("admin.ssh.key.add");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at("target_kind"), "ssh_key");
  EXPECT_EQ(str(audit[0].at("target_id")), key_id);
  EXPECT_EQ(str(audit[0].at("details").at("account_id")), text(account));

  // The same key again, with blanks around it: the fingerprint is already there.
  const Key padded{k.type, "  " + k.blob + "\\n"};
  // The blob ends in a backslash and an n, which add_body passes on unescaped, so the JSON reader
  // turns them into a newline. The server has to strip it and the two leading blanks to arrive at
  // the same fingerprint.
  const Reply again = send(root, POST, base() + "/ssh-keys", add_body(padded, ""));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(problem_detail(again), "conflict: key already added");
  EXPECT_EQ(rows(), 1);

  const Reply listed = send(root, GET, base() + "/ssh-keys");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body_of(listed).as_array().size(), 1u);

  const Reply gone = send(root, DELETE, base() + "/ssh-keys/" + key_id);
  ASSERT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(rows(), 0);
  // Also "" if the file were gone altogether; either way the host has no key left.
  EXPECT_EQ(slurp(authorized_keys()), "");
  EXPECT_EQ(webhooks("ssh.key.removed"), 1);
  EXPECT_EQ(boost::json::serialize(audit_rows("admin.ssh.key.delete").at(0).at("details")),
            fmt::format(R"({{"account_id":"{}","fingerprint":"{}","admin_imposed":true}})", text(account),
                        std::string(row.at("fingerprint_sha256").as_string())));
}

TEST_F(AccountKeys, AFailingHostLeavesTheTableAsTheHostHasIt) {
  const Key kept = keygen(dir, "ed25519");
  const Reply first = send(root, POST, base() + "/ssh-keys", add_body(kept, ""));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string kept_id(body_of(first).at("id").as_string());
  // Kept to tell a row that was never touched from one deleted and inserted again, which could
  // come back with a new time.
  const std::string created = value("SELECT created_at::text FROM account_ssh_keys WHERE id = '" + kept_id + "'");

  // Add: the host refuses the new list, so no row stays.
  remote().script(hc::Verb::SshAuthorizedKeysWrite, dev_helper::Fault::error(-32000, "read-only file system"));
  const Reply add = send(root, POST, base() + "/ssh-keys", add_body(keygen(dir, "ecdsa")));
  // An error reply means that the host has answered and refused, so the new row can be dropped.
  // The test after this one covers the opposite case, where no answer comes.
  EXPECT_EQ(add.status, 500) << add.body;
  EXPECT_EQ(problem_detail(add), "internal: helper: rpc: -32000: read-only file system");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(host_lines(), table_lines());

  // Delete: the host refuses, so the row stays as it was.
  remote().script(hc::Verb::SshAuthorizedKeysWrite, dev_helper::Fault::error(-32000, "read-only file system"));
  const Reply del = send(root, DELETE, base() + "/ssh-keys/" + kept_id);
  EXPECT_EQ(del.status, 500) << del.body;
  EXPECT_EQ(value("SELECT created_at::text FROM account_ssh_keys WHERE id = '" + kept_id + "'"), created);
  EXPECT_EQ(host_lines(), table_lines());
  EXPECT_TRUE(audit_rows("admin.ssh.key.delete").empty());
  // The one row is the first key's; the refused add left none.
  EXPECT_EQ(audit_rows("admin.ssh.key.add").size(), 1u);
}

// A key list whose reply is lost may have reached the host: the change stands (committed and
// audited) and the answer is the failure, and the account's next change sends the whole list,
// so the host and the table agree whether the lost write had landed or not.
TEST_F(AccountKeys, AChangeWhoseReplyIsLostStandsAndTheNextChangeResends) {
  struct Case {
    std::string name;
    // Applied to the add and again to the delete. With either kind the server gets no reply and
    // cannot tell whether the list was written, unlike Fault::error, where the host has answered.
    dev_helper::Fault fault;
  };
  const std::vector<Case> cases{{"applied, reply lost", dev_helper::Fault::lost()},
                                {"dropped before the write", dev_helper::Fault::close()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM account_ssh_keys; DELETE FROM audit_log");
    const Key k = keygen(dir, "ed25519");
    remote().script(hc::Verb::SshAuthorizedKeysWrite, c.fault);
    const Reply add = send(root, POST, base() + "/ssh-keys", add_body(k, ""));
    EXPECT_EQ(add.status, 500) << add.body;
    EXPECT_TRUE(problem_detail(add).starts_with("internal: helper: ")) << add.body;
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(audit_rows("admin.ssh.key.add").size(), 1u);
    // Only here is the host's file known to match. The tables were cleared for the case but the
    // file was not, so with the write dropped it still has the first case's last key while the
    // table has k.
    if (c.name == "applied, reply lost") EXPECT_EQ(host_lines(), table_lines());

    const std::string id = value("SELECT id::text FROM account_ssh_keys WHERE account_id = '" + text(account) + "'");
    remote().script(hc::Verb::SshAuthorizedKeysWrite, c.fault);
    const Reply del = send(root, DELETE, base() + "/ssh-keys/" + id);
    EXPECT_EQ(del.status, 500) << del.body;
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(audit_rows("admin.ssh.key.delete").size(), 1u);

    // The next change brings the host in line.
    const Reply next = send(root, POST, base() + "/ssh-keys", add_body(keygen(dir, "ed25519"), ""));
    // No fault is scripted any more, so the whole list goes through. In the dropped case the host
    // had missed both changes and still held the first case's key; after this one write it has
    // just the new key, like the table.
    ASSERT_EQ(next.status, 201) << next.body;
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(host_lines(), table_lines());
  }
}

TEST_F(AccountKeys, KeysOfOtherAccountsAndUnknownAccountsAreNotReached) {
  // The user's own key is the administrator's to remove; a key of another account is not.
  const Key own = keygen(dir, "ed25519");
  // Written by SQL with admin_imposed false, as a key of the user's own; the route stores its keys
  // with true. The fingerprints are fillers of 64 characters, different for the two rows.
  const uuid own_id = random_id();
  exec(fmt::format("INSERT INTO account_ssh_keys (id, account_id, key_type, key_blob, fingerprint_sha256, admin_imposed) "
                   "VALUES ('{}', '{}', '{}', '{}', repeat('a', 64), false)",
                   text(own_id), text(account), own.type, own.blob));
  const uuid other = on_host(add_user("", "hosting_user"));
  const uuid foreign = random_id();
  exec(fmt::format("INSERT INTO account_ssh_keys (id, account_id, key_type, key_blob, fingerprint_sha256, admin_imposed) "
                   "VALUES ('{}', '{}', '{}', '{}', repeat('b', 64), true)",
                   text(foreign), text(other), own.type, own.blob));
  // The key exists but is asked for under the wrong account, so the answer is 404 and the row has
  // to survive.
  EXPECT_EQ(send(root, DELETE, base() + "/ssh-keys/" + text(foreign)).status, 404);
  EXPECT_EQ(count("SELECT count(*) FROM account_ssh_keys WHERE id = '" + text(foreign) + "'"), 1);
  EXPECT_EQ(send(root, DELETE, base() + "/ssh-keys/" + text(own_id)).status, 204);
  EXPECT_EQ(rows(), 0);

  const std::string unknown = "/accounts/" + text(random_id());
  EXPECT_EQ(send(root, GET, unknown + "/ssh-keys").status, 404);
  EXPECT_EQ(send(root, GET, base() + "/ssh-keys").body, "[]");
  // The key is checked before the account is looked up.
  const Reply bad = send(root, POST, unknown + "/ssh-keys", R"({"key_type":"ssh-dss","key_blob":"!!"})");
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(problem_detail(bad), "input validation: key: unsupported key type: ssh-dss");
  EXPECT_EQ(send(root, POST, unknown + "/ssh-keys", add_body(keygen(dir, "ed25519"))).status, 404);
  EXPECT_EQ(send(root, DELETE, base() + "/ssh-keys/nope").status, 400);

  const As tok = token(admin_id, {"accounts.write"});
  EXPECT_EQ(problem_detail(send(tok, GET, base() + "/ssh-keys")), "scope denied: accounts.ssh.read");
  // own_id is already deleted, so an answer of 404 would mean that the lookup ran before the scope
  // check.
  EXPECT_EQ(problem_detail(send(tok, DELETE, base() + "/ssh-keys/" + text(own_id))), "scope denied: accounts.ssh.write");
  // The single write is from the deletion of own_id; none of the refused requests sent a list to
  // the host.
  EXPECT_TRUE(received<hc::req::SshAuthorizedKeysWrite>().size() == 1u);
}

// ---- backups ----

class AccountBackups : public AccountResources {
 protected:
  // Kind, schedule and credentials are quoted as JSON strings, while retention goes in as it is,
  // so that a test can send -1 or a number beyond 32 bits.
  static std::string config_body(const std::string& kind = "local", const std::string& schedule = "daily",
                                 const std::string& credentials = "s3cr3t", const std::string& retention = "7") {
    return R"({"destination_kind":)" + hv::json::to_string(kind) +
           R"(,"destination_url":"/srv/backups/one","credentials_plaintext":)" + hv::json::to_string(credentials) +
           R"(,"schedule":)" + hv::json::to_string(schedule) + R"(,"retention_daily":)" + retention +
           R"(,"retention_weekly":4,"retention_monthly":6})";
  }
  std::string config_path() { return base() + "/backups/config"; }
};

TEST_F(AccountBackups, TheConfigurationIsStoredSealedAndShownWithoutCredentials) {
  EXPECT_EQ(send(root, GET, config_path()).status, 404);
  ASSERT_EQ(send(root, PUT, config_path(), config_body()).status, 204);
  const Reply got = send(root, GET, config_path());
  ASSERT_EQ(got.status, 200) << got.body;
  const auto cfg = body_of(got).as_object();
  EXPECT_FALSE(cfg.contains("credentials_plaintext"));
  EXPECT_EQ(got.body.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(cfg.at("destination_url"), "/srv/backups/one");
  EXPECT_EQ(cfg.at("retention_daily"), 7);
  EXPECT_TRUE(cfg.at("last_succeeded_at").is_null());
  const std::string id(cfg.at("id").as_string());
  // Sealed with the master key.
  const std::string hex = value("SELECT encode(encrypted_credentials, 'hex') FROM backups_config");
  halvenord::secretbox::Bytes sealed;
  // Two hex digits make one byte. That open succeeds with the test's own copy of the key shows
  // which key sealed the value.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) sealed.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  const auto opened = halvenord::secretbox::open(master, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "s3cr3t");

  // A second replacement keeps the row's id.
  ASSERT_EQ(send(root, PUT, config_path(), config_body("s3", "weekly", "", "0")).status, 204);
  const auto again = body_of(send(root, GET, config_path())).as_object();
  EXPECT_EQ(str(again.at("id")), id);
  EXPECT_EQ(again.at("schedule"), "weekly");
  EXPECT_EQ(again.at("retention_daily"), 0);
  const auto audit = audit_rows("backups.config.put");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(boost::json::serialize(audit[1].at("details")), R"({"destination_kind":"s3"})");
}

// Configurations stored one after the other are each due at once, at an instant of its own
// within the last period: the scheduler's next pass backs them all up, and their later backups
// fall at times spread over the period instead of in one batch.
TEST_F(AccountBackups, ConfigurationsStoredTogetherAreDueAtOnceEachAtATimeOfItsOwn) {
  // Taken from the database's clock before anything is stored. A due time is to lie within one
  // period before its PUT, and each PUT comes after this instant, so this instant minus the period
  // is a lower bound for every row.
  const std::string before = value("SELECT now()::text");
  const struct {
    const char* schedule;
    // Length of the period, also used to count its slots of 300 seconds: 288 for daily, 144 for
    // twice_daily, 2016 for weekly.
    int seconds;
  } periods[] = {{"daily", 86400}, {"twice_daily", 43200}, {"weekly", 604800}};
  for (const auto& p : periods) {
    SCOPED_TRACE(p.schedule);
    exec("DELETE FROM backups_config");
    for (int i = 0; i < 24; ++i) {
      const uuid a = make_account(add_user("", "hosting_user"));
      ASSERT_EQ(send(root, PUT, "/accounts/" + text(a) + "/backups/config", config_body("local", p.schedule)).status, 204);
    }
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM backups_config WHERE next_due_at <= now() AND next_due_at > "
                                "timestamptz '{}' - interval '{} seconds'",
                                before, p.seconds)),
              24);
    // In five-minute slots of the period (those of the scheduler's runs), no slot holds half of
    // them (drawn from random ids, 13 of 24 in one of 144 or more slots is as likely as a
    // collision of two random 80-bit values; stored together without a phase, all 24 share one).
    EXPECT_LE(count(fmt::format("SELECT coalesce(max(n), 0) FROM (SELECT count(*) AS n FROM backups_config GROUP BY "
                                "floor(extract(epoch FROM next_due_at) / 300)::int8 % {}) slots",
                                p.seconds / 300)),
              12);
  }
  // A replacement keeps the due time.
  const std::string due = value("SELECT next_due_at::text FROM backups_config ORDER BY id LIMIT 1");
  const std::string owner_of = value("SELECT account_id::text FROM backups_config ORDER BY id LIMIT 1");
  // The loop ended with weekly, so this replacement also changes the schedule to daily, and the
  // due time must still stay.
  ASSERT_EQ(send(root, PUT, "/accounts/" + owner_of + "/backups/config", config_body("local", "daily")).status, 204);
  EXPECT_EQ(value("SELECT next_due_at::text FROM backups_config WHERE account_id = '" + owner_of + "'"), due);
}

TEST_F(AccountBackups, ConfigurationFieldsAreCheckedAtTheirBounds) {
  const struct {
    // The credentials are limited in bytes: 65535 letters and one two-byte character are 65536
    // characters but 65537 bytes. The pair file and hourly shows that the destination is checked
    // before the schedule. 2147483648 is one more than a signed 32-bit integer holds; that
    // refusal, like the one for missing fields, is expected to have no detail.
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {config_body("local", "daily", std::string(65536, 'c')), 204, ""},
      {config_body("local", "daily", std::string(65535, 'c') + "\xc3\xa9"), 422,
       "input validation: credentials_plaintext: must be <= 64 KiB"},
      {config_body("S3"), 422, "input validation: destination_kind: must be local|s3|b2|sftp, got S3"},
      {config_body("file"), 422, "input validation: destination_kind: must be local|s3|b2|sftp, got file"},
      {config_body("file", "hourly"), 422, "input validation: destination_kind: must be local|s3|b2|sftp, got file"},
      {config_body("b2", "Daily"), 422, "input validation: schedule: must be daily|twice_daily|weekly, got Daily"},
      {config_body("b2", " daily"), 422, "input validation: schedule: must be daily|twice_daily|weekly, got  daily"},
      {config_body("sftp", "twice_daily", "c", "-1"), 422, "input validation: retention_daily: must be >= 0"},
      {config_body("sftp", "twice_daily", "c", "0"), 204, ""},
      {config_body("local", "daily", "c", "2147483648"), 422, ""},
      {R"({"destination_kind":"local"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 160));
    const Reply r = send(root, PUT, config_path(), c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  // The configuration belongs to an account: an unknown one is not found.
  EXPECT_EQ(send(root, PUT, "/accounts/" + text(random_id()) + "/backups/config", config_body()).status, 404);
  // Two of the cases were accepted for the same account; the second replaced the first, so one row
  // remains.
  EXPECT_EQ(count("SELECT count(*) FROM backups_config"), 1);
  EXPECT_EQ(problem_detail(send(token(admin_id, {"accounts.write"}), GET, config_path())),
            "scope denied: backups.read");
}

TEST_F(AccountBackups, RestoresAreQueuedOnlyForSnapshotIdsAndTheAccountsOwnDatabases) {
  const uuid other = on_host(add_user("", "hosting_user"));
  exec(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES (gen_random_uuid(), '{}', 'shop'), "
                   "(gen_random_uuid(), '{}', 'theirs')",
                   text(account), text(other)));
  const auto body = [](const std::string& snapshot, const std::string& mode) {
    return R"({"snapshot_id":)" + hv::json::to_string(snapshot) + R"(,"mode":)" + mode + "}";
  };
  const std::string full = R"({"mode":"full_account"})";
  const struct {
    // Two rules meet here. The length rule of 1 to 128 characters answers first, for "" and for
    // 129 characters; what passes it must look like a snapshot id, where 8 and 64 characters are
    // accepted and 7, 65 or capital letters are not.
    std::string snapshot, mode;
    int status;
    std::string detail;
  } cases[] = {
      {std::string(7, 'a'), full, 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {std::string(8, 'a'), full, 202, ""},
      {std::string(64, 'f'), full, 202, ""},
      {std::string(65, 'f'), full, 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {"4F2A9C1D", full, 422, "input validation: snapshot_id: must be a restic snapshot id"},
      {"", full, 422, "input validation: snapshot_id: must be 1..=128 chars"},
      {std::string(129, 'a'), full, 422, "input validation: snapshot_id: must be 1..=128 chars"},
      {"4f2a9c1d", R"({"mode":"single_db","db_name":"theirs"})", 422,
       "input validation: db_name: no such database in this account"},
      {"4f2a9c1d", R"({"mode":"single_db","db_name":"shop"})", 202, ""},
      {"4f2a9c1d", R"("full_account")", 422, ""},
      {"4f2a9c1d", R"({"mode":"single_db"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot + " " + c.mode);
    const Reply r = send(root, POST, base() + "/backups/restore", body(c.snapshot, c.mode));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  // The accepted cases are those with 8 and 64 characters and the one for shop. This test starts
  // no workers, so the jobs are only counted and never carried out.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'restore_run'"), 3);
  const Reply unknown = send(root, POST, "/accounts/" + text(random_id()) + "/backups/restore", body("4f2a9c1d", full));
  EXPECT_EQ(unknown.status, 404) << unknown.body;

  // The job names the caller; its audit row names the job and the snapshot and shares its
  // correlation id.
  const Reply one = send(root, POST, base() + "/backups/restore",
                         body("4f2a9c1d", R"({"mode":"single_db","db_name":"shop","x":1})"));
  ASSERT_EQ(one.status, 202) << one.body;
  const std::string job = job_of(one);
  // The extra "x" of the request is gone: the payload holds the known fields, not a copy of the
  // body.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"({{"mode": {{"mode": "single_db", "db_name": "shop"}}, "account_id": "{}", )"
                        R"("snapshot_id": "4f2a9c1d", "requested_by": "{}"}})",
                        text(account), text(admin_id)));
  const auto audit = audit_rows("backups.restore");
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(boost::json::serialize(audit.back().at("details")),
            R"({"job_id":")" + job + R"(","snapshot_id":"4f2a9c1d"})");
  EXPECT_EQ(str(audit.back().at("correlation_id")),
            value("SELECT correlation_id::text FROM jobs WHERE id = '" + job + "'"));
}

TEST_F(AccountBackups, AManualRunMakesASnapshotTheListingsShow) {
  // The repository has to exist before it can be listed, and SetUp only chose its path. HOME
  // points into the test's directory, so restic's cache does not land in the home of whoever runs
  // the test.
  auto made = dev_helper::runner::Runner{}.run(
      {.path = "restic",
       .argv = {"restic", "init", "--repo", repo.string(), "--password-file", (dir / "restic-password").string()},
       .env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()}},
      {.deadline = std::chrono::seconds(120)});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  EXPECT_EQ(send(root, POST, base() + "/backups/runs").status, 404);
  EXPECT_EQ(send(root, GET, base() + "/snapshots").status, 404);
  ASSERT_EQ(send(root, PUT, config_path(), config_body()).status, 204);
  put(home() / "site/index.html", "<h1>hi</h1>");
  EXPECT_EQ(send(root, GET, base() + "/snapshots").body, "[]");

  // Started before the run is asked for, so that the job is taken from the queue; the workers make
  // progress while finished() runs ioc.
  host.start_workers(ioc, state);
  const Reply started = send(root, POST, base() + "/backups/runs");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string job = job_of(started);
  EXPECT_EQ(value("SELECT payload->>'manual' || ' ' || (payload->>'config_id') FROM jobs WHERE id = '" + job + "'"),
            "true " + value("SELECT id::text FROM backups_config"));
  EXPECT_EQ(str(audit_rows("backups.run.manual").at(0).at("details").at("job_id")), job);
  ASSERT_EQ(finished(job), "succeeded");

  const Reply runs = send(root, GET, base() + "/backups/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  const auto list_doc = body_of(runs);
  const auto& list = list_doc.as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("status"), "succeeded");
  const std::string snapshot(list[0].at("snapshot_id").as_string());
  EXPECT_EQ(list[0].at("started_at").as_array().size(), 9u);
  EXPECT_EQ(list[0].at("finished_at").as_array().size(), 9u);
  EXPECT_FALSE(body_of(send(root, GET, config_path())).at("last_succeeded_at").is_null());

  const Reply snaps = send(root, GET, base() + "/snapshots");
  ASSERT_EQ(snaps.status, 200) << snaps.body;
  const auto shown_doc = body_of(snaps);
  const auto& shown = shown_doc.as_array();
  ASSERT_EQ(shown.size(), 1u);
  // Only the first eight characters are compared, so the listing may give the id in short or in
  // full.
  EXPECT_TRUE(snapshot.starts_with(std::string(shown[0].at("id").as_string()).substr(0, 8))) << snaps.body;
  // The account's tag, and its run's.
  EXPECT_EQ(shown[0].at("tags"),
            (boost::json::array{boost::json::value(text(account)),
                                boost::json::value("run:" + std::string(list[0].at("id").as_string()))}));
  // Listed where the backups are made: on the account's host.
  EXPECT_FALSE(received<hc::req::ResticRun>().empty());
  EXPECT_TRUE(host.helper->received().empty());
}

}  // namespace
}  // namespace admintest
