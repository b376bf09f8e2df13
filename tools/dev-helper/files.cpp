// The file manager's verbs: everything inside the account's home. The root part opens the home,
// takes the turns (the home's, shared, and the turn of every repository on the way of a verb that
// changes entries) and hands the call to a process that is only the account
// (dev_helper/account_call.hpp), which does it on descriptors opened beneath the home.
#include "dev_helper/call.hpp"

#include <dirent.h>

namespace dev_helper {

namespace {

// The entry a status describes (a link as the link itself).
void describe(hc::FsEntry& e, const struct stat& st) {
  e.kind = S_ISREG(st.st_mode)   ? hc::FsEntryKind::File
           : S_ISDIR(st.st_mode) ? hc::FsEntryKind::Dir
           : S_ISLNK(st.st_mode) ? hc::FsEntryKind::Symlink
                                 : hc::FsEntryKind::Other;
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.mode = st.st_mode & 07777;
  e.mtime_unix = st.st_mtime;
}

// The entries of an open directory, sorted by name, each looked up beside it.
hc::FsDirListing list_dir(int dir) {
  hc::FsDirListing listing;
  auto names = home::names_in(dir);
  if (!names) return listing;
  std::sort(names->begin(), names->end());
  for (auto& name : *names) {
    hc::FsEntry& e = listing.entries.emplace_back();
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) describe(e, st);
    e.name = std::move(name);
  }
  return listing;
}

constexpr std::size_t max_mkdir_levels = 256;
constexpr std::size_t max_mkdir_bytes = 4096;

std::string joined_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The verbs as a call's process does them, in the home open on `home`.
struct Acts {
  int home;
  const account_call::Terms& terms;

  Answer operator()(const hc::req::FsReadDir& r) {
    auto dir = DH_DO(home::open_beneath(home, r.rel_path, O_RDONLY | O_DIRECTORY));
    return ok(hc::resp::FsDirListed{list_dir(dir.get())});
  }
  Answer operator()(const hc::req::FsReadFile& r) {
    auto fd = DH_DO(home::file_beneath(home, r.rel_path, O_RDONLY));
    if (terms.streamed) return Answer{std::nullopt, 0, {}, std::move(fd)};
    auto bytes = DH_TRY(read_fd(fd, r.rel_path));
    const auto size = bytes.size();
    return ok(hc::resp::FsFileRead{std::move(bytes), size});
  }
  Answer operator()(const hc::req::FsWriteFile& r) {
    const std::string_view bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    DH_DO(home::write_beneath(home, r.rel_path, bytes, r.mode & 0777));
    return ok(hc::resp::FsFileWritten{r.bytes.size()});
  }
  // A deletion or a move takes an entry as it is (a link is the link, never what it leads to);
  // the home itself ("", ".", "./", ...) is never such an entry.
  Answer operator()(const hc::req::FsDelete& r) {
    auto leaf = DH_DO(home::leaf_beneath(home, r.rel_path));
    if (auto done = home::remove_at(leaf.dir.get(), leaf.name, r.recursive); !done) {
      if (done.error().code == hc::refusal::no_such_entry) return missing(r.rel_path);
      return refused_by(done.error());
    }
    return ok(hc::resp::FsDeleted{});
  }
  Answer operator()(const hc::req::FsRename& r) {
    auto src = DH_DO(home::leaf_beneath(home, r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(home, r.dst_rel_path));
    if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return missing(r.src_rel_path);
      if (errno == EEXIST) return taken(r.dst_rel_path);
      return refused_by(home::failure(errno, r.src_rel_path));
    }
    return ok(hc::resp::FsRenamed{});
  }
  Answer operator()(const hc::req::FsChmod& r) {
    auto parts = DH_DO(home::parts_of(r.rel_path));
    if (parts.empty()) {
      auto self = DH_DO(home::open_beneath(home, "", O_RDONLY | O_DIRECTORY));
      if (::fchmod(self.get(), r.mode & 0777) != 0) return refused_by(home::failure(errno, r.rel_path));
      return ok(hc::resp::FsChmodApplied{});
    }
    auto leaf = DH_DO(home::leaf_beneath(home, r.rel_path));
    // Through the descriptor of the entry itself; a link is refused, never followed.
    if (::fchmodat(leaf.dir.get(), leaf.name.c_str(), r.mode & 0777, AT_SYMLINK_NOFOLLOW) != 0)
      return refused_by(home::failure(errno == EOPNOTSUPP ? ELOOP : errno, r.rel_path));
    return ok(hc::resp::FsChmodApplied{});
  }
  // Every missing directory on the way is made with the mode asked; an existing directory is
  // success (the trash directory is made before every move, a site's document root at every
  // provisioning).
  Answer operator()(const hc::req::FsMkdir& r) {
    const auto parts = DH_DO(home::parts_of(r.rel_path));
    if (parts.empty()) return ok(hc::resp::FsDirCreated{});
    // No tree deeper than a path may name, nor longer than the kernel resolves at once.
    if (parts.size() > max_mkdir_levels || r.rel_path.size() > max_mkdir_bytes)
      return refused_by({hc::refusal::bound_passed, "a directory is made at most " + std::to_string(max_mkdir_levels) +
                                                        " levels and " + std::to_string(max_mkdir_bytes) + " bytes deep"});
    auto leaf = DH_DO(home::leaf_beneath(home, r.rel_path, r.mode & 0777));
    struct stat there {};
    if (::fstatat(leaf.dir.get(), leaf.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return S_ISDIR(there.st_mode) ? ok(hc::resp::FsDirCreated{}) : taken(r.rel_path);
    DH_DO(home::dir_beneath(leaf.dir.get(), leaf.name, r.mode & 0777));
    return ok(hc::resp::FsDirCreated{});
  }
  Answer operator()(const hc::req::FsSearch& r) {
    auto root = DH_DO(home::open_beneath(home, r.root_rel_path, O_RDONLY | O_DIRECTORY));
    std::string prefix;
    for (const auto& p : DH_DO(home::parts_of(r.root_rel_path))) prefix += p + "/";
    constexpr std::size_t limit = 1000;
    hc::resp::FsSearchResults out;
    home::walk(root.get(), [&](const std::string& rel, const struct stat& info) {
      const auto slash = rel.rfind('/');
      if (rel.find(r.pattern, slash == std::string::npos ? 0 : slash + 1) == std::string::npos) return true;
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
    auto src = DH_DO(home::leaf_beneath(home, r.src_rel_path));
    auto dst = DH_DO(home::leaf_beneath(home, r.dst_rel_path));
    struct stat info {};
    if (::fstatat(src.dir.get(), src.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return missing(r.src_rel_path);
    if (struct stat there {}; ::fstatat(dst.dir.get(), dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return taken(r.dst_rel_path);
    if (S_ISDIR(info.st_mode)) {
      const std::string from = joined_parts(DH_DO(home::parts_of(r.src_rel_path)));
      if (joined_parts(DH_DO(home::parts_of(r.dst_rel_path))).starts_with(from + "/"))
        return bad_params("cannot copy a directory into itself: " + r.src_rel_path);
    }
    const auto& b = terms.bounds;
    auto bytes = DH_DO(home::copy_at(src.dir.get(), src.name, dst.dir.get(), dst.name, {b.entries, b.bytes, b.depth}));
    return ok(hc::resp::FsCopied{bytes});
  }
  Answer operator()(const hc::req::FsExtract& r) {
    auto n = DH_DO(archive::extract(home, r.archive_rel_path, r.dest_rel_path, r.format, r.temp_token,
                                    terms.bounds));
    return ok(hc::resp::FsExtracted{n});
  }
  Answer operator()(const hc::req::FsCompress& r) {
    auto n = DH_DO(archive::compress(home, r.src_rel_paths, r.dest_rel_path, r.format, terms.bounds));
    return ok(hc::resp::FsCompressed{n});
  }
};

// Where each verb acts, and the entries it changes (a read changes none).
using account_call::InHome;
struct Where {
  InHome operator()(const hc::req::FsReadDir& r) const { return {r.account_home, r.account_uid}; }
  InHome operator()(const hc::req::FsReadFile& r) const { return {r.account_home, r.account_uid}; }
  InHome operator()(const hc::req::FsSearch& r) const { return {r.account_home, r.account_uid}; }
  InHome operator()(const hc::req::FsWriteFile& r) const { return {r.account_home, r.account_uid, true, {r.rel_path}}; }
  InHome operator()(const hc::req::FsDelete& r) const { return {r.account_home, r.account_uid, true, {r.rel_path}}; }
  InHome operator()(const hc::req::FsRename& r) const {
    return {r.account_home, r.account_uid, true, {r.src_rel_path, r.dst_rel_path}};
  }
  InHome operator()(const hc::req::FsChmod& r) const { return {r.account_home, r.account_uid, true, {r.rel_path}}; }
  InHome operator()(const hc::req::FsMkdir& r) const { return {r.account_home, r.account_uid, true, {r.rel_path}}; }
  InHome operator()(const hc::req::FsCopy& r) const { return {r.account_home, r.account_uid, true, {r.dst_rel_path}}; }
  InHome operator()(const hc::req::FsExtract& r) const { return {r.account_home, r.account_uid, true, {r.dest_rel_path}}; }
  InHome operator()(const hc::req::FsCompress& r) const { return {r.account_home, r.account_uid, true, {r.dest_rel_path}}; }
};

}  // namespace

Answer verbs::files(Call call, const hc::Request& request) {
  const auto where = std::visit(
      [](const auto& r) -> std::optional<InHome> {
        if constexpr (requires { Where{}(r); }) return Where{}(r);
        else return std::nullopt;
      },
      request.variant());
  if (!where) return Answer{std::nullopt, method_not_found, "no verb of this domain", {}};
  return account_call::hand_over(call, *where, request);
}

Answer verbs::files_in_home(int home, const hc::Request& request, const account_call::Terms& terms) {
  return dispatch(Acts{home, terms}, request);
}

}  // namespace dev_helper
