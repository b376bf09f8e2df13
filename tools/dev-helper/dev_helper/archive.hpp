#pragma once
// The file manager's archives, written and read by libarchive in the formats the daemon names:
// "tar", "tar.gz" and "zip". Both work on descriptors opened beneath an account's home and are
// called by a thread that acts with the account's rights (home::AsAccount).
//
// Unpacking streams every entry in bounded pieces (an entry that claims more bytes than the
// rest of the archive can hold is refused before anything is read), into a fresh staging
// directory inside the destination, and moves the result into the destination only when the
// whole archive unpacked and nothing of it is in the way there. Refused, with the entry's name
// and the reason: absolute names and names that climb out, hard links, devices, FIFOs and
// sockets, set-user-id and set-group-id bits, symbolic links that lead out (absolute or with
// "..") or through another link (of the archive or already in the destination), and entries
// that would be made through such a link.
#include "dev_helper/home.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper::archive {

// What one archive may do at most, packed or unpacked: each bound passed refuses the whole
// archive (archive_refused) with a message that names it, and leaves nothing of it behind.
struct Bounds {
  std::uint64_t entries = 100'000;                 // entries packed or unpacked
  std::uint64_t bytes = std::uint64_t{4} << 30;    // bytes read (packing) or written (unpacking)
  std::size_t depth = 64;                          // levels of an entry's name
  std::size_t name_bytes = 1024;                   // bytes of an entry's name
  std::size_t sources = 1000;                      // sources named to pack
};

// Packs the entries `sources` (relative to `home`, which is where the entries' names start) into
// the file `dest` beneath `home` (created or replaced; missing parents made). Symbolic links,
// devices and FIFOs are left out. A source named twice, or lying inside another, is refused. The
// archive is written beside `dest` under a name of its own and takes its place once complete.
// Returns the archive's size in bytes.
home::Result<std::uint64_t> compress(int home, const std::vector<std::string>& sources, std::string_view dest,
                                     std::string_view format, const Bounds& bounds = {});

// Unpacks the file `archive` beneath `home` into the directory `dest` beneath `home` (made when
// missing), through a staging directory named after `temp_token` (16 lower-case hexadecimal
// characters). Returns the number of entries unpacked.
home::Result<std::uint64_t> extract(int home, std::string_view archive, std::string_view dest, std::string_view format,
                                    std::string_view temp_token, const Bounds& bounds = {});

}  // namespace dev_helper::archive
