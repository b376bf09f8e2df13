#include "support/config_check.hpp"

#include "support/services.hpp"

#include <grp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hv::test {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> next_file{0};

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a shell command; its exit status and what it printed (stdout and stderr).
std::pair<int, std::string> run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A network namespace of nginx's own, when the machine lets us make one.
const std::string& isolate() {
  static const std::string prefix = run("unshare -n true").first == 0 ? "unshare -n " : "";
  return prefix;
}

}  // namespace

NginxCheck::NginxCheck() {
  dir_ = temp_dir() + "/nginx";
  fs::create_directories(fs::path(dir_) / "tmp");
  // Relative includes resolve against the wrapper's directory.
  fs::create_directory_symlink("/etc/nginx/snippets", fs::path(dir_) / "snippets");
  fs::create_symlink("/etc/nginx/fastcgi.conf", fs::path(dir_) / "fastcgi.conf");
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  auto [status, out] = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=halvenord-test -keyout " +
                           key_ + " -out " + cert_);
  if (status != 0) throw std::runtime_error("openssl: " + out);
}

std::string NginxCheck::check(std::string_view vhost) const {
  const auto n = std::to_string(next_file++);
  const fs::path site = fs::path(dir_) / ("site-" + n + ".conf");
  const fs::path wrapper = fs::path(dir_) / ("nginx-" + n + ".conf");
  write_file(site, vhost);
  // Log files below the prefix are opened by nginx -t: their directories must exist.
  std::istringstream lines{std::string(vhost)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string directive, path;
    words >> directive >> path;
    if ((directive == "access_log" || directive == "error_log") && path.starts_with(dir_)) {
      if (path.ends_with(';')) path.pop_back();
      fs::create_directories(fs::path(path).parent_path());
    }
  }
  const std::string tmp = dir_ + "/tmp";
  write_file(wrapper, "pid " + dir_ + "/nginx-" + n + ".pid;\n"
                      "error_log " + dir_ + "/error.log;\n"
                      "events {}\n"
                      "http {\n"
                      "    log_format halvenore_json escape=json "
                      "'{\"status\":$status,\"request\":\"$request\",\"remote_addr\":\"$remote_addr\"}';\n"
                      "    log_format halvenore_bw '$host $bytes_sent';\n"
                      "    client_body_temp_path " + tmp + "/body;\n"
                      "    proxy_temp_path " + tmp + "/proxy;\n"
                      "    fastcgi_temp_path " + tmp + "/fastcgi;\n"
                      "    uwsgi_temp_path " + tmp + "/uwsgi;\n"
                      "    scgi_temp_path " + tmp + "/scgi;\n"
                      "    include " + site.string() + ";\n"
                      "}\n");
  auto [status, out] = run(isolate() + "nginx -t -q -p " + dir_ + " -c " + wrapper.string());
  if (status == 0) return "";
  return out.empty() ? "nginx -t failed without output" : out;
}

std::string php_fpm_check(std::string_view pool) {
  static const std::string dir = temp_dir() + "/php-fpm";
  fs::create_directories(dir);
  const auto n = std::to_string(next_file++);
  const fs::path pool_file = fs::path(dir) / ("pool-" + n + ".conf");
  const fs::path wrapper = fs::path(dir) / ("php-fpm-" + n + ".conf");
  write_file(pool_file, pool);
  const auto open = pool.find('[');
  const auto close = pool.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "no pool section in the text";
  const std::string name(pool.substr(open + 1, close - open - 1));
  const auto* group = getgrgid(getgid());
  if (group == nullptr) throw std::runtime_error("the group of this process has no name");
  write_file(wrapper, "[global]\n"
                      "pid = " + dir + "/php-fpm-" + n + ".pid\n"
                      "error_log = " + dir + "/php-fpm-" + n + ".log\n"
                      "include = " + pool_file.string() + "\n"
                      "[" + name + "]\n"
                      "listen.group = " + group->gr_name + "\n");
  auto [status, out] = run("php-fpm8.2 -t -y " + wrapper.string());
  if (status == 0) return "";
  // php-fpm writes its verdict to its error log, not to the terminal.
  std::ifstream log(fs::path(dir) / ("php-fpm-" + n + ".log"));
  std::stringstream logged;
  logged << log.rdbuf();
  return out + logged.str() + (out.empty() && logged.str().empty() ? "php-fpm -t failed without output" : "");
}

}  // namespace hv::test
