#include "dev_helper/home.hpp"

#include "dev_helper/wire.hpp"
#include "helper_client/refusal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dev_helper::home {

namespace {

namespace refusal = helper_client::refusal;

// The raw system calls: glibc's setgroups changes every thread of the process, and these
// change the calling thread's credentials alone.
int thread_setfsuid(uid_t id) { return static_cast<int>(::syscall(SYS_setfsuid, id)); }
int thread_setfsgid(gid_t id) { return static_cast<int>(::syscall(SYS_setfsgid, id)); }
long thread_setgroups(std::size_t n, const gid_t* groups) { return ::syscall(SYS_setgroups, n, groups); }

std::atomic<bool> no_openat2{false};

int openat2_beneath(int dir, const char* rel, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? (mode & 07777) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel, &how, sizeof how));
}

// One component at a time with O_NOFOLLOW, for kernels without openat2.
int walk_open(int dir, const std::vector<std::string>& parts, int flags, unsigned mode) {
  if (parts.empty()) return ::openat(dir, ".", flags | O_CLOEXEC, mode);
  Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link here answers ENOTDIR: tell it apart.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      return -1;
    }
    at = std::move(next);
  }
  return ::openat(at.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

}  // namespace

AsAccount::AsAccount(std::optional<Owner> who) {
  if (!who || ::geteuid() != 0) return;
  const int n = ::getgroups(0, nullptr);
  groups_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  if (n > 0 && ::getgroups(n, groups_.data()) != n) std::abort();
  // Groups first, then the group, then the user: each later step would lose the right to the
  // earlier ones.
  if (thread_setgroups(0, nullptr) != 0) std::abort();
  fsgid_ = thread_setfsgid(who->gid);
  fsuid_ = thread_setfsuid(who->uid);
  // setfsuid answers the earlier id whether it changed or not: asking again tells.
  if (thread_setfsuid(who->uid) != static_cast<int>(who->uid) || thread_setfsgid(who->gid) != static_cast<int>(who->gid))
    std::abort();
  switched_ = true;
}

AsAccount::~AsAccount() {
  if (!switched_) return;
  thread_setfsuid(static_cast<uid_t>(fsuid_));
  thread_setfsgid(static_cast<gid_t>(fsgid_));
  if (thread_setgroups(groups_.size(), groups_.data()) != 0) std::abort();
  // A change of the filesystem ids makes the process undumpable; it is the helper's own again.
  (void)::prctl(PR_SET_DUMPABLE, 1);
}

Failure failure(int err, std::string_view what) {
  const std::string w(what.empty() ? "." : what);
  switch (err) {
    case ENOENT: return {refusal::no_such_entry, "no such file or directory: " + w};
    case EEXIST: return {refusal::entry_exists, "already exists: " + w};
    case ELOOP: return {refusal::invalid_params, "a symbolic link is not followed: " + w};
    case EXDEV: return {refusal::invalid_params, "leaves the home directory: " + w};
    case ENOTDIR: return {refusal::invalid_params, "not a directory: " + w};
    case EISDIR: return {refusal::invalid_params, "is a directory: " + w};
    // A FIFO opened without blocking and nobody at its other end, or a socket.
    case ENXIO: return {refusal::invalid_params, "not a regular file: " + w};
    default: return {operation_failed, w + ": " + std::strerror(err)};
  }
}

Result<std::vector<std::string>> parts_of(std::string_view rel) {
  if (rel.starts_with('/')) return std::unexpected(Failure{refusal::invalid_params, "absolute names are not allowed: " + std::string(rel)});
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= rel.size()) {
    const auto slash = rel.find('/', at);
    const auto part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return std::unexpected(Failure{refusal::invalid_params, "\"..\" is not allowed: " + std::string(rel)});
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

Result<Fd> open_beneath(int dir, std::string_view rel, int flags, unsigned mode) {
  auto parts = parts_of(rel);
  if (!parts) return std::unexpected(parts.error());
  const std::string path = parts->empty() ? "." : joined(*parts, parts->size());
  int fd = -1;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    fd = openat2_beneath(dir, path.c_str(), flags, mode);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) no_openat2.store(true, std::memory_order_relaxed);
  }
  if (no_openat2.load(std::memory_order_relaxed)) fd = walk_open(dir, *parts, flags, mode);
  if (fd < 0) return std::unexpected(failure(errno, path));
  return Fd(fd);
}

Result<Fd> dir_beneath(int dir, std::string_view rel, std::optional<unsigned> make) {
  auto parts = parts_of(rel);
  if (!parts) return std::unexpected(parts.error());
  if (!make) return open_beneath(dir, rel, O_RDONLY | O_DIRECTORY);
  Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return std::unexpected(failure(errno, ""));
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    const std::string so_far = joined(*parts, i + 1);
    auto next = open_beneath(at.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next && next.error().code == refusal::no_such_entry) {
      if (::mkdirat(at.get(), name.c_str(), *make & 0777) != 0 && errno != EEXIST) return std::unexpected(failure(errno, so_far));
      next = open_beneath(at.get(), name, O_RDONLY | O_DIRECTORY);
      // mkdir leaves out what the umask takes away: the mode is set on what was opened, unless
      // it is already right. A set-group-id bit inherited from the parent (a home given to the
      // web server's group) is kept: a chmod by the account, not of that group, would drop it.
      struct stat st {};
      if (next && ::fstat(next->get(), &st) != 0) return std::unexpected(failure(errno, so_far));
      const unsigned want = (*make & 07777) | (st.st_mode & S_ISGID);
      if (next && (st.st_mode & 07777) != want && ::fchmod(next->get(), want) != 0)
        return std::unexpected(failure(errno, so_far));
    }
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return at;
}

Result<Leaf> leaf_beneath(int dir, std::string_view rel, std::optional<unsigned> make) {
  auto parts = parts_of(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(Failure{refusal::invalid_params, "names the home directory itself: " + std::string(rel)});
  auto holder = dir_beneath(dir, joined(*parts, parts->size() - 1), make);
  if (!holder) return std::unexpected(holder.error());
  return Leaf{std::move(*holder), parts->back()};
}

Result<std::vector<std::string>> names_in(int dir) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(failure(errno, ""));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(failure(err, ""));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

namespace {

namespace refusal_codes = helper_client::refusal;

// A path as a message shows it: a long one keeps its ends.
std::string shown(std::string path) {
  if (path.size() <= 512) return path;
  return path.substr(0, 240) + "/.../" + path.substr(path.size() - 240);
}

// The directories a walk is in, from where it started down to where it is: each with the names
// it holds still to visit. Only the last `window` levels hold a descriptor; a level further up
// is opened again through ".." of the level below it when the walk comes back to it, and must be
// the same directory it left (its device and inode): a directory moved meanwhile ends the walk.
// The walk holds at most `window` descriptors however deep it goes, and the stack of the thread
// does not grow with the depth.
class Levels {
 public:
  static constexpr std::size_t window = 16;

  struct Level {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // in the level above
    std::vector<std::string> names;
    std::size_t next = 0;
    std::optional<Owner> as;  // whose rights act inside it (nullopt: the caller's)
  };

  bool empty() const { return levels_.empty(); }
  std::size_t depth() const { return levels_.size(); }
  Level& top() { return levels_.back(); }

  // The directory `name` of `at` (the top level's directory when `at` is -1) entered, read with
  // the rights its owner's when `as_owners` (a directory of root's: those of the level above).
  Result<void> enter(int at, const std::string& name, bool as_owners) {
    const int parent = at >= 0 ? at : top().fd.get();
    const std::optional<Owner> parent_as = levels_.empty() ? std::nullopt : top().as;
    Level l;
    int err = 0;
    {
      AsAccount acting(as_owners ? parent_as : std::nullopt);
      l.fd = Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      err = errno;
    }
    l.name = name;
    if (l.fd.get() < 0) return std::unexpected(failure(err, shown(path_to(name))));
    struct stat st {};
    if (::fstat(l.fd.get(), &st) != 0) return std::unexpected(failure(errno, shown(path_to(name))));
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    if (as_owners) {
      const auto own = owner_of(l.fd.get());
      l.as = own ? own : parent_as;
    }
    {
      AsAccount acting(as_owners ? l.as : std::nullopt);
      auto names = names_in(l.fd.get());
      if (!names) return std::unexpected(Failure{names.error().code, shown(path_to(name)) + ": " + names.error().message});
      l.names = std::move(*names);
    }
    levels_.push_back(std::move(l));
    if (levels_.size() > window) levels_[levels_.size() - 1 - window].fd = Fd();
    return {};
  }

  // The top level left: the level above it (if any) is open again.
  Result<Level> leave(bool as_owners) {
    Level child = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty() || top().fd.get() >= 0) return child;
    Level& up = top();
    AsAccount acting(as_owners ? child.as : std::nullopt);
    Fd fd(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino)
      return std::unexpected(Failure{operation_failed, shown(path()) + ": moved during the walk"});
    up.fd = std::move(fd);
    return child;
  }

  // The path of the top level from where the walk started (the name it was started on first).
  std::string path() const {
    std::string out;
    for (const auto& l : levels_) out += (out.empty() ? "" : "/") + l.name;
    return out;
  }
  std::string path_to(const std::string& name) const { return levels_.empty() ? name : path() + "/" + name; }

 private:
  std::vector<Level> levels_;
};

Failure too_deep(std::size_t bound, const std::string& path) {
  return Failure{refusal_codes::bound_passed,
                 "more than " + std::to_string(bound) + " levels of directories below " + shown(path)};
}

// Removes `name` in `dir` and, for a directory, everything below it, depth first, without
// recursion; `as_owners`: each directory's entries with the rights of that directory's owner.
Result<void> remove_tree(int dir, const std::string& name, bool recursive, bool as_owners) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno, name));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(failure(errno, name));
    return {};
  }
  const auto not_empty = [](const std::string& path) {
    return Failure{operation_failed, shown(path) + ": directory not empty"};
  };
  if (recursive) {
    Levels levels;
    if (auto in = levels.enter(dir, name, as_owners); !in) return std::unexpected(in.error());
    while (!levels.empty()) {
      auto& top = levels.top();
      if (top.next < top.names.size()) {
        const std::string n = top.names[top.next++];
        struct stat e {};
        {
          AsAccount acting(as_owners ? top.as : std::nullopt);
          if (::fstatat(top.fd.get(), n.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return std::unexpected(failure(errno, shown(levels.path_to(n))));
          }
          if (!S_ISDIR(e.st_mode)) {
            if (::unlinkat(top.fd.get(), n.c_str(), 0) != 0 && errno != ENOENT)
              return std::unexpected(failure(errno, shown(levels.path_to(n))));
            continue;
          }
        }
        if (levels.depth() >= max_walk_depth) return std::unexpected(too_deep(max_walk_depth, name));
        if (auto in = levels.enter(-1, n, as_owners); !in) {
          if (in.error().code == helper_client::refusal::no_such_entry) continue;
          return std::unexpected(in.error());
        }
        continue;
      }
      auto child = levels.leave(as_owners);
      if (!child) return std::unexpected(child.error());
      if (levels.empty()) break;  // the directory named: removed below, by the caller's rights
      int err = 0;
      {
        AsAccount acting(as_owners ? levels.top().as : std::nullopt);
        if (::unlinkat(levels.top().fd.get(), child->name.c_str(), AT_REMOVEDIR) != 0) err = errno;
      }
      if (err == ENOTEMPTY || err == EEXIST) return std::unexpected(not_empty(levels.path_to(child->name)));
      if (err != 0 && err != ENOENT) return std::unexpected(failure(err, shown(levels.path_to(child->name))));
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return std::unexpected(not_empty(name));
    return std::unexpected(failure(errno, name));
  }
  return {};
}

}  // namespace

Result<void> remove_at(int dir, const std::string& name, bool recursive) {
  return remove_tree(dir, name, recursive, false);
}

Result<void> remove_as_owners(int dir, const std::string& name) { return remove_tree(dir, name, true, true); }

namespace {

// Copies a regular file's data: the holes of the source stay holes (only its data is read and
// written), and the size is the source's. `budget` is what may still be written; passing it
// refuses the copy.
Result<std::uint64_t> copy_data(int src, int dst, std::uint64_t size, std::uint64_t& budget, const std::string& what,
                                std::uint64_t bound) {
  const auto over = [&] {
    return Failure{refusal_codes::bound_passed, "the copy would write more than " + std::to_string(bound) + " bytes"};
  };
  std::uint64_t total = 0;
  std::array<char, 65536> buf{};
  bool ranges = true;  // copy_file_range, until the file system refuses it
  off_t at = 0;
  const off_t end = static_cast<off_t>(size);
  while (at < end) {
    off_t data = ::lseek(src, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(failure(errno, what));
      data = at;  // a file system that knows no holes: all of it is data
    }
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    hole = std::min(hole, end);
    if (data >= hole) break;
    const auto length = static_cast<std::uint64_t>(hole - data);
    if (length > budget) return std::unexpected(over());
    off_t in = data, out = data;
    std::uint64_t left = length;
    while (left > 0) {
      if (ranges) {
        const auto n = ::copy_file_range(src, &in, dst, &out, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) break;  // the source shrank meanwhile
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(failure(errno, what));
        ranges = false;
      }
      // A file system that cannot copy ranges: read and write.
      const auto r = ::pread(src, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())), in);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(failure(errno, what));
      if (r == 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(r)) {
        const auto w = ::pwrite(dst, buf.data() + done, static_cast<std::size_t>(r) - done, out);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(failure(errno, what));
        done += static_cast<std::size_t>(w);
        out += w;
      }
      in += r;
      left -= static_cast<std::uint64_t>(r);
    }
    const auto copied = length - left;
    budget -= copied;
    total += copied;
    at = hole;
  }
  // The holes at the end are the size's.
  if (::ftruncate(dst, end) != 0) return std::unexpected(failure(errno, what));
  return total;
}

// One entry (not a directory) copied; the bytes of data written.
Result<std::uint64_t> copy_leaf(int src_dir, const std::string& src_name, const struct stat& st, int dst_dir,
                                const std::string& dst_name, std::uint64_t& budget, const std::string& shown_path,
                                std::uint64_t bound, bool* made = nullptr) {
  if (S_ISREG(st.st_mode)) {
    Fd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(failure(errno, shown_path));
    struct stat now {};
    if (::fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode)) return std::unexpected(failure(EINVAL, shown_path));
    Fd out(::openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(failure(errno, shown_path));
    if (made) *made = true;
    auto bytes = copy_data(in.get(), out.get(), static_cast<std::uint64_t>(now.st_size), budget, shown_path, bound);
    if (!bytes) return bytes;
    // Permission bits only: a copy never carries a set-id or sticky bit.
    if (::fchmod(out.get(), now.st_mode & 0777) != 0) return std::unexpected(failure(errno, shown_path));
    return bytes;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 && st.st_size < 4096 ? st.st_size : 4096) + 1, '\0');
    const auto n = ::readlinkat(src_dir, src_name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(failure(errno, shown_path));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0) return std::unexpected(failure(errno, shown_path));
    if (made) *made = true;
    return std::uint64_t{0};
  }
  return std::uint64_t{0};  // devices, FIFOs, sockets are left out
}

}  // namespace

namespace {

Result<std::uint64_t> copy_tree(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                                const CopyBounds& bounds, bool& made) {
  struct stat st {};
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno, src_name));
  std::uint64_t budget = bounds.bytes;
  if (!S_ISDIR(st.st_mode)) {
    // Made by the leaf's copy once it got past its O_EXCL open.
    return copy_leaf(src_dir, src_name, st, dst_dir, dst_name, budget, src_name, bounds.bytes, &made);
  }

  // A directory: walked depth first without recursion, each level of the source beside the
  // level of the copy it fills (their descriptors held, at most the depth bound of each).
  struct Level {
    Fd src, dst;
    std::vector<std::string> names;
    std::size_t next = 0;
    unsigned mode = 0;
    std::string path;  // of the source, from `src_name`
  };
  std::vector<Level> levels;
  std::uint64_t entries = 1;
  const auto open_level = [&](int from, const std::string& name, int to, const std::string& path,
                              unsigned mode) -> Result<void> {
    Level l;
    l.path = path;
    l.mode = mode & 0777;
    l.src = Fd(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (l.src.get() < 0) return std::unexpected(failure(errno, shown(path)));
    // The names are taken before the copy exists, so a copy made inside its source never copies itself.
    auto names = names_in(l.src.get());
    if (!names) return std::unexpected(names.error());
    l.names = std::move(*names);
    if (::mkdirat(to, name.c_str(), 0700) != 0) return std::unexpected(failure(errno, shown(path)));
    l.dst = Fd(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (l.dst.get() < 0) return std::unexpected(failure(errno, shown(path)));
    levels.push_back(std::move(l));
    return {};
  };
  {
    Level l;
    l.path = src_name;
    l.mode = st.st_mode & 0777;
    l.src = Fd(::openat(src_dir, src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (l.src.get() < 0) return std::unexpected(failure(errno, src_name));
    auto names = names_in(l.src.get());
    if (!names) return std::unexpected(names.error());
    l.names = std::move(*names);
    if (::mkdirat(dst_dir, dst_name.c_str(), 0700) != 0) return std::unexpected(failure(errno, dst_name));
    made = true;
    l.dst = Fd(::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (l.dst.get() < 0) return std::unexpected(failure(errno, dst_name));
    levels.push_back(std::move(l));
  }
  std::uint64_t total = 0;
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next < top.names.size()) {
      const std::string n = top.names[top.next++];
      const std::string path = top.path + "/" + n;
      if (++entries > bounds.entries)
        return std::unexpected(Failure{refusal_codes::bound_passed,
                                       "the copy would make more than " + std::to_string(bounds.entries) + " entries"});
      struct stat e {};
      if (::fstatat(top.src.get(), n.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return std::unexpected(failure(errno, shown(path)));
      }
      if (S_ISDIR(e.st_mode)) {
        if (levels.size() >= bounds.depth) return std::unexpected(too_deep(bounds.depth, src_name));
        const int from = top.src.get(), to = top.dst.get();
        if (auto in = open_level(from, n, to, path, e.st_mode); !in) {
          if (in.error().code == helper_client::refusal::no_such_entry) continue;
          return std::unexpected(in.error());
        }
        continue;
      }
      auto copied = copy_leaf(top.src.get(), n, e, top.dst.get(), n, budget, shown(path), bounds.bytes);
      if (!copied) {
        if (copied.error().code == helper_client::refusal::no_such_entry) continue;
        return copied;
      }
      total += *copied;
      continue;
    }
    if (::fchmod(top.dst.get(), top.mode) != 0) return std::unexpected(failure(errno, shown(top.path)));
    levels.pop_back();
  }
  return total;
}

}  // namespace

Result<std::uint64_t> copy_at(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                              const CopyBounds& bounds) {
  bool made = false;
  auto copied = copy_tree(src_dir, src_name, dst_dir, dst_name, bounds, made);
  // A copy that did not complete leaves nothing of it behind.
  if (!copied && made) (void)remove_at(dst_dir, dst_name, true);
  return copied;
}

void walk(int dir, const std::function<bool(const std::string&, const struct stat&)>& visit, std::size_t max_depth) {
  // Depth first without recursion; the level being read and the levels above it, each with a
  // descriptor as Levels holds them.
  Levels levels;
  struct Root {
    std::vector<std::string> names;
    std::size_t next = 0;
  } root;
  if (auto names = names_in(dir)) root.names = std::move(*names);
  for (;;) {
    const bool at_root = levels.empty();
    auto& names = at_root ? root.names : levels.top().names;
    auto& next = at_root ? root.next : levels.top().next;
    if (next >= names.size()) {
      if (at_root) return;
      if (!levels.leave(false)) return;  // moved meanwhile: the walk ends where it is
      continue;
    }
    const std::string n = names[next++];
    const int here = at_root ? dir : levels.top().fd.get();
    struct stat st {};
    if (::fstatat(here, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = levels.path_to(n);
    if (!visit(rel, st)) return;
    if (S_ISDIR(st.st_mode) && levels.depth() + 1 < max_depth) (void)levels.enter(here, n, false);
  }
}

namespace {

Failure not_regular(std::string_view rel) {
  return Failure{refusal::invalid_params, "not a regular file: " + std::string(rel.empty() ? "." : rel)};
}

// An open descriptor that must be a regular file.
Result<Fd> regular(Fd fd, std::string_view rel) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(errno, rel));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(rel));
  // What follows reads or writes the file as a file: nothing to wait for either way.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes, std::string_view rel) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure(errno, rel));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<Fd> file_beneath(int dir, std::string_view rel, int flags) {
  auto fd = open_beneath(dir, rel, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  return regular(std::move(*fd), rel);
}

Result<void> write_beneath(int dir, std::string_view rel, std::string_view bytes, unsigned mode) {
  auto leaf = leaf_beneath(dir, rel, 0755);
  if (!leaf) return std::unexpected(leaf.error());
  // Made when missing; what is there is opened without truncating it, then checked.
  Fd fd(::openat(leaf->dir.get(), leaf->name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                 mode & 0777));
  if (fd.get() < 0) {
    if (errno == EISDIR) return std::unexpected(not_regular(rel));
    return std::unexpected(failure(errno, rel));
  }
  auto file = regular(std::move(fd), rel);
  if (!file) return std::unexpected(file.error());
  if (::ftruncate(file->get(), 0) != 0) return std::unexpected(failure(errno, rel));
  if (auto w = write_all(file->get(), bytes, rel); !w) return w;
  if (::fchmod(file->get(), mode & 07777) != 0) return std::unexpected(failure(errno, rel));
  return {};
}

Result<Fd> fresh_in(int dir, const std::string& name, unsigned mode) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return std::unexpected(not_regular(name));
    return std::unexpected(failure(errno, name));
  }
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (fd.get() < 0) return std::unexpected(failure(errno, name));
  return fd;
}

std::vector<Fd> directories_to(int dir, std::string_view rel) {
  std::vector<Fd> out;
  auto parts = parts_of(rel);
  if (!parts) return out;
  int at = dir;
  for (const auto& part : *parts) {
    Fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) break;
    out.push_back(std::move(next));
    at = out.back().get();
  }
  return out;
}

std::optional<Owner> owner_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid == 0) return std::nullopt;
  // The account's own group, whatever group the directory has (a home's is the web server's).
  return Owner::account(st.st_uid);
}

Result<Fd> host_dir(const fs::path& root, const fs::path& path, std::optional<unsigned> make) {
  if (!path.is_absolute()) return std::unexpected(Failure{refusal::invalid_params, "not an absolute path: " + path.string()});
  auto at = open_dir(root, make.has_value(), 0755);
  if (!at) return std::unexpected(Failure{operation_failed, at.error()});
  Fd dir = std::move(*at);
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    AsAccount as(owner_of(dir.get()));
    auto next = make ? dir_beneath(dir.get(), name, make) : dir_beneath(dir.get(), name);
    if (!next) return std::unexpected(Failure{next.error().code, path.string() + ": " + next.error().message});
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace dev_helper::home
