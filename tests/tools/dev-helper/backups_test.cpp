// Backups and restores of tenants' homes with restic itself: a backup reads its home as the
// account sees it, whatever the account's processes swap in meanwhile, and is ended when a
// tenant's file holds its reading up; a restore gives the account nothing that is not its own; a
// backup holds its home's turn.
#include "dev_helper/dev_helper.hpp"
#include "stand.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

// Two accounts of one host and a restic repository of the host's: `restic_` is the program the
// helper runs as restic.
class Backups : public ::testing::Test {
 protected:
  const std::uint32_t a_uid = 310000 + static_cast<std::uint32_t>(::getpid()) * 4, b_uid = a_uid + 1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a backup's view of its home and accounts of their own need root";
    if (dir_.empty()) dir_ = fs::path(hv::test::temp_dir()) / ("backups-" + std::to_string(++counter));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "restic-password") << "password\n";
    ASSERT_EQ(std::system((restic_command() + " init -q >/dev/null 2>&1").c_str()), 0);
    dev_helper::DevHelperOptions o;
    o.restic = dev_helper::ResticBackend{.binary = restic_, .password_file = (dir_ / "restic-password").string(),
                                         .repository = (dir_ / "repo").string()};
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", o);
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    for (const auto& [name, uid] : {std::pair{"ta", a_uid}, std::pair{"tb", b_uid}})
      ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{name, uid, home_text(uid)}).response);
  }
  void TearDown() override {
    for (const auto uid : {a_uid, b_uid}) {
      for (const pid_t pid : stand::processes_of(uid)) ::kill(pid, SIGKILL);
    }
  }
  // restic on the test's repository, run by the test itself.
  std::string restic_command() const {
    return "restic --repo " + (dir_ / "repo").string() + " --password-file " + (dir_ / "restic-password").string();
  }
  std::string home_text(std::uint32_t uid) const { return uid == a_uid ? "/home/ta" : "/home/tb"; }
  fs::path home(std::uint32_t uid) const { return helper_->sandbox() / ("root" + home_text(uid)); }
  DevHelper::Answer ask(const hc::Request& r) { return helper_->answer(r); }
  void write(std::uint32_t uid, const std::string& rel, const std::string& text) {
    ASSERT_TRUE(ask(hc::req::FsWriteFile{uid, home_text(uid), rel, hc::to_bytes(text), 0644}).response) << rel;
  }
  hc::resp::ResticRan restic(hc::ResticArgs args) {
    const auto a = ask(hc::req::ResticRun{std::move(args)});
    EXPECT_TRUE(a.response) << a.message;
    return a.response ? *a.response->get_if<hc::resp::ResticRan>() : hc::resp::ResticRan{};
  }
  hc::resp::ResticRan backup(std::uint32_t uid) {
    return restic({"/repo", hc::ResticAction::Backup, {home_text(uid)}, {"t"}, {}, {}, {}, {}});
  }
  // The snapshot a backup's summary names.
  static std::string snapshot_of(const hc::resp::ResticRan& ran) {
    const auto at = ran.stdout.find(R"({"message_type":"summary")");
    if (at == std::string::npos) return {};
    return std::string(boost::json::parse(ran.stdout.substr(at, ran.stdout.find('\n', at) - at)).at("snapshot_id").as_string());
  }
  // The snapshot restored into a staging directory of its own: the restored home's host path.
  fs::path restore(const std::string& snapshot, const std::string& run) {
    const std::string staging = "/var/lib/halvenore/restore-staging/" + run;
    const auto ran = restic({"/repo", hc::ResticAction::Restore, {staging}, {}, snapshot, {}, {}, {}});
    EXPECT_EQ(ran.exit_code, 0) << ran.stderr;
    return helper_->sandbox() / ("root" + staging) / "home/ta";
  }

  asio::io_context ioc_;
  fs::path dir_;
  std::string restic_ = "restic";
  std::shared_ptr<DevHelper> helper_;
};

// Runs `act` once, when a process first opens the file `at` (before that open goes on), as a
// tenant's process does on an inotify event; every open of it is let through.
class OnFirstOpen {
 public:
  OnFirstOpen(const fs::path& at, std::function<void()> act) : act_(std::move(act)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, at.c_str()) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "fanotify on " << at << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        fanotify_event_metadata events[16];
        auto got = ::read(fan_, events, sizeof events);
        if (got <= 0) continue;
        for (auto* e = events; FAN_EVENT_OK(e, got); e = FAN_EVENT_NEXT(e, got)) {
          if (!fired_.exchange(true)) act_();
          const fanotify_response allow{e->fd, FAN_ALLOW};
          (void)!::write(fan_, &allow, sizeof allow);
          ::close(e->fd);
        }
      }
    });
  }
  ~OnFirstOpen() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {fan_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool fired() const { return fired_; }

 private:
  std::function<void()> act_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Every entry below `dir`: its path relative to it and its lstat.
std::vector<std::pair<std::string, struct stat>> entries_below(const fs::path& dir) {
  std::vector<std::pair<std::string, struct stat>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    ::lstat(e.path().c_str(), &info);
    out.emplace_back(e.path().lexically_relative(dir).string(), info);
  }
  return out;
}

// While restic reads a tenant's home, the tenant's process swaps a directory of it for a link to
// another tenant's document root, or to /usr/bin, at the moment restic has read the directory and
// opens its first file (here on that open itself, so that the race is always won): no snapshot
// holds what the link leads to, and the restored home holds only the account's own files, none
// set-id.
TEST_F(Backups, ABackupNeverReadsThroughALinkSwappedIn) {
  const struct {
    std::string label;
    std::string dir;                                          // in ta's home, swapped for the link
    std::vector<std::pair<std::string, std::string>> files;  // ta's, in `dir`; the first one opened first
    std::string to;                                           // where the link leads
  } cases[] = {
      {"another tenant's document root", "site",
       {{"inc/a.php", "<?php // ta"}, {"inc/config.php", "<?php // ta's config"}},
       (home(b_uid) / "site").string()},
      {"/usr/bin", "bin", {{"a", "ta's a"}, {"passwd", "ta's passwd"}, {"su", "ta's su"}}, "/usr/bin"},
  };
  write(b_uid, "site/inc/config.php", "DB_PASSWORD=tb-secret");
  std::set<std::string> own;  // what ta wrote
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [rel, text] : c.files) {
      write(a_uid, c.dir + "/" + rel, text);
      own.insert(text);
    }
    const fs::path link = home(a_uid) / (c.dir + ".link");
    fs::create_directory_symlink(c.to, link);
    ASSERT_EQ(::lchown(link.c_str(), a_uid, a_uid), 0);
    const fs::path first = home(a_uid) / c.dir / c.files.front().first;
    std::optional<DevHelper::Answer> backed_up;
    hc::resp::ResticRan ran;
    {
      OnFirstOpen swap(first, [&] {
        ASSERT_EQ(::renameat2(AT_FDCWD, (home(a_uid) / c.dir).c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      });
      ran = backup(a_uid);
      ASSERT_TRUE(swap.fired()) << "restic never opened " << first;
    }
    ASSERT_TRUE(fs::is_symlink(home(a_uid) / c.dir));
    const auto snapshot = snapshot_of(ran);
    ASSERT_FALSE(snapshot.empty()) << ran.stdout << ran.stderr;

    const fs::path restored = restore(snapshot, "race-" + std::to_string(++run));
    ASSERT_TRUE(fs::is_directory(restored));
    for (const auto& [rel, info] : entries_below(restored)) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(info.st_uid, a_uid);
      if (S_ISDIR(info.st_mode)) continue;
      EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
      if (S_ISREG(info.st_mode)) EXPECT_TRUE(own.contains(stand::slurp(restored / rel))) << "a file ta never wrote";
    }
    // And so the home the restore puts in place.
    ASSERT_TRUE(ask(hc::req::SwapHomeDir{home_text(a_uid), "/var/lib/halvenore/restore-staging/race-" + std::to_string(run) + "/home/ta"}).response);
    ASSERT_TRUE(ask(hc::req::DeleteRestoreStaging{"/var/lib/halvenore/restore-staging/race-" + std::to_string(run)}).response);
  }
}

// A snapshot may hold what a home must never get back (one taken before its backups read the
// home in a view of its own, or of a home someone else wrote into as root): a restore gives every
// entry to the home's owner (its group too, unless it is the home's own), keeps no set-id bit on
// a file, and makes no device.
TEST_F(Backups, ARestoreGivesTheAccountOnlyItsOwnFilesNoneSetId) {
  const fs::path h = home(a_uid);
  const auto make = [&](const std::string& rel, unsigned mode, std::uint32_t uid, std::uint32_t gid) {
    const fs::path p = h / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << rel;
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  make("own", 0640, a_uid, a_uid);
  make("su", 04755, 0, 0);
  make("deep/er/passwd", 04755, 0, 0);
  make("tb-file", 0644, b_uid, b_uid);
  make("sgid", 02755, a_uid, 0);
  fs::create_directories(h / "shared");
  ASSERT_EQ(::chmod((h / "shared").c_str(), 02750), 0);
  ASSERT_EQ(::chown((h / "shared").c_str(), a_uid, a_uid), 0);
  ASSERT_EQ(::mknod((h / "disk").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  fs::create_symlink("/etc/shadow", h / "link");
  // A snapshot restic took as root of the home as it is.
  ASSERT_EQ(std::system((restic_command() + " backup -q " + h.string() + " >/dev/null 2>&1").c_str()), 0);
  const std::string listing = [&] {
    const auto ran = restic({"/repo", hc::ResticAction::Snapshots, {}, {}, {}, {}, {}, {}});
    return ran.stdout;
  }();
  const auto snapshots = boost::json::parse(listing).as_array();
  ASSERT_EQ(snapshots.size(), 1u) << listing;
  const fs::path restored = restore(std::string(snapshots[0].at("id").as_string()), "settle");
  const struct {
    std::string rel;
    unsigned mode;  // what the restored entry has; 0: no entry
  } expected[] = {
      {"own", 0640}, {"su", 0755}, {"deep/er/passwd", 0755}, {"tb-file", 0644},
      {"sgid", 0755}, {"shared", 02750}, {"disk", 0}, {"link", 0777},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.rel);
    struct stat info {};
    if (e.mode == 0) {
      EXPECT_NE(::lstat((restored / e.rel).c_str(), &info), 0) << "a device was restored";
      continue;
    }
    ASSERT_EQ(::lstat((restored / e.rel).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, a_uid);
    EXPECT_EQ(info.st_gid, a_uid);
    EXPECT_EQ(info.st_mode & 07777, e.mode);
  }
  // Nothing else of it escapes the rule, the directories on the way included.
  for (const auto& [rel, info] : entries_below(restored)) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(info.st_uid, a_uid);
    EXPECT_EQ(info.st_mode & S_ISUID, 0u);
    EXPECT_FALSE(S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode));
  }
}

// A tenant's process holds write leases on files of its home: root's open of each waits the
// host's lease-break time (45 s by default). The backup is ended within seconds, naming the file,
// and another tenant's backup goes through meanwhile.
TEST_F(Backups, ALeaseOnFilesOfAHomeHoldsItsBackupForSecondsOnly) {
  int break_time = 0;
  std::ifstream("/proc/sys/fs/lease-break-time") >> break_time;
  int leases = 0;
  std::ifstream("/proc/sys/fs/leases-enable") >> leases;
  if (leases == 0 || break_time < 15) GTEST_SKIP() << "leases off, or broken within " << break_time << " s";
  const std::vector<std::string> leased{"leased-1", "leased-2", "leased-3"};
  for (const auto& rel : leased) write(a_uid, rel, rel);
  write(b_uid, "f", "b");
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::vector<std::string> paths;
  for (const auto& rel : leased) paths.push_back((home(a_uid) / rel).string());
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The tenant's process: its leases, held until the test lets it go.
    ::close(ready[0]);
    ::close(done[1]);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, a_uid, a_uid, a_uid) != 0 ||
        ::syscall(SYS_setresuid, a_uid, a_uid, a_uid) != 0)
      ::_exit(1);
    ::signal(SIGIO, SIG_IGN);
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY);
      if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ::_exit(2);
    }
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the leases were not taken";
  ::close(ready[0]);

  const auto started = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] { return backup(a_uid); });
  const auto other = backup(b_uid);
  EXPECT_EQ(other.exit_code, 0) << other.stderr;
  const bool ended = held.wait_for(std::chrono::seconds(break_time * 4)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(done[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(ended) << "the backup waited out the leases";
  const auto ran = held.get();
  EXPECT_LT(took, std::chrono::seconds(break_time)) << "it waited the lease-break time";
  EXPECT_NE(ran.exit_code, 0);
  EXPECT_NE(ran.stderr.find("restic: stopped: /home/ta/leased-"), std::string::npos) << ran.stderr;
  EXPECT_NE(ran.stderr.find(" held the backup up for "), std::string::npos) << ran.stderr;
}

// A backup holds its home's turn (shared): a restore's swap of the home, and the removal of the
// account with its home, wait for it to end. Here restic is held up where the test lets it go.
class BackupsHeld : public Backups {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a backup's view of its home and accounts of their own need root";
    dir_ = fs::path(hv::test::temp_dir()) / ("backups-" + std::to_string(++counter));
    fs::create_directories(dir_);
    restic_ = (dir_ / "restic").string();
    std::ofstream(restic_) << "#!/bin/bash\n"
                              "for last; do :; done\n"
                              "if [[ $last == */home/ta ]]; then\n"
                              "  touch " << (dir_ / "started").string() << "\n"
                              "  exec flock " << (dir_ / "hold").string() << " true\n"
                              "fi\n"
                              "exec restic \"$@\"\n";
    fs::permissions(restic_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    Backups::SetUp();
  }
};

TEST_F(BackupsHeld, ARestoresSwapAndTheAccountsRemovalWaitForTheBackup) {
  const std::string staging = "/var/lib/halvenore/restore-staging/held";
  const struct {
    std::string label;
    hc::Request request;
  } cases[] = {
      {"a restore's swap", hc::req::SwapHomeDir{home_text(a_uid), staging + "/home/ta"}},
      {"the account's removal", hc::req::DeleteUser{"ta", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path staged = helper_->sandbox() / ("root" + staging) / "home/ta";
    fs::create_directories(staged);
    ASSERT_EQ(::chown(staged.c_str(), a_uid, a_uid), 0);
    fs::remove(dir_ / "started");
    const int hold = ::open((dir_ / "hold").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(hold, LOCK_EX), 0);
    auto backup_call = std::async(std::launch::async, [&] { return backup(a_uid); });
    while (!fs::exists(dir_ / "started")) std::this_thread::yield();
    auto waiting = std::async(std::launch::async, [&] { return ask(c.request); });
    while (helper_->calls_waiting_for_a_turn() == 0) {
      if (waiting.wait_for(0s) == std::future_status::ready) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "it went on while the backup read the home";
    ::close(hold);
    EXPECT_EQ(backup_call.get().exit_code, 0);
    EXPECT_TRUE(waiting.get().response);
    ASSERT_TRUE(ask(hc::req::DeleteRestoreStaging{staging}).response);
  }
}

}  // namespace
