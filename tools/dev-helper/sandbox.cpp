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
  if (owner && is_root()) (void)::fchownat(dirfd, name, owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
}

// One step of a walk: `name` in the directory `dir`, never through a link.
enum class Step { Dir, Missing, Link, NotDir };
Step step(int dir, const std::string& name, Fd& next) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Step::Missing : Step::NotDir;
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Step::NotDir;
  if (S_ISLNK(st.st_mode)) return Step::Link;
  if (!S_ISDIR(st.st_mode)) return Step::NotDir;
  next = std::move(held);
  return Step::Dir;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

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
        if (made.get() >= 0) (void)::fchmod(made.get(), mode & 07777);
        give(dir.get(), name.c_str(), owner);
      } else if (errno != EEXIST) {
        return std::unexpected(walked.string() + ": " + errno_text(errno));
      }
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

void give_tree(const fs::path& p, Owner owner) {
  if (!is_root()) return;
  std::error_code ec;
  (void)::lchown(p.c_str(), owner.uid, owner.gid);
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), owner.uid, owner.gid);
  }
}

bool plain_name(std::string_view s) {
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
  const fs::path norm = p.lexically_normal();
  if (has_dotdot(norm)) return std::unexpected("path leaves the root: " + p.string());
  return dir_ / "root" / norm.relative_path();
}

hv::Result<fs::path, std::string> Sandbox::inside(const fs::path& base, std::string_view rel, LastLink last) const {
  const fs::path r(rel);
  if (r.is_absolute()) return std::unexpected("absolute names are not allowed: " + std::string(rel));
  if (has_dotdot(r)) return std::unexpected("\"..\" is not allowed: " + std::string(rel));
  const fs::path joined = (rel.empty() || rel == ".") ? base : (base / r).lexically_normal();
  auto dir = open_dir(base);
  if (!dir) return std::unexpected("home: " + dir.error());
  const fs::path tail = joined.lexically_relative(base);
  std::vector<std::string> parts;
  for (const auto& part : tail) {
    if (part != "." && !part.empty()) parts.push_back(part.string());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Fd next;
    const auto got = step(dir->get(), parts[i], next);
    const bool final = i + 1 == parts.size();
    if (got == Step::Missing) break;  // made later by a walk of its own
    if (got == Step::Link && !(final && last == LastLink::Allowed))
      return std::unexpected("a symbolic link is not followed: " + std::string(rel));
    if (got != Step::Dir) break;  // a file: what comes after it cannot exist
    *dir = std::move(next);
  }
  return joined;
}

hv::Result<fs::path, std::string> Sandbox::own(std::initializer_list<std::string_view> parts) const {
  fs::path p = dir_;
  for (auto part : parts) {
    if (!plain_name(part)) return std::unexpected("invalid name: " + std::string(part));
    p /= fs::path(part);
  }
  return p;
}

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
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(p.string() + ": write failed: " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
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
  Fd fd(::openat(dir->get(), p.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(p.string() + ": not a regular file");
  return fd;
}

hv::Result<helper_client::Bytes, std::string> read_file(const fs::path& p) {
  auto fd = open_file(p);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(p.string() + ": " + errno_text(errno));
  // Read straight into the answer, sized by the file; a file that grows meanwhile is read on.
  helper_client::Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  hv::prefer_huge_pages(out.data(), out.capacity());
  out.resize(out.capacity());
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const auto n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(p.string() + ": " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<std::string> tail_lines(const fs::path& p, std::size_t n) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// ---------------------------------------------------------------------------------------------
// ustar

namespace {

using Block = std::array<char, 512>;

void put_octal(char* field, std::size_t width, std::uint64_t v) {
  std::string s(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

std::uint64_t get_octal(const char* field, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width && field[i]; ++i) {
    if (field[i] == ' ') continue;
    if (field[i] < '0' || field[i] > '7') break;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return v;
}

unsigned checksum(const Block& b) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  }
  return sum;
}

hv::Result<Block, std::string> header(const std::string& name, bool dir, std::uint64_t size, unsigned mode,
                                      std::int64_t mtime) {
  Block b{};
  std::string n = name;
  std::string prefix;
  if (n.size() > 100) {
    const auto cut = n.rfind('/', 155);
    if (cut == std::string::npos || n.size() - cut - 1 > 100) return std::unexpected("name too long for tar: " + name);
    prefix = n.substr(0, cut);
    n = n.substr(cut + 1);
  }
  std::memcpy(b.data(), n.data(), n.size());
  put_octal(b.data() + 100, 8, mode & 0777);
  put_octal(b.data() + 108, 8, 0);
  put_octal(b.data() + 116, 8, 0);
  put_octal(b.data() + 124, 12, size);
  put_octal(b.data() + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  b[156] = dir ? '5' : '0';
  std::memcpy(b.data() + 257, "ustar", 6);
  std::memcpy(b.data() + 263, "00", 2);
  std::memcpy(b.data() + 345, prefix.data(), prefix.size());
  const unsigned sum = checksum(b);
  put_octal(b.data() + 148, 7, sum);
  b[155] = ' ';
  return b;
}

}  // namespace

hv::Result<std::uint64_t, std::string> tar_create(const fs::path& base, const std::vector<fs::path>& sources,
                                                  const fs::path& archive) {
  std::error_code ec;
  fs::create_directories(archive.parent_path(), ec);
  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(archive.string() + ": " + std::strerror(errno));
  auto add = [&](const fs::path& p) -> hv::Result<void, std::string> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(p.string() + ": " + std::strerror(errno));
    const std::string name = p.lexically_relative(base).generic_string();
    if (S_ISDIR(st.st_mode)) {
      auto h = header(name + "/", true, 0, st.st_mode, st.st_mtime);
      if (!h) return std::unexpected(h.error());
      out.write(h->data(), 512);
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // links and specials are left out
    auto data = read_file(p);
    if (!data) return std::unexpected(data.error());
    auto h = header(name, false, data->size(), st.st_mode, st.st_mtime);
    if (!h) return std::unexpected(h.error());
    out.write(h->data(), 512);
    out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    const std::size_t pad = (512 - data->size() % 512) % 512;
    static const Block zero{};
    out.write(zero.data(), static_cast<std::streamsize>(pad));
    return {};
  };
  for (const auto& src : sources) {
    if (auto r = add(src); !r) return std::unexpected(r.error());
    if (fs::is_directory(fs::symlink_status(src, ec))) {
      for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (auto r = add(it->path()); !r) return std::unexpected(r.error());
      }
    }
  }
  static const Block zero{};
  out.write(zero.data(), 512);
  out.write(zero.data(), 512);
  out.close();
  if (!out) return std::unexpected(archive.string() + ": write failed");
  return static_cast<std::uint64_t>(fs::file_size(archive, ec));
}

namespace {

bool climbs(const fs::path& p) {
  if (p.is_absolute()) return true;
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// A link of the archive (its name and its target, both relative to the staging directory) leads
// where its text says only when no directory on the way there is itself a link: `chain ->
// rootlink/etc/passwd` would follow whatever `rootlink` is. Checked once every entry is in place,
// so the order of the entries does not matter.
hv::Result<void, std::string> links_lead_where_they_say(
    const fs::path& staging, const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [name, target] : links) {
    const fs::path through = (fs::path(name).parent_path() / target).lexically_normal().parent_path();
    fs::path at = staging;
    for (const auto& part : through) {
      if (part.empty() || part == ".") continue;
      at /= part;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(at, ec)))
        return std::unexpected("archive entry " + name + ": a link leading through another link (" + target +
                               ") is refused");
    }
  }
  return {};
}

// Unpacks `archive` into the fresh directory `staging`: regular files, directories and symbolic
// links that stay inside; hard links, devices, FIFOs and set-id bits are refused.
hv::Result<std::uint64_t, std::string> unpack(const Sandbox& sb, const fs::path& archive, const fs::path& staging) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(archive.string() + ": " + std::strerror(errno));
  std::error_code ec;
  std::uint64_t entries = 0;
  std::vector<std::pair<std::string, std::string>> links;
  for (;;) {
    Block b{};
    if (!in.read(b.data(), 512)) return std::unexpected("truncated archive");
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == 0; })) break;
    if (get_octal(b.data() + 148, 8) != checksum(b)) return std::unexpected("bad tar header checksum");
    std::string name(b.data(), strnlen(b.data(), 100));
    const std::string prefix(b.data() + 345, strnlen(b.data() + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    const std::string link(b.data() + 157, strnlen(b.data() + 157, 100));
    const std::uint64_t size = get_octal(b.data() + 124, 12);
    const char type = b[156];
    const unsigned mode = static_cast<unsigned>(get_octal(b.data() + 100, 8));
    std::string data(size, '\0');
    if (size && !in.read(data.data(), static_cast<std::streamsize>(size))) return std::unexpected("truncated archive");
    in.ignore(static_cast<std::streamsize>((512 - size % 512) % 512));
    if (type == 'x' || type == 'g') continue;  // extended headers: nothing to unpack
    const std::string shown = name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) continue;
    if (fs::path(shown).is_absolute()) return std::unexpected("archive entry " + shown + ": absolute names are refused");
    if ((mode & 06000) != 0) return std::unexpected("archive entry " + shown + ": set-id bits are refused");
    if (type == '1') return std::unexpected("archive entry " + shown + ": hard links are refused");
    if (type == '3' || type == '4' || type == '6')
      return std::unexpected("archive entry " + shown + ": devices and FIFOs are refused");
    auto target = sb.inside(staging, name);
    if (!target) return std::unexpected("archive entry " + shown + ": " + target.error());
    if (type == '5') {
      if (auto made = make_dirs(*target, 0755); !made) return std::unexpected(made.error());
    } else if (type == '0' || type == '\0' || type == '7') {
      if (auto w = write_file(*target, helper_client::to_bytes(data), mode ? mode : 0644); !w) {
        return std::unexpected(w.error());
      }
    } else if (type == '2') {
      if (link.empty() || climbs(fs::path(link)))
        return std::unexpected("archive entry " + shown + ": a link leading out (" + link + ") is refused");
      if (auto made = make_dirs(target->parent_path(), 0755); !made) return std::unexpected(made.error());
      fs::create_symlink(link, *target, ec);
      if (ec) return std::unexpected(target->string() + ": " + ec.message());
      links.emplace_back(name, link);
    } else {
      return std::unexpected("archive entry " + shown + ": entry type " + std::string(1, type) + " is refused");
    }
    ++entries;
  }
  if (auto r = links_lead_where_they_say(staging, links); !r) return std::unexpected(r.error());
  return entries;
}

}  // namespace

hv::Result<std::uint64_t, std::string> tar_extract(const Sandbox& sb, const fs::path& archive, const fs::path& dest,
                                                   std::string_view temp_token, std::optional<Owner> owner) {
  if (temp_token.size() != 16 || temp_token.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected("temp_token must be 16 lower-case hexadecimal characters");
  const fs::path staging = sb.dir() / "extract" / std::string(temp_token);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging, ec))) return std::unexpected("staging " + std::string(temp_token) + " is in use");
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(staging.string() + ": " + ec.message());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{staging};

  auto entries = unpack(sb, archive, staging);
  if (!entries) return entries;
  if (owner) {
    for (const auto& e : fs::directory_iterator(staging, ec)) give_tree(e.path(), *owner);
  }
  // Everything or nothing: an entry in the way refuses the whole archive before anything moves.
  if (auto made = make_dirs(dest, 0755, owner); !made) return std::unexpected(made.error());
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    if (fs::exists(fs::symlink_status(dest / e.path().filename(), ec)))
      return std::unexpected("the destination holds " + e.path().filename().string() + " already");
    top.push_back(e.path());
  }
  for (const auto& p : top) {
    fs::rename(p, dest / p.filename(), ec);
    if (ec) return std::unexpected((dest / p.filename()).string() + ": " + ec.message());
  }
  return entries;
}

}  // namespace dev_helper
