// The file manager's verbs: everything inside the account's home, done with the account's rights
// (home::AsAccount) on descriptors opened beneath it (dev_helper/home.hpp); a verb that changes
// entries holds the home's turn (shared) and the turn of every repository on their way.
#include "dev_helper/call.hpp"

#include <dirent.h>

namespace dev_helper {

namespace {

// The entry a status describes (a link as the link itself).
void describe(hc::FsEntry& e, const struct stat& st) {
  // The type bits pick the kind; sockets, FIFOs and devices all fall through to Other.
  e.kind = S_ISREG(st.st_mode)   ? hc::FsEntryKind::File
           : S_ISDIR(st.st_mode) ? hc::FsEntryKind::Dir
           : S_ISLNK(st.st_mode) ? hc::FsEntryKind::Symlink
                                 : hc::FsEntryKind::Other;
  // Only a regular file reports st_size; for a link it would be the length of its target, so a
  // link is listed with 0.
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The type bits are cut off, the set-id and sticky bits kept: st_mode 0100644 is listed as 0644.
  e.mode = st.st_mode & 07777;
  e.mtime_unix = st.st_mtime;
}

// The entries of an open directory, sorted by name, each looked up beside it.
hc::FsDirListing list_dir(int dir) {
  hc::FsDirListing listing;
  auto names = home::names_in(dir);
  // An open directory whose names cannot be read gives an empty listing, not a refusal.
  if (!names) return listing;
  std::sort(names->begin(), names->end());
  for (auto& name : *names) {
    hc::FsEntry& e = listing.entries.emplace_back();
    struct stat st {};
    // An entry gone since names_in read it stays in the listing by name, with its other fields at
    // their defaults.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) describe(e, st);
    // The name is moved out last, since fstatat above still needs it.
    e.name = std::move(name);
  }
  return listing;
}

// FsMkdir counts levels on the parsed parts but bytes on the path as sent: "a//b" is 2 levels and
// 4 bytes.
constexpr std::size_t max_mkdir_levels = 256;
constexpr std::size_t max_mkdir_bytes = 4096;

// Brings a path to one spelling so that two can be compared as text: parts_of drops empty and "."
// parts, so "./a//b" becomes "a/b".
std::string joined_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// One overload for each request type, all in the same order: open the home, take on the account's
// rights, take the turn if entries change, then work beneath `h.fd`. The locals end in reverse, so
// the helper's own rights are back before the home's descriptor closes.
struct Files : Call {
  Answer operator()(const hc::req::FsReadDir& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto dir = DH_DO(home::open_beneath(h.fd.get(), r.rel_path, O_RDONLY | O_DIRECTORY));
    return ok(hc::resp::FsDirListed{list_dir(dir.get())});
  }
  Answer operator()(const hc::req::FsReadFile& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto fd = DH_DO(home::file_beneath(h.fd.get(), r.rel_path, O_RDONLY));
    // The open descriptor goes out in place of the bytes. The kernel checked the account's
    // permission at the open, so reading on after `as` has ended needs no further switch.
    if (streamed) return Answer{std::nullopt, 0, {}, std::move(fd)};
    auto bytes = DH_TRY(read_fd(fd, r.rel_path));
    // Taken before the move below, which empties `bytes` before a later field could ask its size.
    const auto size = bytes.size();
    return ok(hc::resp::FsFileRead{std::move(bytes), size});
  }
  Answer operator()(const hc::req::FsWriteFile& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.rel_path}));
    const std::string_view bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    // write_beneath makes missing parent directories with 0755 and truncates an existing entry
    // only once it proved a regular file. The mask drops set-id and sticky bits: 04755 is written
    // as 0755.
    DH_DO(home::write_beneath(h.fd.get(), r.rel_path, bytes, r.mode & 0777));
    return ok(hc::resp::FsFileWritten{r.bytes.size()});
  }
  // A deletion or a move takes an entry as it is (a link is the link, never what it leads to);
  // the home itself ("", ".", "./", ...) is never such an entry.
  Answer operator()(const hc::req::FsDelete& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.rel_path}));
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path));
    // Without `recursive` a directory goes only when it is empty. remove_at knows just the last
    // name, so a missing entry is answered with the whole path asked for.
    if (auto done = home::remove_at(leaf.dir.get(), leaf.name, r.recursive); !done) {
      if (done.error().code == hc::refusal::no_such_entry) return missing(r.rel_path);
      return refused_by(done.error());
    }
    return ok(hc::resp::FsDeleted{});
  }
  Answer operator()(const hc::req::FsRename& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    // A move changes the directories at both ends, so the turns for both paths are taken in one
    // call.
    auto turn = DH_TURN(turns_in(h.fd, {r.src_rel_path, r.dst_rel_path}));
    auto src = DH_DO(home::leaf_beneath(h.fd.get(), r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(h.fd.get(), r.dst_rel_path));
    // RENAME_NOREPLACE makes the test for an existing destination and the move one step, so
    // nothing is overwritten. Both parent directories are already open here, which is why ENOENT
    // is put down to the source.
    if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return missing(r.src_rel_path);
      if (errno == EEXIST) return taken(r.dst_rel_path);
      return refused_by(home::failure(errno, r.src_rel_path));
    }
    return ok(hc::resp::FsRenamed{});
  }
  Answer operator()(const hc::req::FsChmod& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.rel_path}));
    auto parts = DH_DO(home::parts_of(r.rel_path));
    // The home has no leaf beneath itself, so "" or "." is changed through a descriptor of the
    // home.
    if (parts.empty()) {
      auto self = DH_DO(home::open_beneath(h.fd.get(), "", O_RDONLY | O_DIRECTORY));
      if (::fchmod(self.get(), r.mode & 0777) != 0) return refused_by(home::failure(errno, r.rel_path));
      return ok(hc::resp::FsChmodApplied{});
    }
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path));
    // Through the descriptor of the entry itself; a link is refused, never followed.
    if (::fchmodat(leaf.dir.get(), leaf.name.c_str(), r.mode & 0777, AT_SYMLINK_NOFOLLOW) != 0)
      return refused_by(home::failure(errno == EOPNOTSUPP ? ELOOP : errno, r.rel_path));
    return ok(hc::resp::FsChmodApplied{});
  }
  // Every missing directory on the way is made with the mode asked; an existing directory is
  // success (the trash directory is made before every move, a site's document root at every
  // provisioning).
  Answer operator()(const hc::req::FsMkdir& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.rel_path}));
    const auto parts = DH_DO(home::parts_of(r.rel_path));
    if (parts.empty()) return ok(hc::resp::FsDirCreated{});
    // No tree deeper than a path may name, nor longer than the kernel resolves at once.
    if (parts.size() > max_mkdir_levels || r.rel_path.size() > max_mkdir_bytes)
      return refused_by({hc::refusal::bound_passed, "a directory is made at most " + std::to_string(max_mkdir_levels) +
                                                        " levels and " + std::to_string(max_mkdir_bytes) + " bytes deep"});
    // Makes the parents only: for "a/b/c" that is "a" and "a/b". The last part is looked at
    // separately, so that a file in its place is answered as taken.
    auto leaf = DH_DO(home::leaf_beneath(h.fd.get(), r.rel_path, r.mode & 0777));
    struct stat there {};
    if (::fstatat(leaf.dir.get(), leaf.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return S_ISDIR(there.st_mode) ? ok(hc::resp::FsDirCreated{}) : taken(r.rel_path);
    // If the name appears after the status above, dir_beneath accepts a directory found there. It
    // also sets the mode after making one, so the umask takes nothing away.
    DH_DO(home::dir_beneath(leaf.dir.get(), leaf.name, r.mode & 0777));
    return ok(hc::resp::FsDirCreated{});
  }
  Answer operator()(const hc::req::FsSearch& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto root = DH_DO(home::open_beneath(h.fd.get(), r.root_rel_path, O_RDONLY | O_DIRECTORY));
    std::string prefix;
    // Matches are named from the home, not from the search root: "./logs//old" gives the prefix
    // "logs/old/", the home itself an empty one.
    for (const auto& p : DH_DO(home::parts_of(r.root_rel_path))) prefix += p + "/";
    constexpr std::size_t limit = 1000;
    hc::resp::FsSearchResults out;
    home::walk(root.get(), [&](const std::string& rel, const struct stat& info) {
      const auto slash = rel.rfind('/');
      // Only the last part is searched, as plain text: in "logs/app.txt" the search starts at 5,
      // so "log" does not match. Returning true keeps the walk going below an entry that did not
      // match.
      if (rel.find(r.pattern, slash == std::string::npos ? 0 : slash + 1) == std::string::npos) return true;
      // Tested before adding, so exactly 1000 matches are a complete answer and only a further one
      // sets `truncated`.
      if (out.matches.size() == limit) {
        out.truncated = true;
        return false;
      }
      hc::FsEntry& e = out.matches.emplace_back();
      e.name = prefix + rel;
      describe(e, info);
      return true;
    });
    return ok(std::move(out));
  }
  Answer operator()(const hc::req::FsCopy& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.dst_rel_path}));
    auto src = DH_DO(home::leaf_beneath(h.fd.get(), r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(h.fd.get(), r.dst_rel_path));
    struct stat info {};
    if (::fstatat(src.dir.get(), src.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return missing(r.src_rel_path);
    // This gives the clear answer early; copy_at itself creates the destination exclusively, so an
    // entry made after this test is not overwritten either.
    if (struct stat there {}; ::fstatat(dst.dir.get(), dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return taken(r.dst_rel_path);
    if (S_ISDIR(info.st_mode)) {
      const std::string from = joined_parts(DH_DO(home::parts_of(r.src_rel_path)));
      // The added "/" keeps siblings apart: "a" may be copied to "ab" but not to "a/b".
      if (joined_parts(DH_DO(home::parts_of(r.dst_rel_path))).starts_with(from + "/"))
        return bad_params("cannot copy a directory into itself: " + r.src_rel_path);
    }
    const auto b = archive_bounds(r.account_uid);
    // copy_at removes what it made when the copy fails partway. The count is of data written, so
    // the holes of a sparse file are not in it.
    auto bytes = DH_DO(home::copy_at(src.dir.get(), src.name, dst.dir.get(), dst.name, {b.entries, b.bytes, b.depth}));
    return ok(hc::resp::FsCopied{bytes});
  }
  Answer operator()(const hc::req::FsExtract& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.dest_rel_path}));
    auto n = DH_DO(archive::extract(h.fd.get(), r.archive_rel_path, r.dest_rel_path, r.format, r.temp_token,
                                    archive_bounds(r.account_uid)));
    return ok(hc::resp::FsExtracted{n});
  }
  Answer operator()(const hc::req::FsCompress& r) {
    auto h = DH_TRY(open_home(r.account_home, r.account_uid));
    home::AsAccount as(h.as);
    auto turn = DH_TURN(turns_in(h.fd, {r.dest_rel_path}));
    auto n = DH_DO(archive::compress(h.fd.get(), r.src_rel_paths, r.dest_rel_path, r.format, archive_bounds(r.account_uid)));
    return ok(hc::resp::FsCompressed{n});
  }
};

}  // namespace

Answer verbs::files(Call call, const hc::Request& request) { return dispatch(Files{call}, request); }

}  // namespace dev_helper
