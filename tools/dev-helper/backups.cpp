// Backups and restores: restic through the runner (a deadline, a watch on the files it reads, no
// file larger than the account's quota), the backup's temporary files (as the account), and the
// restore staging (made by the helper, removed and swapped with the home on descriptors, each
// level by its owner, the home's turn whole).
#include "dev_helper/call.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>

namespace dev_helper {

namespace {

struct Backups : Call {
  bool runs_command(const hc::req::ResticRun&) const { return st.options.restic.has_value(); }
  Answer operator()(const hc::req::ResticRun& r) {
    std::string out;
    if (r.args.action == hc::ResticAction::Snapshots) out = "[]";
    if (r.args.action == hc::ResticAction::Stats) out = R"({"total_size":0,"total_file_count":0})";
    return ok(hc::resp::ResticRan{out, "", 0});
  }
  // What a backup left in the home goes, removed with the rights of the home's owner.
  Answer operator()(const hc::req::CleanupBackupTemp& r) {
    auto h = DH_TRY(home(r.account_home));
    auto fd = DH_TRY(open_dir(h));
    home::AsAccount as(home::owner_of(fd.get()));
    auto turn = turns_in(fd, {});
    if (auto done = home::remove_at(fd.get(), ".halvenore-backup-tmp", true); !done && done.error().code != hc::refusal::no_such_entry)
      return refused_by(done.error());
    return ok(hc::resp::BackupTempCleaned{});
  }
  // A restore's staging tree holds what the tenant backed up (its links too): removed level by
  // level through descriptors, never through a link, each level by its owner.
  Answer operator()(const hc::req::DeleteRestoreStaging& r) {
    auto p = sb.host(r.staging_path);
    if (!p) return bad_params(p.error());
    if (*p == sb.dir() / "root") return bad_params("not a staging directory: " + r.staging_path.string());
    auto parent = open_dir(p->parent_path());
    if (!parent) return ok(hc::resp::RestoreStagingDeleted{});
    // Each level with the rights of its owner: the restored home's content as the account.
    if (auto done = home::remove_as_owners(parent->get(), p->filename().string()); !done && done.error().code != hc::refusal::no_such_entry)
      return refused_by(done.error());
    return ok(hc::resp::RestoreStagingDeleted{});
  }
  // The restored home and the home trade places in one exchange of two directory entries,
  // named beneath directories the helper opened: the home's turn, whole.
  Answer operator()(const hc::req::SwapHomeDir& r) {
    auto h = sb.host(r.account_home);
    auto s = sb.host(r.staging_path);
    if (!h || !s) return bad_params(!h ? h.error() : s.error());
    if (*h == sb.dir() / "root" || *s == sb.dir() / "root") return bad_params("not a home: " + r.account_home.string());
    auto staged_parent = open_dir(s->parent_path());
    if (!staged_parent) return fail("no staging directory at " + r.staging_path.string());
    const std::string staged_name = s->filename().string(), home_name = h->filename().string();
    Fd staged(::openat(staged_parent->get(), staged_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staged.get() < 0) return fail("no staging directory at " + r.staging_path.string());
    auto home_dir = DH_TRY(home(r.account_home));
    auto home_parent = DH_TRY(open_dir(home_dir.parent_path()));
    Fd current(::openat(home_parent.get(), home_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0) return fail(r.account_home.string() + ": " + std::strerror(errno));
    struct stat was {}, restored {};
    if (::fstat(current.get(), &was) != 0 || ::fstat(staged.get(), &restored) != 0) return fail(std::strerror(errno));
    if (was.st_uid != restored.st_uid)
      return fail("the restored home " + r.staging_path.string() + " does not belong to the home's owner");
    auto turn = whole_home(current);
    if (::renameat2(home_parent.get(), home_name.c_str(), staged_parent->get(), staged_name.c_str(), RENAME_EXCHANGE) != 0)
      return fail("swap " + r.account_home.string() + " and " + r.staging_path.string() + ": " + std::strerror(errno));
    return ok(hc::resp::HomeDirSwapped{});
  }
  // The restic backend: restic with the sandbox's paths, answered with what it printed.
  Answer run_command(const hc::req::ResticRun& r) {
    const auto& b = *st.options.restic;
    std::string repo;
    if (b.repository) {
      repo = *b.repository;
    } else {
      auto mapped = sb.host(r.args.repo.value);
      if (!mapped) return bad_params(mapped.error());
      repo = mapped->string();
    }
    const fs::path root = sb.dir() / "root";
    std::vector<std::string> args{"--json", "--repo", repo, "--password-file", b.password_file, "--cache-dir",
                                  (sb.dir() / "restic-cache").string()};
    const auto tags = [&] {
      for (const auto& t : r.args.tags) args.insert(args.end(), {"--tag", t});
    };
    std::optional<Fd> restore_target;
    std::optional<std::uint64_t> largest;
    switch (r.args.action) {
      case hc::ResticAction::Backup: {
        args.push_back("backup");
        tags();
        // What a backup reads is bounded by what its account may keep: a sparse file claims
        // gigabytes it does not hold, and restic would read every one of them.
        largest = largest_backed_up(r.args.paths);
        args.insert(args.end(), {"--exclude-larger-than", std::to_string(largest.value_or(st.options.limits.backup_file_bytes))});
        args.push_back("--");
        for (const auto& p : r.args.paths) {
          auto mapped = sb.host(p);
          if (!mapped) return bad_params(mapped.error());
          args.push_back(mapped->string());
        }
        break;
      }
      case hc::ResticAction::Restore: {
        if (!r.args.snapshot_id || r.args.paths.size() != 1) return bad_params("restore needs a snapshot id and one target");
        auto target = sb.host(r.args.paths.front());
        if (!target) return bad_params(target.error());
        if (*target == sb.dir() / "root") return bad_params("not a staging directory: " + r.args.paths.front().string());
        // The staging directory: made by the helper, its own, in the host's staging root.
        auto parent = open_dir(target->parent_path(), true, 0700);
        if (!parent) return fail(parent.error());
        if (::mkdirat(parent->get(), target->filename().c_str(), 0700) != 0 && errno != EEXIST)
          return fail(target->string() + ": " + std::strerror(errno));
        Fd made(::openat(parent->get(), target->filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0) return fail(target->string() + ": " + std::strerror(errno));
        restore_target = std::move(made);
        args.insert(args.end(), {"restore", "--target", target->string(), "--", *r.args.snapshot_id});
        break;
      }
      case hc::ResticAction::Snapshots: args.push_back("snapshots"); tags(); break;
      case hc::ResticAction::Forget: {
        args.push_back("forget");
        tags();
        const auto keep = [&](const char* flag, const std::optional<std::uint32_t>& n) {
          if (n) args.insert(args.end(), {flag, std::to_string(*n)});
        };
        keep("--keep-daily", r.args.keep_daily);
        keep("--keep-weekly", r.args.keep_weekly);
        keep("--keep-monthly", r.args.keep_monthly);
        break;
      }
      case hc::ResticAction::Prune: args.push_back("prune"); break;
      case hc::ResticAction::Check: args.push_back("check"); break;
      case hc::ResticAction::Unlock: args.push_back("unlock"); break;
      case hc::ResticAction::Stats: args.push_back("stats"); tags(); break;
    }
    const char* home = std::getenv("HOME");
    const auto deadline = st.options.deadlines.restic;
    runner::Bounds bounds{.deadline = deadline, .max_output = std::size_t{16} << 20};
    if (r.args.action == hc::ResticAction::Backup) bounds.stop_when = stalled_on_a_special_file(root);
    // restic judges the repository's locks by their processes: it runs among the host's.
    runner::Program restic{.path = b.binary,
                           .argv = {b.binary},
                           .env = {"PATH=/usr/local/bin:/usr/bin:/bin", std::string("HOME=") + (home ? home : "/"), "LANG=C.UTF-8"},
                           .own_pid_namespace = false};
    restic.argv.insert(restic.argv.end(), args.begin(), args.end());
    auto ran = st.runner.run(restic, bounds);
    if (!ran) return fail(ran.error());
    if (ran->timed_out) ran->err += "restic: " + runner::timed_out_text(deadline) + "\n";
    if (!ran->stopped.empty()) ran->err += "restic: " + ran->stopped + "\n";
    if (ran->timed_out || !ran->stopped.empty()) ran->exit_code = ran->exit_code == 0 ? 1 : ran->exit_code;
    if (largest) ran->err += "files larger than " + std::to_string(*largest) + " bytes (the account's quota) were left out\n";
    hc::resp::ResticRan out{std::move(ran->out), std::move(ran->err), ran->exit_code};
    if (out.exit_code != 0) return ok(std::move(out));
    if (r.args.action == hc::ResticAction::Snapshots) out.stdout = unmap_paths(out.stdout, root);
    if (restore_target) {
      // restic restores the sandbox's path below the target: lift the host's tree up to it.
      if (auto lifted = lift_restored(*restore_target, root); !lifted.empty()) return fail(lifted);
    }
    return ok(std::move(out));
  }
  // The quota of the account whose home a backup reads, when the helper was told it.
  std::optional<std::uint64_t> largest_backed_up(const std::vector<hc::Path>& paths) {
    auto held = records();
    for (const auto& p : paths) {
      for (const auto& [uid, home] : st.homes) {
        const auto rel = fs::path(p).lexically_relative(home);
        if (rel.empty() || *rel.begin() == "..") continue;
        if (auto q = st.quotas.find(uid); q != st.quotas.end() && q->second.disk_bytes > 0) return q->second.disk_bytes;
      }
    }
    return std::nullopt;
  }
  // The watch of a backup: restic reports the files it reads each moment (its status lines); a
  // backup that has not moved for a few seconds while one of them is no regular file (a FIFO a
  // tenant swapped in after restic looked, which restic's open waits on forever) is ended.
  static std::function<std::string(std::string_view)> stalled_on_a_special_file(const fs::path& root) {
    struct Watch {
      std::string last;
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    };
    auto watch = std::make_shared<Watch>();
    return [watch, root](std::string_view out) -> std::string {
      const auto at = out.rfind(R"({"message_type":"status")");
      if (at == std::string_view::npos) return {};
      const auto end = out.find('\n', at);
      if (end == std::string_view::npos) return {};
      boost::system::error_code ec;
      const auto status = boost::json::parse(out.substr(at, end - at), ec);
      if (ec || !status.is_object()) return {};
      const auto& o = status.get_object();
      // Where it is: what it has read, and what it reads (the time it reports moves on anyway).
      std::string progress;
      for (const char* key : {"bytes_done", "files_done", "current_files"}) {
        if (const auto* v = o.if_contains(key)) progress += boost::json::serialize(*v) + "|";
      }
      const auto now = std::chrono::steady_clock::now();
      if (progress != watch->last) {
        watch->last = std::move(progress);
        watch->since = now;
        return {};
      }
      if (now - watch->since < std::chrono::seconds(3)) return {};
      const auto* files = o.if_contains("current_files");
      if (files == nullptr || !files->is_array()) return {};
      for (const auto& f : files->get_array()) {
        if (!f.is_string()) continue;
        struct stat info {};
        const std::string path(f.get_string());
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
          const std::string shown = path.starts_with(root.string() + "/") ? path.substr(root.string().size()) : path;
          return "stopped: " + shown + " is not a regular file";
        }
      }
      return {};
    };
  }
  // The sandbox's paths in restic's snapshot listing, as host paths.
  static std::string unmap_paths(const std::string& listing, const fs::path& root) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(listing, ec);
    if (ec || !parsed.is_array()) return listing;
    auto* doc = &parsed;
    const std::string prefix = root.string();
    for (auto& snap : doc->get_array()) {
      auto* paths = snap.is_object() ? snap.get_object().if_contains("paths") : nullptr;
      if (paths == nullptr || !paths->is_array()) continue;
      for (auto& p : paths->get_array()) {
        if (!p.is_string()) continue;
        std::string s(p.get_string());
        if (s.starts_with(prefix + "/")) p = s.substr(prefix.size());
      }
    }
    return boost::json::serialize(*doc);
  }
  // <target>/<root without its leading />/... becomes <target>/...; "" or what failed.
  static std::string lift_restored(const Fd& target, const fs::path& root) {
    // The restored copy of the sandbox's root, reached one level at a time from the target.
    std::vector<std::string> parts;
    for (const auto& p : root.relative_path()) parts.push_back(p.string());
    if (parts.empty()) return {};
    Fd at(::fcntl(target.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Fd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return {};  // nothing of the sandbox's root was restored
      at = std::move(next);
    }
    constexpr const char* held = ".restored-tree";
    if (::renameat(at.get(), parts.back().c_str(), target.get(), held) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (auto gone = home::remove_at(target.get(), parts.front(), true); !gone) return gone.error().message;
    Fd tree(::openat(target.get(), held, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto names = home::names_in(tree.get());
    if (!names) return names.error().message;
    for (const auto& n : *names) {
      if (::renameat2(tree.get(), n.c_str(), target.get(), n.c_str(), RENAME_NOREPLACE) != 0) return n + ": " + std::strerror(errno);
    }
    if (::unlinkat(target.get(), held, AT_REMOVEDIR) != 0) return std::string(held) + ": " + std::strerror(errno);
    return {};
  }
};

}  // namespace

Answer verbs::backups(Call call, const hc::Request& request) { return dispatch(Backups{call}, request); }

}  // namespace dev_helper
