#pragma once
// Checks generated configuration files with the real programs, the way the helper checks them
// before it installs them: nginx -t on a vhost, php-fpm -t on a pool; and Sieve scripts with
// sievec, as a syntax check only.
//
//   hv::test::NginxCheck nginx;                       // a throwaway prefix and TLS pair
//   EXPECT_EQ(nginx.check(vhost_text), "");            // "" when nginx accepts it
//   EXPECT_EQ(hv::test::php_fpm_check(pool_text), "");
//
// nginx runs with a wrapper configuration that defines the halvenore_json and halvenore_bw log
// formats, resolves "include snippets/fastcgi-php.conf" to Debian's snippet and includes the
// vhost. nginx -t opens the listening sockets and log files it names: it runs in a network
// namespace of its own when the machine allows one (so ports 80 and 443 are always free), and
// the directories of log files below the prefix are created first.
#include <string>
#include <string_view>

namespace hv::test {

class NginxCheck {
 public:
  NginxCheck();

  // The prefix directory: paths below it (a home, log directories) may be named by vhosts.
  const std::string& dir() const { return dir_; }
  // A self-signed certificate and its key, made for this prefix.
  const std::string& cert_path() const { return cert_; }
  const std::string& key_path() const { return key_; }

  // "" when `nginx -t` accepts the vhost, otherwise its output.
  std::string check(std::string_view vhost) const;

 private:
  std::string dir_;
  std::string cert_;
  std::string key_;
};

// "" when `php-fpm8.2 -t` accepts the pool section, otherwise its output. The pool's
// listen.group is set, in the wrapper, to the group of this process (the group the template
// names need not exist on a test machine).
std::string php_fpm_check(std::string_view pool);

// "" when `sievec` compiles the script (under an empty configuration, so the machine's mail
// server settings play no part), otherwise its output.
std::string sieve_check(std::string_view script);

}  // namespace hv::test
