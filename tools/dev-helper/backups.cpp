// Backups and restores: restic through the runner (a deadline, a watch on its reading, no file
// larger than the account's quota; a backup sees its home alone, in a view where no link is
// followed, and holds the home's turn), the backup's temporary files (as the account), and the
// restore staging (made by the helper, its tree made the account's, removed and swapped with the
// home on descriptors, each level by its owner, the home's turn whole).
#include "dev_helper/call.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/syscall.h>

#include <chrono>
#include <climits>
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
    auto turn = DH_TURN(turns_in(fd, {}));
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
    auto turn = DH_TURN(whole_home(current));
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
    // A backup's home: opened by the helper, its turn held (shared) while restic reads it.
    std::optional<Fd> backed_up;
    fs::path backed_up_path;
    Turns::Held home_turn;
    switch (r.args.action) {
      case hc::ResticAction::Backup: {
        args.push_back("backup");
        tags();
        // What a backup reads is bounded by what its account may keep: a sparse file claims
        // gigabytes it does not hold, and restic would read every one of them.
        largest = largest_backed_up(r.args.paths);
        args.insert(args.end(), {"--exclude-larger-than", std::to_string(largest.value_or(st.options.limits.backup_file_bytes))});
        if (r.args.paths.size() != 1) return bad_params("a backup reads one home");
        auto mapped = sb.host(r.args.paths.front());
        if (!mapped) return bad_params(mapped.error());
        if (*mapped == root) return bad_params("not a home: " + r.args.paths.front().string());
        auto dir = open_dir(*mapped);
        if (!dir) return fail(dir.error());
        backed_up_path = mapped->lexically_normal();
        if (backed_up_path.filename().empty()) backed_up_path = backed_up_path.parent_path();
        // A restore's swap and the account's removal wait for the backup to end.
        home_turn = DH_TURN(turns_in(*dir, {}));
        backed_up = std::move(*dir);
        args.insert(args.end(), {"--", backed_up_path.string()});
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
    // restic judges the repository's locks by their processes: it runs among the host's.
    runner::Program restic{.path = b.binary,
                           .argv = {b.binary},
                           .env = {"PATH=/usr/local/bin:/usr/bin:/bin", std::string("HOME=") + (home ? home : "/"), "LANG=C.UTF-8"},
                           .own_pid_namespace = false};
    restic.argv.insert(restic.argv.end(), args.begin(), args.end());
    if (backed_up) {
      // restic reads as root (the repository and its password are the host's), so it reads the
      // home as the account sees it: in a view of the home alone, where a link a tenant's process
      // swaps in for a directory meanwhile leads nowhere, rather than to another home or to
      // /usr/bin.
      restic.view = runner::Program::View{backed_up->get(), backed_up_path.string()};
      bounds.stop_when = watch_the_reading(root, backed_up_path, st.options.deadlines.backup_stall);
    }
    auto ran = st.runner.run(restic, bounds);
    if (!ran) return fail(ran.error());
    if (ran->timed_out) ran->err += "restic: " + runner::timed_out_text(deadline) + "\n";
    if (!ran->stopped.empty()) ran->err += "restic: " + ran->stopped + "\n";
    if (ran->timed_out || !ran->stopped.empty()) ran->exit_code = ran->exit_code == 0 ? 1 : ran->exit_code;
    if (largest) ran->err += "files larger than " + std::to_string(*largest) + " bytes (the account's quota) were left out\n";
    hc::resp::ResticRan out{std::move(ran->out), std::move(ran->err), ran->exit_code};
    if (restore_target) {
      // restic restores the sandbox's path below the target: lift the host's tree up to it. What
      // it made is the account's, even when it failed halfway (the staging stays then).
      if (out.exit_code == 0) {
        if (auto lifted = lift_restored(*restore_target, root); !lifted.empty()) return fail(lifted);
      }
      if (auto settled = settle_restored(*restore_target); !settled.empty()) return fail("restore: " + settled);
    }
    if (out.exit_code != 0) return ok(std::move(out));
    if (r.args.action == hc::ResticAction::Snapshots) out.stdout = unmap_paths(out.stdout, root);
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
  // The watch of a backup's reading. restic reports, many times a second, what it has read and
  // the files it reads now (its status lines); while none of that moves, restic waits on
  // something. In a view of a home on the host's disk only an open can be made to wait: on a
  // FIFO (swapped in after restic saw a regular file there) and on a file a tenant's process
  // holds a lease on (for the host's lease-break time, at each such file). So a backup that has
  // not moved for a few seconds while restic waits in one open of a path of the home (the same
  // open at two looks) is ended at once, naming that path; and one that has not moved for
  // `stall` while it reads files, whatever holds it, is ended naming them. The text is the
  // outcome's `stopped`.
  static std::function<std::string(std::string_view, pid_t)> watch_the_reading(const fs::path& root, const fs::path& home,
                                                                               std::chrono::seconds stall) {
    struct Watch {
      std::string progress;
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
      std::optional<std::pair<pid_t, std::string>> opening;  // the open seen at the last look
    };
    auto watch = std::make_shared<Watch>();
    return [watch, root, home, stall](std::string_view out, pid_t pid) -> std::string {
      const auto shown = [&](const std::string& path) {
        return path.starts_with(root.string() + "/") ? path.substr(root.string().size()) : path;
      };
      const auto now = std::chrono::steady_clock::now();
      const auto status = last_status(out);
      // Where it is: what it has read, and what it reads (the time it reports moves on anyway).
      std::string progress;
      for (const char* key : {"bytes_done", "files_done", "current_files"}) {
        if (const auto* v = status.if_contains(key)) progress += boost::json::serialize(*v) + "|";
      }
      if (progress != watch->progress) {
        watch->progress = std::move(progress);
        watch->since = now;
        watch->opening.reset();
        return {};
      }
      const auto still = std::chrono::duration_cast<std::chrono::seconds>(now - watch->since);
      const auto held = [&](const std::string& what) {
        return "stopped: " + what + " held the backup up for " + std::to_string(still.count()) + " s";
      };
      auto opening = open_waiting(pid, home);
      if (opening && opening == watch->opening && still >= std::chrono::seconds(3)) return held(shown(opening->second));
      watch->opening = std::move(opening);
      const auto* files = status.if_contains("current_files");
      if (still < stall || files == nullptr || !files->is_array() || files->get_array().empty()) return {};
      std::string named;
      for (const auto& f : files->get_array()) {
        if (f.is_string()) named += (named.empty() ? "" : ", ") + shown(std::string(f.get_string()));
      }
      return named.empty() ? std::string() : held(named);
    };
  }
  // The last whole status line restic printed, as an object (empty when there is none).
  static boost::json::object last_status(std::string_view out) {
    const auto at = out.rfind(R"({"message_type":"status")");
    if (at == std::string_view::npos) return {};
    const auto end = out.find('\n', at);
    if (end == std::string_view::npos) return {};
    boost::system::error_code ec;
    auto status = boost::json::parse(out.substr(at, end - at), ec);
    if (ec || !status.is_object()) return {};
    return std::move(status.get_object());
  }
  // A thread of the program `pid` that waits in an open of a path at or below `home`: the
  // thread and the path (read from the program's memory, where the call's argument points).
  static std::optional<std::pair<pid_t, std::string>> open_waiting(pid_t pid, const fs::path& home) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
      // "<call> <six arguments> <stack> <pc>" while it is in a call ("running" or -1 otherwise).
      std::ifstream in(task.path() / "syscall");
      long call = -1;
      std::string text[3];
      if (!(in >> call >> text[0] >> text[1] >> text[2])) continue;
      std::uint64_t dir = 0, name = 0;
      if (call == SYS_openat || call == SYS_openat2) {
        dir = std::strtoull(text[0].c_str(), nullptr, 16);
        name = std::strtoull(text[1].c_str(), nullptr, 16);
#ifdef SYS_open
      } else if (call == SYS_open) {
        dir = static_cast<std::uint32_t>(AT_FDCWD);
        name = std::strtoull(text[0].c_str(), nullptr, 16);
#endif
      } else {
        continue;
      }
      auto path = string_in(pid, name);
      if (!path || path->empty()) continue;
      if (!path->starts_with("/")) {
        // Relative to the directory it names, or to the program's working directory.
        const bool cwd = static_cast<int>(static_cast<std::uint32_t>(dir)) == AT_FDCWD;
        const auto base = fs::read_symlink(cwd ? proc + "/cwd" : proc + "/fd/" + std::to_string(static_cast<int>(dir)), ec);
        if (ec) continue;
        *path = (base / *path).string();
      }
      const std::string in_home = fs::path(*path).lexically_normal().string();
      if (in_home == home.string() || in_home.starts_with(home.string() + "/"))
        return std::pair{static_cast<pid_t>(std::stol(task.path().filename().string())), in_home};
    }
    return std::nullopt;
  }
  // The text that starts at `at` in the memory of `pid` (up to its NUL, at most PATH_MAX bytes).
  static std::optional<std::string> string_in(pid_t pid, std::uint64_t at) {
    Fd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (mem.get() < 0 || at == 0) return std::nullopt;
    std::string text;
    char buf[512];
    while (text.size() < PATH_MAX) {
      // Never across a page it may not have.
      const std::size_t n = std::min<std::uint64_t>(sizeof buf, 4096 - at % 4096);
      const auto got = ::pread(mem.get(), buf, n, static_cast<off_t>(at));
      if (got <= 0) return std::nullopt;
      if (const auto* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(got)))) {
        text.append(buf, static_cast<std::size_t>(nul - buf));
        return text;
      }
      text.append(buf, static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
  }
  // What a restore made, made the account's. restic, as root, gives each entry the owner and the
  // mode its snapshot holds, and a snapshot may hold what a home must never get: another
  // account's file, root's set-user-id program (read through a link swapped in before backups
  // were read in a view of their home), a device. Below the restored copy of a home (the first
  // directory on the way down from the target that is not root's: the home, whose owner its
  // tenant cannot change) every entry becomes the home owner's, its group too unless it is the
  // home's own (the web server's group, handed down); no file keeps a set-user-id or
  // set-group-id bit (a directory keeps its set-group-id bit, which only hands its group down)
  // and devices are removed. On the way to the homes, the same bits go and devices too. The
  // staging directory is the helper's alone (mode 0700), so nothing changes in it meanwhile: the
  // walk goes down and back up ("..") holding one directory, its depth bounded. "" or what failed.
  static std::string settle_restored(const Fd& target) {
    constexpr std::size_t max_depth = 4096;
    struct Account {
      uid_t uid;
      gid_t home_group;
    };
    struct Level {
      std::vector<std::string> names;
      std::size_t next = 0;
      std::optional<Account> account;
    };
    Fd at(::fcntl(target.get(), F_DUPFD_CLOEXEC, 0));
    std::vector<Level> levels;
    auto names = home::names_in(at.get());
    if (!names) return names.error().message;
    levels.push_back(Level{std::move(*names), 0, std::nullopt});
    const bool as_root = ::geteuid() == 0;
    while (!levels.empty()) {
      auto& level = levels.back();
      if (level.next == level.names.size()) {
        levels.pop_back();
        if (levels.empty()) break;
        Fd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) return std::string("..: ") + std::strerror(errno);
        at = std::move(up);
        continue;
      }
      const std::string name = level.names[level.next++];
      struct stat info {};
      if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return name + ": " + std::strerror(errno);
      if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        if (::unlinkat(at.get(), name.c_str(), 0) != 0) return name + ": " + std::strerror(errno);
        continue;
      }
      auto account = level.account;
      if (!account && S_ISDIR(info.st_mode) && info.st_uid != 0) account = Account{info.st_uid, info.st_gid};
      if (account && as_root) {
        const gid_t group = info.st_gid == account->uid || info.st_gid == account->home_group ? info.st_gid : account->uid;
        if ((info.st_uid != account->uid || info.st_gid != group) &&
            ::fchownat(at.get(), name.c_str(), account->uid, group, AT_SYMLINK_NOFOLLOW) != 0)
          return name + ": " + std::strerror(errno);
      }
      const mode_t set_id = S_ISDIR(info.st_mode) ? S_ISUID : S_ISUID | S_ISGID;
      if (!S_ISLNK(info.st_mode) && (info.st_mode & set_id) != 0) {
        if (::fchmodat(at.get(), name.c_str(), info.st_mode & 07777 & ~set_id, 0) != 0) return name + ": " + std::strerror(errno);
      }
      if (!S_ISDIR(info.st_mode)) continue;
      if (levels.size() >= max_depth) return "the restored tree is deeper than " + std::to_string(max_depth) + " levels";
      Fd down(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (down.get() < 0) return name + ": " + std::strerror(errno);
      auto inner = home::names_in(down.get());
      if (!inner) return name + ": " + inner.error().message;
      at = std::move(down);
      levels.push_back(Level{std::move(*inner), 0, account});
    }
    return {};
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
