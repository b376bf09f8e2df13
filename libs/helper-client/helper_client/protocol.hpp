#pragma once
// The privileged helper's protocol: the request verbs the daemon sends, the reply kinds it
// reads back, the records inside them, and the line codec (encode_request / decode_response).
//
// Every verb and every reply kind is a plain struct described with Boost.Describe; the two
// lists below (HV_HELPER_VERBS, HV_HELPER_KINDS) fix their declaration order, which is also
// the index of each alternative in Request / Response. Wire names are the snake_case form of
// the struct names (WriteNginxVhost <-> "write_nginx_vhost").
//
// Secrets (password hashes, private keys, tokens, rendered files that carry credentials) are
// held in Secret<T>: they travel on the wire unchanged but no rendering ever shows them.
#include "common/result.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include <compare>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace helper_client {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

// Bytes from text (file contents, rendered configuration, PEM).
Bytes to_bytes(std::string_view text);

// A value that is sent to the helper but never shown: renderings print <redacted>.
template <class T>
struct Secret {
  T value{};
  Secret() = default;
  template <class U>
    requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Secret>)
  Secret(U&& v) : value(std::forward<U>(v)) {}  // NOLINT: implicit on purpose
  const T& expose() const { return value; }
  friend bool operator==(const Secret&, const Secret&) = default;
};

// ---------------------------------------------------------------------------------------------
// Enumerations. Wire names are the snake_case forms of the enumerators.

enum class FirewallProto { Tcp, Udp };
BOOST_DESCRIBE_ENUM(FirewallProto, Tcp, Udp)

enum class AcmeChallengeType { Http01, Dns01 };
BOOST_DESCRIBE_ENUM(AcmeChallengeType, Http01, Dns01)

enum class AppAction { Start, Stop, Restart };
BOOST_DESCRIBE_ENUM(AppAction, Start, Stop, Restart)

enum class ResticAction { Backup, Restore, Snapshots, Forget, Prune, Check, Stats, Unlock };
BOOST_DESCRIBE_ENUM(ResticAction, Backup, Restore, Snapshots, Forget, Prune, Check, Stats, Unlock)

// The MariaDB privileges a grant can name (the database routes map SQL keywords to these).
enum class MariadbPrivilege {
  Select, Insert, Update, Delete, Create, Drop, Alter, Index, CreateTmpTables, LockTables,
  CreateView, ShowView, Trigger, Execute, CreateRoutine, AlterRoutine, Event, References
};
BOOST_DESCRIBE_ENUM(MariadbPrivilege, Select, Insert, Update, Delete, Create, Drop, Alter, Index,
                    CreateTmpTables, LockTables, CreateView, ShowView, Trigger, Execute,
                    CreateRoutine, AlterRoutine, Event, References)

enum class FsEntryKind { File, Dir, Symlink, Other };
BOOST_DESCRIBE_ENUM(FsEntryKind, File, Dir, Symlink, Other)

enum class ServiceState { Up, Down, Unknown };
BOOST_DESCRIBE_ENUM(ServiceState, Up, Down, Unknown)

// snake_case wire name of an enumerator ("create_tmp_tables"), and its diagnostic name
// (the enumerator itself: "CreateTmpTables").
std::string_view wire_name(FirewallProto v);
std::string_view wire_name(AcmeChallengeType v);
std::string_view wire_name(AppAction v);
std::string_view wire_name(ResticAction v);
std::string_view wire_name(MariadbPrivilege v);
std::string_view wire_name(FsEntryKind v);
std::string_view wire_name(ServiceState v);
std::optional<MariadbPrivilege> parse_mariadb_privilege(std::string_view wire);
std::optional<FsEntryKind> parse_fs_entry_kind(std::string_view wire);

// ---------------------------------------------------------------------------------------------
// Records nested in requests.

struct QuotaSpec {
  std::uint64_t disk_bytes = 0;
  std::uint64_t inode_count = 0;
  friend bool operator==(const QuotaSpec&, const QuotaSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(QuotaSpec, (), (disk_bytes, inode_count))

struct ResourceLimits {
  std::uint32_t cpu_shares = 0;
  std::uint64_t mem_max_bytes = 0;
  std::uint32_t pids_max = 0;
  std::uint32_t io_weight = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};
BOOST_DESCRIBE_STRUCT(ResourceLimits, (), (cpu_shares, mem_max_bytes, pids_max, io_weight))

struct FirewallScope {
  std::string source;
  friend bool operator==(const FirewallScope&, const FirewallScope&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallScope, (), (source))

struct AuthorizedKeyLine {
  std::string line;
  friend bool operator==(const AuthorizedKeyLine&, const AuthorizedKeyLine&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthorizedKeyLine, (), (line))

struct CronEntry {
  std::string schedule;
  std::string command;
  friend bool operator==(const CronEntry&, const CronEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(CronEntry, (), (schedule, command))

struct SshdAccount {
  std::string username;
  std::string jail_state;
  friend bool operator==(const SshdAccount&, const SshdAccount&) = default;
};
BOOST_DESCRIBE_STRUCT(SshdAccount, (), (username, jail_state))

struct SshAuthorizedKey {
  std::string key_type;
  std::string key_blob;
  std::string label;
  std::optional<std::string> from_clause;
  friend bool operator==(const SshAuthorizedKey&, const SshAuthorizedKey&) = default;
};
BOOST_DESCRIBE_STRUCT(SshAuthorizedKey, (), (key_type, key_blob, label, from_clause))

struct ResticArgs {
  Secret<std::string> repo;  // may carry credentials in its URL
  ResticAction action = ResticAction::Backup;
  std::vector<Path> paths;
  std::vector<std::string> tags;
  std::optional<std::string> snapshot_id;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_weekly;
  std::optional<std::uint32_t> keep_monthly;
  friend bool operator==(const ResticArgs&, const ResticArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ResticArgs, (), (repo, action, paths, tags, snapshot_id, keep_daily,
                                       keep_weekly, keep_monthly))

// ---------------------------------------------------------------------------------------------
// Records carried by replies.

struct FsEntry {
  std::string name;
  FsEntryKind kind = FsEntryKind::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_unix = 0;
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(FsEntry, (), (name, kind, size, mode, mtime_unix))

struct FsDirListing {
  std::vector<FsEntry> entries;
  friend bool operator==(const FsDirListing&, const FsDirListing&) = default;
};
BOOST_DESCRIBE_STRUCT(FsDirListing, (), (entries))

struct UserQuotaUsage {
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_limit_bytes = 0;
  std::uint64_t inode_used = 0;
  std::uint64_t inode_limit = 0;
  friend bool operator==(const UserQuotaUsage&, const UserQuotaUsage&) = default;
};
BOOST_DESCRIBE_STRUCT(UserQuotaUsage, (), (disk_used_bytes, disk_limit_bytes, inode_used,
                                           inode_limit))

struct ServiceStatusReport {
  ServiceState nginx = ServiceState::Unknown;
  ServiceState php_fpm = ServiceState::Unknown;
  ServiceState mariadb = ServiceState::Unknown;
  ServiceState powerdns = ServiceState::Unknown;
  friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStatusReport, (), (nginx, php_fpm, mariadb, powerdns))

// One-line diagnostic renderings of the reply records ("FsEntry { name: \"a\", kind: File, ... }").
std::string render(const FsEntry& v);
std::string render(const FsDirListing& v);
std::string render(const UserQuotaUsage& v);
std::string render(const ServiceStatusReport& v);

// ---------------------------------------------------------------------------------------------
// Request verbs, in declaration order: X(Verb, AnsweringKind).

#define HV_HELPER_VERBS(X)                                      \
  X(Ping, Pong)                                                 \
  X(ProvisionUser, UserProvisioned)                             \
  X(DeleteUser, UserDeleted)                                    \
  X(SetUserQuota, QuotaSet)                                     \
  X(ApplySystemdResourceLimits, ResourceLimitsApplied)          \
  X(WriteNginxVhost, NginxVhostWritten)                         \
  X(DeleteAcmeChallenge, AcmeChallengeDeleted)                  \
  X(DeleteCert, CertDeleted)                                    \
  X(DeleteNginxVhost, NginxVhostDeleted)                        \
  X(ReloadNginx, NginxReloaded)                                 \
  X(WritePhpFpmPool, PhpFpmPoolWritten)                         \
  X(DeletePhpFpmPool, PhpFpmPoolDeleted)                        \
  X(ReloadPhpFpm, PhpFpmReloaded)                               \
  X(RestartService, ServiceRestarted)                           \
  X(ServiceStatus, ServiceStatusReport)                         \
  X(ReadLogTail, LogTail)                                       \
  X(ReadAccessLog, AccessLogLines)                              \
  X(ReadBandwidthLog, BandwidthLogLines)                        \
  X(ReadUserQuota, UserQuotaUsage)                              \
  X(FirewallOpenPort, FirewallPortOpened)                       \
  X(FirewallClosePort, FirewallPortClosed)                      \
  X(FirewallCloseScopedPort, FirewallPortClosed)                \
  X(FirewallIpBlock, FirewallIpBlocked)                         \
  X(FirewallIpUnblock, FirewallIpUnblocked)                     \
  X(PdnsSignalReload, PdnsReloaded)                             \
  X(AcmeRun, AcmeIssued)                                        \
  X(MariadbCreateDb, MariadbDbCreated)                          \
  X(MariadbCreateUser, MariadbUserCreated)                      \
  X(MariadbDropUser, MariadbUserDeleted)                        \
  X(MariadbSetPassword, MariadbPasswordSet)                     \
  X(MariadbGrant, MariadbGranted)                               \
  X(MariadbRevoke, MariadbRevoked)                              \
  X(MariadbDeleteDb, MariadbDbDeleted)                          \
  X(MariadbDeleteUser, MariadbUserDeleted)                      \
  X(PackageInstallFromAllowlist, PackageInstalled)              \
  X(PackageRemove, PackageRemoved)                              \
  X(WriteAuthorizedKeys, AuthorizedKeysWritten)                 \
  X(WriteAcmeChallenge, AcmeChallengeWritten)                   \
  X(WriteCert, CertWritten)                                     \
  X(ResticRun, ResticRan)                                       \
  X(MariadbDumpDb, MariadbDbDumped)                             \
  X(MariadbImportDump, MariadbDumpImported)                     \
  X(CleanupBackupTemp, BackupTempCleaned)                       \
  X(DeleteRestoreStaging, RestoreStagingDeleted)                \
  X(SwapHomeDir, HomeDirSwapped)                                \
  X(SetCronJobs, CronJobsSet)                                   \
  X(FsReadDir, FsDirListed)                                     \
  X(FsReadFile, FsFileRead)                                     \
  X(FsWriteFile, FsFileWritten)                                 \
  X(FsDelete, FsDeleted)                                        \
  X(FsRename, FsRenamed)                                        \
  X(FsChmod, FsChmodApplied)                                    \
  X(FsMkdir, FsDirCreated)                                      \
  X(FsSearch, FsSearchResults)                                  \
  X(FsCopy, FsCopied)                                           \
  X(FsExtract, FsExtracted)                                     \
  X(FsCompress, FsCompressed)                                   \
  X(WpDownload, WpDownloaded)                                   \
  X(WpExtract, WpExtracted)                                     \
  X(WpWriteConfig, WpConfigWritten)                             \
  X(WpRunInstall, WpInstalled)                                  \
  X(PmaSignonKeyWrite, PmaSignonKeyWritten)                     \
  X(MailcowApiTokenWrite, MailcowApiTokenWritten)               \
  X(SshAuthorizedKeysWrite, SshAuthorizedKeysWritten)           \
  X(JailProvision, JailProvisioned)                             \
  X(JailRefreshBindMounts, JailBindMountsRefreshed)             \
  X(SshdConfigRender, SshdConfigRendered)                       \
  X(JailNodeMount, JailNodeMounted)                             \
  X(JailNodeUnmount, JailNodeUnmounted)                         \
  X(FsReadConfigFile, ConfigFileRead)                           \
  X(GitSubprocess, SubprocessResult)                            \
  X(WriteAppUnit, AppUnitWritten)                               \
  X(AppControl, AppControlled)                                  \
  X(ReadAppStatus, AppStatusReport)                             \
  X(DeleteAppUnit, AppUnitDeleted)                              \
  X(RunAppBuild, AppBuildResult)                                \
  X(WriteAppEnv, AppEnvWritten)                                 \
  X(ReadAppLogs, AppLogLines)                                   \
  X(SystemReboot, SystemRebooting)

// Reply kinds, in declaration order.
#define HV_HELPER_KINDS(X)                                                                     \
  X(Pong) X(UserProvisioned) X(UserDeleted) X(QuotaSet) X(ResourceLimitsApplied)               \
  X(NginxVhostWritten) X(AcmeChallengeWritten) X(AcmeChallengeDeleted) X(CertDeleted)         \
  X(CertWritten) X(NginxVhostDeleted) X(NginxReloaded) X(PhpFpmPoolWritten)                   \
  X(PhpFpmPoolDeleted) X(PhpFpmReloaded) X(ServiceRestarted) X(ServiceStatusReport) X(LogTail) \
  X(BandwidthLogLines) X(AccessLogLines) X(UserQuotaUsage) X(FirewallPortOpened)               \
  X(FirewallPortClosed) X(FirewallIpBlocked) X(FirewallIpUnblocked) X(PdnsReloaded)            \
  X(AcmeIssued) X(MariadbDbCreated) X(MariadbUserCreated) X(MariadbPasswordSet)                \
  X(MariadbGranted) X(MariadbRevoked) X(MariadbDbDeleted) X(MariadbUserDeleted)                \
  X(MariadbDbDumped) X(MariadbDumpImported) X(BackupTempCleaned) X(RestoreStagingDeleted)      \
  X(HomeDirSwapped) X(PackageInstalled) X(PackageRemoved) X(AuthorizedKeysWritten)             \
  X(ResticRan) X(CronJobsSet) X(FsDirListed) X(FsFileRead) X(FsFileWritten) X(FsDeleted)       \
  X(FsRenamed) X(FsChmodApplied) X(FsDirCreated) X(FsSearchResults) X(FsCopied) X(FsExtracted) \
  X(FsCompressed) X(WpDownloaded) X(WpExtracted) X(WpConfigWritten) X(WpInstalled)             \
  X(PmaSignonKeyWritten) X(MailcowApiTokenWritten) X(SshAuthorizedKeysWritten)                 \
  X(JailProvisioned) X(JailBindMountsRefreshed) X(SshdConfigRendered) X(JailNodeMounted)       \
  X(JailNodeUnmounted) X(ConfigFileRead) X(SubprocessResult) X(AppUnitWritten)                 \
  X(AppControlled) X(AppStatusReport) X(AppUnitDeleted) X(AppBuildResult) X(AppEnvWritten)     \
  X(AppLogLines) X(SystemRebooting)

// The parameters of each verb, in wire order.
namespace req {

#define HV_EMPTY_VERB(Name)                                          \
  struct Name {                                                      \
    friend bool operator==(const Name&, const Name&) = default;      \
  };                                                                 \
  BOOST_DESCRIBE_STRUCT(Name, (), ())

HV_EMPTY_VERB(Ping)
struct ProvisionUser {
  std::string name;
  std::uint32_t uid = 0;
  Path home_dir;
  friend bool operator==(const ProvisionUser&, const ProvisionUser&) = default;
};
BOOST_DESCRIBE_STRUCT(ProvisionUser, (), (name, uid, home_dir))
struct DeleteUser {
  std::string name;
  bool purge = false;
  friend bool operator==(const DeleteUser&, const DeleteUser&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteUser, (), (name, purge))
struct SetUserQuota {
  std::uint32_t uid = 0;
  QuotaSpec quota;
  friend bool operator==(const SetUserQuota&, const SetUserQuota&) = default;
};
BOOST_DESCRIBE_STRUCT(SetUserQuota, (), (uid, quota))
struct ApplySystemdResourceLimits {
  std::uint32_t uid = 0;
  ResourceLimits limits;
  friend bool operator==(const ApplySystemdResourceLimits&, const ApplySystemdResourceLimits&) = default;
};
BOOST_DESCRIBE_STRUCT(ApplySystemdResourceLimits, (), (uid, limits))
struct WriteNginxVhost {
  std::string site_id;
  Bytes rendered_config_bytes;
  friend bool operator==(const WriteNginxVhost&, const WriteNginxVhost&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteNginxVhost, (), (site_id, rendered_config_bytes))
struct DeleteAcmeChallenge {
  std::string token_name;
  friend bool operator==(const DeleteAcmeChallenge&, const DeleteAcmeChallenge&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteAcmeChallenge, (), (token_name))
struct DeleteCert {
  std::string site_id;
  friend bool operator==(const DeleteCert&, const DeleteCert&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteCert, (), (site_id))
struct DeleteNginxVhost {
  std::string site_id;
  friend bool operator==(const DeleteNginxVhost&, const DeleteNginxVhost&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteNginxVhost, (), (site_id))
HV_EMPTY_VERB(ReloadNginx)
struct WritePhpFpmPool {
  std::string site_id;
  std::string php_version;
  Bytes rendered_pool_bytes;
  Bytes rendered_unit_overrides_bytes;
  friend bool operator==(const WritePhpFpmPool&, const WritePhpFpmPool&) = default;
};
BOOST_DESCRIBE_STRUCT(WritePhpFpmPool, (), (site_id, php_version, rendered_pool_bytes,
                                            rendered_unit_overrides_bytes))
struct DeletePhpFpmPool {
  std::string site_id;
  std::string php_version;
  friend bool operator==(const DeletePhpFpmPool&, const DeletePhpFpmPool&) = default;
};
BOOST_DESCRIBE_STRUCT(DeletePhpFpmPool, (), (site_id, php_version))
struct ReloadPhpFpm {
  std::string php_version;
  friend bool operator==(const ReloadPhpFpm&, const ReloadPhpFpm&) = default;
};
BOOST_DESCRIBE_STRUCT(ReloadPhpFpm, (), (php_version))
struct RestartService {
  std::string name;
  friend bool operator==(const RestartService&, const RestartService&) = default;
};
BOOST_DESCRIBE_STRUCT(RestartService, (), (name))
HV_EMPTY_VERB(ServiceStatus)
struct ReadLogTail {
  std::string log_id;
  std::uint32_t n_lines = 0;
  friend bool operator==(const ReadLogTail&, const ReadLogTail&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadLogTail, (), (log_id, n_lines))
// A site's access or error log of `day_offset` days ago, answered by AccessLogLines. A whole read
// (no `tail_lines`) is the newest `max_bytes` of the file from its first whole line (`truncated`
// when that left some out), split at every line feed: a file that ends in a line feed gives an
// empty last element, so that the lines joined with line feeds are the file's bytes (a download
// is byte for byte the file; one that ends without a line feed keeps that too). With
// `tail_lines`, the last that many lines, without an empty last element.
struct ReadAccessLog {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string site_id;
  std::string kind;  // "access" or "error"
  std::uint32_t day_offset = 0;
  std::uint64_t max_bytes = 0;
  std::optional<std::uint32_t> tail_lines;
  friend bool operator==(const ReadAccessLog&, const ReadAccessLog&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadAccessLog, (), (account_uid, account_home, site_id, kind, day_offset,
                                          max_bytes, tail_lines))
struct ReadBandwidthLog {
  std::uint32_t day_offset = 0;
  friend bool operator==(const ReadBandwidthLog&, const ReadBandwidthLog&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadBandwidthLog, (), (day_offset))
struct ReadUserQuota {
  std::uint32_t uid = 0;
  friend bool operator==(const ReadUserQuota&, const ReadUserQuota&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadUserQuota, (), (uid))
struct FirewallOpenPort {
  std::uint16_t port = 0;
  FirewallProto proto = FirewallProto::Tcp;
  FirewallScope scope;
  friend bool operator==(const FirewallOpenPort&, const FirewallOpenPort&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallOpenPort, (), (port, proto, scope))
struct FirewallClosePort {
  std::uint16_t port = 0;
  FirewallProto proto = FirewallProto::Tcp;
  friend bool operator==(const FirewallClosePort&, const FirewallClosePort&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallClosePort, (), (port, proto))
struct FirewallCloseScopedPort {
  std::uint16_t port = 0;
  FirewallProto proto = FirewallProto::Tcp;
  FirewallScope scope;
  friend bool operator==(const FirewallCloseScopedPort&, const FirewallCloseScopedPort&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallCloseScopedPort, (), (port, proto, scope))
struct FirewallIpBlock {
  std::string target;
  std::optional<std::string> reason;
  friend bool operator==(const FirewallIpBlock&, const FirewallIpBlock&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallIpBlock, (), (target, reason))
struct FirewallIpUnblock {
  std::string target;
  friend bool operator==(const FirewallIpUnblock&, const FirewallIpUnblock&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallIpUnblock, (), (target))
HV_EMPTY_VERB(PdnsSignalReload)
struct AcmeRun {
  std::string account_email;
  std::vector<std::string> domains;
  AcmeChallengeType challenge = AcmeChallengeType::Http01;
  friend bool operator==(const AcmeRun&, const AcmeRun&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeRun, (), (account_email, domains, challenge))
// A database name is global on its server and passes from tenant to tenant, while MariaDB
// keeps database-level privileges across DROP DATABASE and accepts a GRANT on a name without a
// database. So creating a database refuses a name that still carries any privilege (of any
// account, at any host, in the database, table, column or routine grants), and fails when the
// database exists.
struct MariadbCreateDb {
  std::string db_name;
  friend bool operator==(const MariadbCreateDb&, const MariadbCreateDb&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbCreateDb, (), (db_name))
struct MariadbCreateUser {
  std::string username;
  std::string host;
  Secret<std::string> password_hash;
  friend bool operator==(const MariadbCreateUser&, const MariadbCreateUser&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbCreateUser, (), (username, host, password_hash))
struct MariadbDropUser {
  std::string username;
  std::string host;
  friend bool operator==(const MariadbDropUser&, const MariadbDropUser&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbDropUser, (), (username, host))
struct MariadbSetPassword {
  std::string username;
  std::string host;
  Secret<std::string> password_hash;
  friend bool operator==(const MariadbSetPassword&, const MariadbSetPassword&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbSetPassword, (), (username, host, password_hash))
struct MariadbGrant {
  std::string username;
  std::string host;
  std::string db_name;
  std::vector<MariadbPrivilege> privileges;
  friend bool operator==(const MariadbGrant&, const MariadbGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbGrant, (), (username, host, db_name, privileges))
struct MariadbRevoke {
  std::string username;
  std::string host;
  std::string db_name;
  friend bool operator==(const MariadbRevoke&, const MariadbRevoke&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbRevoke, (), (username, host, db_name))
// Dropping a database removes every privilege on its name first (database, table, column and
// routine grants, of every account at every host): nothing granted on the name reaches the
// next database of that name. A database already gone is no error.
struct MariadbDeleteDb {
  std::string db_name;
  friend bool operator==(const MariadbDeleteDb&, const MariadbDeleteDb&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbDeleteDb, (), (db_name))
struct MariadbDeleteUser {
  std::string user;
  friend bool operator==(const MariadbDeleteUser&, const MariadbDeleteUser&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbDeleteUser, (), (user))
struct PackageInstallFromAllowlist {
  std::string distro_pkg_name;
  friend bool operator==(const PackageInstallFromAllowlist&, const PackageInstallFromAllowlist&) = default;
};
BOOST_DESCRIBE_STRUCT(PackageInstallFromAllowlist, (), (distro_pkg_name))
struct PackageRemove {
  std::string distro_pkg_name;
  friend bool operator==(const PackageRemove&, const PackageRemove&) = default;
};
BOOST_DESCRIBE_STRUCT(PackageRemove, (), (distro_pkg_name))
struct WriteAuthorizedKeys {
  std::uint32_t uid = 0;
  std::vector<AuthorizedKeyLine> keys;
  friend bool operator==(const WriteAuthorizedKeys&, const WriteAuthorizedKeys&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteAuthorizedKeys, (), (uid, keys))
struct WriteAcmeChallenge {
  std::string token_name;
  std::string key_authz;
  friend bool operator==(const WriteAcmeChallenge&, const WriteAcmeChallenge&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteAcmeChallenge, (), (token_name, key_authz))
struct WriteCert {
  std::string site_id;
  Bytes cert_pem;
  Secret<Bytes> key_pem;
  friend bool operator==(const WriteCert&, const WriteCert&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteCert, (), (site_id, cert_pem, key_pem))
struct ResticRun {
  ResticArgs args;
  friend bool operator==(const ResticRun&, const ResticRun&) = default;
};
BOOST_DESCRIBE_STRUCT(ResticRun, (), (args))
struct MariadbDumpDb {
  std::string db_name;
  Path dest_path;
  std::uint32_t owner_uid = 0;
  std::uint32_t owner_gid = 0;
  friend bool operator==(const MariadbDumpDb&, const MariadbDumpDb&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbDumpDb, (), (db_name, dest_path, owner_uid, owner_gid))
// The dump is read from a tenant's home and may have been written by the tenant: it is run as
// SQL only, by an account that may use the target database alone, through a client in its
// sandbox mode (a client command in the file, such as \! to run a program or source to read a
// file, fails the import and does nothing). `drop_existing` drops and re-creates the database
// first and keeps the privileges on its name (the owner's users keep their grants).
struct MariadbImportDump {
  std::string db_name;
  Path src_path;
  bool drop_existing = false;
  friend bool operator==(const MariadbImportDump&, const MariadbImportDump&) = default;
};
BOOST_DESCRIBE_STRUCT(MariadbImportDump, (), (db_name, src_path, drop_existing))
struct CleanupBackupTemp {
  Path account_home;
  friend bool operator==(const CleanupBackupTemp&, const CleanupBackupTemp&) = default;
};
BOOST_DESCRIBE_STRUCT(CleanupBackupTemp, (), (account_home))
struct DeleteRestoreStaging {
  Path staging_path;
  friend bool operator==(const DeleteRestoreStaging&, const DeleteRestoreStaging&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteRestoreStaging, (), (staging_path))
struct SwapHomeDir {
  Path account_home;
  Path staging_path;
  friend bool operator==(const SwapHomeDir&, const SwapHomeDir&) = default;
};
BOOST_DESCRIBE_STRUCT(SwapHomeDir, (), (account_home, staging_path))
struct SetCronJobs {
  std::uint32_t uid = 0;
  std::vector<CronEntry> entries;
  friend bool operator==(const SetCronJobs&, const SetCronJobs&) = default;
};
BOOST_DESCRIBE_STRUCT(SetCronJobs, (), (uid, entries))
struct FsReadDir {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  friend bool operator==(const FsReadDir&, const FsReadDir&) = default;
};
BOOST_DESCRIBE_STRUCT(FsReadDir, (), (account_uid, account_home, rel_path))
struct FsReadFile {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  friend bool operator==(const FsReadFile&, const FsReadFile&) = default;
};
BOOST_DESCRIBE_STRUCT(FsReadFile, (), (account_uid, account_home, rel_path))
struct FsWriteFile {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  Bytes bytes;
  std::uint16_t mode = 0;
  friend bool operator==(const FsWriteFile&, const FsWriteFile&) = default;
};
BOOST_DESCRIBE_STRUCT(FsWriteFile, (), (account_uid, account_home, rel_path, bytes, mode))
struct FsDelete {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  bool recursive = false;
  friend bool operator==(const FsDelete&, const FsDelete&) = default;
};
BOOST_DESCRIBE_STRUCT(FsDelete, (), (account_uid, account_home, rel_path, recursive))
struct FsRename {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string src_rel_path;
  std::string dst_rel_path;
  friend bool operator==(const FsRename&, const FsRename&) = default;
};
BOOST_DESCRIBE_STRUCT(FsRename, (), (account_uid, account_home, src_rel_path, dst_rel_path))
struct FsChmod {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  std::uint16_t mode = 0;
  friend bool operator==(const FsChmod&, const FsChmod&) = default;
};
BOOST_DESCRIBE_STRUCT(FsChmod, (), (account_uid, account_home, rel_path, mode))
struct FsMkdir {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string rel_path;
  std::uint16_t mode = 0;
  friend bool operator==(const FsMkdir&, const FsMkdir&) = default;
};
BOOST_DESCRIBE_STRUCT(FsMkdir, (), (account_uid, account_home, rel_path, mode))
struct FsSearch {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string root_rel_path;
  std::string pattern;
  friend bool operator==(const FsSearch&, const FsSearch&) = default;
};
BOOST_DESCRIBE_STRUCT(FsSearch, (), (account_uid, account_home, root_rel_path, pattern))
struct FsCopy {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string src_rel_path;
  std::string dst_rel_path;
  friend bool operator==(const FsCopy&, const FsCopy&) = default;
};
BOOST_DESCRIBE_STRUCT(FsCopy, (), (account_uid, account_home, src_rel_path, dst_rel_path))
struct FsExtract {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::string archive_rel_path;
  std::string dest_rel_path;
  std::string format;  // "zip", "tar" or "tar.gz"
  std::string temp_token;
  friend bool operator==(const FsExtract&, const FsExtract&) = default;
};
BOOST_DESCRIBE_STRUCT(FsExtract, (), (account_uid, account_home, archive_rel_path, dest_rel_path,
                                      format, temp_token))
struct FsCompress {
  std::uint32_t account_uid = 0;
  Path account_home;
  std::vector<std::string> src_rel_paths;
  std::string dest_rel_path;
  std::string format;
  friend bool operator==(const FsCompress&, const FsCompress&) = default;
};
BOOST_DESCRIBE_STRUCT(FsCompress, (), (account_uid, account_home, src_rel_paths, dest_rel_path,
                                       format))
struct WpDownload {
  std::string version;
  std::string sha256_hex;
  Path dest_path;
  friend bool operator==(const WpDownload&, const WpDownload&) = default;
};
BOOST_DESCRIBE_STRUCT(WpDownload, (), (version, sha256_hex, dest_path))
// The WordPress verbs name the document root (and wp-config.php) relative to the account's home:
// the helper resolves them beneath the home without following a symbolic link in any component,
// as it does for the file-manager verbs, and refuses a path it cannot resolve so.
struct WpExtract {
  Path archive_path;
  Path account_home;
  std::string docroot_rel_path;
  std::uint32_t owner_uid = 0;
  friend bool operator==(const WpExtract&, const WpExtract&) = default;
};
BOOST_DESCRIBE_STRUCT(WpExtract, (), (archive_path, account_home, docroot_rel_path, owner_uid))
struct WpWriteConfig {
  Path account_home;
  std::string config_rel_path;
  Secret<Bytes> rendered_bytes;  // wp-config.php carries the database password
  std::uint32_t owner_uid = 0;
  friend bool operator==(const WpWriteConfig&, const WpWriteConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(WpWriteConfig, (), (account_home, config_rel_path, rendered_bytes, owner_uid))
struct WpRunInstall {
  Path account_home;
  std::string docroot_rel_path;
  std::string site_url;
  std::string site_title;
  std::string admin_user;
  std::string admin_email;
  Secret<std::string> admin_password;
  std::uint32_t owner_uid = 0;
  friend bool operator==(const WpRunInstall&, const WpRunInstall&) = default;
};
BOOST_DESCRIBE_STRUCT(WpRunInstall, (), (account_home, docroot_rel_path, site_url, site_title, admin_user,
                                         admin_email, admin_password, owner_uid))
struct PmaSignonKeyWrite {
  Secret<std::string> key_b64;
  friend bool operator==(const PmaSignonKeyWrite&, const PmaSignonKeyWrite&) = default;
};
BOOST_DESCRIBE_STRUCT(PmaSignonKeyWrite, (), (key_b64))
struct MailcowApiTokenWrite {
  Secret<std::string> token;
  friend bool operator==(const MailcowApiTokenWrite&, const MailcowApiTokenWrite&) = default;
};
BOOST_DESCRIBE_STRUCT(MailcowApiTokenWrite, (), (token))
struct SshAuthorizedKeysWrite {
  std::uint32_t account_uid = 0;
  std::vector<SshAuthorizedKey> keys;
  friend bool operator==(const SshAuthorizedKeysWrite&, const SshAuthorizedKeysWrite&) = default;
};
BOOST_DESCRIBE_STRUCT(SshAuthorizedKeysWrite, (), (account_uid, keys))
struct JailProvision {
  std::uint32_t account_uid = 0;
  std::optional<Path> skeleton_path;
  friend bool operator==(const JailProvision&, const JailProvision&) = default;
};
BOOST_DESCRIBE_STRUCT(JailProvision, (), (account_uid, skeleton_path))
struct JailRefreshBindMounts {
  std::uint32_t account_uid = 0;
  friend bool operator==(const JailRefreshBindMounts&, const JailRefreshBindMounts&) = default;
};
BOOST_DESCRIBE_STRUCT(JailRefreshBindMounts, (), (account_uid))
struct SshdConfigRender {
  std::vector<SshdAccount> accounts;
  friend bool operator==(const SshdConfigRender&, const SshdConfigRender&) = default;
};
BOOST_DESCRIBE_STRUCT(SshdConfigRender, (), (accounts))
struct JailNodeMount {
  std::uint32_t account_uid = 0;
  friend bool operator==(const JailNodeMount&, const JailNodeMount&) = default;
};
BOOST_DESCRIBE_STRUCT(JailNodeMount, (), (account_uid))
struct JailNodeUnmount {
  std::uint32_t account_uid = 0;
  friend bool operator==(const JailNodeUnmount&, const JailNodeUnmount&) = default;
};
BOOST_DESCRIBE_STRUCT(JailNodeUnmount, (), (account_uid))
struct FsReadConfigFile {
  Path path;
  friend bool operator==(const FsReadConfigFile&, const FsReadConfigFile&) = default;
};
BOOST_DESCRIBE_STRUCT(FsReadConfigFile, (), (path))
struct GitSubprocess {
  std::uint32_t account_uid = 0;
  Path account_home;
  Path cwd;
  std::string program;
  std::vector<std::string> args;
  std::uint32_t timeout_secs = 0;
  friend bool operator==(const GitSubprocess&, const GitSubprocess&) = default;
};
BOOST_DESCRIBE_STRUCT(GitSubprocess, (), (account_uid, account_home, cwd, program, args,
                                          timeout_secs))
struct WriteAppUnit {
  std::string site_id;
  Bytes drop_in_bytes;
  friend bool operator==(const WriteAppUnit&, const WriteAppUnit&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteAppUnit, (), (site_id, drop_in_bytes))
struct AppControl {
  std::string site_id;
  AppAction action = AppAction::Start;
  friend bool operator==(const AppControl&, const AppControl&) = default;
};
BOOST_DESCRIBE_STRUCT(AppControl, (), (site_id, action))
struct ReadAppStatus {
  std::string site_id;
  friend bool operator==(const ReadAppStatus&, const ReadAppStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadAppStatus, (), (site_id))
struct DeleteAppUnit {
  std::string site_id;
  friend bool operator==(const DeleteAppUnit&, const DeleteAppUnit&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteAppUnit, (), (site_id))
struct RunAppBuild {
  std::uint32_t account_uid = 0;
  Path app_dir;
  std::vector<std::string> argv;
  std::uint64_t timeout_secs = 0;
  friend bool operator==(const RunAppBuild&, const RunAppBuild&) = default;
};
BOOST_DESCRIBE_STRUCT(RunAppBuild, (), (account_uid, app_dir, argv, timeout_secs))
struct WriteAppEnv {
  std::string site_id;
  std::uint32_t account_uid = 0;
  Secret<Bytes> rendered_env_bytes;  // environment values are secrets
  friend bool operator==(const WriteAppEnv&, const WriteAppEnv&) = default;
};
BOOST_DESCRIBE_STRUCT(WriteAppEnv, (), (site_id, account_uid, rendered_env_bytes))
struct ReadAppLogs {
  std::string site_id;
  std::uint32_t n_lines = 0;
  friend bool operator==(const ReadAppLogs&, const ReadAppLogs&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadAppLogs, (), (site_id, n_lines))
HV_EMPTY_VERB(SystemReboot)

#undef HV_EMPTY_VERB
}  // namespace req

// The fields of each reply kind, in declared order.
namespace resp {

#define HV_EMPTY_KIND(Name)                                          \
  struct Name {                                                      \
    friend bool operator==(const Name&, const Name&) = default;      \
  };                                                                 \
  BOOST_DESCRIBE_STRUCT(Name, (), ())
#define HV_KIND(Name, Members, ...)                                  \
  struct Name {                                                      \
    __VA_ARGS__                                                      \
    friend bool operator==(const Name&, const Name&) = default;      \
  };                                                                 \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)

HV_EMPTY_KIND(Pong)
HV_KIND(UserProvisioned, (uid), std::uint32_t uid = 0;)
HV_EMPTY_KIND(UserDeleted)
HV_EMPTY_KIND(QuotaSet)
HV_EMPTY_KIND(ResourceLimitsApplied)
HV_EMPTY_KIND(NginxVhostWritten)
HV_EMPTY_KIND(AcmeChallengeWritten)
HV_EMPTY_KIND(AcmeChallengeDeleted)
HV_EMPTY_KIND(CertDeleted)
HV_EMPTY_KIND(CertWritten)
HV_EMPTY_KIND(NginxVhostDeleted)
// What the host warns of beside the reload: the sites it left out (their files do not pass),
// workers of the server that do not end. Left out by a helper that says nothing of the kind.
HV_KIND(NginxReloaded, (warnings), std::optional<std::vector<std::string>> warnings;)
HV_EMPTY_KIND(PhpFpmPoolWritten)
HV_EMPTY_KIND(PhpFpmPoolDeleted)
HV_EMPTY_KIND(PhpFpmReloaded)
HV_EMPTY_KIND(ServiceRestarted)
HV_KIND(ServiceStatusReport, (report), helper_client::ServiceStatusReport report;)
HV_KIND(LogTail, (lines), std::vector<std::string> lines;)
HV_KIND(BandwidthLogLines, (lines), std::vector<std::string> lines;)
HV_KIND(AccessLogLines, (lines, truncated), std::vector<std::string> lines; bool truncated = false;)
HV_KIND(UserQuotaUsage, (usage), helper_client::UserQuotaUsage usage;)
HV_EMPTY_KIND(FirewallPortOpened)
HV_EMPTY_KIND(FirewallPortClosed)
HV_EMPTY_KIND(FirewallIpBlocked)
HV_EMPTY_KIND(FirewallIpUnblocked)
HV_EMPTY_KIND(PdnsReloaded)
HV_KIND(AcmeIssued, (cert_path, key_path, expires_at_unix_secs), Path cert_path; Path key_path;
        std::int64_t expires_at_unix_secs = 0;)
HV_EMPTY_KIND(MariadbDbCreated)
HV_EMPTY_KIND(MariadbUserCreated)
HV_EMPTY_KIND(MariadbPasswordSet)
HV_EMPTY_KIND(MariadbGranted)
HV_EMPTY_KIND(MariadbRevoked)
HV_EMPTY_KIND(MariadbDbDeleted)
HV_EMPTY_KIND(MariadbUserDeleted)
HV_KIND(MariadbDbDumped, (bytes_written), std::uint64_t bytes_written = 0;)
HV_EMPTY_KIND(MariadbDumpImported)
HV_EMPTY_KIND(BackupTempCleaned)
HV_EMPTY_KIND(RestoreStagingDeleted)
HV_EMPTY_KIND(HomeDirSwapped)
HV_EMPTY_KIND(PackageInstalled)
HV_EMPTY_KIND(PackageRemoved)
HV_EMPTY_KIND(AuthorizedKeysWritten)
HV_KIND(ResticRan, (stdout, stderr, exit_code), std::string stdout; std::string stderr;
        std::int32_t exit_code = 0;)
HV_EMPTY_KIND(CronJobsSet)
HV_KIND(FsDirListed, (listing), FsDirListing listing;)
// File contents: rendered as their length only (a file may hold credentials).
HV_KIND(FsFileRead, (bytes, size), Secret<Bytes> bytes; std::uint64_t size = 0;)
HV_KIND(FsFileWritten, (bytes_written), std::uint64_t bytes_written = 0;)
HV_EMPTY_KIND(FsDeleted)
HV_EMPTY_KIND(FsRenamed)
HV_EMPTY_KIND(FsChmodApplied)
HV_EMPTY_KIND(FsDirCreated)
HV_KIND(FsSearchResults, (matches, truncated), std::vector<FsEntry> matches; bool truncated = false;)
HV_KIND(FsCopied, (bytes_copied), std::uint64_t bytes_copied = 0;)
HV_KIND(FsExtracted, (entries), std::uint64_t entries = 0;)
HV_KIND(FsCompressed, (bytes), std::uint64_t bytes = 0;)
HV_KIND(WpDownloaded, (bytes_written), std::uint64_t bytes_written = 0;)
HV_EMPTY_KIND(WpExtracted)
HV_EMPTY_KIND(WpConfigWritten)
HV_EMPTY_KIND(WpInstalled)
HV_EMPTY_KIND(PmaSignonKeyWritten)
HV_EMPTY_KIND(MailcowApiTokenWritten)
HV_EMPTY_KIND(SshAuthorizedKeysWritten)
HV_EMPTY_KIND(JailProvisioned)
HV_EMPTY_KIND(JailBindMountsRefreshed)
HV_EMPTY_KIND(SshdConfigRendered)
HV_EMPTY_KIND(JailNodeMounted)
HV_EMPTY_KIND(JailNodeUnmounted)
// Configuration files may hold credentials: rendered as their length only.
HV_KIND(ConfigFileRead, (contents), Secret<Bytes> contents;)
HV_KIND(SubprocessResult, (exit_code, stdout, stderr), std::int32_t exit_code = 0;
        std::string stdout; std::string stderr;)
HV_EMPTY_KIND(AppUnitWritten)
HV_KIND(AppControlled, (active), bool active = false;)
HV_KIND(AppStatusReport, (active, sub_state, exec_main_status), bool active = false;
        std::string sub_state; std::int32_t exec_main_status = 0;)
HV_EMPTY_KIND(AppUnitDeleted)
HV_KIND(AppBuildResult, (exit_code, stdout_tail, stderr_tail), std::int32_t exit_code = 0;
        std::string stdout_tail; std::string stderr_tail;)
HV_EMPTY_KIND(AppEnvWritten)
HV_KIND(AppLogLines, (lines), std::vector<std::string> lines;)
HV_EMPTY_KIND(SystemRebooting)

#undef HV_EMPTY_KIND
#undef HV_KIND
}  // namespace resp

// ---------------------------------------------------------------------------------------------
// Request and Response: one alternative per verb / kind, in declaration order.

enum class Verb : std::uint8_t {
#define HV_X(V, K) V,
  HV_HELPER_VERBS(HV_X)
#undef HV_X
};
inline constexpr std::size_t verb_count = 79;

enum class ResponseKind : std::uint8_t {
#define HV_X(K) K,
  HV_HELPER_KINDS(HV_X)
#undef HV_X
};
inline constexpr std::size_t kind_count = 77;

namespace detail {
// The lists below end in a comma; the `void` after it is dropped again.
template <class... T>
using VariantOfAllButLast =
    boost::mp11::mp_rename<boost::mp11::mp_pop_back<boost::mp11::mp_list<T...>>, std::variant>;

#define HV_X(V, K) req::V,
using RequestVariant = VariantOfAllButLast<HV_HELPER_VERBS(HV_X) void>;
#undef HV_X
#define HV_X(K) resp::K,
using ResponseVariant = VariantOfAllButLast<HV_HELPER_KINDS(HV_X) void>;
#undef HV_X
}  // namespace detail

std::string_view verb_wire_name(Verb v);    // "write_nginx_vhost"
std::string_view verb_name(Verb v);         // "WriteNginxVhost"
std::string_view kind_wire_name(ResponseKind k);  // "nginx_vhost_written"
std::string_view kind_name(ResponseKind k);       // "NginxVhostWritten"
ResponseKind answering_kind(Verb v);        // the kind that answers the verb
std::optional<Verb> parse_verb(std::string_view wire);
std::optional<ResponseKind> parse_kind(std::string_view wire);

// One request: the verb and its parameters.
class Request {
 public:
  using Variant = detail::RequestVariant;

  Request();  // Ping
  // A request from its verb's parameters, one constructor per verb (implicit on purpose).
  // These, copying, moving and comparing are defined once, in protocol.cpp: the variant's
  // constructors and special members over every verb are costly to compile in each file that
  // makes or passes on a request.
#define HV_X(V, K) Request(req::V params);
  HV_HELPER_VERBS(HV_X)
#undef HV_X
  Request(const Request&);
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;
  ~Request();

  Verb verb() const { return static_cast<Verb>(v_.index()); }
  std::string_view wire_name() const { return verb_wire_name(verb()); }
  std::string_view name() const { return verb_name(verb()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  friend bool operator==(const Request&, const Request&);

 private:
  Variant v_;
};

// One successful reply of the helper.
class Response {
 public:
  using Variant = detail::ResponseVariant;

  Response();  // Pong (asio needs results to be default constructible)
  // A response of each kind (implicit on purpose); all defined once, in protocol.cpp (see
  // Request).
#define HV_X(K) Response(resp::K kind);
  HV_HELPER_KINDS(HV_X)
#undef HV_X
  Response(const Response&);
  Response(Response&&) noexcept;
  Response& operator=(const Response&);
  Response& operator=(Response&&) noexcept;
  ~Response();

  ResponseKind kind() const { return static_cast<ResponseKind>(v_.index()); }
  std::string_view wire_name() const { return kind_wire_name(kind()); }
  std::string_view name() const { return kind_name(kind()); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The one-line diagnostic rendering ("UserProvisioned { uid: 1001 }").
  std::string fmt() const;

  friend bool operator==(const Response&, const Response&);

 private:
  Variant v_;
};

// A one-line summary of a request for logs and error texts: the verb and its parameters,
// byte strings as their length, secrets as <redacted>. Never the wire form.
std::string render(const Request& r);

// "unexpected response to WriteNginxVhost: NginxReloaded"
std::string unexpected_response(const Request& r, const Response& got);
std::string unexpected_response(Verb v, const Response& got);

// Takes the kind K out of a response, or fails with unexpected_response(v, response).
template <class K>
hv::Result<K, std::string> take(Verb v, Response&& r) {
  if (K* k = r.get_if<K>()) return std::move(*k);
  return std::unexpected(unexpected_response(v, r));
}

// ---------------------------------------------------------------------------------------------
// The envelope and the line codec.

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;  // a JSON null is no data
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcRequest {
  std::uint64_t id = 0;
  Request request;
};

struct RpcResponse {
  std::uint64_t id = 0;
  std::variant<Response, RpcError> outcome;  // Result or Error
  bool is_result() const { return outcome.index() == 0; }
};

// The request object, compact, without a line terminator. Fails only when a path (or, since
// C++ strings carry no guarantee, a string) is not valid UTF-8; nothing is then sent.
hv::Result<std::string, std::string> encode_request(const RpcRequest& rq);

// One reply line (with or without its line feed). The error is the reader's message with
// its position ("missing field `id` at line 1 column 24").
hv::Result<RpcResponse, std::string> decode_response(std::string_view line);

// Escapes text the way the diagnostic renderings show strings: in double quotes, with \" \\
// \t \r \n \0 and \u{hex} for other control or non-printable characters.
std::string quote_debug(std::string_view text);


}  // namespace helper_client
