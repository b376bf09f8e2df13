// The file manager of a hosting account through the user listener, against the development
// helper working on real files under a temporary directory.
#include "user_fixture.hpp"

#include "common/log.hpp"
#include "support/services.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"
#include "http/client.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace usertest {
namespace {

using http::Method;
namespace hc = helper_client;
const Method GET = Method::get, POST = Method::post, PUT = Method::put, DELETE = Method::delete_;

// Every byte percent-escaped, so that the query carries it as it is.
std::string escaped(const std::string& s) {
  std::string out;
  // The byte is taken as unsigned because a plain char above 0x7F may be negative and would format
  // with a minus sign. The padding to two digits matters for control characters: a line feed must
  // become %0A, as %A is no valid escape.
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}
// The result carries its own quotation marks, so callers set it into a JSON body without adding
// any.
std::string quoted(const std::string& s) { return hv::json::to_string(s); }

// A chain of `levels` directories named "d" below `top` (made too), each the account's, with a
// file at its bottom: made through descriptors, as no path reaches that deep.
void chain_of_directories(const fs::path& top, int levels, std::uint32_t uid) {
  fs::create_directories(top);
  // Only root may give files to another uid. Run as an ordinary user, the tree stays with the user
  // running the test and the ownership steps are skipped.
  const bool give = ::geteuid() == 0;
  if (give) ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0) << std::strerror(errno);
    if (give) ASSERT_EQ(::fchownat(at, "d", uid, uid, AT_SYMLINK_NOFOLLOW), 0);
    // The child is opened before its parent is closed, so at most two descriptors are open at a
    // time however many levels are asked for. Each step names a single component, which keeps the
    // path length limit out of play.
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  // The file makes the deepest directory non-empty, so a deletion has to get all the way down
  // before it can remove any directory of the chain.
  const int f = ::openat(at, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(at);
  ASSERT_GE(f, 0);
  if (give) ASSERT_EQ(::fchown(f, uid, uid), 0);
  ::close(f);
}

// Each test starts with one signed-in user who has one account and an empty home. The tests send
// requests as that user and then compare up to four things: the reply, the files on disk, the
// requests the helper recorded, and the rows left in the database. The disk is reached directly
// through `home`, so a test can prepare or check files without going through the routes it is
// testing.
class Files : public UserFixture {
 protected:
  uuid user{}, account{};
  std::uint32_t uid = 0;
  As me;
  fs::path home;

  void SetUp() override {
    UserFixture::SetUp();
    user = add_user();
    account = make_account(user);
    // The home is fixed so that the path on disk can be told from it: the helper's sandbox, then
    // "root", then the account's home_dir. If this text changes, `home` below must change with it,
    // or the tests would prepare files where the helper does not look.
    exec("UPDATE hosting_accounts SET home_dir = '/home/alice' WHERE id = '" + text(account) + "'");
    me = user_session(user);
    home = local_helper->sandbox() / "root/home/alice";
    // The uid is read back from the account's row, so give() and the quota test use the same
    // number that the routes send to the helper.
    uid = static_cast<std::uint32_t>(std::stoul(value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'")));
    fs::create_directories(home);
    give();
  }

  // What the test made in the home by hand is the account's, as the helper acts as it there.
  void give() { hv::test::give_to_account(home.string(), uid); }
  // Missing parents are made first, and ownership is set last so that it covers the new
  // directories as well. give() handles the home only: a file written elsewhere, such as the
  // targets of the planted links, keeps the owner it was made with.
  void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ownership changes and before a request can read the file.
    std::ofstream(p, std::ios::binary) << content;
    give();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The requests of one verb that reached the local helper.
  template <class T>
  std::vector<T> received() const {
    // The copies keep the order in which the helper recorded the requests, so back() is the latest
    // one of that verb. The list runs from the start of the test or from the last
    // clear_received().
    std::vector<T> out;
    for (const auto& r : local_helper->received())
      if (const auto* v = r.request.get_if<T>()) out.push_back(*v);
    return out;
  }
  // The count covers the whole test and counts rows, not deletions: with three channels
  // subscribed, one announced deletion adds three.
  std::int64_t hooks() { return count("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'fs.bulk_delete'"); }
  // Three random channel ids stand in a single alert row, so a test can tell one row per channel
  // from one row per deletion.
  void subscribe_three_channels() {
    exec("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES (gen_random_uuid(), 'fs.bulk_delete', "
         "ARRAY[gen_random_uuid(), gen_random_uuid(), gen_random_uuid()])");
  }
};

// ---- listing ----

TEST_F(Files, ListsADirectoryInTheHelpersOrderAsCompactJson) {
  write(home / "docs/a.txt", "hello");
  fs::create_directories(home / "docs/sub");
  give();
  const Reply r = send(me, GET, "/me/files?path=docs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto v = body_of(r);
  const auto& entries = v.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("name"), "a.txt");
  EXPECT_EQ(entries[0].at("kind"), "file");
  EXPECT_EQ(entries[0].at("size"), 5);
  EXPECT_EQ(entries[1].at("kind"), "dir");
  // Keys in the listing's own order, no blanks.
  EXPECT_TRUE(r.body.starts_with(R"({"entries":[{"name":"a.txt","kind":"file","size":5,"mode":)")) << r.body;
  const auto sent = received<hc::req::FsReadDir>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rel_path, "docs");
  // The request carries the home as the account's row has it, not the place in the sandbox; the
  // helper does that mapping itself.
  EXPECT_EQ(sent[0].account_home, "/home/alice");
  EXPECT_EQ(std::to_string(sent[0].account_uid),
            value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'"));

  // An empty directory; "+" is a blank and %2B a plus sign; other keys are ignored.
  fs::create_directories(home / "my dir+x");
  give();
  const Reply empty = send(me, GET, "/me/files?sort=name&path=my+dir%2Bx");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"entries":[]})");
  EXPECT_EQ(received<hc::req::FsReadDir>().back().rel_path, "my dir+x");
}

// Query errors are answered with 400 and plain text, unlike the 422 problem replies of the path
// rules. Fields are looked for in a fixed order, so a search without either field names `root`. An
// empty value counts as present: "root=" moves the complaint on to `q`.
TEST_F(Files, QueryRefusalsArePlainTextAfterAuthentication) {
  const struct {
    std::string target;
    std::string text;
  } cases[] = {
      {"/me/files", "Failed to deserialize query string: missing field `path`"},
      {"/me/files?x=1", "Failed to deserialize query string: missing field `path`"},
      {"/me/files?path=a&path=b", "Failed to deserialize query string: duplicate field `path`"},
      {"/me/files/search", "Failed to deserialize query string: missing field `root`"},
      {"/me/files/search?root=", "Failed to deserialize query string: missing field `q`"},
      {"/me/files/search?root=a&root=b&q=x", "Failed to deserialize query string: duplicate field `root`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = send(me, GET, c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << r.header("content-type");
  }
  // Only the exact lower-case words are taken. An empty value is an error too and does not fall
  // back to a plain deletion.
  for (const std::string bad : {"1", "TRUE", ""}) {
    const Reply r = send(me, DELETE, "/me/files?path=a&recursive=" + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: provided string was not `true` or `false`");
  }
  EXPECT_EQ(send(me, DELETE, "/me/files?path=a&recursive=true&recursive=true").body,
            "Failed to deserialize query string: duplicate field `recursive`");
  // Unauthenticated: the credential is refused first, whatever the query.
  const Reply anon = send(nobody(), GET, "/me/files");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_TRUE(local_helper->received().empty());
}

// ---- hostile paths ----

TEST_F(Files, PathsLeavingTheHomeAreRefusedAtEveryRouteBeforeAnythingIsAsked) {
  const std::vector<std::string> hostile{"/etc/passwd", "..", "a/../../b", std::string("a\0b", 3), "a\rb", "a\nb"};
  for (const auto& p : hostile) {
    const std::string q = escaped(p), j = quoted(p);
    // Each route that takes a path is tried with the bad one, and a route with two paths appears
    // twice, with the bad path in each place. The other arguments are valid, so a 422 can only
    // come from the path under test. That makes 17 calls for each of 6 paths, 102 requests in all.
    const struct {
      Method method;
      std::string target, body;
    } calls[] = {
        {GET, "/me/files?path=" + q, ""},
        {DELETE, "/me/files?recursive=true&path=" + q, ""},
        {GET, "/me/files/raw?path=" + q, ""},
        {PUT, "/me/files/raw?path=" + q, "content"},
        {POST, "/me/files/mkdir", R"({"path":)" + j + "}"},
        {POST, "/me/files/rename", R"({"src":)" + j + R"(,"dst":"b"})"},
        {POST, "/me/files/rename", R"({"src":"a","dst":)" + j + "}"},
        {POST, "/me/files/copy", R"({"src":)" + j + R"(,"dst":"b"})"},
        {POST, "/me/files/copy", R"({"src":"a","dst":)" + j + "}"},
        {POST, "/me/files/chmod", R"({"path":)" + j + R"(,"mode":"644"})"},
        {POST, "/me/files/compress", R"({"sources":["a",)" + j + R"(],"dest":"a.tar","format":"tar"})"},
        {POST, "/me/files/compress", R"({"sources":["a"],"dest":)" + j + R"(,"format":"tar"})"},
        {POST, "/me/files/extract", R"({"archive":)" + j + R"(,"format":"tar"})"},
        {POST, "/me/files/extract", R"({"archive":"a.tar","dest":)" + j + "}"},
        {GET, "/me/files/search?q=x&root=" + q, ""},
        {POST, "/me/files/trash", R"({"path":)" + j + "}"},
        {POST, "/me/files/trash/restore", R"({"trash_name":"1000__3f9a0c1e__a","dest":)" + j + "}"},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
      const Reply r = send(me, c.method, c.target, c.body);
      EXPECT_EQ(r.status, 422) << r.body;
      // NUL in a JSON text is refused by the body reader, the rest by the path rule.
      if (p.find('\0') == std::string::npos || c.body.empty())
        EXPECT_TRUE(problem_detail(r).ends_with(": must be a relative path inside the home directory")) << r.body;
    }
  }
  EXPECT_TRUE(local_helper->received().empty());
  // The host router was not consulted either, so the paths are refused before the account's host
  // is looked up.
  EXPECT_TRUE(router->asked().empty());
}

// A compress names each source once and no more than an archive packs: the route refuses the
// rest before anything is asked of the helper.
TEST_F(Files, ACompressOfRepeatedOrTooManySourcesIsRefusedBeforeTheHelper) {
  // The numbers keep the rules apart. 800 entries stay below the limit of 1000, so only the
  // repetition can be at fault; the 1001 entries have different names, f0 to f1000, so only their
  // number can be. The short cases show that "./a/" is reduced to "a" before names are compared.
  std::string eight_hundred, too_many;
  for (int i = 0; i < 800; ++i) eight_hundred += std::string(i ? "," : "") + R"("big.bin")";
  for (int i = 0; i < 1001; ++i) too_many += std::string(i ? "," : "") + R"("f)" + std::to_string(i) + R"(")";
  const struct {
    std::string sources;
    std::string says;
  } cases[] = {
      {eight_hundred, "sources: names big.bin twice"},
      {R"("a","./a/")", "sources: names a twice"},
      {R"("a","a/b")", "sources: a/b lies inside a"},
      {too_many, "sources: at most 1000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Reply r = send(me, POST, "/me/files/compress", R"({"sources":[)" + c.sources + R"(],"dest":"a.tar","format":"tar"})");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), "input validation: " + c.says);
  }
  EXPECT_TRUE(local_helper->received().empty());
}

TEST_F(Files, ALinkPlantedInTheHomeIsNotFollowedOut) {
  const fs::path outside = dir / "outside";
  write(outside / "secret.txt", "top secret");
  fs::create_directory_symlink(outside, home / "out");
  write(home / "pack/inner.txt", "inside");
  // The archive is packed first so that the later extract into "out" has a real source. Without it
  // that call could fail for a missing archive and would say nothing about the link.
  ASSERT_EQ(send(me, POST, "/me/files/compress", R"({"sources":["pack"],"dest":"pack.tar","format":"tar"})").status,
            200);

  const Reply read_r = send(me, GET, "/me/files/raw?path=out/secret.txt");
  EXPECT_EQ(read_r.status, 422) << read_r.body;
  EXPECT_EQ(read_r.body.find("top secret"), std::string::npos);
  EXPECT_EQ(send(me, PUT, "/me/files/raw?path=out/planted.txt", "x").status, 422);
  EXPECT_EQ(send(me, DELETE, "/me/files?path=out/secret.txt").status, 422);
  EXPECT_EQ(send(me, POST, "/me/files/copy", R"({"src":"out/secret.txt","dst":"stolen.txt"})").status, 422);
  EXPECT_EQ(send(me, POST, "/me/files/copy", R"({"src":"pack","dst":"out/pack"})").status, 422);
  EXPECT_EQ(send(me, POST, "/me/files/extract", R"({"archive":"pack.tar","dest":"out"})").status, 422);
  EXPECT_EQ(send(me, POST, "/me/files/chmod", R"({"path":"out/secret.txt","mode":"777"})").status, 422);

  // A refusal status alone does not prove that nothing happened, so the directory behind the link
  // is checked as well: content unchanged, no new names, and no write permission for others, which
  // the mode 777 would have set.
  EXPECT_EQ(read(outside / "secret.txt"), "top secret");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside / "pack"));
  EXPECT_FALSE(fs::exists(outside / "inner.txt"));
  EXPECT_FALSE(fs::exists(home / "stolen.txt"));
  EXPECT_EQ(fs::status(outside / "secret.txt").permissions() & fs::perms::others_write, fs::perms::none);
}

// The home itself is never what a deletion or a move takes, however it is spelled; a link of the
// home is deleted, renamed or trashed as the link, and what it leads to stays as it was.
TEST_F(Files, TheHomeIsNoTargetAndALinkIsTakenAsTheLink) {
  const fs::path outside = dir / "elsewhere";
  write(outside / "kept.txt", "kept");
  write(home / "mine.txt", "mine");
  // Three links lead to the same outside directory, one each for the deletion, the rename and the
  // trash call, so each call finds its link untouched by the others.
  for (const std::string& name : {"gone", "moved", "trashed"}) fs::create_directory_symlink(outside, home / name);

  const struct {
    Method method;
    std::string target, body;
    int status;
    std::string detail;
  } cases[] = {
      {DELETE, "/me/files?path=./&recursive=true", "", 422, "input validation: path: must not be the home directory itself"},
      {DELETE, "/me/files?path=.&recursive=true", "", 422, "input validation: path: must not be the home directory itself"},
      {DELETE, "/me/files?path=&recursive=true", "", 422, "input validation: path: must not be the home directory itself"},
      {DELETE, "/me/files?path=.//.&recursive=true", "", 422, "input validation: path: must not be the home directory itself"},
      {POST, "/me/files/rename", R"({"src":"./","dst":"x"})", 422, "input validation: src: must not be the home directory itself"},
      {POST, "/me/files/rename", R"({"src":"mine.txt","dst":"."})", 422, "input validation: dst: must not be the home directory itself"},
      {POST, "/me/files/trash", R"({"path":"./"})", 422, "input validation: path: cannot derive a basename from ./"},
      {POST, "/me/files/trash", R"({"path":""})", 422, "input validation: path: cannot derive a basename from "},
      {DELETE, "/me/files?path=gone&recursive=true", "", 204, ""},
      {POST, "/me/files/rename", R"({"src":"moved/","dst":"moved-too"})", 204, ""},
      {POST, "/me/files/trash", R"({"path":"trashed"})", 204, ""},
  };
  // The cases run in table order on one home, refusals first. Trashing "./" fails with other words
  // than deleting it, because the trash route needs a base name for its entry and "./" yields
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Reply r = send(me, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << r.body;
  }
  EXPECT_EQ(read(home / "mine.txt"), "mine");
  EXPECT_EQ(read(outside / "kept.txt"), "kept");
  // symlink_status looks at the link itself. A plain exists() would follow it and report on the
  // outside directory, so it could not tell a deleted link from one that is merely dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "gone")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "moved")));
  EXPECT_TRUE(fs::is_symlink(home / "moved-too"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "trashed")));
  std::size_t in_trash = 0;
  // The entry in the trash has to be a link still. A directory here would mean that the content
  // behind the link had been taken or copied instead.
  for (const auto& e : fs::directory_iterator(home / ".trash")) in_trash += fs::is_symlink(e.symlink_status()) ? 1 : 0;
  EXPECT_EQ(in_trash, 1u);
}

// A tenant's own mistake that the helper refuses (a name that is not there, a name that is
// taken, a path it will not take) is answered as such, without the helper's words (which name
// host paths) and without an ERROR line; a fault of the helper stays a 500.
TEST_F(Files, MistakesTheHelperRefusesAreTheCallersNotFaults) {
  write(home / "a.txt", "a");
  write(home / "b.txt", "b");
  write(home / "d/inner.txt", "i");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", home / "away");
  const std::string not_found = "not found";
  const auto taken = [](const std::string& name) {
    return "conflict: '" + name + "' already exists; rename it or choose another destination";
  };
  const std::string bad_path = "input validation: path: must be a relative path inside the home directory";
  const struct {
    Method method;
    std::string target, body;
    int status;
    std::string detail;
  } cases[] = {
      {GET, "/me/files?path=nowhere", "", 404, not_found},
      {GET, "/me/files/raw?path=nowhere.txt", "", 404, not_found},
      {GET, "/me/files/raw?path=d/nowhere.txt", "", 404, not_found},
      {DELETE, "/me/files?path=nowhere.txt", "", 404, not_found},
      {POST, "/me/files/rename", R"({"src":"nowhere.txt","dst":"c.txt"})", 404, not_found},
      {POST, "/me/files/copy", R"({"src":"nowhere.txt","dst":"c.txt"})", 404, not_found},
      {POST, "/me/files/chmod", R"({"path":"nowhere.txt","mode":"644"})", 404, not_found},
      {POST, "/me/files/compress", R"({"sources":["nowhere"],"dest":"x.tar","format":"tar"})", 404, not_found},
      {POST, "/me/files/extract", R"({"archive":"nowhere.tar","dest":"x"})", 404, not_found},
      {POST, "/me/files/trash/restore", R"({"trash_name":"1000__3f9a0c1e__a.txt","dest":"back.txt"})", 404, not_found},
      {POST, "/me/files/rename", R"({"src":"a.txt","dst":"b.txt"})", 409, taken("b.txt")},
      {POST, "/me/files/copy", R"({"src":"a.txt","dst":"d"})", 409, taken("d")},
      {POST, "/me/files/mkdir", R"({"path":"a.txt"})", 409, taken("a.txt")},
      {GET, "/me/files/raw?path=d", "", 422, bad_path},
      {GET, "/me/files?path=a.txt", "", 422, bad_path},
      {GET, "/me/files?path=away", "", 422, bad_path},
  };
  // The level is set to info so that an ERROR line would show up in the captured output; with such
  // lines filtered out, the check for their absence would pass whatever happened.
  const auto filter = hv::log::parse_filter("info");
  ASSERT_TRUE(filter);
  hv::log::init(*filter);
  testing::internal::CaptureStdout();
  // Replies are gathered while stdout is captured and judged only afterwards. Checks made inside
  // the capture would have their failure texts swallowed with the log.
  std::vector<Reply> replies;
  for (const auto& c : cases) replies.push_back(send(me, c.method, c.target, c.body));
  const std::string out = testing::internal::GetCapturedStdout();
  hv::log::init(hv::log::Filter{});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Reply& r = replies[i];
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail) << r.body;
    EXPECT_EQ(r.body.find(local_helper->sandbox().string()), std::string::npos) << r.body;
  }
  EXPECT_EQ(out.find("\"level\":\"ERROR\""), std::string::npos) << out;
  EXPECT_EQ(read(home / "a.txt"), "a");
  EXPECT_EQ(read(home / "b.txt"), "b");
  // A refused rename, copy, mkdir or deletion leaves no audit row, so the log tells only of
  // changes that took place.
  EXPECT_EQ(audit_rows("fs.rename") + audit_rows("fs.copy") + audit_rows("fs.mkdir") + audit_rows("fs.delete"), 0);

  // A fault of the helper's own is still one, and logged as one.
  local_helper->script(hc::Verb::FsReadDir, dev_helper::Fault::error(-32000, "disk on fire"));
  const Reply fault = send(me, GET, "/me/files?path=d");
  EXPECT_EQ(fault.status, 500);
  EXPECT_TRUE(problem_detail(fault).starts_with("internal: helper: ")) << fault.body;
}

// ---- failures of the frame ----

TEST_F(Files, HelperFailuresAndOtherTenantsGetTheFramesAnswers) {
  // A wrong kind of reply.
  local_helper->script(hc::Verb::FsReadDir, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::FsDeleted));
  const Reply wrong = send(me, GET, "/me/files?path=");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(problem_detail(wrong), "internal: unexpected: FsDeleted");
  local_helper->script(hc::Verb::FsCopy, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::FsCopied));
  // (the right kind passes) and another's fields are shown
  local_helper->clear_faults();
  // The reply is well formed but of the wrong kind for a rename. The route must not take it as
  // success: it answers 500, shows the kind with its fields, and writes no audit row.
  local_helper->script(hc::Verb::FsRename, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::FsCopied));
  const Reply copied = send(me, POST, "/me/files/rename", R"({"src":"a","dst":"b"})");
  EXPECT_EQ(problem_detail(copied), "internal: unexpected: FsCopied { bytes_copied: 0 }");
  EXPECT_EQ(audit_rows("fs.rename"), 0);

  // An error reply of the helper.
  local_helper->script(hc::Verb::FsMkdir, dev_helper::Fault::error(-32000, "disk on fire"));
  const Reply failed = send(me, POST, "/me/files/mkdir", R"({"path":"d"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(problem_detail(failed).starts_with("internal: helper: ")) << failed.body;
  EXPECT_NE(problem_detail(failed).find("disk on fire"), std::string::npos) << failed.body;
  EXPECT_EQ(audit_rows("fs.mkdir"), 0);

  // Another tenant sees its own home only.
  write(home / "mine.txt", "alice's");
  const uuid other = add_user();
  const uuid other_account = make_account(other);
  exec("UPDATE hosting_accounts SET home_dir = '/home/bob' WHERE id = '" + text(other_account) + "'");
  const As bob = user_session(other);
  const Reply theirs = send(bob, GET, "/me/files?path=");
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(theirs.body.find("mine.txt"), std::string::npos) << theirs.body;
  EXPECT_EQ(send(bob, GET, "/me/files/raw?path=mine.txt").status, 404);

  // No account: 404, after the input checks.
  const As nobody_home = user_session(add_user());
  const Reply none = send(nobody_home, GET, "/me/files?path=");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(problem_detail(none), "not found");
  // This user has no account, yet the bad mode is what gets reported. Input is checked before the
  // account is looked up, and a valid body would have reached the 404 seen just above.
  EXPECT_EQ(problem_slug(send(nobody_home, POST, "/me/files/chmod", R"({"path":"a","mode":"0"})")),
            "input-validation");

  // A host the router cannot reach.
  router->mark_unroutable(account);
  const Reply unroutable = send(me, GET, "/me/files?path=");
  EXPECT_EQ(unroutable.status, 500);
  EXPECT_TRUE(problem_detail(unroutable).starts_with("internal: host router: ")) << unroutable.body;

  // A uid the schema should never hold is not sent as some other user's.
  exec("ALTER TABLE hosting_accounts DROP CONSTRAINT hosting_accounts_os_uid_check");
  exec("UPDATE hosting_accounts SET os_uid = -1 WHERE id = '" + text(other_account) + "'");
  local_helper->clear_received();
  const Reply negative = send(bob, POST, "/me/files/mkdir", R"({"path":"d2"})");
  EXPECT_EQ(negative.status, 500);
  EXPECT_EQ(problem_detail(negative), "internal: os_uid -1 is negative — schema invariant violated");
  EXPECT_TRUE(local_helper->received().empty());
  // A valid uid is put back so that the last failure comes from the stopped helper and not from
  // the uid check, which runs before the helper is asked.
  exec("UPDATE hosting_accounts SET os_uid = 30001 WHERE id = '" + text(other_account) + "'");

  // The helper gone.
  local_helper->stop();
  const Reply down = send(bob, GET, "/me/files?path=");
  EXPECT_EQ(down.status, 500);
  EXPECT_TRUE(problem_detail(down).starts_with("internal: helper: ")) << down.body;
}

// ---- raw reads and writes, directories ----

TEST_F(Files, WritesReadsAndMakesDirectoriesWithTheirModesAndAuditRows) {
  // The length is given because of the NUL in the middle, and the 0xFF makes the content invalid
  // as UTF-8. Either would show up if the bytes passed through a text conversion on the way. The
  // directory "site" does not exist yet, so the write also has to make its parent.
  const std::string bytes("bin\0ary\xff", 8);
  const Reply put = send(me, PUT, "/me/files/raw?path=site/index.html", bytes);
  ASSERT_EQ(put.status, 204) << put.body;
  EXPECT_TRUE(put.body.empty());
  EXPECT_EQ(read(home / "site/index.html"), bytes);
  EXPECT_EQ(received<hc::req::FsWriteFile>().back().mode, 0644);
  EXPECT_EQ(value("SELECT details->>'path' FROM audit_log WHERE action = 'fs.write'"), "site/index.html");
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id FROM audit_log WHERE action = 'fs.write'"),
            "hosting_account " + text(account));

  const Reply get = send(me, GET, "/me/files/raw?path=site/index.html");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.header("content-type"), "application/octet-stream");
  EXPECT_EQ(get.body, bytes);
  // Still the one row from the write: reading a file is not audited.
  EXPECT_EQ(audit_rows("fs.write"), 1);

  EXPECT_EQ(send(me, PUT, "/me/files/raw?path=run.sh&mode=0750", "#!/bin/sh\n").status, 204);
  EXPECT_EQ(received<hc::req::FsWriteFile>().back().mode, 0750);
  EXPECT_EQ(send(me, PUT, "/me/files/raw?path=empty", "").status, 204);
  EXPECT_EQ(fs::file_size(home / "empty"), 0u);
  // A missing mode means 0644, but a mode that is present and empty is an error like any other bad
  // text. The check comes before the write, so no file "x" appears.
  for (const std::string bad : {"", "0000", "9"}) {
    const Reply r = send(me, PUT, "/me/files/raw?path=x&mode=" + bad, "x");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(problem_detail(r), "input validation: mode: invalid octal mode: " + bad);
  }
  EXPECT_FALSE(fs::exists(home / "x"));

  EXPECT_EQ(send(me, POST, "/me/files/mkdir", R"({"path":"a/b"})").status, 204);
  EXPECT_EQ(received<hc::req::FsMkdir>().back().mode, 0755);
  // A body may also be an array with the fields in order, here path and then mode. A null mode
  // counts as not given and leaves the default of 0755.
  EXPECT_EQ(send(me, POST, "/me/files/mkdir", R"(["c",null])").status, 204);
  EXPECT_EQ(send(me, POST, "/me/files/mkdir", R"({"path":"d","mode":"0700"})").status, 204);
  EXPECT_EQ(received<hc::req::FsMkdir>().back().mode, 0700);
  EXPECT_TRUE(fs::is_directory(home / "a/b"));
  EXPECT_TRUE(fs::is_directory(home / "c"));
  EXPECT_EQ(audit_rows("fs.mkdir"), 3);
  // The mode has to be text. As a JSON number, 755 would be decimal, so it is refused as a type
  // error rather than read as octal digits.
  const Reply number = send(me, POST, "/me/files/mkdir", R"({"path":"e","mode":755})");
  EXPECT_EQ(number.status, 422);
  EXPECT_TRUE(number.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << number.body;
  EXPECT_NE(send(me, POST, "/me/files/mkdir", "5").body.find("struct MkdirBody"), std::string::npos);
}

TEST_F(Files, RawReadsStopAtTheSizeLimitBeforeTheFileIsRead) {
  const std::uint64_t limit = hc::max_file_read_bytes;
  {
    std::ofstream out(home / "at-limit.bin", std::ios::binary);
    std::string chunk(1 << 20, 'z');
    // The limit is 52428800 bytes, exactly 50 chunks of 1 MiB, so the file ends right on it. A
    // limit that is no multiple of the chunk would overshoot, and the size check below would stop
    // the test.
    for (std::uint64_t n = 0; n < limit; n += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  ASSERT_EQ(fs::file_size(home / "at-limit.bin"), limit);
  // 50 MiB travel from the helper as a JSON array of numbers: a slow exchange on a busy machine,
  // whose answer the servers may take their time to write.
  server_options.write_timeout = std::chrono::minutes(20);
  // The longer write timeout has to be set before serve(). The server, the client and run() each
  // get twenty minutes, as the shortest of the three would decide when the exchange is cut off.
  serve();
  http::ClientOptions slow;
  slow.total_timeout = std::chrono::minutes(20);
  auto client = http::Client::make(slow);
  ASSERT_TRUE(client.has_value());
  http::ClientRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(user_port()) + "/api/user/v1/me/files/raw?path=at-limit.bin";
  get.headers.add("cookie", me.cookie);
  auto at = run(client->send(std::move(get)), std::chrono::minutes(20));
  ASSERT_TRUE(at.has_value()) << at.error().to_string();
  ASSERT_EQ(at->status, 200) << at->body.substr(0, 300);
  EXPECT_EQ(at->body.size(), limit);
  EXPECT_EQ(at->body.find_first_not_of('z'), std::string::npos);

  fs::create_directories(home / "big");
  // Moved into its own directory and grown by one byte, the file is now 52428801 bytes. The route
  // learns the size from a listing of the parent directory, which is why "big" is the path
  // expected in the last FsReadDir and no FsReadFile is seen.
  fs::rename(home / "at-limit.bin", home / "big/over.bin");
  std::ofstream(home / "big/over.bin", std::ios::binary | std::ios::app) << 'z';
  give();
  local_helper->clear_received();
  const Reply over = send(me, GET, "/me/files/raw?path=big/over.bin");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(problem_detail(over), "body too large: 52428800 bytes");
  EXPECT_TRUE(received<hc::req::FsReadFile>().empty());
  EXPECT_EQ(received<hc::req::FsReadDir>().back().rel_path, "big");

  // Listed small, read large: the file grew after its listing, or the listing could not say
  // (a link lists its own size; a directory too large to list lists nothing). The reply's
  // bytes decide, and the read stops as they pass the limit.
  const struct {
    const char* name;
    std::optional<dev_helper::Fault> listing;  // what the directory's listing answers
  } listed_small[] = {
      {"listed before it grew", dev_helper::Fault::replying(hc::resp::FsDirListed{
                                    hc::FsDirListing{{hc::FsEntry{"over.bin", hc::FsEntryKind::File, 1, 0644, 0}}}})},
      {"listing failed", dev_helper::Fault::error(-32000, "reply line too long")},
  };
  for (const auto& c : listed_small) {
    local_helper->clear_received();
    // The fault is set anew for each case, just before its request. The single FsReadFile expected
    // below shows that the read really was asked for, so the 413 came from the reply and not from
    // the listing.
    local_helper->script(hc::Verb::FsReadDir, *c.listing);
    http::ClientRequest read;
    read.url = "http://127.0.0.1:" + std::to_string(user_port()) + "/api/user/v1/me/files/raw?path=big/over.bin";
    read.headers.add("cookie", me.cookie);
    auto grown = run(client->send(std::move(read)), std::chrono::minutes(20));
    ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
    EXPECT_EQ(grown->status, 413) << c.name << ": " << grown->body.substr(0, 300);
    EXPECT_NE(grown->body.find("body too large: 52428800 bytes"), std::string::npos) << c.name;
    EXPECT_EQ(received<hc::req::FsReadFile>().size(), 1u) << c.name;
  }
}

// ---- deep trees, large copies ----

// A tree far deeper than any path names, made by the tenant in its home, is deleted through the
// route: the helper lives, the tree is gone. (Ten thousand levels: a file system that discards
// each freed block takes its time over more, and the helper's own walk is tried deeper.)
TEST_F(Files, ATreeTenThousandLevelsDeepIsDeletedAndTheHelperLives) {
  chain_of_directories(home / "deep", 10'000, uid);
  const Reply r = send(me, DELETE, "/me/files?path=deep&recursive=true");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(fs::exists(home / "deep"));
  // A further request proves that the helper survived. The 204 alone would not, as the process
  // could still have died after answering.
  EXPECT_EQ(send(me, GET, "/me/files?path=").status, 200);
}

// Paths longer or deeper than any route takes are refused before the helper is asked, and a
// directory is not made deeper than that by the helper either.
TEST_F(Files, PathsPastTheBoundsAreRefused) {
  std::string deep;
  // 257 names joined by 256 slashes make 513 bytes, well under the length limit, so only the depth
  // can be refused. The long name is the reverse case: one level, 4097 bytes.
  for (int i = 0; i < 257; ++i) deep += (i ? "/" : "") + std::string("d");
  const std::string long_name(4097, 'n');
  const struct {
    std::string path, says;
  } cases[] = {
      {deep, "input validation: path: must be at most 256 levels deep"},
      {long_name, "input validation: path: must be at most 4096 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Reply r = send(me, POST, "/me/files/mkdir", R"({"path":)" + quoted(c.path) + "}");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.says);
    r = send(me, DELETE, "/me/files?recursive=true&path=" + escaped(c.path));
    EXPECT_EQ(problem_detail(r), c.says);
  }
  EXPECT_TRUE(local_helper->received().empty());
  // 256 levels is the most.
  const std::string most = deep.substr(2);
  ASSERT_EQ(send(me, POST, "/me/files/mkdir", R"({"path":)" + quoted(most) + "}").status, 204);
  EXPECT_TRUE(fs::is_directory(home / most));
}

// A sparse file is copied with its holes: the copy's blocks are its data's, not its size's. A
// copy past the account's quota, or deeper than the bound, is refused and leaves nothing.
TEST_F(Files, ACopyKeepsHolesAndStopsAtItsBounds) {
  write(home / "small.txt", "x");
  {
    const int fd = ::open((home / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(1 << 20, 'z');
    // 1 MiB of data is placed at the offset of 1 GiB, and the file is then extended to 2 GiB, so
    // there is a hole on both sides of the data. A copy has to keep the trailing hole too, where
    // no later write would set the size.
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t{1} << 30), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  give();
  struct stat src {};
  ASSERT_EQ(::stat((home / "sparse").c_str(), &src), 0);
  // st_blocks counts units of 512 bytes. On a file system without sparse files the source would
  // occupy 2 GiB and the comparison with the copy would mean nothing, so the test stops here.
  ASSERT_LT(src.st_blocks * 512, off_t{64} << 20) << "the file system keeps no holes";
  Reply r = send(me, POST, "/me/files/copy", R"({"src":"sparse","dst":"copy"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count is the 1 MiB of data, not the 2 GiB of apparent size: holes are not counted as
  // copied.
  EXPECT_EQ(r.body, R"({"bytes_copied":1048576})");
  struct stat copy {};
  ASSERT_EQ(::stat((home / "copy").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, off_t{2} << 30);
  // The two files need not use the same number of blocks, as the file system may lay them out
  // differently; 1 MiB of slack allows for that and is still far below the size of a filled hole.
  EXPECT_LE(copy.st_blocks * 512, src.st_blocks * 512 + (off_t{1} << 20));
  {
    const int fd = ::open((home / "copy").c_str(), O_RDONLY | O_CLOEXEC);
    std::string back(4, '\0');
    // The read straddles the start of the data: two bytes from the hole, which must be zeros, and
    // two from the data. Data shifted by even one byte would change the result.
    ASSERT_EQ(::pread(fd, back.data(), 4, (off_t{1} << 30) - 2), 4);
    EXPECT_EQ(back, std::string("\0\0zz", 4));
    ::close(fd);
  }
  // Deeper than the bound of levels.
  chain_of_directories(home / "tall", 70, uid);
  r = send(me, POST, "/me/files/copy", R"({"src":"tall","dst":"tall-copy"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: path: more than 64 levels of directories below tall");
  EXPECT_FALSE(fs::exists(home / "tall-copy"));
  // More data than the quota.
  ASSERT_TRUE(local_helper->answer(hc::req::SetUserQuota{uid, {.disk_bytes = 65536, .inode_count = 0}}).response);
  r = send(me, POST, "/me/files/copy", R"({"src":"sparse","dst":"over"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: path: the copy would write more than 65536 bytes");
  EXPECT_FALSE(fs::exists(home / "over"));
  ASSERT_EQ(send(me, POST, "/me/files/copy", R"({"src":"small.txt","dst":"small-copy"})").status, 200);
}

// ---- rename, copy, chmod ----

TEST_F(Files, RenamesCopiesAndChangesModes) {
  write(home / "a.txt", "0123456789");
  const Reply copied = send(me, POST, "/me/files/copy", R"({"src":"a.txt","dst":"b.txt"})");
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.body, R"({"bytes_copied":10})");
  EXPECT_EQ(read(home / "b.txt"), "0123456789");
  ASSERT_EQ(send(me, POST, "/me/files/rename", R"(["b.txt","c.txt"])").status, 204);
  EXPECT_FALSE(fs::exists(home / "b.txt"));
  EXPECT_TRUE(fs::exists(home / "c.txt"));
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'fs.rename'"),
            R"({"dst": "c.txt", "src": "b.txt"})");
  EXPECT_EQ(audit_rows("fs.copy"), 1);
  EXPECT_NE(send(me, POST, "/me/files/rename", R"(["b.txt"])").body.find("struct RenameBody with 2 elements"),
            std::string::npos);

  const struct {
    std::string text;
    // The expected values are C++ octal literals except the last: octal 17777 is 8191, which is
    // 07777 with one more bit above it.
    std::uint16_t mode;
  } modes[] = {{"0755", 0755}, {"755", 0755}, {"+755", 0755}, {"0644", 0644}, {"17777", 8191}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.text);
    ASSERT_EQ(send(me, POST, "/me/files/chmod", R"({"path":"c.txt","mode":")" + m.text + R"("})").status, 204);
    EXPECT_EQ(received<hc::req::FsChmod>().back().mode, m.mode);
  }
  // The last mode sent was 17777, but the file ends up with 0777. The mask keeps the set-id and
  // sticky bits in the comparison, so this also shows that the helper does not set them.
  EXPECT_EQ((fs::status(home / "c.txt").permissions() & fs::perms::mask), fs::perms(0777));
  // The oldest row belongs to the first mode of the table. The log keeps the text as the caller
  // wrote it, with its leading zero, not the number it was read as.
  EXPECT_EQ(value("SELECT details->>'mode' FROM audit_log WHERE action = 'fs.chmod' ORDER BY id LIMIT 1"), "0755");
  // The count is taken before the refused modes and compared after them, which shows that none of
  // those requests went on to the helper.
  const std::size_t sent = received<hc::req::FsChmod>().size();
  for (const std::string bad : {"0", "000", "-755", "0o755", "8", "", " 644"}) {
    const Reply r = send(me, POST, "/me/files/chmod", R"({"path":"c.txt","mode":)" + quoted(bad) + "}");
    EXPECT_EQ(problem_detail(r), "input validation: mode: invalid octal mode: " + bad);
  }
  EXPECT_EQ(received<hc::req::FsChmod>().size(), sent);
  EXPECT_EQ(send(me, POST, "/me/files/chmod", R"({"path":"c.txt"})").body,
            "Failed to deserialize the JSON body into the target type: missing field `mode` at line 1 column 16");
}

// ---- archives and search ----

TEST_F(Files, CompressesExtractsAndSearches) {
  write(home / "site/index.php", "<?php echo 1;");
  write(home / "site/lib/util.php", "<?php");
  const Reply packed = send(me, POST, "/me/files/compress",
                            R"({"sources":["site"],"dest":"backups/Site.TAR","format":"tar"})");
  ASSERT_EQ(packed.status, 200) << packed.body;
  EXPECT_EQ(packed.body, R"({"bytes":)" + std::to_string(fs::file_size(home / "backups/Site.TAR")) + "}");
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'fs.compress'"),
            R"({"dest": "backups/Site.TAR", "count": 1, "format": "tar"})");

  // With neither format nor destination given, both come from the archive's path: the suffix is
  // matched without regard to case, and the files land beside the archive in "backups". The 4
  // entries are two directories and two files: site, site/index.php, site/lib and
  // site/lib/util.php.
  const Reply unpacked = send(me, POST, "/me/files/extract", R"({"archive":"backups/Site.TAR"})");
  ASSERT_EQ(unpacked.status, 200) << unpacked.body;
  EXPECT_EQ(unpacked.body, R"({"entries":4})");
  EXPECT_EQ(read(home / "backups/site/lib/util.php"), "<?php");
  const auto sent = received<hc::req::FsExtract>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest_rel_path, "backups");
  EXPECT_EQ(sent[0].format, "tar");
  EXPECT_EQ(sent[0].temp_token.size(), 16u);
  EXPECT_EQ(value("SELECT details->>'format' FROM audit_log WHERE action = 'fs.extract'"), "tar");

  // Formats inferred, or refused before the account is looked up.
  ASSERT_EQ(send(me, POST, "/me/files/extract", R"({"archive":"a/b/c.Zip","dest":null})").status, 404);
  EXPECT_EQ(received<hc::req::FsExtract>().back().format, "zip");
  EXPECT_EQ(received<hc::req::FsExtract>().back().dest_rel_path, "a/b");
  EXPECT_NE(received<hc::req::FsExtract>().back().temp_token, sent[0].temp_token);
  // A format the helper does not write or read, and an entry it will not unpack, are the
  // tenant's mistakes: 422 with the helper's words, which name the entry and the reason.
  const Reply rar = send(me, POST, "/me/files/extract", R"({"archive":"x.rar","format":"rar","dest":""})");
  EXPECT_EQ(rar.status, 422);
  EXPECT_EQ(problem_detail(rar), "input validation: archive: unknown archive format: rar (tar, tar.gz or zip)");
  EXPECT_EQ(received<hc::req::FsExtract>().back().format, "rar");
  EXPECT_EQ(received<hc::req::FsExtract>().back().dest_rel_path, "");
  fs::create_directories(home / "evil");
  fs::create_symlink("/etc", home / "evil/link");
  give();
  // The archive is made with the system's tar because it must hold a link to an absolute path
  // outside the home, which the helper then has to notice while unpacking.
  ASSERT_EQ(std::system(("tar -C '" + home.string() + "' -cf '" + (home / "evil.tar").string() + "' evil").c_str()), 0);
  const Reply evil = send(me, POST, "/me/files/extract", R"({"archive":"evil.tar","dest":"unpacked"})");
  EXPECT_EQ(evil.status, 422);
  EXPECT_EQ(problem_detail(evil), "input validation: archive: archive entry evil/link: a link leading out (/etc) is refused");
  EXPECT_FALSE(fs::exists(home / "unpacked/evil"));
  // This user has no account, so the 422 also shows the order: a format that cannot be inferred is
  // reported before the account is looked up, which would have given a 404.
  const As stranger = user_session(add_user());
  const Reply zip = send(stranger, POST, "/me/files/extract", R"({"archive":"zip"})");
  EXPECT_EQ(zip.status, 422);
  EXPECT_EQ(problem_detail(zip), "input validation: format: cannot infer archive format from zip");
  EXPECT_EQ(send(me, POST, "/me/files/compress", R"({"sources":[]})").body,
            "Failed to deserialize the JSON body into the target type: missing field `dest` at line 1 column 14");

  const Reply found = send(me, GET, "/me/files/search?root=site&q=util");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_TRUE(found.body.starts_with(R"({"matches":[{"kind":"file","mode":)")) << found.body;
  EXPECT_NE(found.body.find(R"("name":"site/lib/util.php","size":5})"), std::string::npos) << found.body;
  EXPECT_TRUE(found.body.ends_with(R"(],"truncated":false})")) << found.body;
  // A key without an equals sign reads as an empty value, so "root" alone searches from the top of
  // the home.
  EXPECT_EQ(send(me, GET, "/me/files/search?root&q=nothing-matches").body, R"({"matches":[],"truncated":false})");
  EXPECT_EQ(received<hc::req::FsSearch>().back().root_rel_path, "");
  send(me, GET, "/me/files/search?root=&q=a+b");
  EXPECT_EQ(received<hc::req::FsSearch>().back().pattern, "a b");
}

// ---- deletion and its announcement ----

TEST_F(Files, LargeRecursiveDeletionsAreAnnouncedOnceDone) {
  subscribe_three_channels();
  const auto fill = [&](const std::string& name, int n) {
    for (int i = 0; i < n; ++i) write(home / name / ("f" + std::to_string(i)), "x");
  };
  // The sizes sit on both sides of the threshold: 100 entries are deleted without a word, 101 are
  // announced. "kept" is filled now, refused once, and deleted only after the account has a host.
  fill("hundred", 100);
  fill("many", 101);
  fill("kept", 101);

  ASSERT_EQ(send(me, DELETE, "/me/files?path=hundred&recursive=true").status, 204);
  EXPECT_FALSE(fs::exists(home / "hundred"));
  EXPECT_EQ(hooks(), 0);

  // A refused deletion announces nothing.
  local_helper->script(hc::Verb::FsDelete, dev_helper::Fault::error(-32000, "device busy"));
  const Reply refused = send(me, DELETE, "/me/files?path=kept&recursive=true");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(problem_detail(refused).starts_with("internal: helper: ")) << refused.body;
  EXPECT_EQ(hooks(), 0);
  EXPECT_EQ(audit_rows("fs.delete"), 1);

  ASSERT_EQ(send(me, DELETE, "/me/files?path=many&recursive=true").status, 204);
  EXPECT_FALSE(fs::exists(home / "many"));
  EXPECT_EQ(hooks(), 3);
  EXPECT_EQ(count("SELECT count(DISTINCT target_channel) FROM outgoing_webhooks"), 3);
  EXPECT_EQ(value("SELECT DISTINCT payload::text FROM outgoing_webhooks"),
            R"({"recursive": true, "account_id": ")" + text(account) +
                R"(", "entry_count": 101, "root_rel_path": "many"})");
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'fs.delete' ORDER BY id DESC LIMIT 1"),
            R"({"path": "many", "recursive": true})");

  // Not recursive: no listing, however large.
  local_helper->clear_received();
  write(home / "one.txt", "1");
  ASSERT_EQ(send(me, DELETE, "/me/files?path=one.txt").status, 204);
  // The listing serves only to count entries for the announcement, so a deletion that is not
  // recursive saves the extra exchange with the helper.
  EXPECT_TRUE(received<hc::req::FsReadDir>().empty());
  EXPECT_FALSE(received<hc::req::FsDelete>().back().recursive);
  // The account's host, when it has one, is named.
  exec("INSERT INTO hosts (id, hostname, address) VALUES ('00000000-0000-4000-8000-0000000000aa', 'h2.example.test', "
       "'192.0.2.2')");
  exec("UPDATE hosting_accounts SET host_id = '00000000-0000-4000-8000-0000000000aa' WHERE id = '" + text(account) +
       "'");
  ASSERT_EQ(send(me, DELETE, "/me/files?path=kept&recursive=true").status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM outgoing_webhooks WHERE payload->>'host_id' = "
                  "'00000000-0000-4000-8000-0000000000aa' AND payload->>'root_rel_path' = 'kept'"),
            3);

  // A queue that refuses the announcement does not fail the deletion.
  exec("ALTER TABLE outgoing_webhooks ADD CONSTRAINT no_bulk CHECK (event_type <> 'fs.bulk_delete') NOT VALID");
  fill("again", 101);
  ASSERT_EQ(send(me, DELETE, "/me/files?path=again&recursive=true").status, 204);
  EXPECT_FALSE(fs::exists(home / "again"));
  // Six are three each for "many" and "kept"; "again" adds none, as its insert was refused. The
  // five audit rows are "hundred", "many", "one.txt", "kept" and "again", so the refused
  // announcement did not take the audit row with it.
  EXPECT_EQ(hooks(), 6);
  EXPECT_EQ(audit_rows("fs.delete"), 5);
}

// A directory whose listing is longer than a helper's reply carries holds far more entries than
// the threshold: its deletion is announced, its count unknown.
TEST_F(Files, ADeletionTooLargeToListIsAnnouncedWithItsCountUnknown) {
  subscribe_three_channels();
  write(home / "huge/f0", "x");
  // The directory really holds a single file, so a count of 1 would mean that no announcement was
  // due. Only the endless listing makes it count as large, and the deletion must still go ahead
  // without a finished listing.
  local_helper->script(hc::Verb::FsReadDir, dev_helper::Fault::endless());
  ASSERT_EQ(send(me, DELETE, "/me/files?path=huge&recursive=true").status, 204);
  EXPECT_FALSE(fs::exists(home / "huge"));
  EXPECT_EQ(hooks(), 3);
  EXPECT_EQ(value("SELECT DISTINCT payload::text FROM outgoing_webhooks"),
            R"({"recursive": true, "account_id": ")" + text(account) +
                R"(", "entry_count": null, "root_rel_path": "huge"})");
}

// ---- the trash ----

TEST_F(Files, TrashRoundTripKeepsNamesWithSeparators) {
  // No trash directory exists yet. That is answered as an empty list rather than as a missing
  // path.
  EXPECT_EQ(send(me, GET, "/me/files/trash").body, R"({"items":[]})");
  write(home / "docs/my__file.txt", "v1");
  ASSERT_EQ(send(me, POST, "/me/files/trash", R"({"path":"docs/my__file.txt"})").status, 204);
  // The trash directory is made on the first use, closed to other users by its mode of 0700,
  // before the file is moved into it.
  const auto made = received<hc::req::FsMkdir>();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rel_path, ".trash");
  EXPECT_EQ(made[0].mode, 0700);

  const Reply listed = send(me, GET, "/me/files/trash");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = body_of(listed).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("original_name"), "my__file.txt");
  const std::string trash_name(items[0].at("trash_name").as_string());
  EXPECT_TRUE(listed.body.starts_with(R"({"items":[{"deleted_at":)")) << listed.body;
  EXPECT_FALSE(fs::exists(home / "docs/my__file.txt"));

  // Back to the top of the home under its own name; a second time it is in the way.
  ASSERT_EQ(send(me, POST, "/me/files/trash/restore", R"({"trash_name":")" + trash_name + R"("})").status, 204);
  EXPECT_EQ(read(home / "my__file.txt"), "v1");
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'fs.trash.restore'"),
            R"({"dest": "my__file.txt", "trash_name": ")" + trash_name + R"("})");
  write(home / "docs/my__file.txt", "v2");
  ASSERT_EQ(send(me, POST, "/me/files/trash", R"({"path":"docs/my__file.txt"})").status, 204);
  // The first entry has been restored, so the list holds just the second one and taking the first
  // element is enough.
  const std::string second(body_of(send(me, GET, "/me/files/trash")).at("items").as_array()[0].at("trash_name").as_string());
  const Reply clash = send(me, POST, "/me/files/trash/restore", R"({"trash_name":")" + second + R"("})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(problem_detail(clash),
            "conflict: 'my__file.txt' already exists; rename it or choose another destination");
  // The clash must not overwrite the file in the way. The entry stays in the trash too, as the
  // next request restores that same entry to another place.
  EXPECT_EQ(read(home / "my__file.txt"), "v1");
  ASSERT_EQ(send(me, POST, "/me/files/trash/restore",
                 R"({"trash_name":")" + second + R"(","dest":"docs/restored.txt"})")
                .status,
            204);
  EXPECT_EQ(read(home / "docs/restored.txt"), "v2");

  // Names that are no trash entries never reach the helper.
  local_helper->clear_received();
  // The message depends on which rule fails first: an empty name or one with a slash is no bare
  // name, and the rest are held to the entry form. The last case has a proper time and token, but
  // its original name is "..", which would point above the home as a default destination.
  const struct {
    std::string name, message;
  } refused[] = {{"", "must be a bare name (no '/')"},
                 {"a/b", "must be a bare name (no '/')"},
                 {".", "must be a trash entry name"},
                 {"..", "must be a trash entry name"},
                 {"notes.txt", "must be a trash entry name"},
                 {"1000__x", "must be a trash entry name"},
                 {"1000__3f9a0c1e__..", "must be a trash entry name"}};
  for (const auto& r : refused) {
    const Reply reply = send(me, POST, "/me/files/trash/restore", R"({"trash_name":)" + quoted(r.name) + "}");
    EXPECT_EQ(problem_detail(reply), "input validation: trash_name: " + r.message) << r.name;
  }
  EXPECT_TRUE(local_helper->received().empty());
  const Reply no_base = send(me, POST, "/me/files/trash", R"({"path":"a/."})");
  EXPECT_EQ(problem_detail(no_base), "input validation: path: cannot derive a basename from a/.");

  write(home / "junk.txt", "j");
  ASSERT_EQ(send(me, POST, "/me/files/trash", R"({"path":"junk.txt"})").status, 204);
  ASSERT_EQ(send(me, POST, "/me/files/trash/empty").status, 204);
  // Emptying removes the trash directory itself, not just its entries, and the listing after it is
  // empty again as at the start.
  EXPECT_FALSE(fs::exists(home / ".trash"));
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'fs.trash.empty'"), "{}");
  EXPECT_EQ(send(me, GET, "/me/files/trash").body, R"({"items":[]})");
  // Three files were trashed: "my__file.txt" twice and "junk.txt" once. The refused "a/." left no
  // row, and restoring and emptying are logged under actions of their own.
  EXPECT_EQ(audit_rows("fs.trash"), 3);
}

}  // namespace
}  // namespace usertest
