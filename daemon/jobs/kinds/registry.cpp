// The dispatch table: the handler of every job kind.
#include "daemon/jobs/kind_handler.hpp"

#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/jobs/kinds/account_suspend.hpp"
#include "daemon/jobs/kinds/acme_eab_register.hpp"
#include "daemon/jobs/kinds/alias_create.hpp"
#include "daemon/jobs/kinds/alias_delete.hpp"
#include "daemon/jobs/kinds/analytics_rollup.hpp"
#include "daemon/jobs/kinds/attach_domain.hpp"
#include "daemon/jobs/kinds/backup_run.hpp"
#include "daemon/jobs/kinds/bandwidth_rollup.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/jobs/kinds/change_php_version.hpp"
#include "daemon/jobs/kinds/db_grant_apply.hpp"
#include "daemon/jobs/kinds/db_host_add.hpp"
#include "daemon/jobs/kinds/db_host_remove.hpp"
#include "daemon/jobs/kinds/delete_account.hpp"
#include "daemon/jobs/kinds/delete_db.hpp"
#include "daemon/jobs/kinds/delete_site.hpp"
#include "daemon/jobs/kinds/deploy_site.hpp"
#include "daemon/jobs/kinds/disk_usage_rollup.hpp"
#include "daemon/jobs/kinds/dns_zone_apply.hpp"
#include "daemon/jobs/kinds/domain_settings_edit.hpp"
#include "daemon/jobs/kinds/filter_create.hpp"
#include "daemon/jobs/kinds/filter_delete.hpp"
#include "daemon/jobs/kinds/jail_provision_run.hpp"
#include "daemon/jobs/kinds/mail_domain_create.hpp"
#include "daemon/jobs/kinds/mailbox_create.hpp"
#include "daemon/jobs/kinds/mailbox_delete.hpp"
#include "daemon/jobs/kinds/nginx_vhost_update.hpp"
#include "daemon/jobs/kinds/provision_account.hpp"
#include "daemon/jobs/kinds/provision_site.hpp"
#include "daemon/jobs/kinds/restore_run.hpp"
#include "daemon/jobs/kinds/service_restart.hpp"
#include "daemon/jobs/kinds/spam_policy_add.hpp"
#include "daemon/jobs/kinds/spam_policy_delete.hpp"
#include "daemon/jobs/kinds/spam_score_edit.hpp"
#include "daemon/jobs/kinds/trash_prune.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"

namespace halvenord::jobs {

// One stateless handler per kind, made on first use. The switch names every kind, so a kind
// added to JobKind without a handler here fails to compile (-Wswitch).
const JobKindHandler* handler_for(JobKind kind) {
  // Adding a default label would satisfy the compiler for a forgotten kind and move the failure to
  // run time. The cases all return, so none falls through into the next and their order carries no
  // meaning.
  switch (kind) {
    // The braces give a case its own scope. They let the cases below reuse the name handler, which
    // would otherwise be declared twice in the switch body.
    case JobKind::account_apply_limits: {
      // A function-local static is built when control first reaches it. The language makes
      // concurrent first callers wait for that one construction, so no lock is needed here, and
      // later calls for the same kind get the same object.
      static const KindHandler<kinds::account_apply_limits::Kind> handler{};
      // The object outlives the call because it is static, so the pointer stays usable while the
      // program runs. The caller does not own it and must not delete it.
      return &handler;
    }
    case JobKind::account_suspend: {
      static const KindHandler<kinds::account_suspend::Kind> handler{};
      // The conversion to const JobKindHandler* compiles because KindHandler derives from that
      // base. Callers therefore work through the base interface and do not need to know the
      // payload or step types of the kind.
      return &handler;
    }
    case JobKind::acme_eab_register: {
      static const KindHandler<kinds::acme_eab_register::Kind> handler{};
      return &handler;
    }
    case JobKind::alias_create: {
      static const KindHandler<kinds::alias_create::Kind> handler{};
      return &handler;
    }
    case JobKind::alias_delete: {
      static const KindHandler<kinds::alias_delete::Kind> handler{};
      return &handler;
    }
    case JobKind::analytics_rollup: {
      static const KindHandler<kinds::analytics_rollup::Kind> handler{};
      return &handler;
    }
    case JobKind::attach_domain: {
      static const KindHandler<kinds::attach_domain::Kind> handler{};
      return &handler;
    }
    case JobKind::backup_run: {
      static const KindHandler<kinds::backup_run::Kind> handler{};
      return &handler;
    }
    case JobKind::bandwidth_rollup: {
      static const KindHandler<kinds::bandwidth_rollup::Kind> handler{};
      return &handler;
    }
    // Besides jobs queued elsewhere, this case serves the follow-up job that provision_site queues
    // for a PHP or static site, whose certificate row is a placeholder until then.
    case JobKind::cert_renew: {
      static const KindHandler<kinds::cert_renew::Kind> handler{};
      return &handler;
    }
    case JobKind::change_php_version: {
      static const KindHandler<kinds::change_php_version::Kind> handler{};
      return &handler;
    }
    case JobKind::db_grant_apply: {
      static const KindHandler<kinds::db_grant_apply::Kind> handler{};
      return &handler;
    }
    case JobKind::db_host_add: {
      static const KindHandler<kinds::db_host_add::Kind> handler{};
      return &handler;
    }
    case JobKind::db_host_remove: {
      static const KindHandler<kinds::db_host_remove::Kind> handler{};
      return &handler;
    }
    case JobKind::delete_account: {
      static const KindHandler<kinds::delete_account::Kind> handler{};
      return &handler;
    }
    case JobKind::delete_db: {
      static const KindHandler<kinds::delete_db::Kind> handler{};
      return &handler;
    }
    case JobKind::delete_site: {
      static const KindHandler<kinds::delete_site::Kind> handler{};
      return &handler;
    }
    case JobKind::deploy_site: {
      static const KindHandler<kinds::deploy_site::Kind> handler{};
      return &handler;
    }
    case JobKind::disk_usage_rollup: {
      static const KindHandler<kinds::disk_usage_rollup::Kind> handler{};
      return &handler;
    }
    case JobKind::dns_zone_apply: {
      static const KindHandler<kinds::dns_zone_apply::Kind> handler{};
      return &handler;
    }
    case JobKind::domain_settings_edit: {
      static const KindHandler<kinds::domain_settings_edit::Kind> handler{};
      return &handler;
    }
    case JobKind::filter_create: {
      static const KindHandler<kinds::filter_create::Kind> handler{};
      return &handler;
    }
    case JobKind::filter_delete: {
      static const KindHandler<kinds::filter_delete::Kind> handler{};
      return &handler;
    }
    case JobKind::jail_provision_run: {
      static const KindHandler<kinds::jail_provision_run::Kind> handler{};
      return &handler;
    }
    case JobKind::mail_domain_create: {
      static const KindHandler<kinds::mail_domain_create::Kind> handler{};
      return &handler;
    }
    case JobKind::mailbox_create: {
      static const KindHandler<kinds::mailbox_create::Kind> handler{};
      return &handler;
    }
    case JobKind::mailbox_delete: {
      static const KindHandler<kinds::mailbox_delete::Kind> handler{};
      return &handler;
    }
    case JobKind::nginx_vhost_update: {
      static const KindHandler<kinds::nginx_vhost_update::Kind> handler{};
      return &handler;
    }
    case JobKind::provision_account: {
      static const KindHandler<kinds::provision_account::Kind> handler{};
      return &handler;
    }
    // The label and the template argument have to name the same kind. Nothing in this switch
    // compares the label with the constant Kind::kind, so a case copied from its neighbour with
    // just one of the two names changed would still compile and send jobs to the wrong handler.
    case JobKind::provision_site: {
      // The header declares this specialisation as an extern template, so its members are not
      // explicitly instantiated here. Exactly one source file has to hold the matching
      // instantiation, or the program fails to link.
      static const KindHandler<kinds::provision_site::Kind> handler{};
      return &handler;
    }
    case JobKind::restore_run: {
      // The explicit instantiation of this handler is in restore_run.cpp, next to the run and
      // rollback functions it dispatches to.
      static const KindHandler<kinds::restore_run::Kind> handler{};
      return &handler;
    }
    case JobKind::service_restart: {
      static const KindHandler<kinds::service_restart::Kind> handler{};
      return &handler;
    }
    case JobKind::spam_policy_add: {
      static const KindHandler<kinds::spam_policy_add::Kind> handler{};
      return &handler;
    }
    case JobKind::spam_policy_delete: {
      static const KindHandler<kinds::spam_policy_delete::Kind> handler{};
      return &handler;
    }
    case JobKind::spam_score_edit: {
      static const KindHandler<kinds::spam_score_edit::Kind> handler{};
      return &handler;
    }
    case JobKind::trash_prune: {
      static const KindHandler<kinds::trash_prune::Kind> handler{};
      return &handler;
    }
    case JobKind::wordpress_install: {
      static const KindHandler<kinds::wordpress_install::Kind> handler{};
      return &handler;
    }
  }
  // Reached when kind holds a value that matches no enumerator, for example an out-of-range
  // integer cast to JobKind, which -Wswitch cannot detect. A caller that cannot rule this out has
  // to test for null before using the result.
  return nullptr;
}

}  // namespace halvenord::jobs
