/*
 * Has nginx parse vhost files with `-t` under a wrapper configuration generated in a directory the
 * caller names, and rewrites or lists the paths inside vhost text. The test half writes the
 * wrapper, runs nginx through run() and folds exit status and captured output into one string that
 * is empty on success. The text half rests on lines_of and directive_of: rewrite_paths walks the
 * lines and swaps one argument, while the certificate and log functions decide which directives
 * count. Calls share only the run counter and the remembered answer on whether `unshare -n` works.
 */
#include "dev_helper/nginx_check.hpp"

#include "dev_helper/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dev_helper {

namespace fs = std::filesystem;

namespace {

// Numbers the files of each nginx_test, so that tests sharing a directory within this process,
// even from several threads, do not overwrite each other's wrapper or output.
std::atomic<unsigned> next_run{0};

// Runs argv[0] (looked up in PATH) through the runner, with the helper's environment and stdout
// and stderr going to `output`; its exit status, or -1 with the reason in `why` when it could
// not run or did not end within a minute.
int run(const std::vector<std::string>& argv, const fs::path& output, std::string& why) {
  // Truncated on open, so that what an earlier run left under the same name cannot be read as this
  // run's output.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    why = output.string() + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  constexpr std::chrono::seconds deadline{60};
  auto ran = runner::Runner{}.run({.path = argv[0], .argv = argv, .env = std::move(env), .stdout_fd = out, .stderr_fd = out},
                                  {.deadline = deadline});
  ::close(out);
  if (!ran) {
    why = ran.error();
    return -1;
  }
  if (ran->timed_out) {
    why = argv[0] + ": " + runner::timed_out_text(deadline);
    return -1;
  }
  // A status of 128 or more counts as an abnormal end, as in the shell's convention of 128 plus
  // the signal number: 139 becomes -1 with a reason, while 1 or 127 goes back to the caller as it
  // is.
  if (ran->exit_code >= 128) {
    why = argv[0] + " did not exit normally";
    return -1;
  }
  return ran->exit_code;
}

// Whether nginx can run in a network namespace of its own here.
bool can_isolate(const fs::path& dir) {
  // Probed once per process: later calls return the first answer, whatever `dir` they pass. The
  // probe writes its output into `dir`, so that directory must exist by then; a probe that cannot
  // run counts as no.
  static const bool yes = [&] {
    std::string why;
    return run({"unshare", "-n", "true"}, dir / "unshare.out", why) == 0;
  }();
  return yes;
}

bool write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, for which nginx_test has a text of its
// own.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The wrapper configuration of nginx_test, written into `dir` with what it needs there; its path
// in `wrapper`. "" when written, otherwise why not.
std::string write_nginx_wrapper(const fs::path& dir, const std::vector<fs::path>& vhosts, fs::path& wrapper) {
  std::error_code ec;
  fs::create_directories(dir / "tmp", ec);
  if (ec) return dir.string() + ": " + ec.message();
  // Relative includes resolve against the wrapper's directory.
  if (!fs::exists(fs::symlink_status(dir / "snippets", ec)))
    fs::create_directory_symlink("/etc/nginx/snippets", dir / "snippets", ec);
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // present and is not created a second time.
  if (!fs::exists(fs::symlink_status(dir / "fastcgi.conf", ec)))
    fs::create_symlink("/etc/nginx/fastcgi.conf", dir / "fastcgi.conf", ec);

  const auto n = std::to_string(next_run++);
  wrapper = dir / ("nginx-" + n + ".conf");
  const std::string d = dir.string();
  // nginx creates its temporary directories and opens its error log even when it only tests, so
  // all of these are pointed into `dir`. The log formats are declared because an access_log naming
  // an unknown format would fail the test.
  std::string text = "pid " + d + "/nginx-" + n +
                     ".pid;\n"
                     "error_log " +
                     d +
                     "/error.log;\n"
                     "events {}\n"
                     "http {\n"
                     "    log_format halvenore_json escape=json "
                     "'{\"status\":$status,\"request\":\"$request\",\"remote_addr\":\"$remote_addr\"}';\n"
                     "    log_format halvenore_bw '$host $bytes_sent';\n"
                     "    server_names_hash_bucket_size 512;\n"
                     "    server_names_hash_max_size 65536;\n"
                     "    client_body_temp_path " +
                     d +
                     "/tmp/body;\n"
                     "    proxy_temp_path " +
                     d +
                     "/tmp/proxy;\n"
                     "    fastcgi_temp_path " +
                     d +
                     "/tmp/fastcgi;\n"
                     "    uwsgi_temp_path " +
                     d +
                     "/tmp/uwsgi;\n"
                     "    scgi_temp_path " +
                     d + "/tmp/scgi;\n";
  for (const auto& v : vhosts) text += "    include " + v.string() + ";\n";
  text += "}\n";
  if (!write_text(wrapper, text)) return "cannot write " + wrapper.string();
  return "";
}

}  // namespace

// Returns "" when nginx accepts the vhosts, otherwise the first thing that went wrong: the wrapper
// could not be written, nginx could not run or finish, or nginx's own messages.
std::string nginx_test(std::string_view nginx, const fs::path& dir, const std::vector<fs::path>& vhosts) {
  fs::path wrapper;
  if (auto why = write_nginx_wrapper(dir, vhosts, wrapper); !why.empty()) return why;
  const fs::path output = wrapper.parent_path() / (wrapper.stem().string() + ".out");
  const std::string d = dir.string();
  std::error_code ec;

  std::vector<std::string> argv;
  // nginx binds the listen addresses even when testing; in a network namespace of its own it does
  // so apart from the host's sockets. Without that, nginx is run directly.
  if (can_isolate(dir)) argv = {"unshare", "-n"};
  for (const auto& a : {std::string(nginx), std::string("-t"), std::string("-q"), std::string("-p"), d,
                        std::string("-c"), wrapper.string()}) {
    argv.push_back(a);
  }
  std::string why;
  const int status = run(argv, output, why);
  // The output has to be read before its file is removed. Both files go whatever the verdict, and
  // a failed removal does not change it.
  std::string out = read_text(output);
  fs::remove(wrapper, ec);
  fs::remove(output, ec);
  if (status == 0) return "";
  if (status < 0) return why;
  return out.empty() ? "nginx -t failed without output" : out;
}

// Looks at the first two words only. `    ssl_certificate /a/b.pem;` gives that name, the argument
// `/a/b.pem` without its semicolon, and arg_at 20 (4 spaces, 15 letters, 1 space).
std::optional<DirectiveLine> directive_of(std::string_view line) {
  std::istringstream words{std::string(line)};
  DirectiveLine d;
  words >> d.name >> d.arg;
  if (d.arg.ends_with(';')) d.arg.pop_back();
  if (d.name.empty() || d.arg.empty()) return std::nullopt;
  // The search starts behind the name, so an argument that also occurs in the name is not found
  // there: in `user user;` it is at 5, not 0.
  d.arg_at = line.find(d.arg, line.find(d.name) + d.name.size());
  return d;
}

// Each line keeps its newline, so joining the lines gives the text back exactly: "a\nb" becomes
// "a\n" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    eol = eol == std::string_view::npos ? text.size() : eol + 1;
    lines.emplace_back(text.substr(pos, eol - pos));
    pos = eol;
  }
  return lines;
}

namespace {

// The vhost text with the path argument of every directive that `takes` accepts replaced by
// map(path).
std::string rewrite_paths(std::string_view vhost, const std::function<bool(const std::string&, const std::string&)>& takes,
                          const std::function<std::string(const std::string&)>& map) {
  std::string out;
  for (std::string line : lines_of(vhost)) {
    // Replacing by offset leaves indentation, further arguments and the semicolon as they were.
    if (const auto d = directive_of(line); d && takes(d->name, d->arg)) line.replace(d->arg_at, d->arg.size(), map(d->arg));
    out += line;
  }
  return out;
}

// The vhost text with the path of every access_log and error_log directive ("off" and syslog
// targets left out) replaced by map(path).
std::string rewrite_log_paths(std::string_view vhost, const std::function<std::string(const std::string&)>& map) {
  return rewrite_paths(
      vhost,
      [](const std::string& directive, const std::string& path) {
        return (directive == "access_log" || directive == "error_log") && path != "off" && !path.starts_with("syslog:");
      },
      map);
}

}  // namespace

std::string rewrite_cert_paths(std::string_view vhost, const std::function<std::string(const std::string&)>& map) {
  return rewrite_paths(
      vhost,
      [](const std::string& directive, const std::string&) {
        return directive == "ssl_certificate" || directive == "ssl_certificate_key";
      },
      map);
}

// Uses the rewriter as a walker: the callback notes each path and returns it unchanged, and the
// resulting text is dropped. The list therefore has the paths rewrite_log_paths would replace, in
// file order and with duplicates.
std::vector<std::string> log_paths(std::string_view vhost) {
  std::vector<std::string> paths;
  rewrite_log_paths(vhost, [&](const std::string& path) {
    paths.push_back(path);
    return path;
  });
  return paths;
}

}  // namespace dev_helper
