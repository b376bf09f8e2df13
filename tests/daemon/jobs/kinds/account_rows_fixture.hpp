#pragma once
// Hosting accounts, their package, sites and names as rows, for the account and usage kinds
// run through the workers (HelperJobs): each account gets its own user name, uid and home, on
// the local host or on the enrolled one.
#include "daemon/jobs/kinds/helper_jobs_fixture.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace jobstest {

struct AccountSpec {
  bool remote = false;
  std::string status = "active";
  std::string disk_override_sql = "NULL";
  std::string inode_override_sql = "NULL";
  std::string policy = "webhook_only";
};

struct Account {
  Uuid id{};
  Uuid user{};
  std::string name;  // the Unix user, hv-N
  std::uint32_t uid = 0;
  std::string home;
  bool remote = false;
};

class AccountRows : public HelperJobs {
 protected:
  static constexpr std::int64_t package_disk = 10000;
  static constexpr std::int64_t package_inodes = 500;

  void SetUp() override {
    HelperJobs::SetUp();
    if (HasFatalFailure()) return;
    package_ = new_id();
    sql(fmt::format("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, "
                    "max_dbs, allowed_php_versions, backup_schedule) VALUES ('{}', 'standard', {}, {}, 100, 1073741824, "
                    "10, 10, '{{8.3}}', 'daily')",
                    text(package_), package_disk, package_inodes));
    channel_ = new_id();
    sql(fmt::format("INSERT INTO notifications_channels (id) VALUES ('{}')", text(channel_)));
  }

  // The administrator follows `event` on `channels` channels.
  void follow(const std::string& event, int channels = 1) {
    std::string ids = text(channel_);
    for (int i = 1; i < channels; ++i) {
      const Uuid extra = new_id();
      sql(fmt::format("INSERT INTO notifications_channels (id) VALUES ('{}')", text(extra)));
      ids += "," + text(extra);
    }
    sql(fmt::format("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES ('{}', '{}', '{{{}}}')",
                    text(new_id()), event, ids));
  }

  Account add_account(const AccountSpec& spec = {}) {
    Account a;
    a.id = new_id();
    a.user = new_id();
    const int n = ++accounts_;
    a.name = fmt::format("hv-user{}", n);
    a.uid = static_cast<std::uint32_t>(9000 + n);
    a.home = "/home/" + a.name;
    a.remote = spec.remote;
    sql(fmt::format("INSERT INTO users (id, email, password_hash) VALUES ('{}', 'user{}@example.test', 'x')",
                    text(a.user), n));
    sql(fmt::format(
        "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, host_id, "
        "disk_bytes_override, inode_count_override, over_quota_action) VALUES ('{}', '{}', '{}', '{}', {}, '{}', "
        "'{}', {}, {}, {}, '{}')",
        text(a.id), text(a.user), text(package_), a.name, a.uid, a.home, spec.status,
        spec.remote ? "'" + remote_->host_id_text() + "'" : std::string("NULL"), spec.disk_override_sql,
        spec.inode_override_sql, spec.policy));
    return a;
  }

  // An active site of `account`; app_type "php" unless told.
  Uuid add_site(const Account& account, const std::string& slug, const std::string& app_type = "php",
                const std::string& php_version_sql = "'8.3'", const std::string& app_port_sql = "NULL") {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, app_port) "
                    "VALUES ('{}', '{}', '{}', '{}', {}, '{}/sites/{}/public', 'active', {})",
                    text(id), text(account.id), slug, app_type, php_version_sql, account.home, slug, app_port_sql));
    return id;
  }
  // Names are attached one after the other: `age_minutes` ago.
  void add_domain(const Uuid& site, const std::string& name, bool primary, int age_minutes = 60) {
    sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary, created_at) "
                    "VALUES ('{}', '{}', '{}', {}, now() - make_interval(mins => {}))",
                    text(new_id()), text(site), name, primary, age_minutes));
  }

  DevHelper& helper_of(const Account& a) { return a.remote ? remote_->helper() : *local_; }
  // Where the account's home lies in its host's sandbox.
  fs::path home_of(const Account& a) { return helper_of(a).sandbox() / "root" / a.home.substr(1); }

  // The payloads of the webhook rows of `event`, as text, in order of their account id member.
  std::vector<boost::json::value> webhooks(const std::string& event) {
    std::vector<boost::json::value> out;
    const auto all = value(fmt::format(
        "SELECT coalesce(json_agg(payload ORDER BY payload->>'account_id', id)::text, '[]') FROM outgoing_webhooks "
        "WHERE event_type = '{}'",
        event));
    for (const auto& v : boost::json::parse(all).as_array()) out.push_back(v);
    return out;
  }

  Uuid package_{};
  Uuid channel_{};
  int accounts_ = 0;
};

}  // namespace jobstest
