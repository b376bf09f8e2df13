/*
 * Loads the files and settings the daemon needs at start-up: keys, certificates, plain text files
 * and a configured checksum. Each file goes through one reader, which returns the bytes together
 * with the metadata of the same open descriptor. The loaders on top then check length, text
 * encoding or permissions and turn the outcome into a typed value or an error message. Three key
 * loaders apply the shared permission rule; the plain 32-byte keys, the certificates and the text
 * files skip it. Nothing is cached, so each call reads its file again.
 */
#include "daemon/main_inputs.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace halvenord::main {

namespace {

std::string errno_text(int err) {
  return error::io_error_text(std::error_code(err, std::system_category()));
}

// Overwrites a buffer over its whole allocation, then releases it.
void wipe(std::vector<std::uint8_t>& buf) noexcept {
  // The buffer is first grown to its capacity, which cannot reallocate, so bytes left beyond the
  // current size by an earlier shrink are overwritten too. OPENSSL_cleanse is used because a plain
  // memset before a release may be optimised away.
  if (buf.capacity() != 0) {
    buf.resize(buf.capacity());
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  // Swapping with an empty vector gives the allocation up; clear() would keep it.
  std::vector<std::uint8_t>().swap(buf);
}

// Closes the descriptor on every return path of the reader; -1 means nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A whole file and the metadata of the descriptor it was read from (so the mode
// examined is that of the file whose bytes were read, symbolic links followed).
struct Contents {
  std::vector<std::uint8_t> bytes;
  // Non-zero when fstat failed after the read; st then holds no usable mode, so permission checks
  // must look here first.
  int stat_errno = 0;
  struct stat st {};
};

// Reads the whole file. Every buffer given up while the content grows is wiped,
// so a key never lingers in released memory.
hv::Result<Contents, std::string> read_contents(const std::filesystem::path& path) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return std::unexpected(errno_text(errno));

  Contents out;
  struct stat hint {};
  // The size is only a hint. One spare byte lets the final read see end of file without growing: a
  // 32-byte key gets a 33-byte buffer, the first read can fill 32 and the next returns 0. Pipes,
  // empty files and a failed fstat start at 64.
  std::size_t cap = 64;
  if (::fstat(f.fd, &hint) == 0 && S_ISREG(hint.st_mode) && hint.st_size > 0) {
    cap = static_cast<std::size_t>(hint.st_size) + 1;
  }
  std::vector<std::uint8_t> buf(cap);
  std::size_t len = 0;
  for (;;) {
    // There must be room before each read, since a zero-length request returns 0 and would pass
    // for end of file. Growth copies by hand because resize() would free the old buffer without
    // wiping it.
    if (len == buf.size()) {
      std::vector<std::uint8_t> bigger(buf.size() * 2);
      std::copy_n(buf.data(), len, bigger.data());
      wipe(buf);
      buf = std::move(bigger);
    }
    const ssize_t n = ::read(f.fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, as the calls that follow may change errno.
      const int err = errno;
      wipe(buf);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  buf.resize(len);  // shrinking keeps the allocation; callers wipe it
  out.bytes = std::move(buf);
  // A failure is recorded and not returned, so loaders that ignore permissions still succeed.
  if (::fstat(f.fd, &out.st) != 0) out.stat_errno = errno;
  return out;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";

hv::Result<std::string, std::string> as_text(Contents&& c) {
  std::string s(c.bytes.begin(), c.bytes.end());
  if (!hv::text::is_valid_utf8(s)) return std::unexpected(std::string(invalid_utf8));
  return s;
}

// The caller must have checked the length: copy_n has no bounds check. The source is wiped,
// leaving the returned array as the copy in use.
Key32 take_key(std::vector<std::uint8_t>& bytes) {
  Key32 key{};
  std::copy_n(bytes.data(), key.size(), key.begin());
  wipe(bytes);
  return key;
}

// A 32-byte key whose file permissions are not examined.
hv::Result<Key32, DaemonError> read_plain_key(const std::filesystem::path& path, std::string_view name) {
  auto c = read_contents(path);
  if (!c) {
    return std::unexpected(
        DaemonError::config(fmt::format("read {} {}: {}", name, path_text(path), c.error())));
  }
  if (c->bytes.size() != 32) {
    const std::size_t got = c->bytes.size();
    wipe(c->bytes);
    return std::unexpected(
        DaemonError::config(fmt::format("{} must be exactly 32 bytes; got {}", name, got)));
  }
  return take_key(c->bytes);
}

}  // namespace

// An empty file is a success with an empty string; content that is not UTF-8 is an error.
hv::Result<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto c = read_contents(path);
  if (!c) return std::unexpected(std::move(c).error());
  return as_text(std::move(*c));
}

ModeCheck check_key_mode(mode_t bits) noexcept {
  // Drops the file type and the set-id and sticky bits, so a raw st_mode can be passed in.
  bits &= 0777;
  if ((bits & 0007) != 0) return ModeCheck::WorldAccessible;
  // The mask leaves out group read, the one bit allowed to vary. 0640 & 0730 is 0600 and passes;
  // 0660 gives 0620 and 0400 gives 0400, so both are refused.
  if ((bits & 0730) != 0600) return ModeCheck::WrongMode;
  return ModeCheck::Ok;
}

// Has no leading zero: 0644 prints as "644".
std::string octal_mode(mode_t bits) { return fmt::format("{:o}", bits & 0777); }

hv::Result<secretbox::Key, secretbox::SecretBoxError> read_key_file(const std::filesystem::path& path) {
  using secretbox::SecretBoxError;
  auto c = read_contents(path);
  if (!c) return std::unexpected(SecretBoxError::io(fmt::format("{}: {}", path_text(path), c.error())));
  // Length is checked before permissions, so a short file with a bad mode is reported for its
  // length. Every refusal from here on wipes the bytes first.
  if (c->bytes.size() != 32) {
    const std::size_t got = c->bytes.size();
    wipe(c->bytes);
    return std::unexpected(
        SecretBoxError::invalid_key_file(fmt::format("expected exactly 32 bytes; got length {}", got)));
  }
  if (c->stat_errno != 0) {
    wipe(c->bytes);
    return std::unexpected(SecretBoxError::io(
        fmt::format("metadata {}: {}", path_text(path), errno_text(c->stat_errno))));
  }
  const mode_t bits = c->st.st_mode & 0777;
  switch (check_key_mode(bits)) {
    case ModeCheck::WorldAccessible:
      wipe(c->bytes);
      return std::unexpected(SecretBoxError::invalid_key_file(
          fmt::format("key file is world-accessible (mode {}); refuse to load", octal_mode(bits))));
    case ModeCheck::WrongMode:
      wipe(c->bytes);
      return std::unexpected(SecretBoxError::invalid_key_file(
          fmt::format("expected mode 0600 or 0640, got {}", octal_mode(bits))));
    case ModeCheck::Ok:
      break;
  }
  return take_key(c->bytes);
}

// Checks text encoding and the key's mode only; the PEM is not parsed, nor is the key matched to
// the certificate.
hv::Result<CaKeypair, CaFileError> read_ca_keypair(const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path) {
  const auto io = [](std::string m) { return std::unexpected(CaFileError{CaFileError::Kind::Io, std::move(m)}); };
  const auto invalid = [](std::string m) {
    return std::unexpected(CaFileError{CaFileError::Kind::InvalidKeyFile, std::move(m)});
  };

  auto cert = read_file_text(cert_path);
  if (!cert) return io(fmt::format("read cert {}: {}", path_text(cert_path), cert.error()));

  auto key_contents = read_contents(key_path);
  if (!key_contents) return io(fmt::format("read key {}: {}", path_text(key_path), key_contents.error()));
  // Taken out before the contents are handed to as_text.
  const int stat_errno = key_contents->stat_errno;
  const mode_t bits = key_contents->st.st_mode & 0777;
  auto key = as_text(std::move(*key_contents));
  if (!key) return io(fmt::format("read key {}: {}", path_text(key_path), key.error()));

  // Must precede the mode check: a zeroed st would otherwise be reported as wrong mode 0.
  if (stat_errno != 0) return io(fmt::format("metadata key: {}", errno_text(stat_errno)));
  switch (check_key_mode(bits)) {
    case ModeCheck::WorldAccessible:
      return invalid(fmt::format("key file is world-accessible (mode {}) at {}", octal_mode(bits),
                                 path_text(key_path)));
    case ModeCheck::WrongMode:
      return invalid(fmt::format("expected mode 0600 or 0640 on {}, got {}", path_text(key_path),
                                 octal_mode(bits)));
    case ModeCheck::Ok:
      break;
  }
  return CaKeypair{std::move(*cert), std::move(*key)};
}

hv::Result<secretbox::Key, DaemonError> load_master_key(const std::filesystem::path& path) {
  auto key = read_key_file(path);
  if (!key) return std::unexpected(DaemonError::config(fmt::format("load master key: {}", key.error())));
  return *key;
}

hv::Result<CaKeypair, DaemonError> load_internal_ca(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path) {
  auto pair = read_ca_keypair(cert_path, key_path);
  if (!pair) return std::unexpected(DaemonError::config(fmt::format("load internal CA: {}", pair.error())));
  return std::move(*pair);
}

hv::Result<std::string, DaemonError> read_panel_cert(const std::filesystem::path& path) {
  auto t = read_file_text(path);
  if (!t) return std::unexpected(DaemonError::config(fmt::format("read panel cert: {}", t.error())));
  return std::move(*t);
}

hv::Result<std::string, DaemonError> read_panel_key(const std::filesystem::path& path) {
  const auto fail = [](std::string m) {
    return std::unexpected(DaemonError::config(fmt::format("read panel key: {}", m)));
  };
  auto c = read_contents(path);
  if (!c) return fail(std::move(c).error());
  const int stat_errno = c->stat_errno;
  const mode_t bits = c->st.st_mode & 0777;
  auto key = as_text(std::move(*c));
  if (!key) return fail(std::move(key).error());
  // The panel key opens every remote helper: it gets the CA key's permission rule.
  if (stat_errno != 0) return fail(fmt::format("metadata key: {}", errno_text(stat_errno)));
  switch (check_key_mode(bits)) {
    case ModeCheck::WorldAccessible:
      return fail(fmt::format("key file is world-accessible (mode {}) at {}", octal_mode(bits), path_text(path)));
    case ModeCheck::WrongMode:
      return fail(fmt::format("expected mode 0600 or 0640 on {}, got {}", path_text(path), octal_mode(bits)));
    case ModeCheck::Ok:
      break;
  }
  return std::move(*key);
}

hv::Result<Key32, DaemonError> read_pma_signon_key(const std::filesystem::path& path) {
  return read_plain_key(path, "pma_signon_key");
}

hv::Result<Key32, DaemonError> read_deploy_webhook_key(const std::filesystem::path& path) {
  return read_plain_key(path, "deploy_webhook_key");
}

// The error is a bare string because start-up only logs it and carries on without the key.
// Trimming removes the newline an editor leaves at the end.
hv::Result<std::string, std::string> read_powerdns_api_key(const std::filesystem::path& path) {
  auto t = read_file_text(path);
  if (!t) return std::unexpected(std::move(t).error());
  return std::string(hv::text::trim(*t));
}

// Checks the form only. Letter case is kept, so code comparing digests must allow for capitals. An
// empty setting fails on length, and the size reported is the one after trimming.
hv::Result<std::string, DaemonError> check_wordpress_sha256(std::string_view configured) {
  const std::string_view trimmed = hv::text::trim(configured);
  const bool ok = trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (!ok) {
    return std::unexpected(DaemonError::config(
        fmt::format("wordpress_sha256 must be 64 hex chars; got {} bytes", trimmed.size())));
  }
  return std::string(trimmed);
}

}  // namespace halvenord::main
