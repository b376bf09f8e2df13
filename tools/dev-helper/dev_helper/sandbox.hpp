#pragma once
// Where the stand-in keeps what it is asked to write, and the checks that keep every file
// operation inside it.
//
// No file operation follows a symbolic link in any component of its path: the sandbox's own
// directory is canonical, every path below it is walked one component at a time with
// O_NOFOLLOW, and a link on the way is refused. A link inside a home is therefore never a way
// out of it, whoever planted it (a deploy, an archive, the tenant's own programs). Files and
// directories made for an account belong to the account (when the stand-in runs as root).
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

// Whether the last component of a name may itself be a symbolic link (deleting or renaming the
// link, never what it points to).
enum class LastLink { Refused, Allowed };

class Sandbox {
 public:
  explicit Sandbox(fs::path dir) : dir_(std::move(dir)) {}
  const fs::path& dir() const { return dir_; }

  // A host path (absolute, e.g. /home/u1001) mapped to <sandbox>/root/...; ".." that would
  // climb above the root is refused.
  hv::Result<fs::path, std::string> host(const fs::path& p) const;
  // A name relative to `base` (a directory inside the sandbox): no absolute names, no "..",
  // and no symbolic link in any of its components (in the last one only with
  // LastLink::Allowed). "" and "." name `base`. The parts that do not exist yet are not checked
  // here: whatever makes them walks the path again without following links.
  hv::Result<fs::path, std::string> inside(const fs::path& base, std::string_view rel,
                                           LastLink last = LastLink::Refused) const;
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
// Gives `p` and everything below it to `owner` (links themselves, never what they name); does
// nothing unless the stand-in runs as root.
void give_tree(const fs::path& p, Owner owner);

// Writes (creates or truncates) a file without following links; missing parents are made.
hv::Result<void, std::string> write_file(const fs::path& p, const helper_client::Bytes& bytes, unsigned mode,
                                         std::optional<Owner> owner = std::nullopt);
hv::Result<void, std::string> write_text(const fs::path& p, std::string_view text, unsigned mode,
                                         std::optional<Owner> owner = std::nullopt);
// A regular file opened for reading without following links.
hv::Result<Fd, std::string> open_file(const fs::path& p);
hv::Result<helper_client::Bytes, std::string> read_file(const fs::path& p);
// The last `n` lines of a text file (none when it does not exist).
std::vector<std::string> tail_lines(const fs::path& p, std::size_t n);

// Minimal ustar archives (regular files and directories only; links are left out).
hv::Result<std::uint64_t, std::string> tar_create(const fs::path& base,
                                                  const std::vector<fs::path>& sources,
                                                  const fs::path& archive);
// Unpacks into a fresh staging directory named by `temp_token` (16 lower-case hexadecimal
// characters) and moves the result into `dest` only when the whole archive unpacked and nothing
// of it is in the way there. Refused: names that are absolute or climb out, symbolic links
// leading out (absolute, with "..", or through another link of the archive), hard links,
// devices and FIFOs, set-user-id and set-group-id bits. What lands belongs to `owner`.
hv::Result<std::uint64_t, std::string> tar_extract(const Sandbox& sb, const fs::path& archive,
                                                   const fs::path& dest, std::string_view temp_token,
                                                   std::optional<Owner> owner = std::nullopt);

}  // namespace dev_helper
