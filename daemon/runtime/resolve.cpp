/*
 * Turns a site's stored settings into the command line and systemd drop-in that launch it. The
 * descriptor coroutine drives the rest: it checks the port, looks up the enabled runtime row,
 * confines its binary to the root directory, parses the start-up string for the site's kind,
 * builds the argument list and has drop_in render the unit text. The first failing step ends the
 * work with a ResolveError, and nothing is written to disk or database. Apart from that coroutine
 * and check_bin_path, which consults the file system, the functions work on their arguments alone.
 */
#include "daemon/runtime/resolve.hpp"

#include "daemon/error.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace halvenord::runtime::resolve {

namespace fs = std::filesystem;

namespace {

// A disabled version is filtered out here, so it ends as RuntimeNotFound just like one that has no
// row.
constexpr std::string_view lookup_bin_path_sql =
    "SELECT bin_path FROM runtime_versions WHERE runtime = $1 AND version = $2 AND enabled LIMIT 1";

// ASCII only and independent of the locale, so accented letters are refused wherever this is used.
bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for an empty text, so each caller has to rule out emptiness itself.
bool all_of_set(std::string_view text, auto&& accept) { return std::ranges::all_of(text, accept); }

// Leaves the port at 0; an AppPortRange error, which needs it, is built directly instead.
ResolveError error(ResolveError::Kind kind, std::string text, std::string detail = {}) {
  return ResolveError{kind, std::move(text), std::move(detail), 0};
}

// The non-empty components of a path ("/a//b/" gives "/", "a", "b").
std::vector<std::string> components(const fs::path& p) {
  // The empty last component that a trailing slash yields is dropped, since it would otherwise
  // never match a component of the binary's path.
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c.string());
  }
  return out;
}

// An ExecStart element: bare when it is made of safe characters only, otherwise quoted.
std::string exec_word(std::string_view word) {
  // An empty word is quoted too: written bare, it would vanish from the command line instead of
  // staying an empty argument.
  const bool bare = !word.empty() && all_of_set(word, [](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
  if (bare) return std::string(word);
  // Backslashes are doubled before quotes are escaped. In the other order, the backslash put in
  // front of a quote would itself be doubled and the quote would end the word early. The word a"b
  // becomes "a\"b".
  std::string escaped;
  for (char c : word) {
    if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative there
// and count as control characters.
bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string_view kind_name(AppKind kind) noexcept { return kind == AppKind::Python ? "python" : "node"; }

std::optional<AppKind> parse_managed_app(std::string_view app_type) noexcept {
  if (app_type == "node") return AppKind::Node;
  if (app_type == "python") return AppKind::Python;
  return std::nullopt;
}

std::string ResolveError::to_string() const {
  switch (kind) {
    case Kind::Db:
      return fmt::format("db: {}", text);
    case Kind::RuntimeNotFound:
      return fmt::format("no enabled runtime_versions row for ({}, {})", text, detail);
    case Kind::BinPathCanonicalize:
      return fmt::format("runtime bin_path {} canonicalize failed: {}", text, detail);
    case Kind::BinPathOutsideRoot:
      return fmt::format("runtime bin_path {} is not under {} (S5 violation)", text, detail);
    case Kind::MissingSiteField:
      return fmt::format("missing site field {}: {}", text, detail);
    case Kind::InvalidAppStartup:
      return fmt::format("invalid app_startup: {}", text);
    case Kind::InvalidAppServer:
      return fmt::format("invalid app_server: {}", text);
    case Kind::AppPortRange:
      return fmt::format("app_port {} out of u16 range", port);
    case Kind::DropInInjection:
      return fmt::format("drop-in field {} contains control/newline characters (injection guard)", text);
  }
  // Reached only by a value outside the enumerators, as each of them returns in the switch.
  return fmt::format("db: {}", text);
}

// The prefix alone decides the branch, so "npm:" with nothing after it is reported as a bad script
// name and never tried as a file. A script may not begin with '-', which npm would read as an
// option, and capitals are refused, so "npm:Build" fails.
hv::Result<NodeStartup, std::string> node_command(std::string_view s) {
  if (s.size() > 3 && s.starts_with("npm:")) {
    const auto script = s.substr(4);
    const bool ok = !script.empty() && script.front() != '-' && all_of_set(script, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
    });
    if (!ok) return std::unexpected(fmt::format("invalid npm script name: {}", script));
    return NpmScript{std::string(script)};
  }
  bool ok = !s.starts_with('/') && s.size() >= 3 &&
            (s.ends_with(".js") || (s.size() >= 4 && (s.ends_with(".mjs") || s.ends_with(".cjs")))) &&
            all_of_set(s, [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; });
  // Looks at whole components between slashes: "a/../b.js" is refused for its "..", while
  // "a..b.js" is one component and passes. The last component runs to the end of the string, after
  // which start lies beyond the size and the loop ends.
  for (std::size_t start = 0; ok && start <= s.size();) {
    const auto slash = std::min(s.find('/', start), s.size());
    if (s.substr(start, slash - start) == "..") ok = false;
    start = slash + 1;
  }
  if (!ok) return std::unexpected(fmt::format("invalid node startup: {}", s));
  return NodeFile{std::string(s)};
}

// Splits at the only colon, so "app.main:app" gives module "app.main" and callable "app", and
// "a:b:c" is refused before the split. Leading, trailing and doubled dots are refused because they
// would leave an empty name in the dotted module path.
hv::Result<PythonStartup, std::string> python_command(std::string_view s) {
  if (std::ranges::count(s, ':') != 1) return std::unexpected(fmt::format("expected module:callable, got {}", s));
  const auto colon = s.find(':');
  const auto module = s.substr(0, colon);
  const auto callable = s.substr(colon + 1);
  bool ok = !module.empty() && !callable.empty() && module.front() != '.' && module.back() != '.' &&
            module.find("..") == std::string_view::npos &&
            all_of_set(module, [](char c) { return is_alnum(c) || c == '_' || c == '.'; }) &&
            all_of_set(callable, [](char c) { return is_alnum(c) || c == '_'; });
  if (!ok) return std::unexpected(fmt::format("invalid python startup: {}", s));
  return PythonStartup{std::string(module), std::string(callable)};
}

hv::Result<std::string, ResolveError> check_bin_path(std::string_view path, std::string_view root) {
  std::error_code ec;
  // Resolves symbolic links and requires the path to exist, so the comparison below sees where the
  // binary really is and a link leading out of the root is refused.
  const auto canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(error(ResolveError::Kind::BinPathCanonicalize, std::string(path), error::io_error_text(ec)));
  std::error_code root_ec;
  auto root_path = fs::canonical(fs::path(root), root_ec);
  // A root that cannot be resolved is compared as it was given.
  if (root_ec) root_path = fs::path(root);
  const auto bin_parts = components(canonical);
  const auto root_parts = components(root_path);
  // The size test comes first because std::equal reads as many components from the binary's path
  // as the root has. Comparing components rather than characters keeps "/a/bc" from counting as
  // below "/a/b".
  const bool under = bin_parts.size() >= root_parts.size() &&
                     std::equal(root_parts.begin(), root_parts.end(), bin_parts.begin());
  if (!under) return std::unexpected(error(ResolveError::Kind::BinPathOutsideRoot, canonical.string(), std::string(root)));
  return canonical.string();
}

std::vector<std::string> node_exec_argv(std::string_view runtime_bin, std::string_view npm, const NodeStartup& startup) {
  if (const auto* script = std::get_if<NpmScript>(&startup)) return {std::string(npm), "run", script->name};
  // NodeFile is the only other alternative of the variant, so this get matches.
  return {std::string(runtime_bin), std::get<NodeFile>(startup).path};
}

std::vector<std::string> python_exec_argv(std::string_view server_program, bool uvicorn, std::string_view module,
                                          std::string_view callable, std::uint16_t port) {
  auto app = fmt::format("{}:{}", module, callable);
  if (uvicorn) return {std::string(server_program), std::move(app), "--host", "127.0.0.1", "--port", std::to_string(port)};
  return {std::string(server_program), std::move(app), "--bind", fmt::format("127.0.0.1:{}", port)};
}

std::vector<std::string> build_argv(AppKind kind) {
  if (kind == AppKind::Node) return {"npm", "ci"};
  return {"pip", "install", "-r", "requirements.txt"};
}

// Fields are checked before any text is composed, and the error names the directive concerned. The
// words of exec_argv arrive unquoted; exec_word does the quoting here, so a caller that quoted
// them as well would get literal quotes in its arguments.
hv::Result<std::string, ResolveError> drop_in(std::string_view user, std::string_view app_dir,
                                              const std::vector<std::string>& exec_argv, std::uint16_t port,
                                              std::string_view env_file) {
  if (has_control(user)) return std::unexpected(error(ResolveError::Kind::DropInInjection, "User"));
  if (app_dir.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(error(ResolveError::Kind::DropInInjection, "WorkingDirectory"));
  }
  // Quoting keeps blanks inside one argument, not a line break: it would end the directive.
  if (std::ranges::any_of(exec_argv, [](const std::string& word) { return has_control(word); })) {
    return std::unexpected(error(ResolveError::Kind::DropInInjection, "ExecStart"));
  }
  std::string command;
  for (const auto& word : exec_argv) {
    if (!command.empty()) command += ' ';
    command += exec_word(word);
  }
  return fmt::format("[Service]\nUser={}\nWorkingDirectory={}\nExecStart={}\nEnvironment=PORT={}\nEnvironmentFile={}\n",
                     user, app_dir, command, port, env_file);
}

boost::asio::awaitable<hv::Result<Descriptor, ResolveError>> descriptor(pg::Pool pool, SiteRuntimeInput input,
                                                                      std::string root) {
  using Kind = ResolveError::Kind;
  // Must precede the narrowing cast, which would silently turn 70000 into 4464. It also spares a
  // database round trip for a port that cannot be used.
  if (input.app_port < 0 || input.app_port > 65535) {
    co_return std::unexpected(ResolveError{Kind::AppPortRange, {}, {}, input.app_port});
  }
  const auto port = static_cast<std::uint16_t>(input.app_port);
  auto env_file = fmt::format("/run/halvenore/app-env/{}.env", ids::to_string(input.site_id.value));

  const std::string runtime(kind_name(input.kind));
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(error(Kind::Db, conn.error().message()));
  auto row = co_await conn->query_opt(lookup_bin_path_sql, runtime, input.runtime_version);
  if (!row) co_return std::unexpected(error(Kind::Db, row.error().message()));
  // The outer result reports a failed query, the inner optional a query that found no row.
  if (!*row) co_return std::unexpected(error(Kind::RuntimeNotFound, runtime, input.runtime_version));
  auto stored = (*row)->get<std::string>("bin_path");
  if (!stored) co_return std::unexpected(error(Kind::Db, stored.error().message()));
  auto bin_path = HV_CO_TRY(check_bin_path(*stored, root));

  std::vector<std::string> exec_argv;
  if (input.kind == AppKind::Python) {
    auto startup = python_command(input.app_startup);
    if (!startup) co_return std::unexpected(error(Kind::InvalidAppStartup, std::move(startup).error()));
    if (!input.app_server) {
      co_return std::unexpected(error(Kind::MissingSiteField, "app_server", "required for python sites"));
    }
    // The name becomes the last component of the program path below, so nothing but these two
    // values may get that far.
    if (*input.app_server != "uvicorn" && *input.app_server != "gunicorn") {
      co_return std::unexpected(error(Kind::InvalidAppServer, *input.app_server));
    }
    // Python sites run the server from their own virtual environment; the registered runtime is
    // still checked and reported in the descriptor, but is not part of this command.
    const auto program = (fs::path(input.app_dir) / "venv" / "bin" / *input.app_server).string();
    exec_argv = python_exec_argv(program, *input.app_server == "uvicorn", startup->module, startup->callable, port);
  } else {
    auto startup = node_command(input.app_startup);
    if (!startup) co_return std::unexpected(error(Kind::InvalidAppStartup, std::move(startup).error()));
    const auto parent = fs::path(bin_path).parent_path();
    // npm is taken from the directory of the resolved node binary, so that it belongs to the
    // chosen runtime version.
    const auto npm = parent.empty() ? std::string("npm") : (parent / "npm").string();
    exec_argv = node_exec_argv(bin_path, npm, *startup);
  }

  // Has to come before the moves below, which empty the strings and the argument list it reads.
  auto unit = HV_CO_TRY(drop_in(input.user, input.app_dir, exec_argv, port, env_file));
  Descriptor d;
  d.kind = input.kind;
  d.runtime_version = std::move(input.runtime_version);
  d.bin_path = std::move(bin_path);
  d.exec_argv = std::move(exec_argv);
  d.build_argv = build_argv(input.kind);
  d.port = port;
  // Must stay the same name that drop_in writes in its Environment= line.
  d.env = "PORT";
  d.env_file = std::move(env_file);
  d.app_dir = std::move(input.app_dir);
  d.drop_in = std::move(unit);
  co_return d;
}

}  // namespace halvenord::runtime::resolve
