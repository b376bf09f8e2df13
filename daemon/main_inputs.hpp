#pragma once
// The key, certificate and pin inputs that start-up reads once: the master key,
// the internal CA's certificate and key, the panel's certificate and key, the
// phpMyAdmin sign-on and deploy-webhook keys, the PowerDNS API key and the
// WordPress checksum. No value read here is ever logged.
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "daemon/secretbox.hpp"
#include "internal_ca/ca.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace halvenord::main {

using Key32 = std::array<std::uint8_t, 32>;

// ---- file reading ----

// Reads a whole file as UTF-8 text; the error is the I/O error's text, such as
// "No such file or directory (os error 2)", or, for a file that is not valid UTF-8,
// "stream did not contain valid UTF-8".
hv::Result<std::string, std::string> read_file_text(const std::filesystem::path& path);

// ---- permissions ----

// The rule for the master key and the internal CA key: on the nine permission
// bits, nothing for others, and owner read-write with at most group read; that
// admits exactly 0600 and 0640.
enum class ModeCheck : std::uint8_t { Ok, WorldAccessible, WrongMode };
ModeCheck check_key_mode(mode_t permission_bits) noexcept;
// The bits in octal without a leading zero ("644").
std::string octal_mode(mode_t permission_bits);

// ---- the master key ----

// The 32 bytes of the master key file. Fails with SecretBoxError Io or
// InvalidKeyFile, checked in this order: read, length, metadata, permissions.
// The buffer that held the file is zeroed before it is released.
hv::Result<secretbox::Key, secretbox::SecretBoxError> read_key_file(const std::filesystem::path& path);

// ---- the internal CA ----

// The error of reading the internal CA's files is the authority's own (Io, InvalidKeyFile).
using CaFileError = internal_ca::CaError;
// The authority's certificate and key texts.
using CaKeypair = internal_ca::InternalCa;

// The certificate and key texts; the key file must pass the permission rule
// (the certificate's mode is not examined).
hv::Result<CaKeypair, CaFileError> read_ca_keypair(const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path);

// ---- start-up's wrappers, with their context texts (DaemonError::Config) ----

// "load master key: {}"
hv::Result<secretbox::Key, DaemonError> load_master_key(const std::filesystem::path& path);
// "load internal CA: {}"
hv::Result<CaKeypair, DaemonError> load_internal_ca(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path);
// "read panel cert: {}": the certificate's text, no checks on content or mode.
hv::Result<std::string, DaemonError> read_panel_cert(const std::filesystem::path& path);
// "read panel key: {}": the key's text; the file must pass the permission rule of
// the CA key (it is the client identity towards every remote helper), with the
// CA key's texts ("key file is world-accessible (mode {}) at {}", ...).
hv::Result<std::string, DaemonError> read_panel_key(const std::filesystem::path& path);
// "read pma_signon_key {}: {}" / "pma_signon_key must be exactly 32 bytes; got {}".
hv::Result<Key32, DaemonError> read_pma_signon_key(const std::filesystem::path& path);
// "read deploy_webhook_key {}: {}" / "deploy_webhook_key must be exactly 32 bytes; got {}".
hv::Result<Key32, DaemonError> read_deploy_webhook_key(const std::filesystem::path& path);
// The PowerDNS API key: the file's text without surrounding white space. The
// error is the I/O error's text; start-up logs it and goes on with an empty key.
hv::Result<std::string, std::string> read_powerdns_api_key(const std::filesystem::path& path);
// The WordPress checksum without surrounding white space, letter case kept:
// exactly 64 hexadecimal digits, else
// "wordpress_sha256 must be 64 hex chars; got {} bytes".
hv::Result<std::string, DaemonError> check_wordpress_sha256(std::string_view configured);

}  // namespace halvenord::main

template <>
struct fmt::formatter<halvenord::main::CaFileError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::main::CaFileError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
