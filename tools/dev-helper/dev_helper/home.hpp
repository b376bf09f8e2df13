#pragma once
// What the helper does in an account's home, it does with that account's rights, on descriptors.
//
// The rule of every helper: the home itself is opened by the helper (its parents are the
// host's, out of the tenant's reach), and everything beneath it is reached from that descriptor
// without following a symbolic link in any component (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or one component at a time with O_NOFOLLOW where the kernel lacks it), by
// a thread that holds the account's filesystem user and group and no supplementary groups
// (AsAccount). Every act is an *at call on a descriptor it opened (mkdirat, unlinkat, renameat2,
// fchmodat, ...), never a second resolution of a path text. A link or a directory swapped in by
// a tenant's process between two steps therefore reaches nothing its tenant could not reach
// itself, and whatever is made belongs to the account.
#include "common/result.hpp"
#include "dev_helper/sandbox.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace dev_helper::home {

// For its lifetime, the calling thread's filesystem ids are the account's and it has no
// supplementary groups (the thread's own credentials: the other threads keep theirs); they are
// given back when it ends. Nothing changes when the helper does not run as root (it then acts
// with its own rights, as it runs tenants' programs), nor for `nobody` given as nullopt.
class AsAccount {
 public:
  explicit AsAccount(std::optional<Owner> who);
  ~AsAccount();
  AsAccount(const AsAccount&) = delete;
  AsAccount& operator=(const AsAccount&) = delete;

 private:
  bool switched_ = false;
  int fsuid_ = 0;
  int fsgid_ = 0;
  std::vector<gid_t> groups_;
};

// Why an act in a home failed, with the code that tells the tenant's mistakes (a missing
// entry, a taken name, a path refused) from faults.
struct Failure {
  std::int32_t code = 0;
  std::string message;
};
template <typename T>
using Result = hv::Result<T, Failure>;

// The failure of a system call that set `err`, about `what` (a path relative to the home).
Failure failure(int err, std::string_view what);

// The parts of a relative path: "" and "." parts left out; an absolute path or a ".." part is
// refused (invalid_params).
Result<std::vector<std::string>> parts_of(std::string_view rel);

// `rel` opened beneath the directory `dir` with `flags` (O_CLOEXEC always; O_CREAT with `mode`):
// no symbolic link in any component, the last one included. "" opens `dir` itself again.
Result<Fd> open_beneath(int dir, std::string_view rel, int flags, unsigned mode = 0);

// The directory `rel` beneath `dir`; with `make`, missing directories on the way are made with
// that mode (exactly: the umask does not apply).
Result<Fd> dir_beneath(int dir, std::string_view rel, std::optional<unsigned> make = std::nullopt);

// The last component of `rel` and the directory that holds it (reached as dir_beneath does).
// Refused when `rel` names `dir` itself.
struct Leaf {
  Fd dir;
  std::string name;
};
Result<Leaf> leaf_beneath(int dir, std::string_view rel, std::optional<unsigned> make = std::nullopt);

// The names in an open directory ("." and ".." left out), unsorted.
Result<std::vector<std::string>> names_in(int dir);

// Every walk below a directory (a removal, a copy, a search) goes depth first without recursion:
// the thread's stack does not grow with the depth of a tree. A walk holds a bounded number of
// descriptors however deep it goes (a level far above is left and opened again through "..",
// which must be the directory it left), and enters at most `max_walk_depth` levels: past that a
// removal stops with bound_passed ("more than N levels of directories below {name}").
inline constexpr std::size_t max_walk_depth = 65'536;

// Removes `name` in `dir`: a link as the link, a directory with everything below it when
// `recursive` (every level reached by descriptor, never through a link).
Result<void> remove_at(int dir, const std::string& name, bool recursive);

// Removes `name` in `dir` as remove_at does, each directory's entries with the rights of that
// directory's owner (AsAccount(owner_of)): a tree of the host's holding an account's home.
Result<void> remove_as_owners(int dir, const std::string& name);

// What one copy may do at most; each bound passed refuses the whole copy (bound_passed, with a
// message that names the bound) and leaves nothing of it behind.
struct CopyBounds {
  std::uint64_t entries = 100'000;               // entries made
  std::uint64_t bytes = std::uint64_t{4} << 30;  // bytes of data written (holes are not written)
  std::size_t depth = 64;                        // levels of directories
};

// Copies `src_name` in `src_dir` to `dst_name` in `dst_dir` (which must not exist): files with
// their permission bits but never a set-user-id, set-group-id or sticky bit, and with their
// holes (only the data of a sparse file is read and written), directories with what they hold,
// links as links; other kinds are left out. The copy belongs to whoever acts. Returns the bytes
// of data copied.
Result<std::uint64_t> copy_at(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                              const CopyBounds& bounds = {});

// Visits every entry below the directory `dir` (depth first, never through a link), with its
// path relative to `dir` and its lstat; a visitor returning false ends the walk. Levels deeper
// than `max_depth` are not entered.
void walk(int dir, const std::function<bool(const std::string& rel, const struct stat& st)>& visit,
          std::size_t max_depth = 256);

// Nothing a tenant makes in a home can hold the helper up: every file is opened without
// blocking (a FIFO without a writer, or without a reader, answers at once) and refused unless it
// is a regular file ("not a regular file: {rel}", invalid_params), before a byte of it is read,
// truncated or written.

// The regular file `rel` beneath `dir`, opened with `flags` (O_RDONLY or O_WRONLY, without
// O_CREAT) as open_beneath does.
Result<Fd> file_beneath(int dir, std::string_view rel, int flags);

// Writes `bytes` to `rel` beneath `dir` (created or truncated, never through a link; missing
// parents made with mode 0755), then sets `mode` on the descriptor. What is there already must
// be a regular file.
Result<void> write_beneath(int dir, std::string_view rel, std::string_view bytes, unsigned mode);

// The file `name` in `dir` made afresh for writing (O_EXCL): whatever has that name (a file, a
// FIFO, a link) is removed first, and a name taken again meanwhile refuses the call.
Result<Fd> fresh_in(int dir, const std::string& name, unsigned mode);

// The directories on the way to `rel` beneath `dir` that exist, from `dir`'s first child down
// to `rel` itself when it is a directory (reached without following a link).
std::vector<Fd> directories_to(int dir, std::string_view rel);

// The directory `path` (absolute, below the sandbox's root `root`) reached one component at a
// time without following a link, each component opened with the rights of the owner of the
// directory holding it: below a directory an account owns, the account's rights (AsAccount).
// With `make`, missing directories are made the same way (they belong to that owner) with
// that mode. For host paths the daemon names inside homes (a backup's dump, a vhost's log
// directory) when no account is named with them.
Result<Fd> host_dir(const fs::path& root, const fs::path& path, std::optional<unsigned> make = std::nullopt);
// The owner of an open file or directory: the account whose rights act beneath it (nullopt for
// root's).
std::optional<Owner> owner_of(int fd);

}  // namespace dev_helper::home
