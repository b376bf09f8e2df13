#pragma once
// The mail domains of the caller's hosting account (user tree, mail.read / mail.write):
//   GET   /me/mail/domains                 [{id, domain}] by name
//   GET   /me/mail/domains/{id}/settings   {domain, default_quota_mb, max_mailboxes, active,
//                                          dkim_selector, dkim_txt}: the row, and the DKIM
//                                          record the mail service holds (empty texts when it
//                                          cannot be read)
//   PATCH /me/mail/domains/{id}/settings   {default_quota_mb?, max_mailboxes?, active?}: 202, a
//                                          domain_settings_edit job (a setting left out keeps
//                                          its value)
// Mail domains are made by the mailbox_create job, never by a route.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::mail::domains {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::domains
