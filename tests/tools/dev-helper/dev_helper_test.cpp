// The development helper: what it keeps in its sandbox, how the file-manager verbs stay inside
// it, its strict request reader, and the program itself.
#include "dev_helper/dev_helper.hpp"
#include "dev_helper/sandbox.hpp"
#include "dev_helper/wire.hpp"
#include "helper_client/refusal.hpp"
#include "helper_client/unix_client.hpp"
#include "support/dir_wait.hpp"
#include "support/run_co.hpp"
#include "support/ports.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"
#include "stand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <functional>
#include <iostream>
#include <vector>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using stand::gone;
using stand::mode_of;
using stand::processes_of;
using stand::resident_bytes;
using stand::slurp;
using stand::TarEntry;
using stand::write_tar;

namespace {

std::atomic<int> counter{0};

class Stand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(hv::test::temp_dir()) / ("dev-helper-" + std::to_string(++counter));
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    sb_ = helper_->sandbox();
    home_ = sb_ / "root/home/u1";
    ok(hc::req::ProvisionUser{"u1", 1, "/home/u1"});
  }

  hc::Response ok(hc::Request r) {
    auto a = helper_->answer(r);
    EXPECT_TRUE(a.response.has_value()) << hc::render(r) << ": " << a.message;
    return a.response.value_or(hc::Response{});
  }
  std::string refused(hc::Request r) {
    auto a = helper_->answer(r);
    EXPECT_FALSE(a.response.has_value()) << hc::render(r);
    EXPECT_NE(a.code, 0);
    return a.message;
  }
  // What a test made in the home by hand becomes the account's, as if the tenant had made it.
  void give_home() {
    if (::geteuid() != 0) return;
    (void)::lchown(home_.c_str(), 1, 1);
    for (const auto& e : fs::recursive_directory_iterator(home_)) (void)::lchown(e.path().c_str(), 1, 1);
  }

  asio::io_context ioc_;
  fs::path dir_, sb_, home_;
  std::shared_ptr<DevHelper> helper_;
};

TEST_F(Stand, KeepsWhatItIsAskedToWrite) {
  ok(hc::req::WriteNginxVhost{"site-1", hc::to_bytes("server {}\n")});
  EXPECT_EQ(slurp(sb_ / "nginx/site-1.conf"), "server {}\n");
  ok(hc::req::WriteCert{"site-1", hc::to_bytes("CERT"), hc::to_bytes("KEY")});
  EXPECT_EQ(slurp(sb_ / "root/var/lib/halvenore/certs/site-1/cert.pem"), "CERT");
  EXPECT_EQ(slurp(sb_ / "root/var/lib/halvenore/certs/site-1/key.pem"), "KEY");
  EXPECT_EQ(mode_of(sb_ / "root/var/lib/halvenore/certs/site-1/key.pem"), 0600u);
  ok(hc::req::SetCronJobs{1, {{"0 * * * *", "php a.php"}, {"@daily", "backup"}}});
  EXPECT_EQ(slurp(sb_ / "cron/1"), "0 * * * * php a.php\n@daily backup\n");
  ok(hc::req::WriteAppEnv{"site-1", 1, hc::to_bytes("K=V\n")});
  EXPECT_EQ(mode_of(sb_ / "apps/site-1.env"), 0600u);
  ok(hc::req::WpWriteConfig{"/home/u1", "wp/wp-config.php", hc::to_bytes("<?php"), 1});
  EXPECT_EQ(slurp(home_ / "wp/wp-config.php"), "<?php");
  // WordPress's files stay beneath the account's home however they are spelled.
  refused(hc::req::WpWriteConfig{"/home/u1", "../../../etc/evil.php", hc::to_bytes("x"), 1});
  refused(hc::req::WpWriteConfig{"/home/u1", "/etc/evil.php", hc::to_bytes("x"), 1});
  EXPECT_FALSE(fs::exists(sb_ / "root/etc/evil.php"));
  ok(hc::req::DeleteNginxVhost{"site-1"});
  EXPECT_FALSE(fs::exists(sb_ / "nginx/site-1.conf"));
  // Names that would leave their folder are refused.
  refused(hc::req::WriteNginxVhost{"../escape", hc::to_bytes("x")});
  refused(hc::req::WriteAcmeChallenge{"a/b", "x"});
  refused(hc::req::ReloadPhpFpm{"8.3/../../x"});
  EXPECT_FALSE(fs::exists(sb_ / "escape.conf"));
}

TEST_F(Stand, NeverExecutesAnything) {
  auto r = ok(hc::req::GitSubprocess{1, "/home/u1", "/home/u1", "touch", {"/tmp/ran"}, 10});
  EXPECT_EQ(r.get_if<hc::resp::SubprocessResult>()->stderr, "development helper: touch was not run\n");
  ok(hc::req::RunAppBuild{1, "/home/u1", {"sh", "-c", "touch /tmp/ran"}, 10});
  ok(hc::req::ResticRun{{"/r", hc::ResticAction::Backup, {}, {}, {}, {}, {}, {}}});
  EXPECT_EQ(ok(hc::req::ResticRun{{"/r", hc::ResticAction::Snapshots, {}, {}, {}, {}, {}, {}}})
                .get_if<hc::resp::ResticRan>()->stdout, "[]");
}

TEST_F(Stand, FileManagerStaysInsideTheHome) {
  fs::create_directories(sb_ / "outside");
  { std::ofstream(sb_ / "outside/secret") << "secret"; }
  fs::create_directories(home_ / "pub");
  fs::create_symlink(sb_ / "outside", home_ / "pub/link");
  fs::create_symlink(sb_ / "outside/secret", home_ / "secret-link");
  give_home();
  const hc::Path h = "/home/u1";
  const std::vector<hc::Request> escapes = {
      hc::req::FsReadFile{1, h, "../u2/file"},
      hc::req::FsReadFile{1, h, "/etc/passwd"},
      hc::req::FsReadFile{1, h, "pub/../../x"},
      hc::req::FsReadFile{1, h, "pub/link/secret"},
      hc::req::FsReadFile{1, h, "secret-link"},
      hc::req::FsReadDir{1, h, "pub/link"},
      hc::req::FsWriteFile{1, h, "pub/link/new", hc::to_bytes("x"), 0644},
      hc::req::FsMkdir{1, h, "pub/link/dir", 0755},
      hc::req::FsChmod{1, h, "secret-link", 0777},
      hc::req::FsRename{1, h, "pub", "../pub"},
      hc::req::FsCopy{1, h, "pub/link/secret", "copy"},
      hc::req::FsDelete{1, h, "..", true},
      hc::req::FsDelete{1, h, "", true},
      hc::req::FsSearch{1, h, "pub/link", "s"},
      hc::req::FsCompress{1, h, {"pub/link"}, "a.tar", "tar"},
  };
  for (const auto& r : escapes) refused(r);
  EXPECT_EQ(slurp(sb_ / "outside/secret"), "secret");
  EXPECT_FALSE(fs::exists(sb_ / "outside/new"));
  EXPECT_TRUE(fs::exists(home_));
  EXPECT_EQ(mode_of(sb_ / "outside/secret") & 0777, 0644u);

  // Inside the home everything works, the link itself included (deleting it keeps its target).
  ok(hc::req::FsWriteFile{1, h, "pub/a.txt", hc::to_bytes("a"), 0600});
  EXPECT_EQ(mode_of(home_ / "pub/a.txt"), 0600u);
  ok(hc::req::FsDelete{1, h, "pub/a.txt", false});
  refused(hc::req::FsDelete{1, h, "pub/a.txt", false});
}

// Every format the daemon names packs and unpacks, byte for byte and mode for mode.
TEST_F(Stand, ArchivesRoundTripInEveryFormat) {
  const hc::Path h = "/home/u1";
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 7919) % 256);
  ok(hc::req::FsMkdir{1, h, "site/css/deep", 0750});
  ok(hc::req::FsWriteFile{1, h, "site/index.html", hc::to_bytes("<p>hi</p>"), 0644});
  ok(hc::req::FsWriteFile{1, h, "site/css/a.css", hc::to_bytes("p{}"), 0600});
  ok(hc::req::FsWriteFile{1, h, "site/css/deep/blob.bin", hc::to_bytes(binary), 0640});
  ok(hc::req::FsWriteFile{1, h, "site/empty", {}, 0644});
  const std::vector<std::string> files = {"site/index.html", "site/css/a.css", "site/css/deep/blob.bin", "site/empty"};
  for (const std::string format : {"tar", "tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    const std::string archive = "site." + format;
    auto packed = ok(hc::req::FsCompress{1, h, {"site"}, archive, format});
    ASSERT_TRUE(packed.is<hc::resp::FsCompressed>());
    EXPECT_EQ(packed.get_if<hc::resp::FsCompressed>()->bytes, fs::file_size(home_ / archive));
    const std::string into = "restored-" + format;
    auto x = ok(hc::req::FsExtract{1, h, archive, into, format, "0123456789abcdef"});
    ASSERT_TRUE(x.is<hc::resp::FsExtracted>());
    EXPECT_EQ(x.get_if<hc::resp::FsExtracted>()->entries, 7u);  // three directories, four files
    for (const auto& f : files) {
      EXPECT_EQ(slurp(home_ / into / f), slurp(home_ / f)) << f;
      EXPECT_EQ(mode_of(home_ / into / f), mode_of(home_ / f)) << f;
    }
    EXPECT_EQ(mode_of(home_ / into / "site/css/deep"), 0750u);
    // The staging directory is gone.
    for (const auto& e : fs::directory_iterator(home_ / into)) EXPECT_EQ(e.path().filename(), "site");
  }
  // Unpacked only when nothing of it is in the way.
  EXPECT_NE(refused(hc::req::FsExtract{1, h, "site.tar", "restored-tar", "tar", "0123456789abcdef"}).find("already"),
            std::string::npos);
  EXPECT_NE(refused(hc::req::FsExtract{1, h, "site.tar", "r3", "tar", "../../x"}).find("temp_token"), std::string::npos);
  // Formats beyond the three are the tenant's mistake.
  auto rar = helper_->answer(hc::req::FsCompress{1, h, {"site"}, "site.rar", "rar"});
  EXPECT_EQ(rar.code, hc::refusal::archive_refused);
  EXPECT_EQ(rar.message, "unknown archive format: rar (tar, tar.gz or zip)");
  // What is not an archive of its format is refused the same way.
  auto not_zip = helper_->answer(hc::req::FsExtract{1, h, "site.tar", "r4", "zip", "0123456789abcdef"});
  EXPECT_EQ(not_zip.code, hc::refusal::archive_refused) << not_zip.message;
  EXPECT_FALSE(fs::exists(home_ / "r4/site"));
}

TEST_F(Stand, ExtractionRefusesWhatCouldReachOutOfTheHome) {
  const hc::Path h = "/home/u1";
  const struct {
    std::string label;
    TarEntry bad;
    std::string says;
  } cases[] = {
      {"absolute name", {"/etc/cron.d/x", '0', 0644, "", "x"}, "archive entry /etc/cron.d/x: absolute names are refused"},
      {"climbing name", {"a/../../x", '0', 0644, "", "x"}, "archive entry a/../../x: \"..\" is not allowed"},
      {"absolute link", {"l", '2', 0777, "/etc", ""}, "archive entry l: a link leading out (/etc) is refused"},
      {"climbing link", {"l", '2', 0777, "../../..", ""}, "archive entry l: a link leading out (../../..) is refused"},
      {"hard link", {"l", '1', 0644, "/etc/shadow", ""}, "archive entry l: hard links are refused"},
      {"character device", {"d", '3', 0644, "", ""}, "archive entry d: devices, FIFOs and sockets are refused"},
      {"block device", {"d", '4', 0644, "", ""}, "archive entry d: devices, FIFOs and sockets are refused"},
      {"FIFO", {"f", '6', 0644, "", ""}, "archive entry f: devices, FIFOs and sockets are refused"},
      {"set-user-id file", {"s", '0', 04755, "", "x"}, "archive entry s: set-id bits are refused"},
      {"set-group-id file", {"s", '0', 02755, "", "x"}, "archive entry s: set-id bits are refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_tar(home_ / "bad.tar", {{"first.txt", '0', 0644, "", "kept out"}, c.bad});
    auto a = helper_->answer(hc::req::FsExtract{1, h, "bad.tar", "out", "tar", "00000000000000aa"});
    // The tenant's own mistake, told as such, naming the entry and the reason.
    EXPECT_EQ(a.code, hc::refusal::archive_refused);
    EXPECT_EQ(a.message, c.says);
    // Nothing of a refused archive lands, not even its harmless entries.
    EXPECT_FALSE(fs::exists(home_ / "out/first.txt"));
    EXPECT_FALSE(fs::exists(home_ / "out/.extract-00000000000000aa"));
  }
  // A link that stays inside is unpacked as a link.
  write_tar(home_ / "good.tar", {{"docs/a.txt", '0', 0644, "", "a"}, {"latest", '2', 0777, "docs/a.txt", ""}});
  auto x = ok(hc::req::FsExtract{1, h, "good.tar", "in", "tar", "00000000000000bb"});
  EXPECT_EQ(x.get_if<hc::resp::FsExtracted>()->entries, 2u);
  EXPECT_TRUE(fs::is_symlink(home_ / "in/latest"));
  EXPECT_EQ(slurp(home_ / "in/latest"), "a");

  // A link whose text stays inside but that leads through another link goes wherever that one
  // goes: a link of the archive, whichever comes first, or one already in the destination.
  fs::create_directories(home_ / "withlink");
  fs::create_symlink(sb_, home_ / "withlink/planted");
  give_home();
  const struct {
    std::string dest;
    std::vector<TarEntry> chain;
  } chains[] = {
      {"chained", {{"rootlink", '2', 0777, "docs", ""}, {"docs/a.txt", '0', 0644, "", "a"}, {"chain", '2', 0777, "rootlink/a.txt", ""}}},
      {"chained", {{"chain", '2', 0777, "d/rootlink/etc/passwd", ""}, {"d/rootlink", '2', 0777, "x", ""}}},
      {"withlink", {{"chain", '2', 0777, "planted/root/etc", ""}}},
  };
  for (const auto& c : chains) {
    write_tar(home_ / "chain.tar", c.chain);
    auto a = helper_->answer(hc::req::FsExtract{1, h, "chain.tar", c.dest, "tar", "00000000000000cc"});
    EXPECT_EQ(a.code, hc::refusal::archive_refused);
    EXPECT_NE(a.message.find("through another link"), std::string::npos) << a.message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / c.dest / "chain")));
  }
  // Nor is anything made through a link an earlier entry made.
  write_tar(home_ / "through.tar", {{"l", '2', 0777, "docs", ""}, {"l/x.txt", '0', 0644, "", "x"}});
  auto through = helper_->answer(hc::req::FsExtract{1, h, "through.tar", "through", "tar", "00000000000000dd"});
  EXPECT_EQ(through.code, hc::refusal::archive_refused);
  EXPECT_EQ(through.message, "archive entry l/x.txt: made through a link or a file");
}

// An entry is read in bounded pieces and never larger than what the archive can hold: a small
// archive that claims gigabytes is refused before anything is allocated for it.
TEST_F(Stand, AnArchiveClaimingMoreThanItHoldsIsRefused) {
  const hc::Path h = "/home/u1";
  for (const std::uint64_t claimed : {std::uint64_t{1} << 30, std::uint64_t{8} << 30}) {
    SCOPED_TRACE(claimed);
    // The header claims `claimed` bytes; the archive holds 10 KiB of them.
    write_tar(home_ / "bomb.tar", {{"big", '0', 0644, "", std::string(10 * 1024, 'b')}});
    {
      std::fstream f(home_ / "bomb.tar", std::ios::in | std::ios::out | std::ios::binary);
      std::array<char, 512> b{};
      f.read(b.data(), 512);
      // Twelve octal digits, the whole field (tar's largest plain size is 8 GiB - 1).
      char size[13];
      std::snprintf(size, sizeof size, "%012llo", static_cast<unsigned long long>(claimed));
      std::memcpy(b.data() + 124, size, 12);
      std::memset(b.data() + 148, ' ', 8);
      unsigned sum = 0;
      for (char c : b) sum += static_cast<unsigned char>(c);
      std::snprintf(b.data() + 148, 8, "%06o", sum);
      f.seekp(0);
      f.write(b.data(), 512);
    }
    ASSERT_LT(fs::file_size(home_ / "bomb.tar"), 16u * 1024);
    const auto before = resident_bytes();
    auto a = helper_->answer(hc::req::FsExtract{1, h, "bomb.tar", "bomb", "tar", "00000000000000ee"});
    EXPECT_LT(resident_bytes(), before + (std::size_t{64} << 20));
    EXPECT_EQ(a.code, hc::refusal::archive_refused);
    EXPECT_EQ(a.message, "archive entry big: claims " + std::to_string(claimed) + " bytes, more than the archive holds");
    EXPECT_FALSE(fs::exists(home_ / "bomb/big"));
  }
}

// A symbolic link planted anywhere in a home (by a deploy, an archive or the tenant's own
// programs) never carries a read or a write of the helper's elsewhere: no component of a path
// is followed, at any depth, whatever the link points to.
TEST_F(Stand, ALinkAtAnyDepthCarriesNoReadOrWrite) {
  const hc::Path h = "/home/u1";
  fs::create_directories(sb_ / "outside/wp-admin");
  { std::ofstream(sb_ / "outside/secret") << "secret"; }
  fs::create_directories(home_ / "a/b");
  { std::ofstream(home_ / "src.txt") << "src"; }
  write_tar(home_ / "one.tar", {{"f.txt", '0', 0644, "", "x"}});
  for (const std::string at : {"l1", "a/l2", "a/b/l3"}) {
    SCOPED_TRACE(at);
    fs::create_directories((home_ / at).parent_path());
    fs::create_symlink(sb_ / "outside", home_ / at);
    give_home();
    const std::vector<hc::Request> through = {
        hc::req::FsReadFile{1, h, at + "/secret"},
        hc::req::FsReadDir{1, h, at},
        hc::req::FsWriteFile{1, h, at + "/new", hc::to_bytes("x"), 0644},
        hc::req::FsMkdir{1, h, at + "/dir/deeper", 0755},
        hc::req::FsChmod{1, h, at + "/secret", 0777},
        hc::req::FsCopy{1, h, "src.txt", at + "/copy"},
        hc::req::FsRename{1, h, at + "/secret", "stolen"},
        hc::req::FsSearch{1, h, at, "s"},
        hc::req::FsCompress{1, h, {at}, "a.tar", "tar"},
        hc::req::FsExtract{1, h, "one.tar", at + "/x", "tar", "00000000000000dd"},
        // The host-path verbs of an installer: a link the tenant's repository planted where
        // the release's directories go.
        hc::req::WpWriteConfig{h, at + "/wp-config.php", hc::to_bytes("<?php"), 1},
    };
    for (const auto& r : through) refused(r);
    EXPECT_EQ(slurp(sb_ / "outside/secret"), "secret");
    EXPECT_EQ(mode_of(sb_ / "outside/secret"), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(sb_ / "outside"), fs::directory_iterator()), 2);
  }
  // The installer's own files go nowhere through a planted wp-admin either.
  fs::create_directories(home_ / "site");
  fs::create_symlink(sb_ / "outside/wp-admin", home_ / "site/wp-admin");
  give_home();
  ok(hc::req::WpDownload{"6.6.2", std::string(64, '0'), "/home/u1/wp.tar.gz"});
  refused(hc::req::WpExtract{"/home/u1/wp.tar.gz", h, "site", 1});
  EXPECT_FALSE(fs::exists(sb_ / "outside/wp-admin/index.php"));
  // The link itself stays the tenant's to remove.
  ok(hc::req::FsDelete{1, h, "l1", false});
  EXPECT_TRUE(fs::exists(sb_ / "outside/secret"));
}

// A tenant's process that swaps its own entries for links to root-only targets, over and over,
// while the helper is asked to act on those entries: every act is done with the account's
// rights on descriptors opened beneath the home, so no swap ever carries one to the targets.
class StandRace : public ::testing::Test {
 protected:
  static constexpr std::uint32_t uid = 59010;  // no user of the machine has it
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as the account and racing as it needs root";
    dir_ = fs::path(hv::test::temp_dir()) / ("dev-helper-race-" + std::to_string(++counter));
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    sb_ = helper_->sandbox();
    home_ = sb_ / "root/home/racer";
    ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{"racer", uid, "/home/racer"}).response);
    // The targets: root's, out of the home, readable by root alone.
    target_dir_ = sb_ / "root-only";
    fs::create_directories(target_dir_ / "root-only-dir");
    { std::ofstream(target_dir_ / "root-only-victim") << "root-secret"; }
    { std::ofstream(target_dir_ / "root-only-dir/inner") << "root-secret"; }
    target_file_ = sb_ / "root-only-file";
    { std::ofstream(target_file_) << "root-secret"; }
    fs::permissions(target_dir_, fs::perms::owner_all);
    fs::permissions(target_file_, fs::perms::owner_read | fs::perms::owner_write);
    before_ = snapshot();
  }
  void stop_racing() {
    if (racer_ > 0) {
      ::kill(racer_, SIGKILL);
      ::waitpid(racer_, nullptr, 0);
      racer_ = -1;
    }
  }
  void TearDown() override {
    stop_racing();
    if (swaps_ != nullptr) ::munmap(swaps_, sizeof(std::atomic<std::uint64_t>));
  }

  // What must never change: every target's bytes, mode, owner and existence.
  std::string snapshot() const {
    std::string out;
    for (const auto& p : {target_file_, target_dir_, target_dir_ / "root-only-victim", target_dir_ / "root-only-dir",
                          target_dir_ / "root-only-dir/inner"}) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        out += p.string() + " missing\n";
        continue;
      }
      out += p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " " + (S_ISREG(st.st_mode) ? slurp(p) : "") + "\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(target_dir_)) out += e.path().string() + "\n";
    return out;
  }

  // Starts the tenant's process: as the account, it makes each name of `entries` a directory
  // (with a file "tenant-file" in it) or a file, and a link to a root-only target beside it,
  // then exchanges the two, atomically and without end. Returns once it has swapped.
  void race(const std::vector<std::pair<std::string, bool>>& entries) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    swaps_ = new (shared) std::atomic<std::uint64_t>(0);
    const int home = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    const std::string to_dir = target_dir_.string(), to_file = target_file_.string();
    racer_ = ::fork();
    ASSERT_GE(racer_, 0);
    if (racer_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::fchdir(home) != 0) ::_exit(2);
      for (const auto& [name, is_dir] : entries) {
        const std::string alt = name + ".alt";
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) ::mkdir(name.substr(0, slash).c_str(), 0755);
        if (is_dir) {
          ::mkdir(name.c_str(), 0755);
          const int fd = ::open((name + "/tenant-file").c_str(), O_WRONLY | O_CREAT, 0644);
          if (fd >= 0) ::close(fd);
        } else {
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
          if (fd >= 0) ::close(fd);
        }
        if (::symlink(is_dir ? to_dir.c_str() : to_file.c_str(), alt.c_str()) != 0) ::_exit(3);
      }
      for (;;) {
        for (const auto& [name, is_dir] : entries) {
          const std::string alt = name + ".alt";
          if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) swaps_->fetch_add(1);
        }
      }
    }
    // Observable, not timed: the racer has swapped at least once per entry.
    while (swaps_->load() < entries.size()) {
      int status = 0;
      ASSERT_EQ(::waitpid(racer_, &status, WNOHANG), 0) << "the racer ended: " << status;
      std::this_thread::yield();
    }
    ::close(home);
  }

  // Asks `times` requests; no answer carries a target's bytes, nor the name of the entry only
  // the target directory holds.
  void ask_many(const std::string& what, const std::function<hc::Request(int)>& request, int times = 200) {
    SCOPED_TRACE(what);
    for (int i = 0; i < times; ++i) {
      auto a = helper_->answer(request(i));
      std::string said = a.message;
      if (a.response) said += a.response->fmt();
      if (const auto* read = a.response ? a.response->get_if<hc::resp::FsFileRead>() : nullptr)
        said += std::string(read->bytes.value.begin(), read->bytes.value.end());
      ASSERT_EQ(said.find("root-secret"), std::string::npos) << said;
      if (a.response) ASSERT_EQ(said.find("root-only-dir"), std::string::npos) << said;
    }
    EXPECT_EQ(snapshot(), before_);
  }

  asio::io_context ioc_;
  fs::path dir_, sb_, home_, target_dir_, target_file_;
  std::shared_ptr<DevHelper> helper_;
  std::string before_;
  pid_t racer_ = -1;
  std::atomic<std::uint64_t>* swaps_ = nullptr;
};

TEST_F(StandRace, NoVerbOnASwappedEntryReachesARootOnlyTarget) {
  race({{"d", true}, {"f", false}, {"sub/deep", true}});
  const hc::Path h = "/home/racer";
  const auto u = uid;
  ask_many("list", [&](int) { return hc::req::FsReadDir{u, h, "d"}; });
  ask_many("list deeper", [&](int) { return hc::req::FsReadDir{u, h, "sub/deep/root-only-dir"}; });
  ask_many("read", [&](int i) { return hc::req::FsReadFile{u, h, i % 2 ? "f" : "d/root-only-victim"}; });
  ask_many("write", [&](int i) {
    return hc::req::FsWriteFile{u, h, i % 2 ? "f" : "d/root-only-victim", hc::to_bytes("tenant"), 0666};
  });
  ask_many("mkdir", [&](int i) { return hc::req::FsMkdir{u, h, "d/made-" + std::to_string(i), 0777}; });
  ask_many("chmod", [&](int i) { return hc::req::FsChmod{u, h, i % 2 ? "f" : "d/root-only-victim", 0666}; });
  ask_many("search", [&](int) { return hc::req::FsSearch{u, h, "d", "root-only"}; });
  ask_many("copy", [&](int i) {
    return hc::req::FsCopy{u, h, i % 2 ? "f" : "d", "copy-" + std::to_string(i)};
  });
  ask_many("copy into", [&](int i) { return hc::req::FsCopy{u, h, "f", "d/copied-" + std::to_string(i)}; });
  ask_many("compress", [&](int i) {
    return hc::req::FsCompress{u, h, {i % 2 ? "d" : "f"}, i % 3 ? "packed.tar" : "f", "tar"};
  });
  write_tar(home_ / "one.tar", {{"root-only-victim", '0', 0644, "", "tenant"}});
  (void)::chown((home_ / "one.tar").c_str(), uid, uid);
  ask_many("extract", [&](int i) {
    return hc::req::FsExtract{u, h, "one.tar", i % 2 ? "d" : "sub/deep", "tar", "00000000000000a" + std::string(1, "0123456789abcdef"[i % 16])};
  });
  ask_many("rename out of it", [&](int i) { return hc::req::FsRename{u, h, "d/root-only-victim", "stolen-" + std::to_string(i)}; });
  ask_many("rename into it", [&](int i) { return hc::req::FsRename{u, h, "f", "d/moved-" + std::to_string(i)}; });
  ask_many("delete", [&](int i) { return hc::req::FsDelete{u, h, i % 2 ? "d/root-only-victim" : "d/root-only-dir", i % 2 == 0}; });
  ask_many("wp config", [&](int) { return hc::req::WpWriteConfig{h, "d/wp-config.php", hc::to_bytes("<?php"), u}; });
  ASSERT_TRUE(helper_->answer(hc::req::WpDownload{"6.6.2", std::string(64, '0'), "/var/lib/halvenore/wp.tar.gz"}).response);
  ask_many("wp extract", [&](int) { return hc::req::WpExtract{"/var/lib/halvenore/wp.tar.gz", h, "d", u}; });
  ask_many("delete all", [&](int) { return hc::req::FsDelete{u, h, "sub", true}; });
  stop_racing();
  // Whatever the helper left in the home is the account's.
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && e.path() != home_ / "one.tar") EXPECT_EQ(st.st_uid, uid) << e.path();
  }
  std::cout << "the racer swapped " << swaps_->load() << " times\n";
}

// The backup's dump directory, between two dumps and during the clean-up before them.
TEST_F(StandRace, TheBackupsDumpsNeverReachARootOnlyTarget) {
  ASSERT_TRUE(helper_->answer(hc::req::MariadbCreateDb{"racedb"}).response);
  race({{".halvenore-backup-tmp", true}, {".halvenore-backup-tmp/racedb.sql", false}});
  const hc::Path h = "/home/racer";
  ask_many("dump", [&](int) { return hc::req::MariadbDumpDb{"racedb", "/home/racer/.halvenore-backup-tmp/racedb.sql", uid, uid}; });
  ask_many("import", [&](int) { return hc::req::MariadbImportDump{"racedb", "/home/racer/.halvenore-backup-tmp/racedb.sql", true}; });
  ask_many("clean-up", [&](int) { return hc::req::CleanupBackupTemp{h}; });
  std::cout << "the racer swapped " << swaps_->load() << " times\n";
}

// A copy made for a tenant is the tenant's from its first byte: a watcher that looks at the
// copy while it is being made never sees it root's with a set-id bit, and it ends the
// account's without one.
TEST_F(StandRace, ACopyOfASetIdFileIsNeverRootsNorSetId) {
  const hc::Path h = "/home/racer";
  ASSERT_TRUE(helper_->answer(hc::req::FsWriteFile{uid, h, "shell", hc::to_bytes(std::string(8 << 20, 'x')), 0755}).response);
  ASSERT_EQ(::chmod((home_ / "shell").c_str(), 04755), 0);  // the tenant's own set-user-id file
  std::atomic<bool> done{false};
  std::atomic<int> root_setid_seen{0}, looks{0};
  std::thread watcher([&] {
    while (!done.load()) {
      for (int i = 0; i < 10; ++i) {
        struct stat st {};
        if (::lstat((home_ / ("copy-" + std::to_string(i))).c_str(), &st) == 0) {
          looks.fetch_add(1);
          if (st.st_uid == 0 && (st.st_mode & 06000) != 0) root_setid_seen.fetch_add(1);
        }
      }
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto a = helper_->answer(hc::req::FsCopy{uid, h, "shell", "copy-" + std::to_string(i)});
    EXPECT_TRUE(a.response) << a.message;
  }
  done = true;
  watcher.join();
  EXPECT_EQ(root_setid_seen.load(), 0);
  for (int i = 0; i < 10; ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat((home_ / ("copy-" + std::to_string(i))).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  std::cout << "the watcher looked at the copies " << looks.load() << " times\n";
}

// Trees far deeper than any path names are walked without recursion: each verb that removes one
// removes it whole, and the helper answers after (a deletion through the file routes is tried
// with the route).
TEST_F(Stand, TreesThirtyThousandLevelsDeepAreRemovedByEveryVerbThatRemoves) {
  // The top is the account's but for a restore's staging, which is the helper's own.
  const auto chain = [&](const fs::path& top, bool accounts) {
    fs::create_directories(top);
    if (accounts && ::geteuid() == 0) ASSERT_EQ(::lchown(top.c_str(), 1, 1), 0);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 30'000; ++i) {
      ASSERT_EQ(::mkdirat(at, "d", 0755), 0) << std::strerror(errno);
      if (::geteuid() == 0) ASSERT_EQ(::fchownat(at, "d", 1, 1, AT_SYMLINK_NOFOLLOW), 0);
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      ASSERT_GE(next, 0);
      at = next;
    }
    ::close(at);
  };
  const struct {
    std::string name;
    fs::path top;
    bool accounts;
    hc::Request request;
  } cases[] = {
      {"a backup's clean-up", home_ / ".halvenore-backup-tmp", true, hc::req::CleanupBackupTemp{"/home/u1"}},
      {"a restore's staging", sb_ / "root/home/.restore-u1", false, hc::req::DeleteRestoreStaging{"/home/.restore-u1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    give_home();
    chain(c.top, c.accounts);
    ok(c.request);
    EXPECT_FALSE(fs::exists(c.top));
    ok(hc::req::FsReadDir{1, "/home/u1", ""});
  }
  // Nor does the helper make a directory deeper than a path may name.
  std::string deep;
  for (int i = 0; i < 257; ++i) deep += (i ? "/" : "") + std::string("d");
  auto a = helper_->answer(hc::req::FsMkdir{1, "/home/u1", deep, 0755});
  ASSERT_FALSE(a.response);
  EXPECT_EQ(a.code, hc::refusal::bound_passed);
  EXPECT_FALSE(fs::exists(home_ / "d"));
}

TEST_F(Stand, ListsEveryKindOfEntryByNameAsLstatSeesIt) {
  const hc::Path h = "/home/u1";
  const fs::path d = home_ / "mixed";
  fs::create_directories(d / "a-dir");
  fs::permissions(d / "a-dir", fs::perms(0750));
  { std::ofstream(d / "B.txt") << "abc"; }
  fs::permissions(d / "B.txt", fs::perms(0640));
  fs::create_symlink("nowhere", d / "c-link");  // dangling: the link itself is listed
  ASSERT_EQ(::mkfifo((d / "d-fifo").c_str(), 0600), 0);
  { std::ofstream(d / "\xC3\xA9t\xC3\xA9 \"q\"") << ""; }
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "B.txt").c_str(), times, 0), 0);

  auto listed = ok(hc::req::FsReadDir{1, h, "mixed"});
  ASSERT_TRUE(listed.is<hc::resp::FsDirListed>());
  const auto& entries = listed.get_if<hc::resp::FsDirListed>()->listing.entries;
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::pair<std::string, hc::FsEntryKind>> expected = {
      {"B.txt", hc::FsEntryKind::File},   {"a-dir", hc::FsEntryKind::Dir},
      {"c-link", hc::FsEntryKind::Symlink}, {"d-fifo", hc::FsEntryKind::Other},
      {"\xC3\xA9t\xC3\xA9 \"q\"", hc::FsEntryKind::File},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(entries[i].kind, expected[i].second);
    struct stat st {};
    ASSERT_EQ(::lstat((d / expected[i].first).c_str(), &st), 0);
    EXPECT_EQ(entries[i].mode, st.st_mode & 07777);
    EXPECT_EQ(entries[i].mtime_unix, st.st_mtime);
    EXPECT_EQ(entries[i].size, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0u);
  }
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[0].mode, 0640u);
  EXPECT_EQ(entries[0].mtime_unix, -86400);
  EXPECT_EQ(entries[1].mode, 0750u);

  fs::create_directories(home_ / "empty");
  EXPECT_TRUE(ok(hc::req::FsReadDir{1, h, "empty"}).get_if<hc::resp::FsDirListed>()->listing.entries.empty());
  EXPECT_EQ(refused(hc::req::FsReadDir{1, h, "mixed/B.txt"}), "not a directory: mixed/B.txt");
  EXPECT_EQ(refused(hc::req::FsReadDir{1, h, "absent"}), "no such file or directory: absent");
}

TEST_F(Stand, StatefulVerbsRememberWhatTheyWereTold) {
  refused(hc::req::MariadbSetPassword{"app", "localhost", "*X"});
  ok(hc::req::MariadbCreateUser{"app", "localhost", "*X"});
  refused(hc::req::MariadbCreateUser{"app", "localhost", "*X"});
  ok(hc::req::MariadbCreateDb{"db1"});
  refused(hc::req::MariadbCreateDb{"db1"});
  auto dump = ok(hc::req::MariadbDumpDb{"db1", "/home/u1/db1.sql", 1, 1});
  EXPECT_EQ(dump.get_if<hc::resp::MariadbDbDumped>()->bytes_written, fs::file_size(home_ / "db1.sql"));
  EXPECT_FALSE(ok(hc::req::ReadAppStatus{"s"}).get_if<hc::resp::AppStatusReport>()->active);
  EXPECT_TRUE(ok(hc::req::AppControl{"s", hc::AppAction::Start}).get_if<hc::resp::AppControlled>()->active);
  auto status = ok(hc::req::ReadAppStatus{"s"});
  EXPECT_TRUE(status.get_if<hc::resp::AppStatusReport>()->active);
  EXPECT_EQ(status.get_if<hc::resp::AppStatusReport>()->sub_state, "running");
  ok(hc::req::SetUserQuota{1, {5000, 10}});
  ok(hc::req::FsWriteFile{1, "/home/u1", "f", hc::to_bytes("12345"), 0644});
  auto q = ok(hc::req::ReadUserQuota{1}).get_if<hc::resp::UserQuotaUsage>()->usage;
  EXPECT_EQ(q.disk_limit_bytes, 5000u);
  EXPECT_EQ(q.inode_limit, 10u);
  EXPECT_GE(q.disk_used_bytes, 5u);
  ok(hc::req::FirewallIpBlock{"198.51.100.1", "spam"});
  EXPECT_EQ(slurp(sb_ / "firewall/blocked"), "198.51.100.1 # spam\n");
  ok(hc::req::DeleteUser{"u1", true});
  EXPECT_FALSE(fs::exists(home_));
}

// The mail API token lands where the mail client reads it back, and a new one replaces it.
TEST_F(Stand, MailTokenIsReadBackFromTheHostPath) {
  refused(hc::req::FsReadConfigFile{"/etc/halvenore/mailcow_api.token"});
  ok(hc::req::MailcowApiTokenWrite{"first-token"});
  ok(hc::req::MailcowApiTokenWrite{"second"});
  auto read = ok(hc::req::FsReadConfigFile{"/etc/halvenore/mailcow_api.token"});
  ASSERT_NE(read.get_if<hc::resp::ConfigFileRead>(), nullptr);
  EXPECT_EQ(read.get_if<hc::resp::ConfigFileRead>()->contents.value, hc::to_bytes("second"));
  EXPECT_EQ(mode_of(sb_ / "root/etc/halvenore/mailcow_api.token"), 0600u);
}

// A host has one account per name and per uid: a second provisioning never takes over the
// first one's home. The same user asked for again (its first reply lost) is there: done.
TEST_F(Stand, ProvisionUserRefusesATakenNameOrUid) {
  ok(hc::req::ProvisionUser{"u1", 1, "/home/u1"});
  EXPECT_EQ(refused(hc::req::ProvisionUser{"u1", 1, "/home/elsewhere"}), "user u1 already exists");
  EXPECT_EQ(refused(hc::req::ProvisionUser{"u1", 2, "/home/other"}), "user u1 already exists");
  EXPECT_EQ(refused(hc::req::ProvisionUser{"u2", 1, "/home/u2"}), "uid 1 is already in use");
  EXPECT_FALSE(fs::exists(sb_ / "root/home/other"));
  ok(hc::req::DeleteUser{"u1", true});
  ok(hc::req::ProvisionUser{"u2", 1, "/home/u2"});
  ok(hc::req::ProvisionUser{"u1", 3, "/home/u1"});
}

// The host's sshd lets in only accounts whose jail is ready, each into its home for SFTP;
// every other account user, pending or never listed, is refused.
TEST_F(Stand, SshdConfigDeniesAccountUsersNotReady) {
  const auto conf = sb_ / "sshd" / "halvenord.conf";
  ok(hc::req::SshdConfigRender{{{"hv-b", "ready"}, {"hv-p", "pending"}, {"hv-a", "ready"}}});
  EXPECT_EQ(slurp(conf),
            "# development helper\n"
            "Match User hv-b,hv-a\n  ChrootDirectory %h\n  ForceCommand internal-sftp\n  AllowTcpForwarding no\n"
            "  X11Forwarding no\n"
            "Match User hv-*,!hv-b,!hv-a\n  PasswordAuthentication no\n  PubkeyAuthentication no\n"
            "  KbdInteractiveAuthentication no\n  ForceCommand /usr/sbin/nologin\n");
  // Nobody ready: every account user is refused.
  ok(hc::req::SshdConfigRender{{{"hv-p", "pending"}}});
  EXPECT_EQ(slurp(conf),
            "# development helper\n"
            "Match User hv-*\n  PasswordAuthentication no\n  PubkeyAuthentication no\n"
            "  KbdInteractiveAuthentication no\n  ForceCommand /usr/sbin/nologin\n");
  // A name that would change the pattern list is refused, and the configuration stays.
  EXPECT_EQ(refused(hc::req::SshdConfigRender{{{"hv-x,!root", "ready"}}}), "invalid user name: hv-x,!root");
  EXPECT_NE(slurp(conf).find("Match User hv-*\n"), std::string::npos);
}

// With the vhost check a vhost is installed only when nginx -t accepts it together with every
// other installed vhost; otherwise the earlier file stays and the request fails.
TEST(StandNginxCheck, InstallsOnlyWhatNginxAcceptsWithTheOtherVhosts) {
  asio::io_context ioc;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("checked-" + std::to_string(++counter));
  auto h = DevHelper::create(ioc.get_executor(), dir / "sandbox", {.nginx_check = "nginx"});
  ASSERT_TRUE(h.has_value()) << h.error();
  const auto sb = (*h)->sandbox();
  const auto answer = [&](const std::string& site, const std::string& text) {
    return (*h)->answer(hc::req::WriteNginxVhost{site, hc::to_bytes(text)});
  };
  const std::string good_a =
      "server {\n    listen 80 default_server;\n    server_name a.example;\n"
      "    access_log /home/u1/sites/a/logs/access.log halvenore_json;\n"
      "    error_log /home/u1/sites/a/logs/error.log;\n    location / { try_files $uri =404; }\n}\n";
  auto a = answer("a", good_a);
  ASSERT_TRUE(a.response.has_value()) << a.message;
  EXPECT_TRUE(a.response->is<hc::resp::NginxVhostWritten>());
  EXPECT_EQ(slurp(sb / "nginx/a.conf"), good_a);
  // The log files it names are the helper's own (what the log verbs read), never the host's nor
  // the home's.
  EXPECT_TRUE(fs::is_directory(sb / "logs/sites/a"));
  EXPECT_FALSE(fs::exists(sb / "root/home/u1/sites/a/logs"));

  const struct {
    const char* what;
    std::string site;
    std::string text;
    std::string verdict;  // a piece of nginx's complaint
  } refused[] = {
      {"a broken replacement", "a", "server {\n    listen 80;\n    location / {\n}\n", "unexpected end of file"},
      {"a broken new vhost", "b", "server { listen 80; return 301 $nowhere; }\n", "unknown \"nowhere\" variable"},
      {"a vhost that clashes with another", "b", "server { listen 80 default_server; server_name b.example; }\n",
       "duplicate default server"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto answered = answer(r.site, r.text);
    ASSERT_FALSE(answered.response.has_value());
    EXPECT_EQ(answered.code, dev_helper::operation_failed);
    EXPECT_TRUE(answered.message.starts_with("nginx -t refused the vhost of site " + r.site + ": "))
        << answered.message;
    EXPECT_NE(answered.message.find(r.verdict), std::string::npos) << answered.message;
    EXPECT_EQ(slurp(sb / "nginx/a.conf"), good_a);
    EXPECT_FALSE(fs::exists(sb / "nginx/b.conf"));
  }

  auto b = answer("b", "server { listen 80; server_name b.example; }\n");
  EXPECT_TRUE(b.response.has_value()) << b.message;
  // Deleting is never checked: fewer vhosts cannot break the others.
  EXPECT_TRUE((*h)->answer(hc::req::DeleteNginxVhost{"a"}).response.has_value());
  EXPECT_FALSE(fs::exists(sb / "nginx/a.conf"));
}

TEST(StandWire, StrictRequestReader) {
  auto good = dev_helper::decode_request(R"({"jsonrpc":"2.0","id":9,"verb":"firewall_ip_block","target":"1.2.3.4","reason":null})");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(good->id, 9u);
  EXPECT_EQ(good->request, hc::Request(hc::req::FirewallIpBlock{"1.2.3.4", std::nullopt}));
  struct Case {
    const char* line;
    std::int32_t code;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"{nope", dev_helper::parse_error, std::nullopt},
      {R"([1])", dev_helper::invalid_request, std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","verb":"ping"})", dev_helper::invalid_request, std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"verb":"pong"})", dev_helper::method_not_found, 3},
      {R"({"jsonrpc":"2.0","id":3,"verb":"firewall_ip_block","target":"x"})", dev_helper::invalid_params, 3},
      {R"({"jsonrpc":"2.0","id":3,"verb":"firewall_ip_block","reason":null,"target":"x"})", dev_helper::invalid_params, 3},
      {R"({"jsonrpc":"2.0","id":3,"verb":"ping","extra":1})", dev_helper::invalid_params, 3},
      {R"({"jsonrpc":"2.0","id":3,"verb":"fs_chmod","account_uid":1,"account_home":"/h","rel_path":"x","mode":65536})", dev_helper::invalid_params, 3},
      {R"({"jsonrpc":"2.0","id":3,"verb":"app_control","site_id":"s","action":"Start"})", dev_helper::invalid_params, 3},
  };
  for (const auto& c : cases) {
    auto r = dev_helper::decode_request(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().code, c.code) << c.line;
    EXPECT_EQ(r.error().id, c.id) << c.line;
  }
}

// A file or log reply written in pieces of any size is the same line.
TEST(StandWire, RepliesInPiecesAreTheWholeLine) {
  hc::Bytes bytes;
  for (unsigned b = 0; b < 700; ++b) bytes.push_back(static_cast<std::uint8_t>(b * 31 % 256));
  const std::vector<hc::Response> replies = {
      hc::resp::FsFileRead{bytes, bytes.size()},
      hc::resp::FsFileRead{hc::Bytes{}, 0},
      hc::resp::AccessLogLines{{"first", "", "a \"quoted\" one", "last"}, false},
  };
  for (const auto& r : replies) {
    const auto whole = dev_helper::encode_result(7, r);
    auto decoded = hc::decode_response(whole);
    ASSERT_TRUE(decoded.has_value() && std::holds_alternative<hc::Response>(decoded->outcome)) << whole;
    for (const std::size_t size : {1, 2, 5, 64}) {
      dev_helper::ReplyPieces pieces(7, r);
      std::string line, piece;
      while (pieces.next(piece, size)) line += piece;
      EXPECT_EQ(line, whole) << r.fmt() << " in pieces of " << size;
    }
  }
}

// An access log is cut into lines at its line feeds: a whole read keeps the file's last line
// feed as an empty last line, a tail keeps the last lines, a read bounded by max_bytes starts
// at its first whole line.
TEST_F(Stand, AnAccessLogIsReadAsItsLines) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string file;
    std::uint64_t max_bytes;
    std::optional<std::uint32_t> tail;
    Lines lines;
    bool truncated;
  } cases[] = {
      {"whole, last line feed kept", "a\nb\n", 100, std::nullopt, {"a", "b", ""}, false},
      {"whole, no last line feed", "a\nb", 100, std::nullopt, {"a", "b"}, false},
      {"whole, empty lines", "\n\na\n", 100, std::nullopt, {"", "", "a", ""}, false},
      {"whole, empty file", "", 100, std::nullopt, {}, false},
      {"newest bytes from the first whole line", "one\ntwo\nthree\n", 9, std::nullopt, {"three", ""}, true},
      {"newest bytes inside the last line", "one\ntwo", 2, std::nullopt, {}, true},
      {"tail of more lines", "e1\ne2\ne3\n", 100, 2, {"e2", "e3"}, true},
      {"tail of all lines", "e1\ne2\ne3\n", 100, 3, {"e1", "e2", "e3"}, false},
      {"tail past the lines", "e1\ne2", 100, 9, {"e1", "e2"}, false},
      {"tail of one, no last line feed", "e1\ne2", 100, 1, {"e2"}, true},
      {"tail over empty lines", "a\n\n\n", 100, 2, {"", ""}, true},
      {"tail of a lone line feed", "\n", 100, 1, {""}, false},
      {"tail of none", "e1\n", 100, 0, {}, true},
      {"tail of bounded bytes", "one\ntwo\nthree\nfour\n", 15, 1, {"four"}, true},
  };
  // Asked directly, and over the socket, where a whole read is sent as the file is read.
  ASSERT_TRUE(helper_->listen_unix((dir_ / "helper.sock").string()).has_value());
  auto client = hc::UnixHelperClient::create((dir_ / "helper.sock").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(sb_ / "logs/sites/s1");
    std::ofstream(sb_ / "logs/sites/s1/access.log", std::ios::binary | std::ios::trunc) << c.file;
    const hc::req::ReadAccessLog read{1, "/home/u1", "s1", "access", 0, c.max_bytes, c.tail};
    const auto r = ok(read);
    const auto* got = r.get_if<hc::resp::AccessLogLines>();
    ASSERT_NE(got, nullptr) << r.fmt();
    EXPECT_EQ(got->lines, c.lines);
    EXPECT_EQ(got->truncated, c.truncated);
    const auto sent = hv::test::run_co(ioc_, client->call(read), std::chrono::seconds(30));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_NE(sent->get_if<hc::resp::AccessLogLines>(), nullptr) << sent->fmt();
    EXPECT_EQ(*sent, r);
    if (c.tail) continue;
    // Read in pieces of a few bytes: lines and the first passed-over bytes cross pieces.
    const std::uint64_t size = c.file.size();
    const std::uint64_t start = size > c.max_bytes ? size - c.max_bytes : 0;
    const auto whole = dev_helper::encode_result(3, hc::resp::AccessLogLines{c.lines, c.truncated});
    for (const std::size_t piece_size : {1, 3, 64}) {
      auto fd = dev_helper::open_file(sb_ / "logs/sites/s1/access.log");
      ASSERT_TRUE(fd.has_value()) << fd.error();
      ASSERT_EQ(::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
      dev_helper::ReplyPieces pieces(3, dev_helper::LogFile{std::move(*fd), size - start, start > 0});
      std::string line, piece;
      while (pieces.next(piece, piece_size)) line += piece;
      EXPECT_EQ(line, whole) << "pieces of " << piece_size;
    }
  }
}

// A log written from its text is the line its lines would make, whatever the pieces.
TEST(StandWire, ALogWrittenFromItsTextIsTheLineOfItsLines) {
  const std::vector<dev_helper::LogText> logs = {
      {"a\n\"q\" \\\nlast\n", 0, true, false},
      {"cut\nkept\nand more", 4, false, true},
      {"", 0, false, false},
      {"\n", 0, false, true},
      {"x\n", 2, true, false},
  };
  for (const auto& log : logs) {
    const auto whole = dev_helper::encode_result(5, hc::resp::AccessLogLines{log.lines(), log.truncated});
    for (const std::size_t size : {1, 3, 64}) {
      dev_helper::ReplyPieces pieces(5, log);
      std::string line, piece;
      while (pieces.next(piece, size)) line += piece;
      EXPECT_EQ(line, whole) << "pieces of " << size;
    }
  }
}

// A file written as it is read is the line its bytes would make, whatever the pieces.
TEST_F(Stand, AFileWrittenAsItIsReadIsTheLineOfItsBytes) {
  fs::create_directories(dir_);
  for (const std::size_t length : {0u, 1u, 700u}) {
    hc::Bytes bytes;
    for (std::size_t b = 0; b < length; ++b) bytes.push_back(static_cast<std::uint8_t>(b * 31 % 256));
    const fs::path file = dir_ / ("file-" + std::to_string(length));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(length));
    const auto whole = dev_helper::encode_result(7, hc::resp::FsFileRead{bytes, length});
    for (const std::size_t size : {1, 5, 64}) {
      auto fd = dev_helper::open_file(file);
      ASSERT_TRUE(fd.has_value()) << fd.error();
      dev_helper::ReplyPieces pieces(7, std::move(*fd));
      std::string line, piece;
      while (pieces.next(piece, size)) line += piece;
      EXPECT_FALSE(pieces.failed());
      EXPECT_EQ(line, whole) << length << " bytes in pieces of " << size;
    }
  }
}

TEST(StandWire, RepliesAreWhatTheClientReads) {
  const std::vector<hc::Response> replies = {
      hc::resp::Pong{},
      hc::resp::FsDirListed{{{{"a\"b\n", hc::FsEntryKind::Dir, 1, 0755, -5}}}},
      hc::resp::ServiceStatusReport{{hc::ServiceState::Up, hc::ServiceState::Down, hc::ServiceState::Unknown, hc::ServiceState::Up}},
      hc::resp::FsFileRead{hc::Bytes{0, 10, 255}, 3},
      hc::resp::FsFileRead{hc::Bytes{}, 0},
      hc::resp::AccessLogLines{{"a \"b\" \\", "", "\x01\t"}, true},
      hc::resp::AccessLogLines{{}, false},
      hc::resp::AcmeIssued{"/c", "/k", -9223372036854775807 - 1},
      hc::resp::AppBuildResult{-2147483648, "o\xC3\xA9", ""},
  };
  for (const auto& r : replies) {
    auto decoded = hc::decode_response(dev_helper::encode_result(42, r));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->id, 42u);
    EXPECT_EQ(std::get<hc::Response>(decoded->outcome), r) << r.fmt();
  }
  auto e = hc::decode_response(dev_helper::encode_error(1, -32000, "no", boost::json::value{{"k", "v"}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<hc::RpcError>(e->outcome).data->at("k").as_string(), "v");
}

// A listing is written without a tree of JSON values, byte for byte as the tree would be
// written: every byte that needs escaping, text beyond ASCII, and the numbers' extremes.
TEST(StandWire, ADirectoryListingIsWrittenAsItsJsonTree) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  hc::FsDirListing listing;
  listing.entries = {
      {every_byte, hc::FsEntryKind::File, 18446744073709551615u, 4294967295u, -9223372036854775807 - 1},
      {"\xC3\xA9\xF0\x9F\x98\x80 \\\"", hc::FsEntryKind::Dir, 0, 0, 9223372036854775807},
      {"link", hc::FsEntryKind::Symlink, 0, 0777, 0},
      {"fifo", hc::FsEntryKind::Other, 0, 0600, -1},
  };
  for (const auto& l : {hc::FsDirListing{}, listing}) {
    const hc::Response r = hc::resp::FsDirListed{l};
    boost::json::object tree;
    tree.emplace("jsonrpc", "2.0");
    tree.emplace("id", 18446744073709551615u);
    tree.emplace("result", dev_helper::response_object(r));
    const std::string line = dev_helper::encode_result(18446744073709551615u, r);
    EXPECT_EQ(line, boost::json::serialize(tree));
    auto decoded = hc::decode_response(line);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(std::get<hc::Response>(decoded->outcome), r);
  }
}

TEST(StandPeers, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  asio::io_context ioc;
  auto h = DevHelper::create(ioc.get_executor(), fs::path(hv::test::temp_dir()) / "peers");
  ASSERT_TRUE(h.has_value());
  const std::string name = "halvenord-dev-peer-" + std::to_string(::getpid());
  ASSERT_TRUE((*h)->listen_unix(std::string(1, '\0') + name).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: connect, send a ping, and report whether any answer came (exit 0: none).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
    const char ping[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"verb\":\"ping\"}\n";
    (void)!::write(fd, ping, sizeof ping - 1);
    char buf[64];
    ::_exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
  }
  // The helper serves on this context while the child's exit is awaited.
  auto wait_child = [](pid_t pid) -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      t.expires_after(std::chrono::milliseconds(25));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  int ended = -2;
  try {
    ended = hv::test::run_co(ioc, wait_child(child), std::chrono::seconds(120));
  } catch (...) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    throw;
  }
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE((*h)->received().empty());
  (*h)->stop();
}

// The program, as scripts/dev starts it.
TEST(StandProgram, ServesOnItsSocketAndStopsOnSigterm) {
  const fs::path dir = fs::path(hv::test::temp_dir()) / "program";
  fs::create_directories(dir);
  const std::string sock = (dir / "helper.sock").string();
  const std::string exe = hv::test::build_dir() + "/tools/dev-helper/halvenord-dev-helper";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string sandbox = (dir / "sandbox").string();
    ::execl(exe.c_str(), exe.c_str(), "--socket", sock.c_str(), "--sandbox", sandbox.c_str(), "--nginx-check",
            "nginx", nullptr);
    ::_exit(127);
  }
  ASSERT_EQ(hv::test::wait_in_dir(dir, [&] { return fs::exists(sock); }, std::chrono::minutes(2), pid),
            hv::test::Waited::held);
  EXPECT_EQ(mode_of(sock) & 0777, 0600u);

  asio::io_context ioc;
  auto client = hc::UnixHelperClient::create(sock);
  auto pong = hv::test::run_co(ioc, client->call(hc::req::Ping{}), std::chrono::seconds(60));
  ASSERT_TRUE(pong.has_value()) << pong.error();
  EXPECT_TRUE(pong->is<hc::resp::Pong>());
  auto vhost = hv::test::run_co(ioc, client->call(hc::req::WriteNginxVhost{"s1", hc::to_bytes("server {}")}),
                                std::chrono::seconds(60));
  ASSERT_TRUE(vhost.has_value()) << vhost.error();
  EXPECT_EQ(slurp(dir / "sandbox/nginx/s1.conf"), "server {}");
  // --nginx-check: a vhost nginx refuses is not installed.
  auto broken = hv::test::run_co(ioc, client->call(hc::req::WriteNginxVhost{"s2", hc::to_bytes("server {")}),
                                 std::chrono::seconds(60));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text().find("nginx -t refused the vhost of site s2"), std::string::npos) << broken.error();
  EXPECT_FALSE(fs::exists(dir / "sandbox/nginx/s2.conf"));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StandProgram, UsageErrors) {
  const std::string exe = hv::test::build_dir() + "/tools/dev-helper/halvenord-dev-helper";
  const std::string missing = exe + " --sandbox /tmp/x >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 2);
  const std::string unknown = exe + " --socket /tmp/s --sandbox /tmp/x --bogus >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(unknown.c_str())), 2);
}

}  // namespace

namespace {

// The Git backend runs git and /bin/bash for real, in the sandbox's copy of the home.
class StandGit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(hv::test::temp_dir()) / ("dev-helper-git-" + std::to_string(++counter));
    dev_helper::DevHelperOptions options;
    options.git = dev_helper::GitBackend{(dir_ / "gitconfig").string()};
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", options);
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    // An account as a host has it: its user owns its home.
    ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{"u1", uid, "/home/u1"}).response);
    ASSERT_TRUE(helper_->answer(hc::req::FsMkdir{uid, "/home/u1", "site", 0750}).response);
  }
  DevHelper::Answer run(std::string program, std::vector<std::string> args, std::string cwd = "/home/u1/site",
                        std::uint32_t timeout = 30, std::uint32_t as = uid) {
    return helper_->answer(hc::req::GitSubprocess{as, "/home/u1", cwd, std::move(program), std::move(args), timeout});
  }
  // Numbers no user of the machine has.
  static constexpr std::uint32_t uid = 59001;
  static constexpr std::uint32_t other_uid = 59002;
  asio::io_context ioc_;
  fs::path dir_;
  std::shared_ptr<DevHelper> helper_;
};

TEST_F(StandGit, RunsGitAndBashInTheHomesCopyWithAClearedEnvironment) {
  ::setenv("HV_PROBE_OF_THE_TEST", "leaked", 1);
  auto a = run("/bin/bash", {"-c", "pwd; env; echo oops >&2; exit 3"});
  ::unsetenv("HV_PROBE_OF_THE_TEST");
  ASSERT_TRUE(a.response) << a.message;
  const auto& r = *a.response->get_if<hc::resp::SubprocessResult>();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stderr, "oops\n");
  EXPECT_TRUE(r.stdout.starts_with((helper_->sandbox() / "root/home/u1/site").string() + "\n")) << r.stdout;
  const std::vector<std::string> set{"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + (dir_ / "gitconfig").string(),
                                     "GIT_TERMINAL_PROMPT=0", "HOME=" + (helper_->sandbox() / "root/home/u1").string()};
  for (const std::string& line : set) {
    EXPECT_NE(r.stdout.find("\n" + line + "\n"), std::string::npos) << line << " in " << r.stdout;
  }
  EXPECT_EQ(r.stdout.find("HV_PROBE_OF_THE_TEST"), std::string::npos);

  // Git itself, from an argument list: no shell reads it.
  a = run("git", {"init", "-q", "; touch pwned"});
  ASSERT_TRUE(a.response) << a.message;
  EXPECT_TRUE(fs::exists(helper_->sandbox() / "root/home/u1/site/; touch pwned/.git"));
  EXPECT_FALSE(fs::exists(helper_->sandbox() / "root/home/u1/site/pwned"));
}

// A tenant's program (Git, its hooks, the post-deploy command) has its tenant's rights and no
// more: it cannot read the machine's shadow file, another home or a key only root may read, nor
// write into another home.
TEST_F(StandGit, ATenantsProgramRunsWithTheAccountsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  ASSERT_TRUE(helper_->answer(hc::req::ProvisionUser{"u2", other_uid, "/home/u2"}).response);
  ASSERT_TRUE(helper_->answer(hc::req::FsWriteFile{other_uid, "/home/u2", "secret", hc::to_bytes("u2-secret"), 0600})
                  .response);
  const fs::path key = dir_ / "keys" / "master.key";
  fs::create_directories(key.parent_path());
  fs::permissions(key.parent_path(), fs::perms::owner_all);
  { std::ofstream(key) << "master-secret"; }
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path other_home = helper_->sandbox() / "root/home/u2";
  const std::string probe = "id -u; id -g; id -G; cat /etc/shadow; cat " + (other_home / "secret").string() + "; cat " +
                            key.string() + "; echo x > " + (other_home / "planted").string() + "; echo end";
  auto a = run("/bin/bash", {"-c", probe});
  ASSERT_TRUE(a.response) << a.message;
  const auto& r = *a.response->get_if<hc::resp::SubprocessResult>();
  EXPECT_EQ(r.stdout, "59001\n59001\n59001\nend\n");
  EXPECT_EQ(r.stdout.find("root:"), std::string::npos);
  EXPECT_NE(r.stderr.find("/etc/shadow: Permission denied"), std::string::npos) << r.stderr;
  EXPECT_FALSE(fs::exists(other_home / "planted"));
  EXPECT_EQ(slurp(other_home / "secret"), "u2-secret");

  // A hook written into the repository through the file manager runs as the tenant too.
  ASSERT_TRUE(run("git", {"init", "-q"}).response);
  ASSERT_TRUE(helper_->answer(hc::req::FsWriteFile{uid, "/home/u1", "site/.git/hooks/post-checkout",
                                                   hc::to_bytes("#!/bin/sh\nid -u > ran-as\n"), 0755})
                  .response);
  ASSERT_TRUE(run("git", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"})
                  .response);
  a = run("git", {"checkout", "-q", "-b", "other"});
  ASSERT_TRUE(a.response) << a.message;
  EXPECT_EQ(slurp(helper_->sandbox() / "root/home/u1/site/ran-as"), "59001\n");
}

// Nothing runs as root, nor as a user that does not own the home it works in.
TEST_F(StandGit, NoProgramRunsAsRootOrAsAnotherAccount) {
  auto a = run("/bin/bash", {"-c", "touch as-root"}, "/home/u1/site", 30, 0);
  EXPECT_FALSE(a.response);
  EXPECT_NE(a.message.find("never runs as root"), std::string::npos) << a.message;
  if (::geteuid() == 0) {
    a = run("/bin/bash", {"-c", "touch as-other"}, "/home/u1/site", 30, other_uid);
    EXPECT_FALSE(a.response);
    EXPECT_NE(a.message.find("does not belong to uid 59002"), std::string::npos) << a.message;
  }
  EXPECT_FALSE(fs::exists(helper_->sandbox() / "root/home/u1/site/as-root"));
  EXPECT_FALSE(fs::exists(helper_->sandbox() / "root/home/u1/site/as-other"));
}

// Commands in one document root (a daemon's fetch, and the fetch of the job's next attempt or of
// another daemon's) run one after the other, never side by side; a command in another document
// root does not wait for them.
TEST_F(StandGit, CommandsInOneDocumentRootRunOneAtATime) {
  ASSERT_TRUE(helper_->answer(hc::req::FsMkdir{uid, "/home/u1", "other", 0750}).response);
  const fs::path home = helper_->sandbox() / "root/home/u1";
  // Each waits, once in, until the test lets it go on.
  const std::string step = "echo in >> log; while [ ! -e ../go ]; do sleep 0.02; done; echo out >> log";
  std::atomic<int> ok{0};
  std::vector<std::jthread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      if (run("/bin/bash", {"-c", step}).response) ++ok;
    });
  }
  // Once one has written its line, another could have written its own only by running beside it.
  hv::test::wait_in_dir(home / "site", [&] { return !slurp(home / "site/log").empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(slurp(home / "site/log"), "in\n") << "the commands did not start one at a time";
  // One holds the site; another site's command goes through meanwhile.
  auto other = std::async(std::launch::async, [&] { return run("/bin/bash", {"-c", "true"}, "/home/u1/other"); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "another site's command waited";
  EXPECT_TRUE(other.get().response);
  std::ofstream(home / "go") << "";
  runs.clear();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(slurp(home / "site/log"), "in\nout\nin\nout\nin\nout\n");
}

TEST_F(StandGit, OtherProgramsAndDirectoriesOutsideTheHomeAreRefused) {
  EXPECT_FALSE(run("touch", {"x"}).response);
  EXPECT_FALSE(run("/usr/bin/git", {"status"}).response);
  EXPECT_FALSE(run("git", {"status"}, "/etc").response);
  EXPECT_FALSE(run("git", {"status"}, "/home/u1/../u2").response);
  EXPECT_FALSE(run("git", {"status"}, "/home/u1/missing").response);
  // Nor a working directory reached through a link, at any depth.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", helper_->sandbox() / "root/home/u1/site/link");
  EXPECT_FALSE(run("/bin/bash", {"-c", "touch x"}, "/home/u1/site/link").response);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/x"));
  EXPECT_FALSE(fs::exists(helper_->sandbox() / "root/home/u1/site/x"));
}

TEST_F(StandGit, ACommandPastItsTimeOutIsKilledWithWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The shell's child would outlive a kill of the shell alone.
  auto a = run("/bin/bash", {"-c", "(sleep 300) & sleep 300"}, "/home/u1/site", 2);
  ASSERT_TRUE(a.response) << a.message;
  const auto& r = *a.response->get_if<hc::resp::SubprocessResult>();
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_TRUE(r.stderr.ends_with("timed out after 2 s\n")) << r.stderr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(200));
  // The child is killed with the shell.
  if (::geteuid() == 0) EXPECT_TRUE(processes_of(uid).empty());
}

// A program starts with every signal at its default and none blocked, whatever the helper itself
// ignores (SIGPIPE): a pipeline whose reader stops early ends quietly.
TEST_F(StandGit, AProgramStartsWithSignalsAtTheirDefaults) {
  // The helper's own process ignores SIGPIPE, as the test's does.
  auto a = run("/bin/bash", {"-c", "yes | head -c 2"});
  ASSERT_TRUE(a.response) << a.message;
  auto r = *a.response->get_if<hc::resp::SubprocessResult>();
  EXPECT_EQ(r.exit_code, 0) << r.stderr;
  EXPECT_EQ(r.stdout, "y\n");
  EXPECT_EQ(r.stderr, "");
  a = run("/bin/bash", {"-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  ASSERT_TRUE(a.response) << a.message;
  r = *a.response->get_if<hc::resp::SubprocessResult>();
  EXPECT_EQ(r.stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << r.stderr;
}

// A hook that leaves programs behind, in its process group or in a session of their own, leaves
// nothing running once it has returned.
TEST_F(StandGit, NothingAHookStartedOutlivesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  ASSERT_TRUE(processes_of(uid).empty());
  for (const std::string hook : {"sleep 300 & setsid sleep 300 & echo started",
                                 "(setsid sh -c 'sleep 300 & exec sleep 300' &) ; echo started"}) {
    SCOPED_TRACE(hook);
    auto a = run("/bin/bash", {"-c", hook}, "/home/u1/site", 120);
    ASSERT_TRUE(a.response) << a.message;
    EXPECT_EQ(a.response->get_if<hc::resp::SubprocessResult>()->exit_code, 0);
    EXPECT_EQ(a.response->get_if<hc::resp::SubprocessResult>()->stdout, "started\n");
    EXPECT_TRUE(processes_of(uid).empty());
  }
  // At its time-out, nothing of what it started survives either.
  auto a = run("/bin/bash", {"-c", "setsid sleep 300 & sleep 300"}, "/home/u1/site", 1);
  ASSERT_TRUE(a.response) << a.message;
  EXPECT_EQ(a.response->get_if<hc::resp::SubprocessResult>()->exit_code, 124);
  EXPECT_TRUE(processes_of(uid).empty());
}

// The ExecStart of an application that prints `before`, leaves programs behind and then listens
// on its PORT (node, from an argument list).
std::string listening_app(const std::string& before) {
  return "/bin/bash -c \"" + before +
         "; sleep 300 & setsid sleep 300 & exec /usr/bin/node -e 'require(\\\"net\\\").createServer()"
         ".listen(process.env.PORT, \\\"127.0.0.1\\\")'\"";
}

// With the application backend, a site's application runs as its unit says, as its account,
// and its status is the process's: running once it listens on its port.
TEST(StandApps, AnApplicationRunsAsItsUnitSaysAndEndsWhenStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the account needs root";
  // No user of the machine has it, nor another test run at the same time.
  const std::uint32_t uid = 400000 + static_cast<std::uint32_t>(::getpid()) * 2;
  asio::io_context ioc;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("dev-helper-apps-" + std::to_string(++counter));
  dev_helper::DevHelperOptions options;
  options.run_apps = true;
  auto h = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(h.has_value()) << h.error();
  auto& helper = **h;
  const auto ok = [&](hc::Request r) {
    auto a = helper.answer(r);
    EXPECT_TRUE(a.response) << a.message;
    return a.response.value_or(hc::Response{});
  };
  ok(hc::req::ProvisionUser{"appuser", uid, "/home/appuser"});
  ok(hc::req::FsMkdir{uid, "/home/appuser", "sites/app", 0750});
  const auto port = std::to_string(hv::test::free_port());
  const auto unit = [&](const std::string& site, const std::string& exec) {
    ok(hc::req::WriteAppUnit{site, hc::to_bytes("[Service]\nUser=appuser\nWorkingDirectory=/home/appuser/sites/app\n"
                                                "ExecStart=" + exec + "\nEnvironment=PORT=" + port + "\n"
                                                "EnvironmentFile=/run/halvenore/app-env/" + site + ".env\n")});
  };
  unit("s1", listening_app("echo port=$PORT greeting=$GREETING uid=$(id -u) cwd=$(pwd)"));
  ok(hc::req::WriteAppEnv{"s1", uid, hc::to_bytes("GREETING=\"hello \\\"there\\\"\"\n")});
  EXPECT_TRUE(ok(hc::req::AppControl{"s1", hc::AppAction::Start}).get_if<hc::resp::AppControlled>()->active);
  // Running once it listens (the process runs on its own meanwhile).
  hc::resp::AppStatusReport status;
  for (status = *ok(hc::req::ReadAppStatus{"s1"}).get_if<hc::resp::AppStatusReport>(); status.sub_state == "start";
       status = *ok(hc::req::ReadAppStatus{"s1"}).get_if<hc::resp::AppStatusReport>())
    std::this_thread::yield();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.sub_state, "running");
  // Its first line, once it is written.
  std::vector<std::string> lines;
  while (lines.empty()) {
    lines = ok(hc::req::ReadAppLogs{"s1", 10}).get_if<hc::resp::AppLogLines>()->lines;
    if (lines.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(lines.front(), "port=" + port + " greeting=hello \"there\" uid=" + std::to_string(uid) + " cwd=" +
                               (helper.sandbox() / "root/home/appuser/sites/app").string());
  // Stopped: the application and whatever it started are gone.
  EXPECT_FALSE(ok(hc::req::AppControl{"s1", hc::AppAction::Stop}).get_if<hc::resp::AppControlled>()->active);
  EXPECT_FALSE(ok(hc::req::ReadAppStatus{"s1"}).get_if<hc::resp::AppStatusReport>()->active);
  EXPECT_TRUE(processes_of(uid).empty());

  // An application that ends by itself is reported with its exit status.
  unit("s2", "/bin/bash -c \"exit 3\"");
  EXPECT_TRUE(helper.answer(hc::req::AppControl{"s2", hc::AppAction::Start}).response);
  hc::resp::AppStatusReport report{true, "", 0};
  while (report.active || report.sub_state == "start") report = *ok(hc::req::ReadAppStatus{"s2"}).get_if<hc::resp::AppStatusReport>();
  EXPECT_EQ(report.sub_state, "failed");
  EXPECT_EQ(report.exec_main_status, 3);
  // Nothing runs as root, nor without a unit.
  ok(hc::req::WriteAppUnit{"s3", hc::to_bytes("[Service]\nUser=root\nWorkingDirectory=/root\nExecStart=/bin/true\n")});
  EXPECT_FALSE(helper.answer(hc::req::AppControl{"s3", hc::AppAction::Start}).response);
  EXPECT_FALSE(helper.answer(hc::req::AppControl{"nounit", hc::AppAction::Start}).response);
}

// As an enabled unit comes back with its host, an application last started runs again when the
// helper starts again; one last stopped stays stopped.
TEST(StandApps, AStartedApplicationRunsAgainWhenTheHelperStartsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as the account needs root";
  // No user of the machine has it, nor another test run at the same time.
  const std::uint32_t uid = 400000 + static_cast<std::uint32_t>(::getpid()) * 2 + 1;
  asio::io_context ioc;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("dev-helper-apps-again-" + std::to_string(++counter));
  dev_helper::DevHelperOptions options;
  options.run_apps = true;
  const auto start = [&] {
    auto h = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
    EXPECT_TRUE(h.has_value()) << h.error();
    return h.value_or(nullptr);
  };
  auto helper = start();
  ASSERT_NE(helper, nullptr);
  const auto ok = [&](hc::Request r) {
    auto a = helper->answer(r);
    EXPECT_TRUE(a.response) << a.message;
    return a.response.value_or(hc::Response{});
  };
  const auto active = [&](const std::string& site) {
    return ok(hc::req::ReadAppStatus{site}).get_if<hc::resp::AppStatusReport>()->active;
  };
  ok(hc::req::ProvisionUser{"appuser", uid, "/home/appuser"});
  ok(hc::req::FsMkdir{uid, "/home/appuser", "app", 0750});
  for (const std::string site : {"kept", "stopped"}) {
    ok(hc::req::WriteAppUnit{site, hc::to_bytes("[Service]\nUser=appuser\nWorkingDirectory=/home/appuser/app\n"
                                                "ExecStart=/bin/sleep 300\n")});
    ok(hc::req::AppControl{site, hc::AppAction::Start});
  }
  ok(hc::req::AppControl{"stopped", hc::AppAction::Stop});

  helper.reset();
  EXPECT_TRUE(processes_of(uid).empty());
  helper = start();
  ASSERT_NE(helper, nullptr);
  EXPECT_TRUE(active("kept"));
  EXPECT_FALSE(active("stopped"));

  ok(hc::req::AppControl{"kept", hc::AppAction::Stop});
  helper.reset();
  helper = start();
  ASSERT_NE(helper, nullptr);
  EXPECT_FALSE(active("kept"));
  EXPECT_TRUE(processes_of(uid).empty());
}

TEST(StandScript, AScriptedReplyAnswersTheVerbAsManyTimesAsAsked) {
  asio::io_context ioc;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("dev-helper-script-" + std::to_string(++counter));
  auto h = DevHelper::create(ioc.get_executor(), dir / "sandbox");
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE((*h)->listen_unix((dir / "helper.sock").string()).has_value());
  (*h)->script(hc::Verb::ReadAppStatus,
               dev_helper::Fault::replying(hc::resp::AppStatusReport{false, "failed", 137}).repeat(2));
  auto client = hc::UnixHelperClient::create((dir / "helper.sock").string());
  auto ask = [](std::shared_ptr<hc::HelperClient> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await c->call(hc::req::ReadAppStatus{"site-1"});
      out.push_back(r ? r->fmt() : r.error().text());
    }
    co_return out;
  };
  const auto got = hv::test::run_co(ioc, ask(client), std::chrono::seconds(30));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NE(got[0].find("137"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("failed"), std::string::npos) << got[0];
  // Then the stand-in's own answer: no application was started.
  EXPECT_NE(got[2].find("dead"), std::string::npos) << got[2];
  (*h)->stop();
}

}  // namespace
