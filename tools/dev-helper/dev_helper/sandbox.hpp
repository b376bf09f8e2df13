#pragma once
// Where the stand-in keeps what it is asked to write, and its own file operations there.
//
// No file operation follows a symbolic link in any component of its path: the sandbox's own
// directory is canonical, and every path below it is walked one component at a time with
// O_NOFOLLOW. What happens in an account's home is done with the account's rights on
// descriptors opened beneath it (dev_helper/home.hpp).
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper {

namespace fs = std::filesystem;

// Who owns what is made for an account: its uid, and the group of the same number.
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  static Owner account(std::uint32_t uid) { return Owner{uid, uid}; }
};

class Sandbox {
 public:
  explicit Sandbox(fs::path dir) : dir_(std::move(dir)) {}
  const fs::path& dir() const { return dir_; }

  // A host path (absolute, e.g. /home/u1001) mapped to <sandbox>/root/...; ".." that would
  // climb above the root is refused.
  hv::Result<fs::path, std::string> host(const fs::path& p) const;
  // A sandbox file of the stand-in's own (<sandbox>/<parts>...), for names the daemon gave:
  // each part must be a plain file name.
  hv::Result<fs::path, std::string> own(std::initializer_list<std::string_view> parts) const;

 private:
  fs::path dir_;
};

// A single file name: letters, digits, '.', '_', '-', '@', '%', at most 255 bytes, not "." or "..".
bool plain_name(std::string_view s);

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directory `p` (absolute), reached without following a link in any component. With
// `create`, missing directories are made with `mode` (and given to `owner`).
hv::Result<Fd, std::string> open_dir(const fs::path& p, bool create = false, unsigned mode = 0755,
                                     std::optional<Owner> owner = std::nullopt);
// Makes `p` and its missing parents (mode, owner) without following links; an existing
// directory is success.
hv::Result<void, std::string> make_dirs(const fs::path& p, unsigned mode, std::optional<Owner> owner = std::nullopt);
// Writes (creates or truncates) a file without following links; missing parents are made.
hv::Result<void, std::string> write_file(const fs::path& p, const helper_client::Bytes& bytes, unsigned mode,
                                         std::optional<Owner> owner = std::nullopt);
hv::Result<void, std::string> write_text(const fs::path& p, std::string_view text, unsigned mode,
                                         std::optional<Owner> owner = std::nullopt);
// A regular file opened for reading without following links.
hv::Result<Fd, std::string> open_file(const fs::path& p);
hv::Result<helper_client::Bytes, std::string> read_file(const fs::path& p);
// What is left to read of an open file.
hv::Result<helper_client::Bytes, std::string> read_fd(const Fd& fd, std::string_view what);
// The last `n` lines of a text file (none when it does not exist), read from its end: at most
// `max_bytes` of it, whatever its size (a line cut there starts the lines).
std::vector<std::string> tail_lines(const fs::path& p, std::size_t n, std::uint64_t max_bytes = std::uint64_t{1} << 20);

}  // namespace dev_helper
