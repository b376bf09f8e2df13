#pragma once
// The catch-all of one of the caller's mail domains (user tree, mail.read / mail.write): the
// alias "@domain" of kind "catch_all", forwarding to one address or discarding the mail.
//   GET    /me/mail/catchall?domain_id=   {address, goto, is_discard, alias_id}, or null
//   PUT    /me/mail/catchall              {domain_id, target: "discard"} or {domain_id, target:
//                                         "mailbox", address}: 202, an alias_create job
//   DELETE /me/mail/catchall?domain_id=   202, an alias_delete job of the catch-all's row
// A discarding catch-all stores mailcow::CATCHALL_DISCARD_ADDRESS as its goto.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::mail::catchall {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::mail::catchall
