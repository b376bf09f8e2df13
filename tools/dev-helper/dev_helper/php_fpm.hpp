#pragma once
// The stand-in's optional PHP-FPM backend: a php-fpm master per PHP version runs the pools the
// helper installed (<sandbox>/php-fpm/<version>/<site>.conf), as a host's PHP-FPM does once the
// helper reloads it.
//
// A pool runs as the daemon rendered it, with what only differs on this machine changed: its
// socket is the one the served vhost names (web::socket_path); its working directory, base
// directories and temporary directory are the sandbox's copies of the host paths; as root its
// workers are the account's user and group (the uid the helper gave the pool's user name) and its
// socket belongs to the account and the web server's group; not as root, the pool runs as the
// helper's own user, which php-fpm then leaves unchanged. A pool whose user the helper does not
// know, or that would run as root, is refused (reload_php_fpm fails naming it). The systemd drop-in
// sent with a pool is kept and applied to nothing.
#include "common/result.hpp"
#include "dev_helper/runner.hpp"
#include "dev_helper/sandbox.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper::php_fpm {

// The uid the helper gave a user name, if it knows it.
using UidOf = std::function<std::optional<std::uint32_t>(const std::string& name)>;

// The pool as its php-fpm runs it (see above); `web_group`: the group of the web server's
// workers, which then reach its socket.
hv::Result<std::string, std::string> served_pool(std::string_view pool, const Sandbox& sb, const UidOf& uid_of,
                                                 std::optional<std::uint32_t> web_group);

// The pools of `version` the helper installed (<sandbox>/php-fpm/<version>/<site>.conf), in the
// order their master loads them.
std::vector<std::filesystem::path> installed_pools(const Sandbox& sb, const std::string& version);

// The masters the helper started, one per version; each ends with everything it started when
// the helper stops it or goes away.
class Masters {
 public:
  // `binary_prefix`: a version's binary is <binary_prefix><version>; every php-fpm runs through
  // `runner` (a master is noted there, so that a helper started again ends what this one left).
  Masters(std::string binary_prefix, const runner::Runner& runner) : prefix_(std::move(binary_prefix)), runner_(runner) {}
  ~Masters();
  Masters(const Masters&) = delete;
  Masters& operator=(const Masters&) = delete;

  // `php-fpm<version> -t` of `pools` (installed files of the version) as they would be served,
  // written into a directory of their own: "" when php-fpm accepts them, when there are none, or
  // when this machine lacks the version's binary; otherwise why not, naming the pool refused
  // (the files' paths are the installed ones).
  std::string check(const Sandbox& sb, const std::string& version, const std::vector<std::filesystem::path>& pools,
                    const UidOf& uid_of, std::optional<std::uint32_t> web_group) const;

  // Serves the installed pools `pools` of `version` (those of installed_pools to run) once check
  // accepts them: writes them as served with a master configuration, then starts the version's
  // master or has it reload, and waits until every pool's socket is there. No pool: the master is
  // stopped. A version whose binary this machine lacks is not run. "" when done, otherwise why not.
  std::string reload(const Sandbox& sb, const std::string& version, const std::vector<std::filesystem::path>& pools,
                     const UidOf& uid_of, std::optional<std::uint32_t> web_group);

 private:
  void stop(const std::string& version);
  std::string prefix_;
  const runner::Runner& runner_;
  std::map<std::string, std::unique_ptr<runner::Started>> masters_;  // version -> the master
};

}  // namespace dev_helper::php_fpm
