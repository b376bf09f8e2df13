// The runtime registry through the admin listener: interpreters below the runtimes root (the
// test's own directory), the list and its filter, conflicts, removal and who may call.
#include "security_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace admintest {
namespace {

using http::Method;
namespace fs = std::filesystem;

// Builds a small tree of real files and links for the server to resolve, since registration
// depends on what is on disk. Tests send paths into this tree and compare the replies and stored
// rows with canonical paths.
class Runtimes : public SecurityFixture {
 protected:
  void SetUp() override {
    // The base setup has to be called by hand, because an override replaces it.
    SecurityFixture::SetUp();
    fs::create_directories(runtimes / "node20" / "bin");
    node = file(runtimes / "node20" / "bin" / "node", 0755);
    plain = file(runtimes / "node20" / "README", 0644);
    fs::create_directories(dir / "outside");
    // The two links are mirror images: escape lies inside the root and leads out, while node-link
    // lies outside and leads in. Together they show whether the link's own place or its target
    // decides.
    fs::create_symlink("/usr/bin/env", runtimes / "escape");
    fs::create_symlink(node, dir / "outside" / "node-link");
    // An interpreter whose file name is not UTF-8, reached by a link whose name is.
    fs::create_symlink(file(runtimes / "node20" / "bin" / "node\xff", 0755), runtimes / "node-latin1");
  }
  // Creates a small script and returns its canonical path, the form in which the server stores it,
  // so tests can compare strings even if the test directory is itself reached through a link. The
  // mode is set explicitly after writing, so the umask has no influence. The parent directory must
  // already exist.
  static fs::path file(const fs::path& p, int mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, static_cast<fs::perms>(mode));
    return fs::canonical(p);
  }
  // The three main members go through the JSON library, so paths and odd versions are escaped
  // properly. The extra text is spliced in raw just before the closing brace: "enabled":false
  // turns {...} into {...,"enabled":false}. It must therefore be a complete member without a
  // leading comma.
  static std::string create_body(const std::string& runtime, const std::string& version, const std::string& bin,
                                 const std::string& extra = "") {
    boost::json::object o;
    o["runtime"] = runtime;
    o["version"] = version;
    o["bin_path"] = bin;
    std::string s = hv::json::to_string(boost::json::value(o));
    if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
    return s;
  }
  // Canonical paths of an executable file (0755) and a non-executable one (0644), both below the
  // root.
  fs::path node, plain;
};

// Only a regular executable file below the root is registered, by its canonical path.
TEST_F(Runtimes, BinPathsMustBeExecutableFilesBelowTheRoot) {
  const As root = admin();
  const std::string not_exec = "is not an executable file";
  struct Case {
    std::string name;
    std::string bin;
    std::string stored;    // "" when refused
    std::string contains;  // in the refusal's detail
  };
  // Paths are resolved first, then judged by where they end up. The dot-dot case names an existing
  // directory, yet expects the outside-the-root message, so location is tested before file type.
  // The root itself passes the location test and fails as a directory. The name that is not UTF-8
  // belongs to an executable below the root, so its encoding alone refuses it; the message shows
  // U+FFFD in place of the bad byte.
  const std::vector<Case> cases{
      {"the root", runtimes.string(), "", not_exec},
      {"a directory", (runtimes / "node20").string(), "", not_exec},
      {"not executable", plain.string(), "", not_exec},
      {"a link out of the root", (runtimes / "escape").string(), "", "(S5 violation)"},
      {"outside", "/usr/bin/env", "", "(S5 violation)"},
      {"dot-dot out", (runtimes / "node20" / ".." / ".." / "outside").string(), "", "(S5 violation)"},
      {"missing", (runtimes / "node99").string(), "", "canonicalize failed"},
      {"a name that is not UTF-8", (runtimes / "node-latin1").string(), "", "bin/node\uFFFD is not valid UTF-8"},
      {"a good executable", (runtimes / "node20" / "." / "bin" / "node").string(), node.string(), ""},
      {"a link into the root", (dir / "outside" / "node-link").string(), node.string(), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request gets its own version, v1 to v10. The last two cases both succeed with the same
    // runtime and the same stored path, so a shared version would make the second a conflict.
    const Reply r = send(root, Method::post, "/runtimes", create_body("node", "v" + std::to_string(++n), c.bin));
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(problem_detail(r).starts_with("input validation: bin_path: runtime bin_path ")) << r.body;
      EXPECT_NE(problem_detail(r).find(c.contains), std::string::npos) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 201) << r.body;
    const auto row = body_of(r).as_object();
    EXPECT_EQ(row.at("bin_path").as_string(), c.stored);
    EXPECT_EQ(row.at("enabled"), true);
    // Reads the row as well as the reply, so a canonical path that was only reported but not
    // stored would be noticed.
    EXPECT_EQ(value("SELECT bin_path FROM runtime_versions WHERE id = '" + std::string(row.at("id").as_string()) + "'"),
              c.stored);
  }
  // The whole text of a path outside the root.
  const Reply env = send(root, Method::post, "/runtimes", create_body("python", "3.12", "/usr/bin/env"));
  // The message quotes the resolved path rather than the one sent. The expectation calls canonical
  // too, because /usr/bin/env is itself a link on some systems.
  EXPECT_EQ(problem_detail(env), "input validation: bin_path: runtime bin_path " + fs::canonical("/usr/bin/env").string() +
                                     " is not under " + runtimes.string() + "/ (S5 violation)");
}

TEST_F(Runtimes, RuntimeAndVersionAreCheckedInOrder) {
  const As root = admin();
  std::string euros;
  // Twenty three-byte characters stay within 64 whether bytes or characters are counted. The case
  // shows that a version, unlike a policy name, may hold characters outside ASCII.
  for (int i = 0; i < 20; ++i) euros += "\xe2\x82\xac";  // 60 bytes
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // Every case sends a good path, leaving only runtime and version to fail. The second case breaks
  // both and expects the runtime message, which fixes the order. Runtime names are case-sensitive,
  // so Node is refused.
  const std::vector<Case> cases{
      {create_body("Node", "20", node.string()), 422, "input validation: runtime: must be 'node' or 'python'"},
      {create_body("nodejs", "", node.string()), 422, "input validation: runtime: must be 'node' or 'python'"},
      {create_body("python", "", node.string()), 422, "input validation: version: 1-64 chars"},
      {create_body("python", std::string(65, '3'), node.string()), 422, "input validation: version: 1-64 chars"},
      {create_body("python", std::string(64, '3'), node.string()), 201, ""},
      {create_body("python", euros, node.string(), R"("enabled":false)"), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::post, "/runtimes", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail);
  }
  // An enabled member in the request is honoured; the requests without one in the test above come
  // back as true.
  EXPECT_EQ(value("SELECT enabled::text FROM runtime_versions WHERE version = '" + euros + "'"), "false");
}

TEST_F(Runtimes, ListingFilteringConflictsAndRemoval) {
  const As root = admin();
  // All three share one interpreter path, so a path may be registered repeatedly. The conflict
  // below comes from repeating runtime and version together.
  for (const auto& [runtime, version] : {std::pair{"node", "9"}, std::pair{"node", "20"}, std::pair{"python", "3.12"}}) {
    const Reply r = send(root, Method::post, "/runtimes", create_body(runtime, version, node.string()));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  const Reply twice = send(root, Method::post, "/runtimes", create_body("node", "20", node.string()));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(problem_detail(twice), "conflict: node version '20' already registered");

  // Flattens a listing into one string in the server's order, such as "node:20 node:9", so a
  // single comparison covers both content and sorting. A reply other than 200 becomes "status 400"
  // or the like, which cannot be mistaken for an empty list.
  const auto versions = [&](const std::string& query) {
    const Reply r = send(root, Method::get, "/runtimes" + query);
    if (r.status != 200) return "status " + std::to_string(r.status);
    std::string out;
    for (const auto& item : body_of(r).at("items").as_array())
      out += (out.empty() ? "" : " ") + std::string(item.at("runtime").as_string()) + ":" +
             std::string(item.at("version").as_string());
    return out;
  };
  EXPECT_EQ(versions(""), "node:20 node:9 python:3.12");  // versions sort as text
  EXPECT_EQ(versions("?runtime=node"), "node:20 node:9");
  // An empty value still counts as a filter and matches nothing; only leaving the parameter out
  // lists everything. Giving it twice is refused rather than resolved to one of the values.
  EXPECT_EQ(versions("?runtime="), "");
  EXPECT_EQ(versions("?runtime=node&runtime=python"), "status 400");

  const Reply listed = send(root, Method::get, "/runtimes?runtime=python");
  const auto item = body_of(listed).at("items").at(0).as_object();
  const std::string id(item.at("id").as_string());
  // Comparing the whole item as text also proves that it has no further members.
  EXPECT_EQ(hv::json::to_string(boost::json::value(item)),
            R"({"bin_path":")" + node.string() + R"(","enabled":true,"id":")" + id +
                R"(","runtime":"python","version":"3.12"})");
  EXPECT_EQ(send(root, Method::delete_, "/runtimes/" + id).status, 204);
  EXPECT_EQ(send(root, Method::delete_, "/runtimes/" + id).status, 404);
  EXPECT_EQ(versions("?runtime=python"), "");
  const auto removed = audited("admin.runtime.removed");
  // Two deletes were sent but one row is expected: the attempt that got 404 is not audited.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].target_id, id);
  EXPECT_EQ(hv::json::to_string(removed[0].details), R"({"id":")" + id + R"("})");
  // The refused duplicate left no row here, in contrast to rate-limit policies, where a create
  // that ends in a conflict is still audited.
  EXPECT_EQ(audited("admin.runtime.registered").size(), 3u);
}

// No API token can hold admin.read or admin.write, so only sessions reach the registry (and the
// rate-limit policies), whatever a token's row says.
TEST_F(Runtimes, ATokenIsRefusedByScopeEvenWithTheNameInItsRow) {
  const uuid owner = add_user("ops@example.test", "admin");
  // The token's row lists the very scopes the routes ask for, and its owner is an admin, so
  // neither the row nor the role explains the refusals below.
  const As tok = token(owner, {"admin.read", "admin.write", "accounts.write"});
  struct Case {
    Method method;
    std::string path;
    std::string body;
    std::string scope;
  };
  // No row has this id. Expecting 403 rather than 404 shows that the scope is checked before the
  // record is looked up.
  const std::string some_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<Case> cases{
      {Method::get, "/runtimes", "", "admin.read"},
      {Method::post, "/runtimes", create_body("node", "20", node.string()), "admin.write"},
      {Method::delete_, "/runtimes/" + some_id, "", "admin.write"},
      {Method::get, "/rate-limits/policies", "", "admin.read"},
      {Method::post, "/rate-limits/policies",
       R"({"name":"n","zone_size_mb":1,"requests_per_sec":1,"burst":1,"scope":"global"})", "admin.write"},
      {Method::patch, "/rate-limits/policies/" + some_id, "{}", "admin.write"},
      {Method::delete_, "/rate-limits/policies/" + some_id, "", "admin.write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(tok, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(problem_detail(r), "scope denied: " + c.scope);
  }
  // The create bodies are valid, so they would have left rows had they got through. The empty
  // audit log shows that the refusal also comes before the early audit write of a policy create.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

}  // namespace
}  // namespace admintest
