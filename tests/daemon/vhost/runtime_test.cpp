// Runtime resolution without the database: the start-up grammars, command lines, the unit
// drop-in and the runtime binary check.
#include "daemon/runtime/resolve.hpp"

#include "support/services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace r = halvenord::runtime::resolve;
namespace fs = std::filesystem;

// The prefix "npm:" selects a script, and anything else must be a relative path to a .js, .mjs or
// .cjs file without a ".." step.
TEST(NodeStartup, Grammar) {
  struct Case {
    const char* startup;
    // The alternative that is held decides how the case is checked: a script, a file, or the text
    // of a refusal.
    std::variant<r::NpmScript, r::NodeFile, std::string> expected;  // string: the error
  };
  // Only the first "npm:" is cut off, so "npm:build:prod_2-x" keeps its second colon in the name.
  // "npm:" alone leaves an empty name, which is why that message ends in a blank. ".js" passes
  // because the ending alone is enough, while "js" lacks the dot.
  const std::vector<Case> cases = {
      {"npm:start", r::NpmScript{"start"}},
      {"npm:build:prod_2-x", r::NpmScript{"build:prod_2-x"}},
      {"npm:", std::string("invalid npm script name: ")},
      {"npm:-x", std::string("invalid npm script name: -x")},
      {"npm:Build", std::string("invalid npm script name: Build")},
      {"server.js", r::NodeFile{"server.js"}},
      {"dist/app.mjs", r::NodeFile{"dist/app.mjs"}},
      {"a.cjs", r::NodeFile{"a.cjs"}},
      {".js", r::NodeFile{".js"}},
      {"/srv/app.js", std::string("invalid node startup: /srv/app.js")},
      {"../app.js", std::string("invalid node startup: ../app.js")},
      {"a/../app.js", std::string("invalid node startup: a/../app.js")},
      {"app.ts", std::string("invalid node startup: app.ts")},
      {"my app.js", std::string("invalid node startup: my app.js")},
      {"js", std::string("invalid node startup: js")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startup);
    auto got = r::node_command(c.startup);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *message);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Compares positions in two different variant types, so it relies on NodeStartup listing
      // NpmScript before NodeFile, as the case type does.
      EXPECT_EQ(got->index(), c.expected.index());
      // The expected value is rebuilt as a NodeStartup because variants of different types can't
      // be compared directly.
      EXPECT_EQ(*got, (std::holds_alternative<r::NpmScript>(c.expected)
                           ? r::NodeStartup(std::get<r::NpmScript>(c.expected))
                           : r::NodeStartup(std::get<r::NodeFile>(c.expected))));
    }
  }
}

// There are two kinds of refusal: text that doesn't split into exactly two parts at the colon, and
// text that does but has an invalid name in it.
TEST(PythonStartup, Grammar) {
  struct Case {
    const char* startup;
    const char* module;  // nullptr: refused with `error`
    const char* callable;
    const char* error;
  };
  // "app:main:x" has one colon too many and gets the first message. "a..b:main" splits properly
  // but has an empty step in the module path, so it gets the second.
  const std::vector<Case> cases = {
      {"app.main:app", "app.main", "app", nullptr},
      {"wsgi:application", "wsgi", "application", nullptr},
      {"app:main:x", nullptr, nullptr, "expected module:callable, got app:main:x"},
      {"app", nullptr, nullptr, "expected module:callable, got app"},
      {"app.:main", nullptr, nullptr, "invalid python startup: app.:main"},
      {".app:main", nullptr, nullptr, "invalid python startup: .app:main"},
      {"a..b:main", nullptr, nullptr, "invalid python startup: a..b:main"},
      {"app:", nullptr, nullptr, "invalid python startup: app:"},
      {":app", nullptr, nullptr, "invalid python startup: :app"},
      {"app:ma-in", nullptr, nullptr, "invalid python startup: app:ma-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startup);
    auto got = r::python_command(c.startup);
    // The null module must be tested first, as the other expectations of a refused case are null
    // as well.
    if (c.module == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->module, c.module);
      EXPECT_EQ(got->callable, c.callable);
    }
  }
}

// A script runs through npm and a file through node, so each node case uses just one of the two
// paths it passes in.
TEST(ExecArgv, NodeAndPythonCommandLines) {
  EXPECT_EQ(r::node_exec_argv("/opt/halvenore/runtimes/node-22/bin/node", "/opt/halvenore/runtimes/node-22/bin/npm",
                              r::NpmScript{"start"}),
            (std::vector<std::string>{"/opt/halvenore/runtimes/node-22/bin/npm", "run", "start"}));
  EXPECT_EQ(r::node_exec_argv("/opt/n/bin/node", "/opt/n/bin/npm", r::NodeFile{"server.js"}),
            (std::vector<std::string>{"/opt/n/bin/node", "server.js"}));
  // The flag selects the uvicorn form. Both servers are bound to loopback, and module and callable
  // are joined again with a colon.
  EXPECT_EQ(r::python_exec_argv("/srv/app/venv/bin/uvicorn", true, "app.main", "app", 20001),
            (std::vector<std::string>{"/srv/app/venv/bin/uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", "20001"}));
  EXPECT_EQ(r::python_exec_argv("/srv/app/venv/bin/gunicorn", false, "app.main", "app", 20001),
            (std::vector<std::string>{"/srv/app/venv/bin/gunicorn", "app.main:app", "--bind", "127.0.0.1:20001"}));
  EXPECT_EQ(r::build_argv(r::AppKind::Node), (std::vector<std::string>{"npm", "ci"}));
  EXPECT_EQ(r::build_argv(r::AppKind::Python), (std::vector<std::string>{"pip", "install", "-r", "requirements.txt"}));
}

// Only words that need it are quoted. Inside the quotes a double quote and a backslash each get a
// backslash in front, and an empty word becomes "" so that it still counts as an argument.
TEST(DropIn, QuotesWhatIsNotPlainAndStaysTheSame) {
  const std::vector<std::string> argv = {"/opt/n/bin/node", "my app.js", "say \"hi\"", "back\\slash", ""};
  auto text = r::drop_in("acct1", "/home/acct1/sites/api/public", argv, 20000, "/run/halvenore/app-env/x.env");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Service]\n"
            "User=acct1\n"
            "WorkingDirectory=/home/acct1/sites/api/public\n"
            "ExecStart=/opt/n/bin/node \"my app.js\" \"say \\\"hi\\\"\" \"back\\\\slash\" \"\"\n"
            "Environment=PORT=20000\n"
            "EnvironmentFile=/run/halvenore/app-env/x.env\n");
  // The same input must give the same text byte for byte, so a caller can compare an old drop-in
  // with a new one.
  EXPECT_EQ(r::drop_in("acct1", "/home/acct1/sites/api/public", argv, 20000, "/run/halvenore/app-env/x.env"), text);
}

// A unit file is read line by line, so a line break inside a value would turn the rest of it into
// a directive of its own, such as ExecStartPre.
TEST(DropIn, RefusesLineBreaksThatWouldAddDirectives) {
  struct Case {
    const char* user;
    const char* dir;
    std::string word;
    const char* field;
  };
  // Each case spoils one field, and the error must name that field. A tab and a lone carriage
  // return are refused as well, not only the newline.
  const std::vector<Case> cases = {
      {"acct\t1", "/d", "x", "User"},
      {"acct1\nExecStartPre=/bin/sh", "/d", "x", "User"},
      {"acct1", "/d\nExecStartPre=/bin/sh", "x", "WorkingDirectory"},
      {"acct1", "/d\r", "x", "WorkingDirectory"},
      {"acct1", "/d", "/opt/n\nExecStartPre=/bin/sh", "ExecStart"},
  };
  for (const auto& c : cases) {
    auto text = r::drop_in(c.user, c.dir, {c.word}, 1, "/e");
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().to_string(),
              fmt::format("drop-in field {} contains control/newline characters (injection guard)", c.field));
  }
}

// The check works on the resolved path: where a link points decides, not where the link lies.
TEST(CheckBinPath, StaysInsideTheRuntimesRoot) {
  // The expected paths are built from this one and compared with resolved ones, so the temporary
  // directory must not itself be reached through a symbolic link.
  const fs::path base = hv::test::temp_dir();
  const fs::path root = base / "runtimes";
  fs::create_directories(root / "node-22" / "bin");
  fs::create_directories(base / "runtimes-evil" / "bin");
  fs::create_directories(base / "elsewhere");
  std::ofstream(root / "node-22" / "bin" / "node") << "";
  std::ofstream(base / "runtimes-evil" / "bin" / "node") << "";
  std::ofstream(base / "elsewhere" / "node") << "";
  // The two links are opposites: this one lies inside the root and leads out, the next lies
  // outside and leads in.
  fs::create_symlink(base / "elsewhere" / "node", root / "node-22" / "bin" / "escape");
  fs::create_symlink(root / "node-22" / "bin" / "node", base / "elsewhere" / "inward");
  const std::string root_text = root.string() + "/";

  // A ".." step that stays inside the root is accepted, and the result comes back without it.
  auto inside = r::check_bin_path((root / "node-22" / "bin" / ".." / "bin" / "node").string(), root_text);
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_EQ(*inside, (root / "node-22" / "bin" / "node").string());

  auto via_link = r::check_bin_path((base / "elsewhere" / "inward").string(), root_text);
  ASSERT_TRUE(via_link);
  // The caller gets the link's target, so what is used later is the path that was checked.
  EXPECT_EQ(*via_link, (root / "node-22" / "bin" / "node").string());

  auto escape = r::check_bin_path((root / "node-22" / "bin" / "escape").string(), root_text);
  ASSERT_FALSE(escape);
  // The message names the target outside the root, not the link that was passed in.
  EXPECT_EQ(escape.error().to_string(), fmt::format("runtime bin_path {} is not under {} (S5 violation)",
                                                    (base / "elsewhere" / "node").string(), root_text));

  // A sibling whose name merely begins with the root's last component is outside.
  auto sibling = r::check_bin_path((base / "runtimes-evil" / "bin" / "node").string(), root_text);
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().kind, r::ResolveError::Kind::BinPathOutsideRoot);

  // Resolving needs an existing file, so a missing one fails with the system's error before its
  // place can be judged. The message keeps the path as it was given.
  const auto missing = (root / "node-23" / "bin" / "node").string();
  auto absent = r::check_bin_path(missing, root_text);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(),
            fmt::format("runtime bin_path {} canonicalize failed: No such file or directory (os error 2)", missing));
}

// Leaves out the root argument to pin its default. Only part of the message is compared, because
// the path that /bin/sh resolves to differs between hosts.
TEST(CheckBinPath, DefaultRootIsTheInstalledRuntimes) {
  auto outside = r::check_bin_path("/bin/sh");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().to_string().find("is not under /opt/halvenore/runtimes/ (S5 violation)"), std::string::npos);
}

}  // namespace
