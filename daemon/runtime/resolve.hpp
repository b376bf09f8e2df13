#pragma once
// How a Node or Python site is launched: its registered runtime, the service command line,
// the build command, its port and environment file, and the systemd drop-in of its unit.
// The start-up parsers are also the validators of the settings a user stores.
#include "common/result.hpp"
#include "daemon/ids.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pg {
class Pool;
}

namespace halvenord::runtime::resolve {

enum class AppKind : std::uint8_t { Node, Python };

// "node" or "python": the kind's name in runtime_versions.runtime.
std::string_view kind_name(AppKind kind) noexcept;

// A site is a managed application when its app_type is exactly "node" or "python".
std::optional<AppKind> parse_managed_app(std::string_view app_type) noexcept;

// Runtime binaries must lie below this directory.
inline constexpr std::string_view runtimes_root = "/opt/halvenore/runtimes/";

struct ResolveError {
  enum class Kind : std::uint8_t {
    Db,                   // "db: {text}"
    RuntimeNotFound,      // "no enabled runtime_versions row for ({text}, {detail})"
    BinPathCanonicalize,  // "runtime bin_path {text} canonicalize failed: {detail}"
    BinPathOutsideRoot,   // "runtime bin_path {text} is not under {detail} (S5 violation)"
    MissingSiteField,     // "missing site field {text}: {detail}"
    InvalidAppStartup,    // "invalid app_startup: {text}"
    InvalidAppServer,     // "invalid app_server: {text}"
    AppPortRange,         // "app_port {port} out of u16 range"
    DropInInjection,      // "drop-in field {text} contains control/newline characters (injection guard)"
  };
  Kind kind = Kind::Db;
  std::string text;
  std::string detail;
  std::int32_t port = 0;

  std::string to_string() const;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// ---- start-up strings ----

struct NpmScript {
  std::string name;
  friend bool operator==(const NpmScript&, const NpmScript&) = default;
};
struct NodeFile {
  std::string path;  // relative to the application directory
  friend bool operator==(const NodeFile&, const NodeFile&) = default;
};
using NodeStartup = std::variant<NpmScript, NodeFile>;

struct PythonStartup {
  std::string module;
  std::string callable;
  friend bool operator==(const PythonStartup&, const PythonStartup&) = default;
};

// "npm:<script>" or a relative .js/.mjs/.cjs path; the error is the message a user sees.
hv::Result<NodeStartup, std::string> node_command(std::string_view startup);
// "<module>:<callable>"; the error is the message a user sees.
hv::Result<PythonStartup, std::string> python_command(std::string_view startup);

// ---- the pieces of a descriptor ----

// The canonical binary, which must lie below `root` component by component.
hv::Result<std::string, ResolveError> check_bin_path(std::string_view path, std::string_view root = runtimes_root);

std::vector<std::string> node_exec_argv(std::string_view runtime_bin, std::string_view npm, const NodeStartup& startup);
std::vector<std::string> python_exec_argv(std::string_view server_program, bool uvicorn, std::string_view module,
                                          std::string_view callable, std::uint16_t port);
std::vector<std::string> build_argv(AppKind kind);

// The [Service] drop-in of the site's unit.
hv::Result<std::string, ResolveError> drop_in(std::string_view user, std::string_view app_dir,
                                              const std::vector<std::string>& exec_argv, std::uint16_t port,
                                              std::string_view env_file);

// ---- resolution ----

struct SiteRuntimeInput {
  std::string runtime_version;
  std::string app_startup;
  std::string user;      // User= (empty for callers that only need the build command)
  std::string app_dir;   // the site's document root
  std::optional<std::string> app_server;
  SiteId site_id;
  std::int32_t app_port = 0;
  AppKind kind = AppKind::Node;
};

struct Descriptor {
  AppKind kind = AppKind::Node;
  std::string runtime_version;
  std::string bin_path;
  std::vector<std::string> exec_argv;
  std::vector<std::string> build_argv;
  std::uint16_t port = 0;
  std::string env;       // the variable carrying the port
  std::string env_file;
  std::string app_dir;
  std::string drop_in;
};

// Reads the enabled runtime row of the input's kind and version and builds the descriptor.
// `root` is where runtime binaries must lie.
boost::asio::awaitable<hv::Result<Descriptor, ResolveError>> descriptor(pg::Pool pool, SiteRuntimeInput input,
                                                                      std::string root = std::string(runtimes_root));

}  // namespace halvenord::runtime::resolve
