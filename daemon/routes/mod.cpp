// The two applications and every route of their trees.
#include "daemon/routes/mod.hpp"

#include "daemon/middleware/csrf.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/middleware/suspension.hpp"
#include "daemon/routes/admin/accounts.hpp"
#include "daemon/routes/admin/acme_eab.hpp"
#include "daemon/routes/admin/alerts.hpp"
#include "daemon/routes/admin/audit.hpp"
#include "daemon/routes/admin/backups/backups.hpp"
#include "daemon/routes/admin/dbs_pma.hpp"
#include "daemon/routes/admin/deploy_token.hpp"
#include "daemon/routes/admin/files/files.hpp"
#include "daemon/routes/admin/firewall.hpp"
#include "daemon/routes/admin/git_config.hpp"
#include "daemon/routes/admin/hosts.hpp"
#include "daemon/routes/admin/jail.hpp"
#include "daemon/routes/admin/jobs.hpp"
#include "daemon/routes/admin/mail.hpp"
#include "daemon/routes/admin/mail_logs.hpp"
#include "daemon/routes/admin/mailcow.hpp"
#include "daemon/routes/admin/packages.hpp"
#include "daemon/routes/admin/rate_limits.hpp"
#include "daemon/routes/admin/runtimes.hpp"
#include "daemon/routes/admin/settings.hpp"
#include "daemon/routes/admin/ssh_keys/ssh_keys.hpp"
#include "daemon/routes/admin/system.hpp"
#include "daemon/routes/admin/users.hpp"
#include "daemon/routes/admin/webhooks.hpp"
#include "daemon/routes/admin/wordpress.hpp"
#include "daemon/routes/deploy_webhook.hpp"
#include "daemon/routes/public/csrf.hpp"
#include "daemon/routes/public/enroll.hpp"
#include "daemon/routes/public/login.hpp"
#include "daemon/routes/public/logout.hpp"
#include "daemon/routes/public/status.hpp"
#include "daemon/routes/public/ws_token.hpp"
#include "daemon/routes/setup.hpp"
#include "daemon/routes/user/certs/certs.hpp"
#include "daemon/routes/user/db_grants.hpp"
#include "daemon/routes/user/db_users.hpp"
#include "daemon/routes/user/db_users/hosts.hpp"
#include "daemon/routes/user/dbs.hpp"
#include "daemon/routes/user/jobs.hpp"
#include "daemon/routes/user/me/activity.hpp"
#include "daemon/routes/user/me/api_tokens.hpp"
#include "daemon/routes/user/me/backups/backups.hpp"
#include "daemon/routes/user/me/dbs_pma.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/mail/aliases.hpp"
#include "daemon/routes/user/me/mail/catchall.hpp"
#include "daemon/routes/user/me/mail/domains.hpp"
#include "daemon/routes/user/me/mail/filters.hpp"
#include "daemon/routes/user/me/mail/mailboxes.hpp"
#include "daemon/routes/user/me/mail/spam_policy.hpp"
#include "daemon/routes/user/me/mail/spam_score.hpp"
#include "daemon/routes/user/me/passkeys.hpp"
#include "daemon/routes/user/me/profile.hpp"
#include "daemon/routes/user/me/sessions.hpp"
#include "daemon/routes/user/me/sites/deploy_token.hpp"
#include "daemon/routes/user/me/sites/git_config.hpp"
#include "daemon/routes/user/me/sites/wordpress.hpp"
#include "daemon/routes/user/me/ssh_keys.hpp"
#include "daemon/routes/user/runtimes.hpp"
#include "daemon/routes/user/crons.hpp"
#include "daemon/routes/user/sites/analytics.hpp"
#include "daemon/routes/user/sites/logs.hpp"
#include "daemon/routes/user/me/usage.hpp"
#include "daemon/routes/user/metrics.hpp"
#include "daemon/routes/admin/usage.hpp"
#include "daemon/routes/user/sites/acme.hpp"
#include "daemon/routes/user/sites/app.hpp"
#include "daemon/routes/user/sites/certs_upload.hpp"
#include "daemon/routes/user/sites/deploy.hpp"
#include "daemon/routes/user/sites/domains.hpp"
#include "daemon/routes/user/sites/error_pages.hpp"
#include "daemon/routes/user/sites/hotlink.hpp"
#include "daemon/routes/user/sites/ip_rules.hpp"
#include "daemon/routes/user/sites/protected_dirs.hpp"
#include "daemon/routes/user/sites/redirects.hpp"
#include "daemon/routes/user/sites/sites.hpp"
#include "daemon/routes/user/ssh_keys.hpp"
#include "daemon/routes/user/webhooks.hpp"
#include "daemon/routes/user/zones/records.hpp"
#include "daemon/routes/user/zones/zones.hpp"
#include "daemon/ws/handler.hpp"

namespace halvenord::routes {

namespace {

using http::Router;

// ---- sub-routers shared by both API trees (the profile) ----

Router profile_tokens_routes(const AppState& s) { return user::api_tokens::routes(s); }
// Both user::router and admin::router merge this group of wrappers, so a route added to one of the
// user::... groups behind them appears under both API prefixes.
Router profile_sessions_routes(const AppState& s) { return user::sessions::routes(s); }
Router profile_activity_routes(const AppState& s) { return user::activity::routes(s); }
Router profile_passkeys_routes(const AppState& s) { return user::passkeys::routes(s); }

// The job stream, one handler mounted in both API trees (ws::handler::job_socket; its
// credential is the ticket).
Router job_socket_routes(const AppState& s) {
  // The path is relative to the tree it is merged into, so the stream sits at
  // /api/user/v1/ws/jobs/{id} in the user application and at /api/admin/v1/ws/jobs/{id} in the
  // admin one.
  Router r;
  r.get("/ws/jobs/{id}", ws::handler::job_socket(s));
  return r;
}

// ---- the two root routers ----

// deploy_webhook::routes: the deploy token in the path is the credential.
Router deploy_webhook_routes(const AppState& s) { return deploy_webhook::routes(s); }

// routes::setup::router: the first-run setup page; the setup token is the credential.
Router setup_routes(const AppState& s) { return setup::router(s); }

// The problem answers for unknown paths and unlisted methods, set before layering so that
// the stack wraps them too.
Router& with_problem_answers(Router& r) {
  // The fallback takes a path that no route matches; the next line takes a known path asked with a
  // method it does not list. GET on /api/public/v1/auth/login, which is registered for POST,
  // therefore gets 405 and not 404.
  r.fallback(middleware::not_found);
  r.method_not_allowed(middleware::method_not_allowed);
  return r;
}

}  // namespace

// ---- public tree, /api/public/v1 ----

Router public_::router(AppState state) {
  using middleware::public_body;
  // Each route below names public_body itself, because this function sets no limit for the whole
  // router as the user and admin trees do. A new public route has to pass its limit too.
  Router r;
  // status and csrf need no state and are registered as plain functions; the routes after them
  // call a factory with the state and register the handler it returns.
  r.get("/status", public_::status::status, public_body);
  r.get("/csrf", public_::csrf::csrf, public_body);
  // auth: login routes (login and logout, then the two-factor enrolment routes)
  r.post("/auth/login", public_::login::handler(state), public_body);
  r.post("/auth/logout", public_::logout::handler(state), public_body);
  r.post("/enroll/totp/start", public_::enroll::totp_start(state), public_body);
  r.post("/enroll/totp/verify", public_::enroll::totp_verify(state), public_body);
  r.post("/ws/token", public_::ws_token::mint(state), public_body);
  return r;
}

// ---- user tree, /api/user/v1 ----

Router user::router(AppState state) {
  // s refers to the parameter, which dies when this function returns. A handler built from it must
  // own a copy of the state, since a stored reference would dangle by the time requests arrive.
  const AppState& s = state;
  Router r;
  // Profile and SSH keys.
  r.merge(user::profile::routes(s));
  // merge adds no prefix, unlike nest, so a group spells its own paths from /api/user/v1 down.
  r.merge(profile_tokens_routes(s));
  r.merge(profile_sessions_routes(s));
  r.merge(profile_activity_routes(s));
  r.merge(profile_passkeys_routes(s));
  r.merge(user::me::ssh_keys::routes(s));
  r.merge(user::ssh_keys::routes(s));

  // Sites and web rules.
  r.merge(user::sites::routes(s));
  r.merge(user::sites::domains::routes(s));
  r.merge(user::sites::redirects::routes(s));
  r.merge(user::sites::error_pages::routes(s));
  r.merge(user::sites::protected_dirs::routes(s));
  r.merge(user::sites::hotlink::routes(s));
  r.merge(user::sites::ip_rules::routes(s));

  // DNS, certificates and databases.
  r.merge(user::zones::routes(s));
  r.merge(user::zones::records::routes(s));
  r.merge(user::certs::routes(s));
  r.merge(user::sites::certs_upload::routes(s));
  r.merge(user::sites::acme::routes(s));
  r.merge(user::dbs::routes(s));
  r.merge(user::db_users::routes(s));
  r.merge(user::db_users::hosts::routes(s));
  r.merge(user::db_grants::routes(s));
  r.merge(user::dbs_pma::routes(s));

  // Files, backups, jobs and webhooks.
  r.merge(user::files::routes(s));
  r.merge(user::backups::routes(s));
  r.merge(user::jobs::routes(s));
  r.merge(user::webhooks::routes(s));

  // Mail.
  r.merge(user::mail::domains::routes(s));
  r.merge(user::mail::mailboxes::routes(s));
  r.merge(user::mail::aliases::routes(s));
  r.merge(user::mail::catchall::routes(s));
  r.merge(user::mail::filters::routes(s));
  r.merge(user::mail::spam_policy::routes(s));
  r.merge(user::mail::spam_score::routes(s));

  // Applications and deployment.
  r.merge(user::wordpress::routes(s));
  r.merge(user::git_config::routes(s));
  r.merge(user::deploy_token::routes(s));
  r.merge(user::sites::deploy::routes(s));
  r.merge(user::sites::app::routes(s));
  r.merge(user::runtimes::routes(s));
  r.merge(user::crons::routes(s));
  r.merge(user::sites::logs::routes(s));
  r.merge(user::sites::analytics::routes(s));
  r.merge(user::metrics::routes(s));
  r.merge(user::usage::routes(s));

  // Job system.
  r.merge(job_socket_routes(s));
  // Every other route takes a JSON body at most.
  r.body_limit(middleware::json_body);
  // The router leaves here without the problem answers, the kind, the CSRF check or the gate.
  // user_app adds them after nesting, so that one set covers this tree and the public one.
  return r;
}

// ---- admin tree, /api/admin/v1 ----

Router admin::router(AppState state) {
  const AppState& s = state;
  Router r;
  // Platform administration: accounts, packages, settings, audit, system, users, jobs.
  r.merge(admin::packages::routes(s));
  r.merge(admin::users::routes(s));
  r.merge(admin::accounts::routes(s));
  r.merge(admin::jobs::routes(s));
  r.merge(admin::settings::routes(s));
  r.merge(admin::audit::routes(s));
  r.merge(admin::system_status::routes(s));
  r.merge(admin::system::routes(s));
  // POST /hosts/enroll takes the host's enrolment token instead of a session.
  r.merge(admin::hosts::routes(s));

  // Usage of an account.
  r.merge(admin::usage::routes(s));

  // Security, alerts and platform services.
  r.merge(admin::firewall::routes(s));
  r.merge(admin::rate_limits::routes(s));
  r.merge(admin::runtimes::routes(s));
  r.merge(admin::alerts::routes(s));
  r.merge(admin::webhooks::routes(s));
  r.merge(admin::acme_eab::routes(s));
  r.merge(admin::jail::routes(s));

  // Hosting-account resources.
  r.merge(admin::backups::routes(s));
  r.merge(admin::files::routes(s));
  r.merge(admin::dbs_pma::routes(s));
  r.merge(admin::wordpress::routes(s));
  r.merge(admin::mail::routes(s));
  r.merge(admin::mailcow::routes(s));
  r.merge(admin::mail_logs::routes(s));
  r.merge(admin::ssh_keys::routes(s));
  r.merge(admin::deploy_token::routes(s));
  r.merge(admin::git_config::routes(s));

  // The profile routes shared with the user tree.
  r.merge(profile_tokens_routes(s));
  // The admin tree takes these four groups but not user::profile::routes, which is merged in the
  // user tree alone.
  r.merge(profile_sessions_routes(s));
  r.merge(profile_passkeys_routes(s));
  r.merge(profile_activity_routes(s));

  // Job system.
  r.merge(job_socket_routes(s));
  // Every other route takes a JSON body at most.
  r.body_limit(middleware::json_body);
  return r;
}

// ---- the applications ----

http::Handler user_app(AppState state, middleware::FrontOptions options) {
  // Deploy-webhook part.
  Router deploy = deploy_webhook_routes(state);
  // The order of the next three steps matters, because a wrap covers what the router already holds
  // and sits outside earlier wraps. A request thus meets the stack first, then gets its kind, then
  // reaches the route or the 404 or 405 answer.
  with_problem_answers(deploy);
  deploy.layer(middleware::router_kind_layer(RouterKind::Public));
  // The router is moved in and the wrapped one is assigned back to the same name. Both parts get
  // the same options, so the kind passed here is what sets this part's unauthenticated quota (6 s,
  // burst 3) apart from the authenticated one of the API part (1 s, burst 10).
  deploy = middleware::layers(std::move(deploy), RouterKind::Public, options);

  // Public-and-user part: the gate wraps every route of both trees and the fallback.
  Router api;
  // Each application builds its own public tree from the same function, so a change in
  // public_::router reaches both listeners.
  api.nest("/api/public/v1", public_::router(state));
  api.nest("/api/user/v1", user::router(state));
  with_problem_answers(api);
  // Innermost of the three layers, so it runs last, just before the route. A caller that a layer
  // stores with remember_caller is answered again by authenticate_request from that copy, without
  // a second check.
  api.layer(middleware::suspension::layer(state));
  // Added after the gate and therefore run before it: a request that fails the CSRF check never
  // gets as far as the suspension gate.
  api.layer(middleware::csrf_layer(state));
  // Added last of the three so that it runs first. The CSRF check and the gate authenticate
  // through the hook, and the authenticator reads the RouterKind extension, which must be on the
  // request by then. Placed above the two layers before it, this one would set the kind too late
  // for them.
  api.layer(middleware::router_kind_layer(RouterKind::User));
  api = middleware::layers(std::move(api), RouterKind::User, options);

  // Merged after api is fully wrapped, so the deploy route keeps its own Public stack and stays
  // outside the CSRF check and the gate. Merged before the layers, it would be wrapped twice, and
  // a deploy call, whose credential is the token in its path, would have to pass the CSRF check.
  api.merge(std::move(deploy));
  return api.handler();
}

// Built in the same order as user_app, with two differences: the Public part is the setup page
// instead of the deploy webhook, and the API part has no suspension gate.
http::Handler admin_app(AppState state, middleware::FrontOptions options) {
  // Setup part.
  Router setup = setup_routes(state);
  with_problem_answers(setup);
  setup.layer(middleware::router_kind_layer(RouterKind::Public));
  setup = middleware::layers(std::move(setup), RouterKind::Public, options);

  // Public-and-admin part.
  Router api;
  api.nest("/api/public/v1", public_::router(state));
  api.nest("/api/admin/v1", admin::router(state));
  with_problem_answers(api);
  // With no gate inside this layer, a request that passes the CSRF check goes straight to its
  // route or to the 404 or 405 answer.
  api.layer(middleware::csrf_layer(state));
  // Outside the CSRF layer for the same reason as in user_app. The kind covers the nested public
  // tree as well, so /api/public/v1/auth/login carries Admin here and User in the other
  // application.
  api.layer(middleware::router_kind_layer(RouterKind::Admin));
  api = middleware::layers(std::move(api), RouterKind::Admin, options);

  // Joined after the layers, so /setup/{token} runs under its own Public stack and does not pass
  // the admin CSRF check.
  api.merge(std::move(setup));
  return api.handler();
}

}  // namespace halvenord::routes
