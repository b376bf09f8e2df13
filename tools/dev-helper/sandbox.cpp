/*
 * Opens, creates, reads and writes files by absolute path, refusing a symbolic link at any step of
 * the way. open_dir walks from / one component at a time; write_file and open_file then open the
 * last name relative to the descriptor it returns, so a parent renamed or swapped for a link
 * meanwhile cannot redirect them. read_file and tail_lines build on open_file. Failures come back
 * as text in the result, except that tail_lines answers an unreadable file with no lines.
 * Sandbox::host and Sandbox::own only compute paths and touch no file.
 */
#include "dev_helper/sandbox.hpp"

#include "common/memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dev_helper {

namespace {

bool has_dotdot(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

std::string errno_text(int err) { return std::strerror(err); }

bool is_root() { return ::geteuid() == 0; }

void give(int dirfd, const char* name, std::optional<Owner> owner) {
  // If the name has become a link, the link itself changes owner and not its target. Without root
  // nothing is attempted, and a failure is ignored.
  if (owner && is_root()) (void)::fchownat(dirfd, name, owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
}

// One step of a walk: `name` in the directory `dir`, never through a link.
enum class Step { Dir, Missing, Link, NotDir };
Step step(int dir, const std::string& name, Fd& next) {
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which lets the fstat below
  // tell a link from other non-directories.
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Step::Missing : Step::NotDir;
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Step::NotDir;
  if (S_ISLNK(st.st_mode)) return Step::Link;
  if (!S_ISDIR(st.st_mode)) return Step::NotDir;
  // `next` is set on this path alone; on the other returns `held` closes the descriptor.
  next = std::move(held);
  return Step::Dir;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// `mode` and `owner` apply only to directories created here; those already present keep theirs.
// For "/" the loop has nothing to walk and the root itself is returned.
hv::Result<Fd, std::string> open_dir(const fs::path& p, bool create, unsigned mode, std::optional<Owner> owner) {
  if (!p.is_absolute()) return std::unexpected("not an absolute path: " + p.string());
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected("/: " + errno_text(errno));
  fs::path walked = "/";
  for (const auto& part : p.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(p.string() + ": \"..\" is not allowed");
    walked /= part;
    Fd next;
    auto got = step(dir.get(), name, next);
    if (got == Step::Missing && create) {
      if (::mkdirat(dir.get(), name.c_str(), mode & 07777) == 0) {
        // mkdir leaves out what the umask takes away.
        Fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // fchmod does not work on an O_PATH descriptor, hence the separate open for reading. Under
        // a umask of 022, a wanted 0775 would otherwise stay 0755.
        if (made.get() >= 0) (void)::fchmod(made.get(), mode & 07777);
        give(dir.get(), name.c_str(), owner);
      } else if (errno != EEXIST) {
        return std::unexpected(walked.string() + ": " + errno_text(errno));
      }
      // Needed after EEXIST too: something took the name since the first look, and it may be a
      // link or a plain file.
      got = step(dir.get(), name, next);
    }
    switch (got) {
      case Step::Dir: break;
      case Step::Missing: return std::unexpected(walked.string() + ": " + errno_text(ENOENT));
      case Step::Link: return std::unexpected(walked.string() + ": a symbolic link is not followed");
      case Step::NotDir: return std::unexpected(walked.string() + ": not a directory");
    }
    dir = std::move(next);
  }
  return dir;
}

hv::Result<void, std::string> make_dirs(const fs::path& p, unsigned mode, std::optional<Owner> owner) {
  auto d = open_dir(p, true, mode, owner);
  if (!d) return std::unexpected(d.error());
  return {};
}

bool plain_name(std::string_view s) {
  // 255 bytes is the usual Linux limit for one name. Names such as ".env" pass; a slash does not,
  // so an accepted name is a single path component.
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '@' || c == '%';
    if (!ok) return false;
  }
  return true;
}

hv::Result<fs::path, std::string> Sandbox::host(const fs::path& p) const {
  if (!p.is_absolute()) return std::unexpected("not an absolute path: " + p.string());
  // Normalising works on the text alone: /a/b/../c becomes /a/c, and a ".." right after the root
  // is dropped, so /../etc maps to root/etc in the sandbox.
  const fs::path norm = p.lexically_normal();
  if (has_dotdot(norm)) return std::unexpected("path leaves the root: " + p.string());
  return dir_ / "root" / norm.relative_path();
}

hv::Result<fs::path, std::string> Sandbox::own(std::initializer_list<std::string_view> parts) const {
  fs::path p = dir_;
  for (auto part : parts) {
    if (!plain_name(part)) return std::unexpected("invalid name: " + std::string(part));
    p /= fs::path(part);
  }
  return p;
}

// The file is emptied at open and written in place, so a failed write leaves it short. A caller
// that needs the old content or the new, never a part, writes a second name and renames it, as
// replace_file in web.cpp does.
hv::Result<void, std::string> write_file(const fs::path& p, const helper_client::Bytes& bytes, unsigned mode,
                                         std::optional<Owner> owner) {
  auto dir = open_dir(p.parent_path(), true, 0755, owner);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = p.filename().string();
  // O_NOFOLLOW: a link in the file's own place is refused too.
  Fd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(p.string() + ": is a symbolic link");
    return std::unexpected(p.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(p.string() + ": not a regular file");
  std::size_t done = 0;
  // write may take less than it is given: if 4096 of 10000 bytes go out, the next round asks for
  // the remaining 5904.
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(p.string() + ": write failed: " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // The mode given to openat counts only for a new file and loses the umask's bits; this sets it
  // for an existing file as well.
  if (::fchmod(fd.get(), mode & 0777) != 0) return std::unexpected(p.string() + ": " + errno_text(errno));
  if (owner && is_root()) (void)::fchown(fd.get(), owner->uid, owner->gid);
  return {};
}

hv::Result<void, std::string> write_text(const fs::path& p, std::string_view text, unsigned mode,
                                         std::optional<Owner> owner) {
  return write_file(p, helper_client::to_bytes(text), mode, owner);
}

hv::Result<Fd, std::string> open_file(const fs::path& p) {
  auto dir = open_dir(p.parent_path());
  if (!dir) return std::unexpected(dir.error());
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the S_ISREG
  // test then refuses.
  Fd fd(::openat(dir->get(), p.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(p.string() + ": not a regular file");
  return fd;
}

// Reads from the descriptor's current offset and does not rewind it first.
hv::Result<helper_client::Bytes, std::string> read_fd(const Fd& fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(what) + ": " + errno_text(errno));
  // Read straight into the answer, sized by the file; a file that grows meanwhile is read on.
  helper_client::Bytes out;
  // The extra byte leaves room for the read that reports the end: a 4096-byte file fills 4096
  // bytes, and the next read returns 0 without the buffer doubling first.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  hv::prefer_huge_pages(out.data(), out.capacity());
  out.resize(out.capacity());
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const auto n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(what) + ": " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

hv::Result<helper_client::Bytes, std::string> read_file(const fs::path& p) {
  auto fd = open_file(p);
  if (!fd) return std::unexpected(fd.error());
  return read_fd(*fd, p.string());
}

std::vector<std::string> tail_lines(const fs::path& p, std::size_t n, std::uint64_t max_bytes) {
  std::vector<std::string> lines;
  auto fd = open_file(p);
  if (!fd || n == 0) return lines;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return lines;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t floor = size > max_bytes ? size - max_bytes : 0;
  // Pieces read backwards until they hold n line feeds before the file's last line, or the
  // bound is reached; joined once.
  std::vector<std::string> pieces;
  std::uint64_t at = size;
  std::size_t feeds = 0;
  bool last_feed_seen = false;  // the file's own last line feed ends its last line
  constexpr std::uint64_t piece = 256 * 1024;
  // n feeds are enough: with n = 2, at least two lines follow the earlier feed, even if the piece
  // starts inside a line.
  while (at > floor && feeds < n) {
    // For a 600 KiB file and a 500 KiB bound, floor is 100 KiB and the pieces cover 344 to 600,
    // then 100 to 344.
    const std::uint64_t from = at - std::min(piece, at - floor);
    std::string chunk(static_cast<std::size_t>(at - from), '\0');
    const auto got = ::pread(fd->get(), chunk.data(), chunk.size(), static_cast<off_t>(from));
    // A short read means the file shrank or the read failed; the later pieces already held are
    // still used.
    if (got != static_cast<ssize_t>(chunk.size())) break;
    for (std::size_t i = chunk.size(); i > 0 && feeds < n; --i) {
      if (chunk[i - 1] != '\n') continue;
      // In "a\nb\nc\n" with n = 2, the final feed is not counted; the feeds after b and a are,
      // which ends the search.
      if (!last_feed_seen && at == size && i == chunk.size()) {
        last_feed_seen = true;
        continue;
      }
      ++feeds;
    }
    last_feed_seen = true;
    pieces.push_back(std::move(chunk));
    at = from;
  }
  std::string text;
  std::size_t total = 0;
  for (const auto& c : pieces) total += c.size();
  text.reserve(total);
  // The pieces were collected from the end of the file, so they are joined in reverse.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) text += *it;
  pieces.clear();
  std::size_t pos = 0;
  // A read that stopped inside the file begins with the end of a line: it is passed over.
  if (at > 0) {
    const auto nl = text.find('\n');
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  // The earliest piece can hold more lines than asked for; the surplus is at the front.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace dev_helper
