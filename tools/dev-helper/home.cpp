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

Result<void> remove_at(int dir, const std::string& name, bool recursive) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno, name));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(failure(errno, name));
    return {};
  }
  if (recursive) {
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return std::unexpected(failure(errno, name));
    auto names = names_in(sub.get());
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = remove_at(sub.get(), n, true); !r) {
        if (r.error().code == refusal::no_such_entry) continue;  // gone meanwhile
        return std::unexpected(Failure{r.error().code, r.error().code == operation_failed ? name + "/" + r.error().message
                                                                                          : r.error().message});
      }
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return std::unexpected(Failure{operation_failed, name + ": directory not empty"});
    return std::unexpected(failure(errno, name));
  }
  return {};
}

Result<void> remove_as_owners(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno, name));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(failure(errno, name));
    return {};
  }
  {
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return std::unexpected(failure(errno, name));
    AsAccount as(owner_of(sub.get()));
    auto names = names_in(sub.get());
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = remove_as_owners(sub.get(), n); !r && r.error().code != refusal::no_such_entry) return r;
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(failure(errno, name));
  return {};
}

namespace {

Result<std::uint64_t> copy_file(int src, int dst, const std::string& what) {
  std::uint64_t total = 0;
  for (;;) {
    const auto n = ::copy_file_range(src, nullptr, dst, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(failure(errno, what));
    break;
  }
  // A file system that cannot copy ranges: read and write.
  char buf[65536];
  for (;;) {
    const auto n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(errno, what));
    if (n == 0) return total;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const auto w = ::write(dst, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(failure(errno, what));
      done += static_cast<std::size_t>(w);
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

Result<std::uint64_t> copy_at(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name) {
  struct stat st {};
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno, src_name));
  // Permission bits only: a copy never carries a set-id or sticky bit.
  const unsigned mode = st.st_mode & 0777;
  if (S_ISREG(st.st_mode)) {
    Fd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(failure(errno, src_name));
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(failure(EINVAL, src_name));
    Fd out(::openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(failure(errno, dst_name));
    auto bytes = copy_file(in.get(), out.get(), src_name);
    if (!bytes) return bytes;
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(failure(errno, dst_name));
    return bytes;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const auto n = ::readlinkat(src_dir, src_name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(failure(errno, src_name));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0) return std::unexpected(failure(errno, dst_name));
    return std::uint64_t{0};
  }
  if (!S_ISDIR(st.st_mode)) return std::uint64_t{0};  // devices, FIFOs, sockets are left out
  Fd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(failure(errno, src_name));
  // The names are taken before the copy exists, so a copy made inside its source never copies itself.
  auto names = names_in(in.get());
  if (!names) return std::unexpected(names.error());
  if (::mkdirat(dst_dir, dst_name.c_str(), 0700) != 0) return std::unexpected(failure(errno, dst_name));
  Fd out(::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(failure(errno, dst_name));
  std::uint64_t total = 0;
  for (const auto& n : *names) {
    auto copied = copy_at(in.get(), n, out.get(), n);
    if (!copied) {
      if (copied.error().code == refusal::no_such_entry) continue;  // gone meanwhile
      return copied;
    }
    total += *copied;
  }
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(failure(errno, dst_name));
  return total;
}

namespace {

bool walk_level(int dir, const std::string& prefix, std::size_t depth, std::size_t max_depth,
                const std::function<bool(const std::string&, const struct stat&)>& visit) {
  auto names = names_in(dir);
  if (!names) return true;
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = prefix.empty() ? n : prefix + "/" + n;
    if (!visit(rel, st)) return false;
    if (S_ISDIR(st.st_mode) && depth < max_depth) {
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0 && !walk_level(sub.get(), rel, depth + 1, max_depth, visit)) return false;
    }
  }
  return true;
}

}  // namespace

void walk(int dir, const std::function<bool(const std::string&, const struct stat&)>& visit, std::size_t max_depth) {
  (void)walk_level(dir, "", 1, max_depth, visit);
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
