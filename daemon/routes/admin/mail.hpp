#pragma once
// The mailboxes of any hosting account, under /api/admin/v1 ({aid}: the hosting account):
//   GET    /accounts/{aid}/mail/mailboxes        accounts.mail.read: every mailbox, newest first
//   POST   /accounts/{aid}/mail/mailboxes        accounts.mail.write: {domain, local_part,
//          display_name?, quota_mb, password}: 202 {job_id}, a mailbox_create job (the password
//          goes as its bcrypt hash only); the domain must be a site domain of account {aid}
//   PATCH  /accounts/{aid}/mail/mailboxes/{id}   accounts.mail.write: {quota_mb?,
//          display_name?}: 204, the panel's row only (the mail service keeps its quota)
//   DELETE /accounts/{aid}/mail/mailboxes/{id}   accounts.mail.write: 202 {job_id}, a
//          mailbox_delete job
// No token can hold these scopes: sessions only. Unlike the user's own routes, the quota may
// reach 102400 MB and no cap on the number of mailboxes applies.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::mail {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::mail
