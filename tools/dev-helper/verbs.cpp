// The table of verbs: which domain answers each one (dev_helper/call.hpp; a domain's verbs are
// in the file of its name). Every verb has one row.
#include "dev_helper/call.hpp"

#include <array>
#include <cstddef>

namespace dev_helper {

namespace {

using Domain = Answer (*)(Call, const hc::Request&);

// One function answers many verbs, so a row only picks the domain; the function gets the whole
// request and can tell its verbs apart from that.
struct Row {
  hc::Verb verb;
  Domain domain;
};

// The order of rows and their grouping have no effect, since each is placed by its verb's number.
// A new verb in hc::Verb that raises hc::verb_count needs a row here, or the build stops at the
// assertions below.
constexpr Row table[] = {
    // files
    {hc::Verb::FsReadDir, verbs::files},
    {hc::Verb::FsReadFile, verbs::files},
    {hc::Verb::FsWriteFile, verbs::files},
    {hc::Verb::FsDelete, verbs::files},
    {hc::Verb::FsRename, verbs::files},
    {hc::Verb::FsChmod, verbs::files},
    {hc::Verb::FsMkdir, verbs::files},
    {hc::Verb::FsSearch, verbs::files},
    {hc::Verb::FsCopy, verbs::files},
    {hc::Verb::FsExtract, verbs::files},
    {hc::Verb::FsCompress, verbs::files},
    // Git and deploys
    {hc::Verb::GitSubprocess, verbs::deploys},
    {hc::Verb::WpDownload, verbs::deploys},
    {hc::Verb::WpExtract, verbs::deploys},
    {hc::Verb::WpWriteConfig, verbs::deploys},
    {hc::Verb::WpRunInstall, verbs::deploys},
    // databases
    {hc::Verb::MariadbCreateDb, verbs::databases},
    {hc::Verb::MariadbDeleteDb, verbs::databases},
    {hc::Verb::MariadbCreateUser, verbs::databases},
    {hc::Verb::MariadbSetPassword, verbs::databases},
    {hc::Verb::MariadbDropUser, verbs::databases},
    {hc::Verb::MariadbDeleteUser, verbs::databases},
    {hc::Verb::MariadbGrant, verbs::databases},
    {hc::Verb::MariadbRevoke, verbs::databases},
    {hc::Verb::MariadbDumpDb, verbs::databases},
    {hc::Verb::MariadbImportDump, verbs::databases},
    {hc::Verb::PmaSignonKeyWrite, verbs::databases},
    // backups and restores
    {hc::Verb::ResticRun, verbs::backups},
    {hc::Verb::CleanupBackupTemp, verbs::backups},
    {hc::Verb::DeleteRestoreStaging, verbs::backups},
    {hc::Verb::SwapHomeDir, verbs::backups},
    // applications
    {hc::Verb::WriteAppUnit, verbs::applications},
    {hc::Verb::AppControl, verbs::applications},
    {hc::Verb::ReadAppStatus, verbs::applications},
    {hc::Verb::DeleteAppUnit, verbs::applications},
    {hc::Verb::RunAppBuild, verbs::applications},
    {hc::Verb::WriteAppEnv, verbs::applications},
    {hc::Verb::ReadAppLogs, verbs::applications},
    // mail
    {hc::Verb::MailcowApiTokenWrite, verbs::mail},
    // host: accounts and system
    {hc::Verb::Ping, verbs::host},
    {hc::Verb::ProvisionUser, verbs::host},
    {hc::Verb::DeleteUser, verbs::host},
    {hc::Verb::SetUserQuota, verbs::host},
    {hc::Verb::ApplySystemdResourceLimits, verbs::host},
    {hc::Verb::RestartService, verbs::host},
    {hc::Verb::ServiceStatus, verbs::host},
    {hc::Verb::ReadUserQuota, verbs::host},
    {hc::Verb::FirewallOpenPort, verbs::host},
    {hc::Verb::FirewallClosePort, verbs::host},
    {hc::Verb::FirewallCloseScopedPort, verbs::host},
    {hc::Verb::FirewallIpBlock, verbs::host},
    {hc::Verb::FirewallIpUnblock, verbs::host},
    {hc::Verb::PdnsSignalReload, verbs::host},
    {hc::Verb::AcmeRun, verbs::host},
    {hc::Verb::PackageInstallFromAllowlist, verbs::host},
    {hc::Verb::PackageRemove, verbs::host},
    {hc::Verb::WriteAuthorizedKeys, verbs::host},
    {hc::Verb::SshAuthorizedKeysWrite, verbs::host},
    {hc::Verb::SetCronJobs, verbs::host},
    {hc::Verb::JailProvision, verbs::host},
    {hc::Verb::JailRefreshBindMounts, verbs::host},
    {hc::Verb::SshdConfigRender, verbs::host},
    {hc::Verb::JailNodeMount, verbs::host},
    {hc::Verb::JailNodeUnmount, verbs::host},
    {hc::Verb::FsReadConfigFile, verbs::host},
    {hc::Verb::SystemReboot, verbs::host},
    // host: the web configuration and its logs
    {hc::Verb::WriteNginxVhost, verbs::host_web},
    {hc::Verb::DeleteNginxVhost, verbs::host_web},
    {hc::Verb::ReloadNginx, verbs::host_web},
    {hc::Verb::WriteAcmeChallenge, verbs::host_web},
    {hc::Verb::DeleteAcmeChallenge, verbs::host_web},
    {hc::Verb::WriteCert, verbs::host_web},
    {hc::Verb::DeleteCert, verbs::host_web},
    {hc::Verb::WritePhpFpmPool, verbs::host_web},
    {hc::Verb::DeletePhpFpmPool, verbs::host_web},
    {hc::Verb::ReloadPhpFpm, verbs::host_web},
    {hc::Verb::ReadLogTail, verbs::host_web},
    {hc::Verb::ReadAccessLog, verbs::host_web},
    {hc::Verb::ReadBandwidthLog, verbs::host_web},
};

// The domain of each verb, by its number; every verb has exactly one.
constexpr auto domains = [] {
  // The empty braces set each entry to nullptr, the mark by which the second assertion recognises
  // a verb that got no row.
  std::array<Domain, hc::verb_count> by_verb{};
  // A second row for the same verb would silently replace the first here, which is why the rows
  // are counted as well. As this runs at compile time, a verb numbered at or beyond hc::verb_count
  // does not compile.
  for (const auto& row : table) by_verb[static_cast<std::size_t>(row.verb)] = row.domain;
  return by_verb;
}();
// Neither assertion is enough alone. With three verbs A, B and C, the rows A, A, B have the right
// count but leave C null, which the second assertion catches; the rows A, B, C, C leave nothing
// null but number four, which this one catches.
static_assert(std::size(table) == hc::verb_count, "a verb without its row, or one with two");
static_assert(
    [] {
      for (const auto d : domains) {
        if (d == nullptr) return false;
      }
      return true;
    }(),
    "a verb without its row");

}  // namespace

DevHelper::State::~State() {
  // The calls still running end first (their programs ended now), then the applications with
  // everything they started.
  runner.end_all();
  workers.stop();
  for (auto& [site, app] : app_processes) {
    // The application is ended before its log pump is stopped and joined, so the join does not
    // begin while the application is still meant to run.
    app->process->end();
    app->log_pump.request_stop();
    // A pump that was never started, or is already joined, is not joinable; joining it would
    // throw, and an exception leaving a destructor ends the program.
    if (app->log_pump.joinable()) app->log_pump.join();
  }
}

// The way from a request to its domain is one array lookup. The entry needs no null test because
// the assertions above have ruled out an empty one at compile time. The verb must be one of the
// enumerated ones, below hc::verb_count, as the index is used as it comes.
DevHelper::Answer answer_request(DevHelper::State& st, const hc::Request& request, bool streamed) {
  // A new Call is built for each request from the shared state and the streamed flag, and the
  // domain's answer is returned unchanged.
  return domains[static_cast<std::size_t>(request.verb())](Call{st, streamed}, request);
}

}  // namespace dev_helper
