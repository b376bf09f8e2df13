/*
 * Packs sources found beneath an open home directory into a tar, tar.gz or zip, and unpacks such
 * an archive beneath it, with libarchive doing the formats. Packing checks the sources, walks them
 * depth first into a file with a temporary name, and renames that file over the destination once
 * the archive is closed. Unpacking fills a staging directory inside the destination, judges the
 * links when the last entry is in, then moves the top-level names out and sets directory modes.
 * Bounds on entries, bytes and depth run through both ways, and failures travel back as values
 * while destructors clear what is unfinished.
 */
#include "dev_helper/archive.hpp"

#include "dev_helper/wire.hpp"
#include "helper_client/refusal.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>

namespace dev_helper::archive {

namespace {

namespace refusal = helper_client::refusal;
using home::Failure;
using home::Result;

// The code for what an archive or a request may not hold; libarchive's write errors go out as
// operation_failed and system errors through home::failure.
Failure refused(std::string message) { return Failure{refusal::archive_refused, std::move(message)}; }
Failure entry_refused(std::string_view name, std::string_view why) {
  return refused("archive entry " + std::string(name) + ": " + std::string(why));
}

// A name as a refusal shows it: a long one is cut.
std::string shown_name(std::string_view name) {
  // The cut counts bytes: a name of 200 bytes shows as its first 96 and three dots, 99 in all.
  return name.size() <= 96 ? std::string(name) : std::string(name.substr(0, 96)) + "...";
}
// `what` is the verb of the sentence: "would read" when packing, "unpacks to" when extracting.
Failure over_bytes(std::uint64_t bound, std::string_view what) {
  return refused("the archive " + std::string(what) + " more than " + std::to_string(bound) + " bytes");
}

// A compressed stream holds at most this many bytes per byte of it (deflate's limit is 1032).
constexpr std::uint64_t most_per_compressed_byte = 1032;

// Both flags false means a plain tar; gzip is a filter around tar, so format_of sets at most one
// of them.
struct Format {
  bool gzip = false;
  bool zip = false;
};
Result<Format> format_of(std::string_view name) {
  if (name == "tar") return Format{};
  if (name == "tar.gz") return Format{true, false};
  if (name == "zip") return Format{false, true};
  return std::unexpected(refused("unknown archive format: " + std::string(name) + " (tar, tar.gz or zip)"));
}

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for a failure, and a std::string must not be built from a null
// pointer.
std::string error_of(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "archive error";
}

// ---- compress ---------------------------------------------------------------------------------

struct Packer {
  // Borrowed from compress, which owns the handle and closes it. For each entry the order is
  // count, header, then exactly the announced bytes.
  struct archive* a;
  struct stat dest;  // the archive being written is never packed into itself
  const Bounds& bounds;
  // Files and directories both count, and the totals run on over all sources, since compress uses
  // one Packer for them.
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  Result<void> count(const std::string& name, std::uint64_t size) {
    if (++entries > bounds.entries)
      return std::unexpected(refused("the sources hold more than " + std::to_string(bounds.entries) + " entries"));
    // Compared by subtraction, because bytes + size could wrap around. With a bound of 100 and 70
    // read so far, a size of 30 passes and 31 is refused; the min keeps the difference from going
    // below zero.
    if (size > bounds.bytes - std::min(bytes, bounds.bytes)) return std::unexpected(over_bytes(bounds.bytes, "would read"));
    bytes += size;
    return {};
  }

  Result<void> header(const std::string& name, const struct stat& st, bool dir) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    // The set-id and sticky bits are dropped, 04755 becoming 0755; extract would refuse an entry
    // that carried a set-id bit.
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    archive_entry_set_size(e.get(), dir ? 0 : st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    // Anything but ARCHIVE_OK ends the packing, a mere warning too.
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return std::unexpected(Failure{operation_failed, name + ": " + error_of(a)});
    return {};
  }

  Result<void> file(int dir, const std::string& leaf, const std::string& name) {
    // The name may have changed since tree looked at it: O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0) return std::unexpected(home::failure(errno, name));
    // Asked of the open descriptor, so type and size belong to the very file that is read below.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Device and inode identify the temporary archive whatever its name, when a source directory
    // holds the destination.
    if (st.st_dev == dest.st_dev && st.st_ino == dest.st_ino) return {};
    if (auto c = count(name, static_cast<std::uint64_t>(st.st_size)); !c) return c;
    if (auto h = header(name, st, false); !h) return h;
    // What the header announced is written, whatever the file does meanwhile: a file that
    // shrank is padded with zeros, one that grew is cut.
    std::int64_t left = st.st_size;
    char buf[65536];
    while (left > 0) {
      auto n = ::read(in.get(), buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(home::failure(errno, name));
      // With 100000 bytes announced and a file that ends at 70000, the reads give 65536 and 4464,
      // then 0, and the remaining 30000 go out as zeros.
      if (n == 0) {
        std::memset(buf, 0, sizeof buf);
        n = static_cast<ssize_t>(std::min<std::int64_t>(left, sizeof buf));
      }
      if (archive_write_data(a, buf, static_cast<std::size_t>(n)) < 0)
        return std::unexpected(Failure{operation_failed, name + ": " + error_of(a)});
      left -= n;
    }
    return {};
  }

  // Packs one name and, for a directory, everything below it by recursion. A source starts at
  // depth 1, so under a bound of 2 the directory a/b passes and the directory a/b/c is refused.
  Result<void> tree(int dir, const std::string& leaf, const std::string& name, std::size_t depth) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(home::failure(errno, name));
    if (S_ISREG(st.st_mode)) return file(dir, leaf, name);
    if (!S_ISDIR(st.st_mode)) return {};  // links, devices and FIFOs are left out
    if (depth > bounds.depth)
      return std::unexpected(entry_refused(shown_name(name), "deeper than " + std::to_string(bounds.depth) + " levels"));
    // Stays open while its children are walked, so one descriptor is held per level; the depth
    // bound limits how many.
    Fd sub(::openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return std::unexpected(home::failure(errno, name));
    if (auto c = count(name, 0); !c) return c;
    // A directory's own entry comes before its content, so empty directories are kept and a reader
    // meets the parent first.
    if (auto h = header(name + "/", st, true); !h) return h;
    auto names = home::names_in(sub.get());
    if (!names) return std::unexpected(names.error());
    // Sorted so that the order of entries does not depend on how the file system lists a
    // directory.
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      auto r = tree(sub.get(), n, name + "/" + n, depth + 1);
      // A name that is gone since the listing is passed over; a source itself that is gone still
      // fails the whole call in compress.
      if (!r && r.error().code != refusal::no_such_entry) return r;
    }
    return {};
  }
};

// ---- extract ----------------------------------------------------------------------------------

// A link of the archive, its name and its target (both relative to the destination).
struct Link {
  std::string name;
  // As the archive spells it, and read from the directory that holds the link: extract puts the
  // link's parent in front of it before checking.
  std::string target;
};

// Where a path relative to the destination lies once the archive is moved there: its first
// component in the staging directory (an entry of the archive) or in the destination. Every
// directory on the way to `parts` (all but the last part) must be a directory and not a link.
bool leads_through_a_link(int staging, int dest, const std::vector<std::string>& parts) {
  // A single part has no directory on the way to it.
  if (parts.size() < 2) return false;
  struct stat st {};
  // For a/b/c the walk starts in staging when the archive brought an `a`, otherwise at the `a` the
  // destination holds.
  const int first = ::fstatat(staging, parts[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? staging : dest;
  // A duplicate, so that replacing `at` on the way down closes no descriptor of the caller's.
  Fd at(::fcntl(first, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // dangling: leads nowhere
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    // O_PATH needs no read permission on the directory, which one in the destination may lack.
    Fd next(::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // What was a directory a moment ago and cannot be opened as one now counts as a link, so doubt
    // leads to a refusal.
    if (next.get() < 0) return true;
    at = std::move(next);
  }
  return false;
}

// Handles one entry at a time: entry must run before the next header is read, because data takes
// the blocks of the current one. The links and directory modes it collects are for extract to use
// after the last entry.
struct Unpacker {
  struct archive* a;
  int staging;
  std::uint64_t archive_size;
  bool compressed;
  bool zip;
  const Bounds& bounds;
  std::vector<Link> links = {};
  // Names and final modes of the directories listed in the archive, which stay at 0700 until they
  // are moved.
  std::vector<std::pair<std::string, unsigned>> dir_modes = {};
  std::uint64_t written = 0;  // the bytes the entries so far hold

  // `more` bytes more written, within the bound.
  Result<void> write_more(std::uint64_t more) {
    if (more > bounds.bytes - std::min(written, bounds.bytes)) return std::unexpected(over_bytes(bounds.bytes, "unpacks to"));
    written += more;
    return {};
  }

  // The most bytes an entry can hold: what the archive has left after its header, where a
  // compressed archive (or a zip's entry) holds at most most_per_compressed_byte bytes per
  // byte of its file.
  std::uint64_t most_an_entry_holds() const {
    // Filter 0 counts the decompressed stream, so for a tar.gz this is the position in the tar,
    // not in the file.
    const auto at = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a, 0), 0));
    // A tar.gz of 1000 bytes can hold 1032000; with 512 already read, 1031488 are left for an
    // entry. A plain tar of 10240 bytes leaves 9728 at the same position.
    const std::uint64_t whole = compressed || zip ? archive_size * most_per_compressed_byte : archive_size;
    // A zip is measured by its whole size, without taking off the position. For the others a
    // position past the end gives 0 instead of wrapping.
    return zip ? whole : whole > at ? whole - at : 0;
  }

  // An entry's bytes; `counted`: its claimed size was counted already.
  Result<void> data(const std::string& name, int out, std::uint64_t claimed, bool counted) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t extent = 0;
    for (;;) {
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      // Warnings pass, and the block that came with one is still written.
      if (r < ARCHIVE_WARN) return std::unexpected(entry_refused(name, error_of(a)));
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > claimed)
        return std::unexpected(entry_refused(name, "holds more than its header says"));
      // Without a size in the header, bytes are charged as the file grows, holes included: blocks
      // at 0-100 and 300-400 charge 100 and then 300, and a block inside that range charges
      // nothing.
      if (const auto end = static_cast<std::uint64_t>(offset) + size; !counted && end > extent) {
        if (auto w = write_more(end - extent); !w) return w;
        extent = end;
      }
      std::size_t done = 0;
      while (done < size) {
        // Written at its own offset, so gaps between the blocks of a sparse file stay holes.
        const auto n = ::pwrite(out, static_cast<const char*>(block) + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(home::failure(errno, name));
        done += static_cast<std::size_t>(n);
      }
    }
  }

  Result<void> entry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    const std::string shown = shown_name(name);
    if (name.size() > bounds.name_bytes)
      return std::unexpected(entry_refused(shown, "a name longer than " + std::to_string(bounds.name_bytes) + " bytes"));
    if (name.starts_with('/')) return std::unexpected(entry_refused(shown, "absolute names are refused"));
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto parts = home::parts_of(name);
    if (!parts) return std::unexpected(entry_refused(shown, "\"..\" is not allowed"));
    // Names the destination itself, so there is nothing to make.
    if (parts->empty()) return {};
    if (parts->size() > bounds.depth)
      return std::unexpected(entry_refused(shown, "deeper than " + std::to_string(bounds.depth) + " levels"));
    // libarchive keeps a hard link's target apart from the file type, so the type checks below
    // would not catch one.
    if (archive_entry_hardlink(e) != nullptr) return std::unexpected(entry_refused(shown, "hard links are refused"));
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)
      return std::unexpected(entry_refused(shown, "devices, FIFOs and sockets are refused"));
    const unsigned mode = archive_entry_perm(e);
    // 02755 is refused, while the sticky bit passes here and is masked off when the mode is set.
    if ((mode & 06000) != 0) return std::unexpected(entry_refused(shown, "set-id bits are refused"));
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(entry_refused(shown, "this kind of entry is refused"));
    std::string holder;
    // The parts a, b, c give the holder "a/b" and the leaf "c"; a lone part gives an empty holder,
    // the staging directory itself.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) holder += (i ? "/" : "") + (*parts)[i];
    const std::string& leaf = parts->back();
    auto dir = home::dir_beneath(staging, holder, 0755);
    if (!dir) {
      if (dir.error().code == refusal::invalid_params) return std::unexpected(entry_refused(shown, "made through a link or a file"));
      return std::unexpected(dir.error());
    }
    std::string rel = holder.empty() ? leaf : holder + "/" + leaf;
    if (type == AE_IFDIR) {
      // Made 0700 whatever the archive says, since a directory listed as 0555 must still take the
      // entries below it. One that exists already is fine, as when an archive lists it twice.
      if (::mkdirat(dir->get(), leaf.c_str(), 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return std::unexpected(entry_refused(shown, "its place is taken by another entry"));
      }
      // Permission bits of zero are taken as not given and become 0755.
      dir_modes.emplace_back(std::move(rel), mode ? mode : 0755);
      return {};
    }
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      const std::string target = t ? t : "";
      auto target_parts = home::parts_of(target);
      if (target.empty() || !target_parts) return std::unexpected(entry_refused(shown, "a link leading out (" + target + ") is refused"));
      if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0)
        return std::unexpected(entry_refused(shown, errno == EEXIST ? "its place is taken by another entry" : std::strerror(errno)));
      links.push_back({rel, target});
      return {};
    }
    const auto claimed = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
    // Judged before the file exists, so a small archive whose header claims a huge size is refused
    // at no cost in disk.
    if (archive_entry_size_is_set(e) && claimed > most_an_entry_holds())
      return std::unexpected(entry_refused(shown, "claims " + std::to_string(claimed) + " bytes, more than the archive holds"));
    if (archive_entry_size_is_set(e)) {
      // A stated size is charged whole here, which is why data is told not to count it again.
      if (auto w = write_more(claimed); !w) return w;
    }
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first or
    // writing through a link.
    Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(entry_refused(shown, errno == EEXIST ? "its place is taken by another entry" : std::strerror(errno)));
    if (auto d = data(shown, out.get(), archive_entry_size_is_set(e) ? claimed : most_an_entry_holds(), archive_entry_size_is_set(e)); !d)
      return d;
    // Blocks may stop short of the stated size: with 1000 claimed and the last block ending at
    // 600, the rest reads as zeros.
    if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), static_cast<off_t>(claimed)) != 0)
      return std::unexpected(home::failure(errno, shown));
    // Set on the descriptor because the umask would cut a mode given to open.
    if (::fchmod(out.get(), mode ? mode & 0777 : 0644) != 0) return std::unexpected(home::failure(errno, shown));
    return {};
  }
};

// Removes the staging directory whatever happens.
struct Staging {
  // Borrowed: the destination's descriptor must outlive this object, so extract declares it first.
  int dest;
  std::string name;
  ~Staging() { (void)home::remove_at(dest, name, true); }
};

}  // namespace

// The archive being written, under a name of its own beside its destination: removed unless
// it took the destination's place.
struct Pending {
  int dir;
  std::string name;
  bool kept = false;
  ~Pending() {
    if (!kept) ::unlinkat(dir, name.c_str(), 0);
  }
};

home::Result<std::uint64_t> compress(int home, const std::vector<std::string>& sources, std::string_view dest,
                                     std::string_view format, const Bounds& bounds) {
  auto f = format_of(format);
  if (!f) return std::unexpected(f.error());
  // Checked before the loop, which compares each source with all those before it.
  if (sources.size() > bounds.sources)
    return std::unexpected(refused("an archive packs at most " + std::to_string(bounds.sources) + " sources"));
  // The opened parent of each source with its name in the archive, kept so that packing starts
  // from the directories checked here.
  std::vector<std::pair<home::Leaf, std::string>> found;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const auto& s : sources) {
    auto parts = home::parts_of(s);
    if (!parts) return std::unexpected(parts.error());
    std::string name;
    for (const auto& p : *parts) name += (name.empty() ? "" : "/") + p;
    // Each source once: one named twice, or inside another, would be read twice.
    for (const auto& [leaf, other] : found) {
      if (other == name) return std::unexpected(refused("source " + shown_name(s) + " is named twice"));
      // The added slash compares whole components: "a" overlaps "a/b" but not "ab".
      if (name.starts_with(other + "/") || other.starts_with(name + "/"))
        return std::unexpected(refused("source " + shown_name(name) + " and source " + shown_name(other) + " overlap"));
    }
    auto leaf = home::leaf_beneath(home, name);
    if (!leaf) return std::unexpected(leaf.error());
    struct stat st {};
    if (::fstatat(leaf->dir.get(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(home::failure(errno, s));
    // A source that is itself a link is an error, unlike links met inside a source, which are left
    // out.
    if (S_ISLNK(st.st_mode)) return std::unexpected(home::failure(ELOOP, s));
    // Catches one file under two different names, such as two hard links, which the comparison of
    // names cannot see.
    if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end())
      return std::unexpected(refused("source " + shown_name(s) + " is named twice"));
    seen.emplace_back(st.st_dev, st.st_ino);
    found.emplace_back(std::move(*leaf), std::move(name));
  }
  auto place = home::leaf_beneath(home, dest, 0755);
  if (!place) return std::unexpected(place.error());
  // A file cannot be renamed over a directory, so this fails before any packing is done.
  if (struct stat there {}; ::fstatat(place->dir.get(), place->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(there.st_mode))
    return std::unexpected(home::failure(EISDIR, dest));
  // Written under a fresh name, then moved into place whole.
  std::string hex;
  {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) hex += digits[rd() & 15];
  }
  Pending pending{place->dir.get(), ".compress-" + hex};
  Fd out(::openat(place->dir.get(), pending.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(home::failure(errno, dest));
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return std::unexpected(home::failure(errno, dest));

  // Declared after `out` and so destroyed before it: freeing an unfinished archive may still write
  // to the descriptor.
  std::unique_ptr<struct archive, WriteCloser> a(archive_write_new());
  const bool set = f->zip ? archive_write_set_format_zip(a.get()) == ARCHIVE_OK
                          : archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
                                (!f->gzip || archive_write_add_filter_gzip(a.get()) == ARCHIVE_OK);
  if (!set || archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK)
    return std::unexpected(Failure{operation_failed, std::string(dest) + ": " + error_of(a.get())});
  Packer packer{a.get(), written, bounds};
  for (const auto& [leaf, name] : found) {
    if (auto r = packer.tree(leaf.dir.get(), leaf.name, name, 1); !r) return std::unexpected(r.error());
  }
  // Closing writes the buffered rest and the archive's end, so its result must be known before the
  // rename, and the size is taken after it.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(Failure{operation_failed, std::string(dest) + ": " + error_of(a.get())});
  if (::fstat(out.get(), &written) != 0) return std::unexpected(home::failure(errno, dest));
  if (::renameat(place->dir.get(), pending.name.c_str(), place->dir.get(), place->name.c_str()) != 0)
    return std::unexpected(home::failure(errno, dest));
  pending.kept = true;
  return static_cast<std::uint64_t>(written.st_size);
}

home::Result<std::uint64_t> extract(int home, std::string_view archive_rel, std::string_view dest_rel,
                                    std::string_view format, std::string_view temp_token, const Bounds& bounds) {
  // The token becomes part of a directory name, so a slash or a dot must not get in.
  if (temp_token.size() != 16 || temp_token.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected(Failure{refusal::invalid_params, "temp_token must be 16 lower-case hexadecimal characters"});
  auto f = format_of(format);
  if (!f) return std::unexpected(f.error());
  auto in = home::file_beneath(home, archive_rel, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(home::failure(errno, archive_rel));
  auto dest = home::dir_beneath(home, dest_rel, 0755);
  if (!dest) return std::unexpected(dest.error());

  // A fresh staging directory inside the destination, so that nothing of it is ever outside
  // the home, and the final moves are renames within one directory.
  const std::string staging_name = ".extract-" + std::string(temp_token);
  if (::mkdirat(dest->get(), staging_name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::unexpected(Failure{operation_failed, "staging " + std::string(temp_token) + " is in use"});
    return std::unexpected(home::failure(errno, dest_rel));
  }
  // Set up after mkdirat succeeded: on EEXIST the directory belongs to another run and must not be
  // removed.
  Staging cleanup{dest->get(), staging_name};
  auto staging = home::open_beneath(dest->get(), staging_name, O_RDONLY | O_DIRECTORY);
  if (!staging) return std::unexpected(staging.error());

  std::unique_ptr<struct archive, ReadCloser> a(archive_read_new());
  // One format is enabled, so a zip passed as "tar" is refused rather than recognised.
  if (f->zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (f->gzip) archive_read_support_filter_gzip(a.get());
  }
  if (archive_read_open_fd(a.get(), in->get(), 65536) != ARCHIVE_OK)
    return std::unexpected(refused("not a " + std::string(format) + " archive: " + error_of(a.get())));
  Unpacker u{a.get(), staging->get(), static_cast<std::uint64_t>(st.st_size), f->gzip, f->zip, bounds};
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(refused("not a readable " + std::string(format) + " archive: " + error_of(a.get())));
    const char* raw = archive_entry_pathname(e);
    const std::string_view name = raw ? raw : "";
    // Entries for the archive's own root make nothing and are not counted.
    if (name.empty() || name == "." || name == "./") continue;
    // Tested before unpacking, so exactly bounds.entries entries fit and the next one is refused.
    if (entries == bounds.entries)
      return std::unexpected(refused("the archive holds more than " + std::to_string(bounds.entries) + " entries"));
    if (auto done = u.entry(e); !done) return std::unexpected(done.error());
    ++entries;
  }
  // Judged after the last entry, since a later one may put a link on the way to an earlier link's
  // target. For a link a/l to b/c the path is a/b/c, and neither a nor a/b may be a link.
  for (const auto& l : u.links) {
    auto target_parts = home::parts_of(l.target);
    auto name_parts = home::parts_of(l.name);
    std::vector<std::string> path(name_parts->begin(), name_parts->end() - 1);
    path.insert(path.end(), target_parts->begin(), target_parts->end());
    if (leads_through_a_link(staging->get(), dest->get(), path))
      return std::unexpected(entry_refused(l.name, "a link leading through another link (" + l.target + ") is refused"));
  }
  // Everything or nothing: an entry in the way refuses the whole archive before anything moves.
  auto top = home::names_in(staging->get());
  if (!top) return std::unexpected(top.error());
  for (const auto& n : *top) {
    struct stat there {};
    // Any existing name counts, directories too: an archive's directory is not merged into one of
    // the same name.
    if (::fstatat(dest->get(), n.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return std::unexpected(Failure{refusal::entry_exists, "the destination holds " + n + " already"});
  }
  for (const auto& n : *top) {
    // RENAME_NOREPLACE makes a name that appeared since the check above fail the move instead of
    // being overwritten.
    if (::renameat2(staging->get(), n.c_str(), dest->get(), n.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(home::failure(errno, n));
  }
  // Directories get their modes once they are in place (a directory moved to another
  // directory must be writable), the deepest first.
  for (auto it = u.dir_modes.rbegin(); it != u.dir_modes.rend(); ++it) {
    auto d = home::open_beneath(dest->get(), it->first, O_RDONLY | O_DIRECTORY);
    if (d) (void)::fchmod(d->get(), it->second & 0777);
  }
  return entries;
}

}  // namespace dev_helper::archive
