#pragma once
// nginx -t on vhost files, the way a helper checks a vhost before nginx may load it. Used by the
// stand-in's optional vhost check and by the tests' configuration checks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper {

// Runs `<nginx> -t` with a wrapper configuration written into `dir` (created when missing) that
// defines the halvenore_json and halvenore_bw log formats, sizes the server-name hash for names
// of 253 bytes as the production nginx must (server_names_hash_bucket_size 512,
// server_names_hash_max_size 65536), keeps nginx's own files below `dir`,
// resolves "include snippets/..." and "include fastcgi.conf" to Debian's files, and includes each
// of `vhosts` in order. nginx -t binds the addresses the vhosts listen on: it runs in a network
// namespace of its own when the machine lets us make one (as root), so ports 80 and 443 are always
// free. "" when nginx accepts the vhosts, otherwise its output (or why it could not run).
std::string nginx_test(std::string_view nginx, const std::filesystem::path& dir,
                       const std::vector<std::filesystem::path>& vhosts);

// One line of a vhost as the daemon renders them (one directive a line): its directive, its first
// argument (without a closing ';') and where that argument begins in the line.
struct DirectiveLine {
  std::string name;
  std::string arg;
  std::size_t arg_at = 0;
};
std::optional<DirectiveLine> directive_of(std::string_view line);
// The lines of a vhost text, each with its line feed (the last one without, when the text
// does not end in one).
std::vector<std::string> lines_of(std::string_view text);

// The path of every access_log and error_log directive of a vhost text ("off" and syslog targets
// left out), in order.
std::vector<std::string> log_paths(std::string_view vhost);
// The vhost text with the path of every ssl_certificate and ssl_certificate_key directive
// replaced by map(path).
std::string rewrite_cert_paths(std::string_view vhost, const std::function<std::string(const std::string&)>& map);

}  // namespace dev_helper
