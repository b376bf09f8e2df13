// Tenants of one host against each other: nothing one of them makes in its home (a FIFO, a hook
// that lets go of its output, sources or archives without end) holds the development helper or
// another tenant's calls up, and each call waits only for the turn of what it changes.
#include "dev_helper/dev_helper.hpp"
#include "helper_client/refusal.hpp"
#include "helper_client/unix_client.hpp"
#include "stand.hpp"
#include "support/dir_wait.hpp"
#include "support/ports.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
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

// Three accounts of one host, with the Git backend: uids no user of the machine has, nor another
// test run at the same time.
class Tenants : public ::testing::Test {
 protected:
  const std::uint32_t a_uid = 300000 + static_cast<std::uint32_t>(::getpid()) * 4, b_uid = a_uid + 1, c_uid = a_uid + 2;

  virtual dev_helper::DevHelperOptions options() {
    dev_helper::DevHelperOptions o;
    o.git = dev_helper::GitBackend{(dir_ / "gitconfig").string()};
    return o;
  }
  void SetUp() override {
    if (dir_.empty()) dir_ = fs::path(hv::test::temp_dir()) / ("tenants-" + std::to_string(++counter));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "gitconfig") << "[init]\n\tdefaultBranch = main\n[safe]\n\tdirectory = *\n";
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", options());
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    for (const auto& [name, uid] : {std::pair{"ta", a_uid}, std::pair{"tb", b_uid}, std::pair{"tc", c_uid}})
      ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{name, uid, home_text(uid)}).response);
  }
  void TearDown() override {
    // Whatever a failed test left running of the accounts ends here.
    for (const auto uid : {a_uid, b_uid, c_uid}) {
      for (const pid_t pid : stand::processes_of(uid)) ::kill(pid, SIGKILL);
    }
  }
  std::string home_text(std::uint32_t uid) const { return uid == a_uid ? "/home/ta" : uid == b_uid ? "/home/tb" : "/home/tc"; }
  fs::path home(std::uint32_t uid) const { return helper_->sandbox() / ("root" + home_text(uid)); }
  DevHelper::Answer ask(const hc::Request& r) { return helper_->answer(r); }
  // A FIFO the account made at `rel` in its home.
  void fifo(std::uint32_t uid, const std::string& rel) {
    const fs::path p = home(uid) / rel;
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    if (::geteuid() == 0) {
      for (fs::path at = p; at != home(uid); at = at.parent_path()) ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
    }
  }
  // Asks on a thread of its own; the answer, or none when it did not come within `limit` (the
  // FIFO at `unblock` is then opened at both ends, so that the call can end).
  std::optional<DevHelper::Answer> within(std::chrono::seconds limit, hc::Request r, const fs::path& unblock = {}) {
    auto call = std::async(std::launch::async, [this, r] { return helper_->answer(r); });
    if (call.wait_for(limit) == std::future_status::ready) return call.get();
    if (!unblock.empty()) {
      const int fd = ::open(unblock.c_str(), O_RDWR | O_NONBLOCK);
      (void)call.get();
      if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
  }

  asio::io_context ioc_;
  fs::path dir_;
  std::shared_ptr<DevHelper> helper_;
};

// A FIFO the tenant put where a verb reads or writes answers at once: refused as no regular
// file where the verb reads or writes it in place, replaced where the helper makes the file
// afresh (the backup's dump, an archive written beside its place).
TEST_F(Tenants, AFifoNeverHoldsAVerbUp) {
  const std::uint32_t u = a_uid;
  const hc::Path h = home_text(u);
  ASSERT_TRUE(ask(hc::req::MariadbCreateDb{"tadb"}).response);
  const struct {
    std::string label;
    std::string at;  // the FIFO, relative to the home
    hc::Request request;
    std::optional<std::int32_t> refused;  // the refusal's code; none: answered
  } cases[] = {
      {"a raw write", "pipe-w", hc::req::FsWriteFile{u, h, "pipe-w", hc::to_bytes("x"), 0644}, hc::refusal::invalid_params},
      {"a raw read", "pipe-r", hc::req::FsReadFile{u, h, "pipe-r"}, hc::refusal::invalid_params},
      {"WordPress's configuration", "wp/wp-config.php", hc::req::WpWriteConfig{h, "wp/wp-config.php", hc::to_bytes("<?php"), u},
       hc::refusal::invalid_params},
      {"an archive to unpack", "pipe.tar", hc::req::FsExtract{u, h, "pipe.tar", "out", "tar", "00000000000000f1"},
       hc::refusal::invalid_params},
      {"an import's dump", "dumps/tadb.sql", hc::req::MariadbImportDump{"tadb", h.string() + "/dumps/tadb.sql", true},
       hc::refusal::invalid_params},
      {"an archive's destination", "packed.tar", hc::req::FsCompress{u, h, {"wp"}, "packed.tar", "tar"}, std::nullopt},
      {"the backup's dump", ".halvenore-backup-tmp/tadb.sql",
       hc::req::MariadbDumpDb{"tadb", h.string() + "/.halvenore-backup-tmp/tadb.sql", u, u}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fifo(u, c.at);
    const auto answer = within(10s, c.request, home(u) / c.at);
    ASSERT_TRUE(answer.has_value()) << "the call waited on the FIFO";
    if (c.refused) {
      EXPECT_FALSE(answer->response);
      EXPECT_EQ(answer->code, *c.refused) << answer->message;
      EXPECT_NE(answer->message.find("not a regular file"), std::string::npos) << answer->message;
    } else {
      EXPECT_TRUE(answer->response) << answer->message;
      struct stat st {};
      ASSERT_EQ(::lstat((home(u) / c.at).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file made afresh is a regular file";
    }
  }
}

// Hooks that let go of their output and never end: each ends at its time-out with everything it
// started, whatever it did with its output, while a third tenant's Git command and file calls
// go through.
TEST_F(Tenants, HooksThatLetGoOfTheirOutputEndAtTheirTimeOut) {
  constexpr std::uint32_t timeout = 3;
  std::vector<std::pair<std::uint32_t, std::string>> sites{{a_uid, "a1"}, {a_uid, "a2"}, {a_uid, "a3"}, {b_uid, "b1"}, {b_uid, "b2"}};
  for (const auto& [uid, site] : sites)
    ASSERT_TRUE(ask(hc::req::FsMkdir{uid, home_text(uid), site, 0750}).response);
  ASSERT_TRUE(ask(hc::req::FsMkdir{c_uid, home_text(c_uid), "c1", 0750}).response);
  std::vector<std::future<DevHelper::Answer>> hooks;
  for (const auto& [uid, site] : sites) {
    hc::Request hook = hc::req::GitSubprocess{uid, home_text(uid), home_text(uid) + "/" + site, "/bin/bash",
                                              {"-c", "exec >/dev/null 2>&1 </dev/null; touch started; sleep 100000"}, timeout};
    hooks.push_back(std::async(std::launch::async, [this, hook] { return helper_->answer(hook); }));
  }
  for (const auto& [uid, site] : sites) {
    while (!fs::exists(home(uid) / site / "started")) std::this_thread::yield();
  }
  // Meanwhile, the third tenant.
  auto init = ask(hc::req::GitSubprocess{c_uid, home_text(c_uid), home_text(c_uid) + "/c1", "git", {"init", "-q"}, 30});
  ASSERT_TRUE(init.response) << init.message;
  EXPECT_EQ(init.response->get_if<hc::resp::SubprocessResult>()->exit_code, 0);
  EXPECT_TRUE(ask(hc::req::FsReadDir{c_uid, home_text(c_uid), "c1"}).response);
  EXPECT_TRUE(ask(hc::req::FsWriteFile{c_uid, home_text(c_uid), "c1/index.html", hc::to_bytes("c"), 0644}).response);
  ASSERT_TRUE(ask(hc::req::MariadbCreateDb{"tcdb"}).response);
  EXPECT_TRUE(ask(hc::req::MariadbDumpDb{"tcdb", home_text(c_uid) + "/.halvenore-backup-tmp/tcdb.sql", c_uid, c_uid}).response);

  for (auto& hook : hooks) {
    if (hook.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "a hook outlived its time-out";
      for (const auto uid : {a_uid, b_uid}) {
        for (const pid_t pid : stand::processes_of(uid)) ::kill(pid, SIGKILL);
      }
    }
    const auto a = hook.get();
    ASSERT_TRUE(a.response) << a.message;
    const auto& r = *a.response->get_if<hc::resp::SubprocessResult>();
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_EQ(r.stderr, "timed out after 3 s\n");
  }
  if (::geteuid() == 0) {
    EXPECT_TRUE(stand::processes_of(a_uid).empty());
    EXPECT_TRUE(stand::processes_of(b_uid).empty());
  }
}

// The command line of a process, its arguments joined by blanks; empty when gone.
std::string command_line(pid_t pid) {
  std::string text = stand::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// A program a hook left, traced by another process of its tenant that never waits for it: the
// kernel holds the end of the hook's namespace until that tracer lets go. The hook's call still
// ends, the tracer is ended with the program, and another tenant's command meanwhile answers.
TEST_F(Tenants, AProgramTracedByItsTenantEndsWithItsHookAndHoldsNoOtherCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the accounts needs root";
  for (const auto uid : {a_uid, b_uid}) ASSERT_TRUE(ask(hc::req::FsMkdir{uid, home_text(uid), "site", 0750}).response);
  const fs::path site = home(a_uid) / "site";
  auto hook = std::async(std::launch::async, [&] {
    return ask(hc::req::GitSubprocess{a_uid, home_text(a_uid), home_text(a_uid) + "/site", "/bin/bash",
                                      {"-c", "sleep 7777 & touch ready; until [ -e go ]; do sleep 0.05; done; echo done"}, 120});
  });
  ASSERT_EQ(hv::test::wait_in_dir(site, [&] { return fs::exists(site / "ready"); }, 60s), hv::test::Waited::held);
  pid_t left = 0;
  while (left == 0) {
    for (const pid_t p : stand::processes_of(a_uid))
      if (command_line(p) == "sleep 7777 ") left = p;
  }
  // The tenant's own process attaches to it, then waits for nothing.
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    char ok = 'n';
    if (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, a_uid, a_uid, a_uid) == 0 &&
        ::syscall(SYS_setresuid, a_uid, a_uid, a_uid) == 0 && ::ptrace(PTRACE_ATTACH, left, nullptr, nullptr) == 0)
      ok = 'y';
    (void)!::write(said[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(said[1]);
  char ok = 0;
  ASSERT_EQ(::read(said[0], &ok, 1), 1);
  ::close(said[0]);
  const auto end_tracer = [&] {
    ::kill(tracer, SIGKILL);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    return status;
  };
  if (ok != 'y') {
    end_tracer();
    FAIL() << "the tenant's process could not trace the program";
  }
  std::ofstream(site / "go") << "";
  const bool ended = hook.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the hook's call did not end";
  // Another tenant's command, meanwhile or after.
  auto other = std::async(std::launch::async, [&] {
    return ask(hc::req::GitSubprocess{b_uid, home_text(b_uid), home_text(b_uid) + "/site", "git", {"--version"}, 5});
  });
  EXPECT_EQ(other.wait_for(30s), std::future_status::ready) << "another tenant's command waited";
  // The tracer went with the program; a tracer still there is ended, so that nothing waits on.
  int traced_status = 0;
  const pid_t reaped = ::waitpid(tracer, &traced_status, WNOHANG);
  if (reaped == 0) traced_status = end_tracer();
  EXPECT_EQ(reaped, tracer) << "the tracer outlived the program it traced";
  EXPECT_TRUE(WIFSIGNALED(traced_status) && WTERMSIG(traced_status) == SIGKILL);
  EXPECT_TRUE(other.get().response);
  const auto a = hook.get();
  ASSERT_TRUE(a.response) << a.message;
  EXPECT_EQ(a.response->get_if<hc::resp::SubprocessResult>()->stdout, "done\n");
  EXPECT_TRUE(stand::gone(left));
}

// A call waits for the turn of what it changes and nothing else: while a hook runs in a
// document root, a write into that root (and the removal of its repository) waits for it; a
// write elsewhere in the same home, and another tenant's calls, do not.
TEST_F(Tenants, ACallWaitsOnlyForTheTurnOfWhatItChanges) {
  const std::uint32_t u = a_uid;
  const hc::Path h = home_text(u);
  ASSERT_TRUE(ask(hc::req::FsMkdir{u, h, "site", 0750}).response);
  ASSERT_TRUE(ask(hc::req::FsMkdir{u, h, "other", 0750}).response);
  // The hook notes every file it sees appear in its root before it is let go.
  auto hook = std::async(std::launch::async, [&] {
    return ask(hc::req::GitSubprocess{u, h, h.string() + "/site", "/bin/bash",
                                      {"-c", "touch started; until [ -e ../go ]; do ls > seen; sleep 0.02; done; ls > seen"}, 120});
  });
  while (!fs::exists(home(u) / "site/started")) std::this_thread::yield();
  auto inside = std::async(std::launch::async, [&] {
    return ask(hc::req::FsWriteFile{u, h, "site/written", hc::to_bytes("x"), 0644});
  });
  auto repository = std::async(std::launch::async, [&] { return ask(hc::req::FsDelete{u, h, "site/.git", true}); });
  while (helper_->calls_waiting_for_a_turn() < 2) std::this_thread::yield();
  // Both wait, and only they.
  EXPECT_TRUE(ask(hc::req::FsWriteFile{u, h, "other/written", hc::to_bytes("x"), 0644}).response);
  EXPECT_TRUE(ask(hc::req::FsWriteFile{b_uid, home_text(b_uid), "f", hc::to_bytes("x"), 0644}).response);
  EXPECT_TRUE(ask(hc::req::WriteNginxVhost{"b-site", hc::to_bytes("server {}\n")}).response);
  EXPECT_EQ(helper_->calls_waiting_for_a_turn(), 2u);
  EXPECT_EQ(inside.wait_for(0s), std::future_status::timeout);
  std::ofstream(home(u) / "go") << "";
  ASSERT_TRUE(hook.get().response);
  EXPECT_TRUE(inside.get().response);
  EXPECT_EQ(repository.get().code, helper_client::refusal::no_such_entry);
  // The hook never saw the write: it came after the hook's end.
  EXPECT_EQ(stand::slurp(home(u) / "site/seen").find("written"), std::string::npos);
  EXPECT_TRUE(fs::exists(home(u) / "site/written"));
}

// Packing reads each source once and no more than its bounds: a source named twice or inside
// another, too many sources, or more bytes than an archive reads, are refused before anything
// is written, and nothing is left where the archive would have gone.
class TenantsPacking : public Tenants {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = Tenants::options();
    o.limits.archive_bytes = 1 << 20;
    return o;
  }
};

TEST_F(TenantsPacking, ASourceIsReadOnceAndWithinTheBounds) {
  const std::uint32_t u = a_uid;
  const hc::Path h = home_text(u);
  ASSERT_TRUE(ask(hc::req::FsWriteFile{u, h, "f", hc::to_bytes(std::string(4096, 'f')), 0644}).response);
  ASSERT_TRUE(ask(hc::req::FsWriteFile{u, h, "d/g", hc::to_bytes("g"), 0644}).response);
  ASSERT_TRUE(ask(hc::req::FsWriteFile{u, h, "big", hc::to_bytes(std::string((1 << 20) + 1, 'b')), 0644}).response);
  ASSERT_TRUE(ask(hc::req::FsMkdir{u, h, "out", 0755}).response);
  const struct {
    std::string label;
    std::vector<std::string> sources;
    std::string says;
  } cases[] = {
      {"one file 800 times", std::vector<std::string>(800, "f"), "source f is named twice"},
      {"one file in two spellings", {"f", "./f"}, "source ./f is named twice"},
      {"a file inside a directory packed", {"d", "d/g"}, "source d/g and source d overlap"},
      {"more sources than an archive packs", std::vector<std::string>(1001, "f"), "an archive packs at most 1000 sources"},
      {"more bytes than an archive reads", {"big"}, "the archive would read more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto a = ask(hc::req::FsCompress{u, h, c.sources, "out/packed.tar", "tar"});
    EXPECT_EQ(a.code, helper_client::refusal::archive_refused);
    EXPECT_EQ(a.message, c.says);
    EXPECT_FALSE(fs::exists(home(u) / "out/packed.tar"));
    for (const auto& e : fs::directory_iterator(home(u) / "out")) ADD_FAILURE() << "left behind: " << e.path();
  }
  // Within its bounds, it packs.
  EXPECT_TRUE(ask(hc::req::FsCompress{u, h, {"f", "d"}, "out/packed.tar", "tar"}).response);
}

// An archive past a bound (its entries, the depth or length of a name, the bytes it unpacks to)
// is refused whole, naming the bound, and nothing of it is left.
class TenantsUnpacking : public Tenants {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = Tenants::options();
    o.limits.archive_entries = 100;
    o.limits.archive_depth = 8;
    o.limits.archive_name_bytes = 64;
    o.limits.archive_bytes = 1 << 20;
    return o;
  }
};

TEST_F(TenantsUnpacking, AnArchivePastABoundIsRefusedWhole) {
  const std::uint32_t u = a_uid;
  const hc::Path h = home_text(u);
  std::vector<stand::TarEntry> many;
  for (int i = 0; i < 101; ++i) many.push_back({"f" + std::to_string(i), '0', 0644, "", "x"});
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "d/";
  const std::string half(512 * 1024, 'z');
  const struct {
    std::string label;
    std::vector<stand::TarEntry> entries;
    std::string says;
  } cases[] = {
      {"more entries than an archive unpacks", many, "the archive holds more than 100 entries"},
      {"a name deeper than the bound", {{deep + "f", '0', 0644, "", "x"}},
       "archive entry " + deep + "f: deeper than 8 levels"},
      {"a name longer than the bound", {{std::string(65, 'n'), '0', 0644, "", "x"}},
       "archive entry " + std::string(65, 'n') + ": a name longer than 64 bytes"},
      {"more bytes than an archive unpacks to", {{"a", '0', 0644, "", half}, {"b", '0', 0644, "", half}, {"c", '0', 0644, "", "c"}},
       "the archive unpacks to more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stand::write_tar(home(u) / "in.tar", c.entries);
    if (::geteuid() == 0) ASSERT_EQ(::chown((home(u) / "in.tar").c_str(), u, u), 0);
    const auto a = ask(hc::req::FsExtract{u, h, "in.tar", "out", "tar", "00000000000000b1"});
    EXPECT_EQ(a.code, helper_client::refusal::archive_refused);
    EXPECT_EQ(a.message, c.says);
    for (const auto& e : fs::directory_iterator(home(u) / "out")) ADD_FAILURE() << "left behind: " << e.path();
  }
}

// A backup reads no file larger than its account may keep: a sparse file that claims 30 GiB is
// left out (and the output says so), the rest is backed up.
class TenantsBackups : public Tenants {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = Tenants::options();
    o.restic = dev_helper::ResticBackend{.binary = restic_, .password_file = (dir_ / "restic-password").string(),
                                         .repository = (dir_ / "repo").string()};
    return o;
  }
  void SetUp() override {
    if (dir_.empty()) dir_ = fs::path(hv::test::temp_dir()) / ("tenants-" + std::to_string(++counter));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "restic-password") << "password\n";
    const std::string init = "restic init -q --repo " + (dir_ / "repo").string() + " --password-file " +
                             (dir_ / "restic-password").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(init.c_str()), 0);
    Tenants::SetUp();
  }
  hc::resp::ResticRan backup(std::uint32_t uid) {
    const auto a = ask(hc::req::ResticRun{{"/repo", hc::ResticAction::Backup, {home_text(uid)}, {"t"}, {}, {}, {}, {}}});
    EXPECT_TRUE(a.response) << a.message;
    return a.response ? *a.response->get_if<hc::resp::ResticRan>() : hc::resp::ResticRan{};
  }
  std::string restic_ = "restic";
};

TEST_F(TenantsBackups, ABackupReadsNoFileLargerThanItsAccountsQuota) {
  const std::uint32_t u = a_uid;
  ASSERT_TRUE(ask(hc::req::SetUserQuota{u, {std::uint64_t{1} << 20, 1000}}).response);
  ASSERT_TRUE(ask(hc::req::FsWriteFile{u, home_text(u), "small", hc::to_bytes("small"), 0644}).response);
  {
    const int fd = ::open((home(u) / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{30} << 30), 0);
    ::close(fd);
  }
  const auto ran = backup(u);
  ASSERT_EQ(ran.exit_code, 0) << ran.stderr;
  EXPECT_NE(ran.stderr.find("files larger than 1048576 bytes (the account's quota) were left out"), std::string::npos)
      << ran.stderr;
  // What it read: the small file, not the sparse one.
  const auto summary = ran.stdout.find(R"({"message_type":"summary")");
  ASSERT_NE(summary, std::string::npos) << ran.stdout;
  const auto parsed = boost::json::parse(ran.stdout.substr(summary, ran.stdout.find('\n', summary) - summary));
  EXPECT_LT(parsed.at("total_bytes_processed").to_number<std::uint64_t>(), std::uint64_t{1} << 20);
}

// restic opens a file it saw as a regular one, which a tenant may have swapped for a FIFO
// meanwhile (and back again, so that a look at the path finds a regular file): its open would
// wait forever. Here a stand-in of restic is caught so for one tenant's home (it names a regular
// file as the one it reads, and waits opening a FIFO); the backup ends with a text naming what it
// waits on within seconds, and another tenant's backup, by restic itself, goes through meanwhile.
class TenantsBackupsMeetingAFifo : public TenantsBackups {
 protected:
  void SetUp() override {
    dir_ = fs::path(hv::test::temp_dir()) / ("tenants-" + std::to_string(++counter));
    fs::create_directories(dir_);
    restic_ = (dir_ / "restic").string();
    std::ofstream(restic_) << "#!/bin/bash\n"
                              "for last; do :; done\n"
                              "if [[ $last == */home/ta ]]; then\n"
                              "  printf '{\"message_type\":\"status\",\"files_done\":1,\"bytes_done\":5,\"current_files\":[\"%s/f\"]}\\n' \"$last\"\n"
                              "  exec cat \"$last/pipe\"\n"
                              "fi\n"
                              "exec restic \"$@\"\n";
    fs::permissions(restic_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    TenantsBackups::SetUp();
  }
};

TEST_F(TenantsBackupsMeetingAFifo, TheBackupEndsWithATextAndAnotherGoesThrough) {
  fifo(a_uid, "pipe");
  ASSERT_TRUE(ask(hc::req::FsWriteFile{a_uid, home_text(a_uid), "f", hc::to_bytes("a"), 0644}).response);
  ASSERT_TRUE(ask(hc::req::FsWriteFile{b_uid, home_text(b_uid), "f", hc::to_bytes("b"), 0644}).response);
  auto caught = std::async(std::launch::async, [&] { return backup(a_uid); });
  const auto other = backup(b_uid);
  EXPECT_EQ(other.exit_code, 0) << other.stderr;
  if (caught.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the backup waited on the FIFO";
    // A writer that comes and goes lets the open through, and what reads finds the end.
    const int fd = ::open((home(a_uid) / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    caught.wait();
    return;
  }
  const auto ran = caught.get();
  EXPECT_NE(ran.exit_code, 0);
  EXPECT_NE(ran.stderr.find("restic: stopped: /home/ta/pipe held the backup up for "), std::string::npos) << ran.stderr;
}

}  // namespace

namespace {

// The start time of a process (field 22 of its stat), as the helper notes it.
std::string start_time_of(pid_t pid) {
  const std::string stat = stand::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// A process of the test's own that leads a group, as a helper's program does.
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "100000", nullptr);
    ::_exit(127);
  }
  return pid;
}

// A helper made on a sandbox ends what an earlier helper's notes name (a program still running
// under its noted start time), and nothing else: a pid noted with another start time belongs to
// a process that took the pid since.
TEST_F(Tenants, AHelperStartedAgainEndsWhatAnEarlierOneLeft) {
  const pid_t left = sleeper(), other = sleeper();
  ASSERT_GT(left, 0);
  ASSERT_GT(other, 0);
  while (start_time_of(left).empty() || start_time_of(other).empty()) std::this_thread::yield();
  const fs::path notes = helper_->sandbox() / "processes";
  fs::create_directories(notes);
  std::ofstream(notes / std::to_string(left)) << start_time_of(left) << "\n";
  std::ofstream(notes / std::to_string(other)) << "1\n";
  auto again = DevHelper::create(ioc_.get_executor(), helper_->sandbox(), options());
  ASSERT_TRUE(again.has_value()) << again.error();
  int status = 0;
  ASSERT_EQ(::waitpid(left, &status, WNOHANG), left) << "the program left was not ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "another process was ended";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_FALSE(fs::exists(notes / std::to_string(left)));
}

// A restore's staging tree holds what the tenant backed up, its links too: the restored home
// takes the home's place in one exchange (when it is the home owner's), and the tree is removed
// level by level by its owners, never through a link.
TEST_F(Tenants, ARestoreStagingIsSwappedAndRemovedOnDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  const std::string staging = "/var/lib/halvenore/restore-staging/ta-run";
  const fs::path staged = helper_->sandbox() / ("root" + staging) / "home/ta";
  const fs::path outside = helper_->sandbox() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "kept";
  fs::create_directories(staged / "site");
  std::ofstream(staged / "site/index.html") << "restored";
  fs::create_symlink(outside, staged / "site/link");
  ASSERT_TRUE(ask(hc::req::FsWriteFile{a_uid, home_text(a_uid), "current", hc::to_bytes("current"), 0644}).response);
  const auto give = [&](std::uint32_t uid) {
    ASSERT_EQ(::lchown(staged.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(staged)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  };
  // Another account's tree never becomes the home.
  give(b_uid);
  const auto refused = ask(hc::req::SwapHomeDir{home_text(a_uid), staging + "/home/ta"});
  EXPECT_FALSE(refused.response);
  EXPECT_NE(refused.message.find("does not belong to the home's owner"), std::string::npos) << refused.message;
  EXPECT_TRUE(fs::exists(home(a_uid) / "current"));

  give(a_uid);
  ASSERT_TRUE(ask(hc::req::SwapHomeDir{home_text(a_uid), staging + "/home/ta"}).response);
  EXPECT_EQ(stand::slurp(home(a_uid) / "site/index.html"), "restored");
  EXPECT_TRUE(fs::exists(staged / "current")) << "the earlier home is where the restored one was";
  ASSERT_TRUE(ask(hc::req::DeleteRestoreStaging{staging}).response);
  EXPECT_FALSE(fs::exists(helper_->sandbox() / ("root" + staging)));
  EXPECT_EQ(stand::slurp(outside / "kept"), "kept");
  EXPECT_TRUE(fs::is_symlink(home(a_uid) / "site/link"));
}

// With the application backend: an application's loopback port is its account's own. Another
// user's process on that port of the host is not in the application's network, and the status is
// running only while a process of the account itself listens there.
class TenantsApps : public Tenants {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = Tenants::options();
    o.run_apps = true;
    return o;
  }
  // A process of `uid` listening on 127.0.0.1:`port` until the test ends it.
  pid_t listener(std::uint32_t uid, std::uint16_t port) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the listener did not start";
    ::close(ready[0]);
    return pid;
  }
  void unit(const std::string& site, std::uint16_t port, const std::string& exec) {
    ASSERT_TRUE(ask(hc::req::WriteAppUnit{site, hc::to_bytes("[Service]\nUser=ta\nWorkingDirectory=/home/ta\nExecStart=" + exec +
                                                             "\nEnvironment=PORT=" + std::to_string(port) + "\n")})
                    .response);
  }
  hc::resp::AppStatusReport status(const std::string& site) {
    const auto a = ask(hc::req::ReadAppStatus{site});
    return a.response ? *a.response->get_if<hc::resp::AppStatusReport>() : hc::resp::AppStatusReport{};
  }
};

TEST_F(TenantsApps, APortAnotherUserListensOnIsNeverTheApplications) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  const std::uint16_t port = hv::test::free_port();
  const std::string node = "/usr/bin/node -e \"require('net').createServer().listen(process.env.PORT, '127.0.0.1')\"";
  unit("s1", port, node);
  // Another tenant's process listens on the host's port first: the application starts all the
  // same, and runs once its own process listens there in its network.
  const pid_t theirs = listener(b_uid, port);
  const auto started = ask(hc::req::AppControl{"s1", hc::AppAction::Start});
  ASSERT_TRUE(started.response) << started.message;
  hc::resp::AppStatusReport s;
  for (s = status("s1"); s.sub_state == "start"; s = status("s1")) std::this_thread::yield();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.sub_state, "running");
  ASSERT_TRUE(ask(hc::req::AppControl{"s1", hc::AppAction::Stop}).response);
  ::kill(theirs, SIGKILL);
  ::waitpid(theirs, nullptr, 0);

  // An application that runs without listening, its port taken meanwhile: still not running.
  const std::uint16_t other_port = hv::test::free_port();
  unit("s2", other_port, "/bin/sleep 100000");
  ASSERT_TRUE(ask(hc::req::AppControl{"s2", hc::AppAction::Start}).response);
  const pid_t taker = listener(b_uid, other_port);
  const auto taken = status("s2");
  EXPECT_FALSE(taken.active);
  EXPECT_EQ(taken.sub_state, "start");
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
}

// An application's output goes to its log through the helper, which moves the log aside past
// its cap: the log never grows past it, and the tail reads on into the part moved aside.
class TenantsAppLogs : public TenantsApps {
 protected:
  dev_helper::DevHelperOptions options() override {
    auto o = TenantsApps::options();
    o.limits.app_log_bytes = 4096;
    return o;
  }
};

TEST_F(TenantsAppLogs, AnApplicationsLogIsCappedAndMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  // 200 lines of 41 bytes: 8200, past the cap of 4096, which holds 99 of them.
  unit("s1", hv::test::free_port(),
       "/bin/bash -c \"for i in $(seq 1 200); do printf 'line %035d\\\\n' $i; done; touch done; exec sleep 100000\"");
  ASSERT_TRUE(ask(hc::req::AppControl{"s1", hc::AppAction::Start}).response);
  const fs::path log = helper_->sandbox() / "logs/apps/s1.log";
  // The application says it is done; its last line is then in the log.
  while (!fs::exists(home(a_uid) / "done")) std::this_thread::yield();
  std::vector<std::string> tail;
  while (tail.empty() || tail.back() != "line " + std::string(32, '0') + "200") {
    const auto a = ask(hc::req::ReadAppLogs{"s1", 60});
    ASSERT_TRUE(a.response) << a.message;
    tail = a.response->get_if<hc::resp::AppLogLines>()->lines;
  }
  EXPECT_LE(fs::file_size(log), 4096u);
  EXPECT_LE(fs::file_size(log.string() + ".1"), 4096u);
  // The 60 lines asked, read across the part moved aside (lines 100 to 198) and the log (199,
  // 200); lines 1 to 99 went with the first move aside.
  ASSERT_EQ(tail.size(), 60u);
  EXPECT_EQ(tail.front(), "line " + std::string(32, '0') + "141");
  ASSERT_TRUE(ask(hc::req::AppControl{"s1", hc::AppAction::Stop}).response);
}

}  // namespace
