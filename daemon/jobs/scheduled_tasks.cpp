/*
 * Builds the table that pairs each periodic task's name and schedule with the function that does
 * the work. Calling it runs none of them: the entries hold the functions, and each call returns a
 * fresh vector.
 */
#include "daemon/jobs/scheduled_tasks.hpp"

#include "daemon/databases/creations.hpp"
#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/backup_prune.hpp"
#include "daemon/jobs/cert_renew_check.hpp"
#include "daemon/jobs/host_cert_expiry_check.hpp"
#include "daemon/jobs/host_probe.hpp"
#include "daemon/jobs/mail_host_health_tick.hpp"
#include "daemon/jobs/maintenance.hpp"
#include "daemon/jobs/periodic_enqueues.hpp"

namespace halvenord::jobs {

std::vector<scheduler::Task> scheduled_tasks() {
  return {
      {"cert_renew_check", "0 0 3 * * *", cert_renew_check_task},
      {"stuck_job_watchdog", "0 */1 * * * *", stuck_job_watchdog},
      {"domain_verifications_prune", "0 0 */6 * * *", domain_verifications_prune},
      {"enqueue_disk_usage_rollup", "0 30 2 * * *", enqueue_disk_usage_rollup},
      {"enqueue_bandwidth_rollup", "0 5 3 * * *", enqueue_bandwidth_rollup},
      {"enqueue_analytics_rollup", "0 0 5 * * *", enqueue_analytics_rollup},
      {"retention_prune", "0 30 4 * * 0", retention_prune},
      {"enqueue_trash_prune", "0 45 4 * * *", enqueue_trash_prune},
      {"backup_dispatch", "0 */5 * * * *", backup_dispatch_task},
      {"host_probe", "0/30 * * * * *", host_probe},
      {"host_cert_expiry_check", "0 0 0 * * *", host_cert_expiry_check_task},
      {"mail_host_health_tick", "0 */5 * * * *", mail_host_health_tick_task},
      {"soft_suspend_cleanup", "0 0 * * * *", soft_suspend_cleanup},
      {"backup_prune", "0 0 4 * * 0", backup_prune_task},
      {"db_creations_settle", "0/30 * * * * *", databases::settle_pending_task},
  };
}

}  // namespace halvenord::jobs
