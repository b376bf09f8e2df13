#pragma once
// The thirty-seven job kinds. A kind's number is its position in the alphabetical order of
// the names; the name is what the `kind` column of `jobs` stores and what job events report
// as "job_kind".
#include "common/result.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hv::json {
class Deserializer;
class Writer;
template <class T>
struct Codec;
}  // namespace hv::json

namespace halvenord::jobs {

enum class JobKind : std::uint8_t {
  account_apply_limits,  // 0
  account_suspend,
  acme_eab_register,
  alias_create,
  alias_delete,
  analytics_rollup,  // 5
  attach_domain,
  backup_run,
  bandwidth_rollup,
  cert_renew,
  change_php_version,  // 10
  db_grant_apply,
  db_host_add,
  db_host_remove,
  delete_account,
  delete_db,  // 15
  delete_site,
  deploy_site,
  disk_usage_rollup,
  dns_zone_apply,
  domain_settings_edit,  // 20
  filter_create,
  filter_delete,
  jail_provision_run,
  mail_domain_create,
  mailbox_create,  // 25
  mailbox_delete,
  nginx_vhost_update,
  provision_account,
  provision_site,
  restore_run,  // 30
  service_restart,
  spam_policy_add,
  spam_policy_delete,
  spam_score_edit,
  trash_prune,  // 35
  wordpress_install,
};

inline constexpr std::size_t job_kind_count = 37;

// The names, indexed by the kind's number.
inline constexpr std::array<std::string_view, job_kind_count> job_kind_names = {
    "account_apply_limits", "account_suspend",    "acme_eab_register",    "alias_create",
    "alias_delete",         "analytics_rollup",   "attach_domain",        "backup_run",
    "bandwidth_rollup",     "cert_renew",         "change_php_version",   "db_grant_apply",
    "db_host_add",          "db_host_remove",     "delete_account",       "delete_db",
    "delete_site",          "deploy_site",        "disk_usage_rollup",    "dns_zone_apply",
    "domain_settings_edit", "filter_create",      "filter_delete",        "jail_provision_run",
    "mail_domain_create",   "mailbox_create",     "mailbox_delete",       "nginx_vhost_update",
    "provision_account",    "provision_site",     "restore_run",          "service_restart",
    "spam_policy_add",      "spam_policy_delete", "spam_score_edit",      "trash_prune",
    "wordpress_install",
};

constexpr std::size_t kind_number(JobKind kind) noexcept { return static_cast<std::size_t>(kind); }

// The kind's name. Total.
constexpr std::string_view as_str(JobKind kind) noexcept { return job_kind_names[kind_number(kind)]; }

// The kind whose name is exactly `text` (case-sensitive, nothing trimmed), or the text
// "unknown job kind: {text}".
hv::Result<JobKind, std::string> job_kind_from_str(std::string_view text);

// All kinds in number order.
std::array<JobKind, job_kind_count> all_job_kinds() noexcept;

}  // namespace halvenord::jobs

template <>
struct fmt::formatter<halvenord::jobs::JobKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(halvenord::jobs::JobKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(halvenord::jobs::as_str(k), ctx);
  }
};

// JSON: the kind's name as a string; any other string is refused with
// "unknown variant `x`, expected one of ...".
template <>
struct hv::json::Codec<halvenord::jobs::JobKind> {
  static bool decode(hv::json::Deserializer& d, halvenord::jobs::JobKind& out);
  static void encode(hv::json::Writer& w, const halvenord::jobs::JobKind& v);
};
