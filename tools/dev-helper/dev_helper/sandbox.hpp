#pragma once
// Where the stand-in keeps what it is asked to write, and the checks that keep every file
// operation inside it.
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper {

namespace fs = std::filesystem;

class Sandbox {
 public:
  explicit Sandbox(fs::path dir) : dir_(std::move(dir)) {}
  const fs::path& dir() const { return dir_; }

  // A host path (absolute, e.g. /home/u1001) mapped to <sandbox>/root/...; ".." that would
  // climb above the root is refused.
  hv::Result<fs::path, std::string> host(const fs::path& p) const;
  // A name relative to `base` (a directory inside the sandbox): no absolute names, no "..",
  // and no symbolic link on the way that leads out of `base`. "" and "." name `base`.
  hv::Result<fs::path, std::string> inside(const fs::path& base, std::string_view rel) const;
  // A sandbox file of the stand-in's own (<sandbox>/<parts>...), for names the daemon gave:
  // each part must be a plain file name.
  hv::Result<fs::path, std::string> own(std::initializer_list<std::string_view> parts) const;

 private:
  fs::path dir_;
};

// A single file name: letters, digits, '.', '_', '-', '@', '%', at most 255 bytes, not "." or "..".
bool plain_name(std::string_view s);

hv::Result<void, std::string> write_file(const fs::path& p, const helper_client::Bytes& bytes,
                                         unsigned mode);
hv::Result<void, std::string> write_text(const fs::path& p, std::string_view text, unsigned mode);
hv::Result<helper_client::Bytes, std::string> read_file(const fs::path& p);
// The last `n` lines of a text file (none when it does not exist).
std::vector<std::string> tail_lines(const fs::path& p, std::size_t n);

// Minimal ustar archives (regular files and directories only).
hv::Result<std::uint64_t, std::string> tar_create(const fs::path& base,
                                                  const std::vector<fs::path>& sources,
                                                  const fs::path& archive);
// Unpacks into a fresh staging directory named by `temp_token` (16 lower-case hexadecimal
// characters) and moves the result into `dest` only when the whole archive unpacked and nothing
// of it is in the way there. Refused: names that are absolute or climb out, symbolic links
// leading out, hard links, devices and FIFOs, set-user-id and set-group-id bits.
hv::Result<std::uint64_t, std::string> tar_extract(const Sandbox& sb, const fs::path& archive,
                                                   const fs::path& dest, std::string_view temp_token);

}  // namespace dev_helper
