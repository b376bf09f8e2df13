#pragma once
// One request of every verb, in an order in which each finds what it needs (the user before
// its files, the database before its dump, ...). Home: /home/u1001, uid 1001.
#include "helper_client/protocol.hpp"

#include <vector>

namespace hv::test {

inline std::vector<helper_client::Request> sample_requests() {
  namespace hc = helper_client;
  using namespace hc::req;
  const std::string site = "5f0c6c1e-2b8e-4c35-9a57-0d7c2f1b9e11";
  const hc::Path home = "/home/u1001";
  const std::uint32_t uid = 1001;
  return {
      Ping{},
      ProvisionUser{"u1001", uid, home},
      SetUserQuota{uid, {1ull << 30, 100000}},
      ApplySystemdResourceLimits{uid, {100, 1ull << 29, 256, 100}},
      WriteNginxVhost{site, hc::to_bytes("server { listen 80; }\n")},
      WriteAcmeChallenge{"tok-1", "tok-1.thumbprint"},
      DeleteAcmeChallenge{"tok-1"},
      WriteCert{site, hc::to_bytes("-----BEGIN CERTIFICATE-----\n"), hc::to_bytes("-----BEGIN PRIVATE KEY-----\n")},
      DeleteCert{site},
      ReloadNginx{},
      DeleteNginxVhost{site},
      WritePhpFpmPool{site, "8.3", hc::to_bytes("[pool]\n"), hc::to_bytes("[Service]\n")},
      DeletePhpFpmPool{site, "8.3"},
      ReloadPhpFpm{"8.3"},
      RestartService{"nginx"},
      ServiceStatus{},
      ReadLogTail{"nginx-error", 50},
      ReadAccessLog{uid, home, site, "access", 0, 1u << 20, 100u},
      ReadBandwidthLog{1},
      ReadUserQuota{uid},
      FirewallOpenPort{8080, hc::FirewallProto::Tcp, {"10.0.0.0/8"}},
      FirewallClosePort{8080, hc::FirewallProto::Udp},
      FirewallCloseScopedPort{8080, hc::FirewallProto::Tcp, {"10.0.0.0/8"}},
      FirewallIpBlock{"203.0.113.7", "abuse"},
      FirewallIpUnblock{"203.0.113.7"},
      PdnsSignalReload{},
      AcmeRun{"admin@example.org", {"example.org", "www.example.org"}, hc::AcmeChallengeType::Http01},
      MariadbCreateDb{"u1001_wp"},
      MariadbCreateUser{"u1001_app", "localhost", "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19"},
      MariadbSetPassword{"u1001_app", "localhost", "*6BB4837EB74329105EE4568DDA7DC67ED2CA2AD9"},
      MariadbGrant{"u1001_app", "localhost", "u1001_wp", {hc::MariadbPrivilege::Select, hc::MariadbPrivilege::Insert}},
      MariadbRevoke{"u1001_app", "localhost", "u1001_wp"},
      MariadbDumpDb{"u1001_wp", "/home/u1001/.backup-tmp/u1001_wp.sql", uid, uid},
      MariadbImportDump{"u1001_wp", "/home/u1001/.backup-tmp/u1001_wp.sql", true},
      MariadbDropUser{"u1001_app", "localhost"},
      MariadbDeleteUser{"u1001_app"},
      MariadbDeleteDb{"u1001_wp"},
      PackageInstallFromAllowlist{"php8.3-intl"},
      PackageRemove{"php8.3-intl"},
      WriteAuthorizedKeys{uid, {{"ssh-ed25519 AAAAC3Nza test@example"}}},
      ResticRun{{"/srv/backup/u1001", hc::ResticAction::Snapshots, {home}, {"daily"}, std::nullopt, 7u, 4u, 12u}},
      CleanupBackupTemp{home},
      SwapHomeDir{"/srv/swap/u1001", "/srv/restore/u1001"},
      DeleteRestoreStaging{"/srv/restore/u1001"},
      SetCronJobs{uid, {{"*/5 * * * *", "php artisan schedule:run"}}},
      FsMkdir{uid, home, "public_html", 0755},
      FsWriteFile{uid, home, "public_html/index.html", hc::to_bytes("<h1>hi</h1>"), 0644},
      FsReadFile{uid, home, "public_html/index.html"},
      FsReadDir{uid, home, "public_html"},
      FsChmod{uid, home, "public_html/index.html", 0600},
      FsSearch{uid, home, "", "index"},
      FsCopy{uid, home, "public_html", "public_copy"},
      FsRename{uid, home, "public_copy", "public_old"},
      FsCompress{uid, home, {"public_html"}, "site.tar", "tar"},
      FsExtract{uid, home, "site.tar", "restored", "tar", "0f1e2d3c4b5a6978"},
      FsDelete{uid, home, "public_old", true},
      WpDownload{"6.5", std::string(64, 'a'), "/var/cache/wp/wordpress-6.5.tar.gz"},
      WpExtract{"/var/cache/wp/wordpress-6.5.tar.gz", "/home/u1001", "wp", uid},
      WpWriteConfig{"/home/u1001", "wp/wp-config.php", hc::to_bytes("<?php define('DB_PASSWORD', 'x');\n"), uid},
      WpRunInstall{"/home/u1001", "wp", "https://example.org", "Blog", "admin", "admin@example.org", "pw", uid},
      PmaSignonKeyWrite{"c2lnbm9uLWtleQ=="},
      MailcowApiTokenWrite{"mailcow-token"},
      SshAuthorizedKeysWrite{uid, {{"ssh-ed25519", "AAAAC3Nza", "laptop", std::nullopt}, {"ssh-rsa", "AAAAB3", "ci", "10.0.0.0/8"}}},
      JailProvision{uid, std::nullopt},
      JailRefreshBindMounts{uid},
      SshdConfigRender{{{"u1001", "ready"}}},
      JailNodeMount{uid},
      JailNodeUnmount{uid},
      FsReadConfigFile{"/home/u1001/wp/wp-config.php"},
      GitSubprocess{uid, home, "/home/u1001/app", "git", {"pull", "--ff-only"}, 120},
      WriteAppUnit{site, hc::to_bytes("[Service]\nExecStart=/usr/bin/node app.js\n")},
      AppControl{site, hc::AppAction::Start},
      ReadAppStatus{site},
      RunAppBuild{uid, "/home/u1001/app", {"npm", "ci"}, 600},
      WriteAppEnv{site, uid, hc::to_bytes("SECRET=1\n")},
      ReadAppLogs{site, 100},
      DeleteAppUnit{site},
      SystemReboot{},
      DeleteUser{"u1001", true},
  };
}

}  // namespace hv::test
