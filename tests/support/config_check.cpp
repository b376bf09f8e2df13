/*
 * Writes the text under test into a temporary directory, runs the real program over it, and
 * returns a string in which empty means accepted. NginxCheck prepares its prefix and certificate
 * once and can then check many vhosts, while the PHP-FPM and Sieve checks are free functions that
 * keep one directory each for the whole process. File names take a number from a shared counter,
 * so one check does not overwrite the text of another. Trouble with the setup itself, such as a
 * file that cannot be opened, throws instead.
 */
#include "support/config_check.hpp"

#include "dev_helper/nginx_check.hpp"
#include "support/services.hpp"

#include <grp.h>
#include <unistd.h>

#include <atomic>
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
  // If the file did not open, this write leaves the stream in a failed state, so the one test
  // below covers that case too.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

NginxCheck::NginxCheck() {
  dir_ = temp_dir() + "/nginx";
  fs::create_directories(dir_);
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  auto [status, out] = shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=halvenord-test -keyout " +
                           key_ + " -out " + cert_);
  if (status != 0) throw std::runtime_error("openssl: " + out);
}

std::string NginxCheck::check(std::string_view vhost) const {
  const fs::path site = fs::path(dir_) / ("site-" + std::to_string(next_file++) + ".conf");
  write_file(site, vhost);
  // Log files below the prefix are opened by nginx -t: their directories must exist.
  for (const auto& path : dev_helper::log_paths(vhost)) {
    // Paths outside the prefix are left alone, so a vhost cannot make the test create directories
    // elsewhere.
    if (path.starts_with(dir_)) fs::create_directories(fs::path(path).parent_path());
  }
  return dev_helper::nginx_test("nginx", dir_, {site});
}

std::string php_fpm_check(std::string_view pool) {
  static const std::string dir = temp_dir() + "/php-fpm";
  fs::create_directories(dir);
  const auto n = std::to_string(next_file++);
  const fs::path pool_file = fs::path(dir) / ("pool-" + n + ".conf");
  const fs::path wrapper = fs::path(dir) / ("php-fpm-" + n + ".conf");
  write_file(pool_file, pool);
  // The pool name is needed to reopen its section in the wrapper: "[web1]" has its brackets at 0
  // and 5, so four characters from position 1 give web1.
  const auto open = pool.find('[');
  const auto close = pool.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "no pool section in the text";
  const std::string name(pool.substr(open + 1, close - open - 1));
  const auto* group = getgrgid(getgid());
  if (group == nullptr) throw std::runtime_error("the group of this process has no name");
  // The section comes after the include, so its listen.group replaces the one the pool file set.
  write_file(wrapper, "[global]\n"
                      "pid = " + dir + "/php-fpm-" + n + ".pid\n"
                      "error_log = " + dir + "/php-fpm-" + n + ".log\n"
                      "include = " + pool_file.string() + "\n"
                      "[" + name + "]\n"
                      "listen.group = " + group->gr_name + "\n");
  auto [status, out] = shell("php-fpm8.2 -t -y " + wrapper.string());
  if (status == 0) return "";
  // php-fpm writes its verdict to its error log, not to the terminal.
  std::ifstream log(fs::path(dir) / ("php-fpm-" + n + ".log"));
  std::stringstream logged;
  logged << log.rdbuf();
  // A failure must not yield an empty string, which callers read as accepted.
  return out + logged.str() + (out.empty() && logged.str().empty() ? "php-fpm -t failed without output" : "");
}

std::string sieve_check(std::string_view script) {
  static const std::string dir = temp_dir() + "/sieve";
  fs::create_directories(dir);
  const auto n = std::to_string(next_file++);
  const fs::path config = fs::path(dir) / "empty.conf";
  const fs::path source = fs::path(dir) / ("filter-" + n + ".sieve");
  write_file(config, "");
  write_file(source, script);
  auto [status, out] = shell("sievec -c " + config.string() + " " + source.string() + " " +
                             (fs::path(dir) / ("filter-" + n + ".svbin")).string() + " 2>&1");
  if (status == 0) return "";
  return out.empty() ? "sievec failed without output" : out;
}

}  // namespace hv::test
