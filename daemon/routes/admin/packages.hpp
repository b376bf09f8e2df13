#pragma once
// Packages, the named sets of resource limits hosting accounts are sold on, under /api/admin/v1:
//   GET    /packages        every package by name: 200 {items, next_cursor: null}
//   POST   /packages        201 {id}
//   GET    /packages/{id}   the package
//   PATCH  /packages/{id}   any subset of its settings: 200 the package as stored; a new disk
//                           or inode quota is queued for the accounts that take it from the
//                           package (account_apply_limits, one job per account)
//   DELETE /packages/{id}   200 {deleted}; 409 while any account names it
// Scopes: packages.read for the reads, packages.write for the rest. No audit rows.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::packages {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::packages
