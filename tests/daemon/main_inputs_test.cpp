/*
 * Checks the readers that turn key files, certificates and one configured checksum into start-up
 * values. A test typically writes a file with chosen bytes and mode into the fixture's directory,
 * calls a reader, and compares the content or the full error text. The lower readers,
 * read_key_file and read_ca_keypair, report "io" or "invalid key file" errors, and load_master_key
 * and load_internal_ca put "config error" and the failed step in front. Private keys of the
 * daemon, CA and panel share one rule on file modes, which is also tested directly over the whole
 * range of modes. The texts are compared to the letter, so rewording an error means changing the
 * expectations here.
 */
#include "daemon/main_inputs.hpp"

#include "support/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvenord::main {
namespace {

namespace fs = std::filesystem;

class KeyFiles : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so temp_dir() is called anew for each and a
  // test cannot rely on files written by another.
  fs::path dir = hv::test::temp_dir();

  // Replaces the file if it exists, so a loop can write the same name under one mode after another
  // and hold a single path throughout.
  fs::path write(const std::string& name, std::string_view content, mode_t mode) {
    const fs::path p = dir / name;
    // An earlier round may have left the file without write permission, as with 0400, and
    // reopening it would then fail for a user other than root. Removing a name that does not exist
    // is not an error.
    fs::remove(p);
    {
      // The inner block closes the stream, so the bytes are on file before the mode is set and a
      // reader opens it.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // The mode is set explicitly because the umask trims the one given at creation: under 022, a
    // wanted 0666 would end up as 0644.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // Gives 1, 8, 15 and so on, up to 218 for the 32nd byte. The bytes differ from each other, so a
  // shifted or reordered read shows, and from the 20th (134) on they are not ASCII, so a reader
  // that demanded UTF-8 text would fail.
  static std::string key_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 + 1);
    return s;
  }
};

// ---- the permission rule ----

TEST(KeyMode, AdmitsExactly0600And0640) {
  int admitted = 0;
  for (mode_t m = 0; m <= 0777; ++m) {
    const ModeCheck c = check_key_mode(m);
    if ((m & 07) != 0) {
      EXPECT_EQ(c, ModeCheck::WorldAccessible) << std::oct << m;
    } else if (c == ModeCheck::Ok) {
      ++admitted;
      EXPECT_TRUE(m == 0600 || m == 0640) << std::oct << m;
    }
  }
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(check_key_mode(04600), ModeCheck::Ok) << "set-id and sticky bits are ignored";
  // The octal text has no leading zero and no padding, which is the form the error messages below
  // contain.
  EXPECT_EQ(octal_mode(0644), "644");
  EXPECT_EQ(octal_mode(0004), "4");
}

// ---- the master key ----

TEST_F(KeyFiles, MasterKeyByMode) {
  struct Case {
    mode_t mode;
    std::string error;  // empty: accepted
  };
  // Bits for others are judged first, so 0604 is called world-accessible and not merely
  // unexpected. The rest must match exactly: 0400 is refused though it is stricter than 0600. The
  // owner can read the file in each of these modes, so a refusal comes from the mode check and not
  // from opening the file.
  const std::vector<Case> cases{
      {0600, ""},
      {0640, ""},
      {0604, "invalid key file: key file is world-accessible (mode 604); refuse to load"},
      {0644, "invalid key file: key file is world-accessible (mode 644); refuse to load"},
      {0601, "invalid key file: key file is world-accessible (mode 601); refuse to load"},
      {0400, "invalid key file: expected mode 0600 or 0640, got 400"},
      {0700, "invalid key file: expected mode 0600 or 0640, got 700"},
      {0660, "invalid key file: expected mode 0600 or 0640, got 660"},
      {0620, "invalid key file: expected mode 0600 or 0640, got 620"},
  };
  const std::string content = key_bytes(32);
  for (const auto& c : cases) {
    const fs::path p = write("master.key", content, c.mode);
    auto r = read_key_file(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << std::oct << c.mode << ": " << r.error().to_string();
      EXPECT_EQ(std::string(r->begin(), r->end()), content);
    } else {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// With mode 0640 and a foreign owner the key still loads, so the mode alone decides. Root can read
// the file whoever owns it, which leaves ownership as the one thing that varies.
TEST_F(KeyFiles, MasterKeyOwnerIsNotExamined) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const fs::path p = write("foreign.key", key_bytes(32), 0640);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(read_key_file(p));
}

// The first file is wrong in both length and mode, and the length is what gets reported. A
// trailing line feed is not trimmed but counted, giving 33, because any byte may belong to a
// binary key.
TEST_F(KeyFiles, MasterKeyLengthIsCheckedBeforeTheMode) {
  auto r = read_key_file(write("short.key", key_bytes(31), 0644));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, secretbox::SecretBoxError::Kind::InvalidKeyFile);
  EXPECT_EQ(r.error().message, "expected exactly 32 bytes; got length 31");

  auto with_newline = read_key_file(write("newline.key", key_bytes(32) + "\n", 0600));
  ASSERT_FALSE(with_newline);
  EXPECT_EQ(with_newline.error().message, "expected exactly 32 bytes; got length 33");

  auto empty = read_key_file(write("empty.key", "", 0600));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "expected exactly 32 bytes; got length 0");
}

TEST_F(KeyFiles, MissingMasterKeyReportsTheReadError) {
  const fs::path p = dir / "absent.key";
  auto r = read_key_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, secretbox::SecretBoxError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "io: " + p.string() + ": No such file or directory (os error 2)");
}

// The check must follow the link, since on Linux a symlink's own mode is 0777 and would be
// refused. Changing only the target's mode then turns the same link from accepted to refused.
TEST_F(KeyFiles, MasterKeyThroughASymlinkUsesTheTargetsMode) {
  const fs::path target = write("target.key", key_bytes(32), 0600);
  const fs::path link = dir / "link.key";
  fs::create_symlink(target, link);
  EXPECT_TRUE(read_key_file(link));
  ::chmod(target.c_str(), 0644);
  EXPECT_FALSE(read_key_file(link));
}

// The text is built in three layers: the loader's step, the kind of error, and the detail from the
// mode check.
TEST_F(KeyFiles, LoadMasterKeyGivesTheWholeChain) {
  auto r = load_master_key(write("m.key", key_bytes(32), 0644));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "config error: load master key: invalid key file: key file is world-accessible (mode 644); refuse to load");
}

// ---- the internal CA ----

TEST_F(KeyFiles, CaKeypairReadsBothTexts) {
  const fs::path cert = write("ca.crt", "-----BEGIN CERTIFICATE-----\nx\n", 0666);  // cert mode not examined
  const fs::path key = write("ca.key", "not a PEM at all", 0640);                      // content not examined
  auto r = read_ca_keypair(cert, key);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->ca_cert_pem, "-----BEGIN CERTIFICATE-----\nx\n");
  EXPECT_EQ(r->ca_key_pem, "not a PEM at all");
}

// The CA key has no length check, so three bytes pass. Its messages name the path, which the
// master key's mode errors do not.
TEST_F(KeyFiles, CaKeyByMode) {
  const fs::path cert = write("ca.crt", "cert", 0644);
  struct Case {
    mode_t mode;
    std::string error;
  };
  // Fixed before the table because the expected texts contain it; each round rewrites the file at
  // this same path.
  const fs::path key_path = dir / "ca.key";
  const std::vector<Case> cases{
      {0600, ""},
      {0640, ""},
      {0644, "invalid key file: key file is world-accessible (mode 644) at " + key_path.string()},
      {0400, "invalid key file: expected mode 0600 or 0640 on " + key_path.string() + ", got 400"},
      {0660, "invalid key file: expected mode 0600 or 0640 on " + key_path.string() + ", got 660"},
  };
  for (const auto& c : cases) {
    write("ca.key", "key", c.mode);
    auto r = read_ca_keypair(cert, key_path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << std::oct << c.mode;
    } else {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// With two files read by one call, the words "read cert" or "read key" and the path tell which of
// them failed.
TEST_F(KeyFiles, CaReadErrorsNameTheFile) {
  const fs::path cert = write("ca.crt", "cert", 0644);
  const fs::path key = write("ca.key", "key", 0600);
  const fs::path missing = dir / "missing";

  auto no_cert = read_ca_keypair(missing, key);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().to_string(), "io: read cert " + missing.string() + ": No such file or directory (os error 2)");

  auto no_key = read_ca_keypair(cert, missing);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "io: read key " + missing.string() + ": No such file or directory (os error 2)");

  // The byte 0xff never occurs in UTF-8, so the file opens and reads well but is refused as text.
  const fs::path binary = write("bin.crt", "\xff\xfe", 0644);
  auto not_text = read_ca_keypair(binary, key);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().to_string(), "io: read cert " + binary.string() + ": stream did not contain valid UTF-8");

  auto wrapped = load_internal_ca(cert, write("open.key", "key", 0644));
  ASSERT_FALSE(wrapped);
  // Only the start is compared, as the rest is the path of the temporary key file.
  EXPECT_TRUE(wrapped.error().to_string().starts_with(
      "config error: load internal CA: invalid key file: key file is world-accessible (mode 644) at "));
}

// ---- panel certificate and key ----

TEST_F(KeyFiles, PanelCertificateIsReadWithoutChecks) {
  // Neither a mode open to all nor content that is not PEM is refused at this point.
  auto cert = read_panel_cert(write("panel.crt", "CERT", 0666));
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, "CERT");
}

// The detail is worded as for the CA key, path included, but "config error: read panel key" stands
// where "invalid key file" did.
TEST_F(KeyFiles, PanelKeyFollowsTheCaKeyRule) {
  const fs::path p = dir / "panel.key";
  struct Case {
    mode_t mode;
    std::string error;
  };
  const std::vector<Case> cases{
      {0600, ""},
      {0640, ""},
      {0644, "config error: read panel key: key file is world-accessible (mode 644) at " + p.string()},
      {0400, "config error: read panel key: expected mode 0600 or 0640 on " + p.string() + ", got 400"},
  };
  for (const auto& c : cases) {
    write("panel.key", "KEY", c.mode);
    auto key = read_panel_key(p);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << std::oct << c.mode;
      EXPECT_EQ(*key, "KEY");
    } else {
      ASSERT_FALSE(key) << std::oct << c.mode;
      EXPECT_EQ(key.error().to_string(), c.error);
    }
  }
}

// Unlike the CA reader, these errors carry the system's text without the path.
TEST_F(KeyFiles, PanelFilesReadErrors) {

  auto missing = read_panel_key(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "config error: read panel key: No such file or directory (os error 2)");
  EXPECT_EQ(read_panel_cert(dir / "nope").error().to_string(),
            "config error: read panel cert: No such file or directory (os error 2)");
}

// ---- the two other 32-byte keys ----

TEST_F(KeyFiles, SignOnAndWebhookKeys) {
  auto ok = read_pma_signon_key(write("pma.key", key_bytes(32), 0644));  // mode not examined
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), key_bytes(32));

  // As with the master key, a line feed at the end counts as a byte and makes the key too long.
  auto long_pma = read_pma_signon_key(write("pma33.key", key_bytes(32) + "\n", 0600));
  ASSERT_FALSE(long_pma);
  EXPECT_EQ(long_pma.error().to_string(), "config error: pma_signon_key must be exactly 32 bytes; got 33");

  auto short_hook = read_deploy_webhook_key(write("hook.key", key_bytes(16), 0600));
  ASSERT_FALSE(short_hook);
  EXPECT_EQ(short_hook.error().to_string(), "config error: deploy_webhook_key must be exactly 32 bytes; got 16");

  const fs::path missing = dir / "gone.key";
  EXPECT_EQ(read_pma_signon_key(missing).error().to_string(),
            "config error: read pma_signon_key " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_deploy_webhook_key(missing).error().to_string(),
            "config error: read deploy_webhook_key " + missing.string() + ": No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and fails only at the read itself, so this
  // covers a failure after a successful open.
  EXPECT_EQ(read_deploy_webhook_key(dir).error().to_string(),
            "config error: read deploy_webhook_key " + dir.string() + ": Is a directory (os error 21)");
}

// ---- PowerDNS key and WordPress checksum ----

TEST_F(KeyFiles, PowerDnsKeyIsTrimmed) {
  // This key is text, so blanks and the usual line feed at the end are dropped, where the 32-byte
  // keys keep each byte.
  auto key = read_powerdns_api_key(write("pdns", "  s3cret-key\n", 0600));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "s3cret-key");
  auto missing = read_powerdns_api_key(dir / "none");
  ASSERT_FALSE(missing);
  // The error is plain text without a "config error" prefix, so it is compared directly instead of
  // through to_string().
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The checksum is checked for form only, and is kept as written: the upper-case digits in the
// second quarter are not folded.
TEST(WordpressSha256, FormChecks) {
  const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  struct Case {
    std::string configured;
    std::string kept;   // empty: refused
    std::string error;
  };
  // The count in the message is taken after trimming, so three blanks report 0 bytes. It can read
  // 64 and still be a refusal, when a character is not a hex digit: 63 digits and a "g", or 32
  // digits, a blank and 31 more.
  const std::vector<Case> cases{
      {hex64, hex64, ""},
      {"  " + hex64 + "\n", hex64, ""},
      {"\u00A0" + hex64 + "\u3000", hex64, ""},
      {hex64.substr(1), "", "config error: wordpress_sha256 must be 64 hex chars; got 63 bytes"},
      {hex64.substr(0, 63) + "g", "", "config error: wordpress_sha256 must be 64 hex chars; got 64 bytes"},
      {hex64 + "0", "", "config error: wordpress_sha256 must be 64 hex chars; got 65 bytes"},
      {"   ", "", "config error: wordpress_sha256 must be 64 hex chars; got 0 bytes"},
      {hex64.substr(0, 32) + " " + hex64.substr(33), "",
       "config error: wordpress_sha256 must be 64 hex chars; got 64 bytes"},
  };
  for (const auto& c : cases) {
    auto r = check_wordpress_sha256(c.configured);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.configured;
      EXPECT_EQ(*r, c.kept);
    } else {
      ASSERT_FALSE(r) << c.configured;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvenord::main
