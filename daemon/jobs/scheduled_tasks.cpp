#include "daemon/jobs/scheduled_tasks.hpp"

#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/backup_prune.hpp"
#include "daemon/jobs/cert_renew_check.hpp"
#include "daemon/jobs/host_cert_expiry_check.hpp"
#include "daemon/jobs/host_probe.hpp"
#include "daemon/jobs/mail_host_health_tick.hpp"
#include "daemon/jobs/maintenance.hpp"
#include "daemon/jobs/periodic_enqueues.hpp"

namespace halvenord::jobs {

scheduler::Bodies scheduled_task_bodies() {
  return {
      {"cert_renew_check", cert_renew_check_task},
      {"stuck_job_watchdog", stuck_job_watchdog},
      {"domain_verifications_prune", domain_verifications_prune},
      {"enqueue_disk_usage_rollup", enqueue_disk_usage_rollup},
      {"enqueue_bandwidth_rollup", enqueue_bandwidth_rollup},
      {"enqueue_analytics_rollup", enqueue_analytics_rollup},
      {"retention_prune", retention_prune},
      {"enqueue_trash_prune", enqueue_trash_prune},
      {"backup_dispatch", backup_dispatch_task},
      {"host_probe", host_probe},
      {"host_cert_expiry_check", host_cert_expiry_check_task},
      {"mail_host_health_tick", mail_host_health_tick_task},
      {"soft_suspend_cleanup", soft_suspend_cleanup},
      {"backup_prune", backup_prune_task},
  };
}

}  // namespace halvenord::jobs
