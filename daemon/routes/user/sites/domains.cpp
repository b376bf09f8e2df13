#include "daemon/routes/user/sites/domains.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/dns_verify.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/platform.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/sites/sites.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::user::sites::domains {

struct InitBody {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(InitBody, (), (domain))

struct AttachDomainBody {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(AttachDomainBody, (), (domain))

namespace {

using boost::json::object;
using jobs::JobKind;

constexpr std::string_view read_scope = "sites.read";
constexpr std::string_view write_scope = "sites.write";

constexpr std::string_view upsert_verification_sql =
    "INSERT INTO domain_verifications (id, site_id, domain, expected_token, expires_at) "
    "VALUES ($1, $2, $3, $4, now() + interval '24 hours') ON CONFLICT (site_id, domain) DO UPDATE "
    "SET expected_token = EXCLUDED.expected_token, expires_at = EXCLUDED.expires_at";
// A listed name, as it is answered; verified_at in seconds since the epoch.
struct Domain {
  Uuid id{};
  Uuid site_id{};
  std::string domain;
  bool is_primary = false;
  std::optional<std::int64_t> verified_at;
};
BOOST_DESCRIBE_STRUCT(Domain, (), (id, site_id, domain, is_primary, verified_at))

constexpr std::string_view list_sql =
    "SELECT id, site_id, domain, is_primary, floor(extract(epoch FROM verified_at))::bigint FROM domains "
    "WHERE site_id = $1 ORDER BY created_at ASC, id";
// The proof handed out for a name, and until when it may be used.
struct Verification {
  std::string expected_token;
  hv::TimePoint expires_at{};
};
BOOST_DESCRIBE_STRUCT(Verification, (), (expected_token, expires_at))

constexpr std::string_view verification_sql =
    "SELECT expected_token, expires_at FROM domain_verifications WHERE site_id = $1 AND domain = $2";
constexpr std::string_view use_verification_sql =
    "DELETE FROM domain_verifications WHERE site_id = $1 AND domain = $2 AND expected_token = $3";
constexpr std::string_view owned_domain_sql =
    "SELECT d.domain FROM domains d JOIN sites s ON d.site_id = s.id JOIN hosting_accounts a ON s.account_id = a.id "
    "WHERE d.id = $1 AND s.id = $2 AND a.user_id = $3 LIMIT 1";
// Detaching holds the site's row, so two detaches cannot both take what they think is not
// the site's last name.
constexpr std::string_view lock_site_sql = "SELECT id FROM sites WHERE id = $1 FOR UPDATE";
constexpr std::string_view other_names_sql = "SELECT count(*) FROM domains WHERE site_id = $1 AND id <> $2";
constexpr std::string_view delete_domain_sql = "DELETE FROM domains WHERE id = $1";

constexpr std::string_view txt_prefix = "_halvenore-verify.";

std::string text(const Uuid& id) { return ids::to_string(id); }

std::string panel_host(const AppState& state) { return state.panel_host ? *state.panel_host : std::string(); }

// Conflict "domain {} already attached" when the name is not the account's to take (see
// daemon/sites/sites.hpp).
asio::awaitable<std::optional<http::Response>> refuse_taken(const AppState& state, Uuid account, std::string name) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto free = co_await halvenord::sites::check_name_free(*conn, panel_host(state), account, std::move(name));
  if (!free) co_return problem(free.error().to_api_error());
  co_return std::nullopt;
}

// What the routes that take a name for the caller's site start with: the caller, the site, and
// the name as the attach job will serve it (by the rule that job holds it to, in lower case),
// refused while it is not the account's to take.
struct NamedDomain {
  auth::AuthUser caller;
  authz::OwnedSite site;
  std::string domain;
};

template <class Body>
asio::awaitable<Taken<NamedDomain>> named_domain(const AppState& state, const http::Request& req) {
  auto call = co_await routes::frame<Body>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::unexpected(std::move(call).error());
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::unexpected(std::move(site).error());
  auto name = validate::domain(call->body.domain);
  if (!name) {
    auto refused = std::move(name).error();
    co_return std::unexpected(problem(ApiError::input_validation(std::move(refused.field), std::move(refused.message))));
  }
  if (auto taken = co_await refuse_taken(state, site->account_id, *name)) co_return std::unexpected(std::move(*taken));
  co_return NamedDomain{std::move(call->caller), std::move(*site), std::move(*name)};
}

// 43 characters of base64url: 32 random bytes.
hv::Result<std::string, std::string> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = ::auth::fill_random(bytes); !filled) return std::unexpected(filled.error().to_string());
  return ::auth::base64url_encode(bytes);
}

// ---- POST /sites/{id}/domains/init ----

asio::awaitable<http::Response> init(const AppState& state, http::Request req) {
  auto named = co_await named_domain<InitBody>(state, req);
  if (!named) co_return std::move(named).error();
  const auto& [caller, site, domain] = *named;
  auto token = new_token();
  if (!token) co_return problem(ApiError::internal("token: " + token.error()));

  // The proof to be and its audit row are stored together or not at all.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("insert domain_verification: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("insert domain_verification: ", tx.error());
  auto stored = co_await tx->execute(upsert_verification_sql, random_uuid(), site.id, domain, *token);
  if (!stored) co_return db_problem("insert domain_verification: ", stored.error());
  object details;
  details["domain"] = domain;
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(caller.user_id, "domain.verification_initiated", "site", site.id,
                                                  std::move(details), std::nullopt));
  if (!done) co_return problem(std::move(done).error());

  object answer;
  answer["txt_record_name"] = std::string(txt_prefix) + domain;
  answer["expected_token"] = *token;
  co_return json(200, answer);
}

// ---- GET /sites/{id}/domains ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  auto domains = co_await query_all<Domain>(state, list_sql, site->id);
  if (!domains) co_return std::move(domains).error();
  co_return whole_page(routes::items(*domains));
}

// ---- POST /sites/{id}/domains ----

asio::awaitable<http::Response> attach(const AppState& state, http::Request req) {
  // Names are proven and stored in lower case, as the verification start keeps them; a name
  // the attach job would refuse is refused here, before the proof is looked at or used up.
  auto named = co_await named_domain<AttachDomainBody>(state, req);
  if (!named) co_return std::move(named).error();
  const auto& [caller, site, domain] = *named;

  auto proof = co_await query_opt<Verification>(state, verification_sql, site.id, domain);
  if (!proof) co_return std::move(proof).error();
  if (!*proof) co_return problem(ApiError::not_found());
  if ((*proof)->expires_at < state.clock->now()) co_return problem(ApiError::conflict("verification expired; re-init"));
  std::string expected = std::move((*proof)->expected_token);

  // Any failure of the lookup counts as finding nothing.
  std::vector<std::string> found;
  if (auto txt = co_await state.dns_verifier->lookup_txt(std::string(txt_prefix) + domain)) found = std::move(*txt);
  if (std::ranges::find(found, expected) == found.end())
    co_return problem(ApiError::dns_verification_failed(std::move(expected), std::move(found)));

  const auto verified_at =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->now().time_since_epoch()).count();
  const Uuid correlation = random_uuid();
  object details;
  details["site_id"] = text(site.id);
  details["domain"] = domain;
  details["dns_verification"] = "txt_verified";
  object payload;
  payload["site_id"] = text(site.id);
  payload["domain"] = domain;
  payload["verified_at_unix_secs"] = std::int64_t(verified_at);

  // The claim of the name, the job, the use of the proof and the audit row are one change: the
  // name's lock keeps a concurrent site, attach or redirect of the name waiting until it
  // commits, and a proof is used by one attach only.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto free = co_await halvenord::sites::claim_name(*tx, panel_host(state), site.account_id, domain,
                                                    halvenord::sites::NameUse::site);
  if (!free) co_return problem(free.error().to_api_error());
  auto used = co_await tx->execute(use_verification_sql, site.id, domain, expected);
  if (!used) co_return db_problem(used.error());
  if (*used == 0) co_return problem(ApiError::not_found());  // used by a concurrent attach, or renewed
  auto job =
      co_await jobs::queue::enqueue(*tx, JobKind::attach_domain, boost::json::value(std::move(payload)), correlation);
  if (!job) co_return problem(ApiError::internal("enqueue attach_domain: " + job.error().message));
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(caller.user_id, "domain.attach_requested", "site", site.id,
                                                  std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());

  object answer;
  answer["domain"] = domain;
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

// ---- DELETE /sites/{id}/domains/{did} ----

asio::awaitable<http::Response> detach(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = write_scope, .path_id = "id", .path_at = "did"});
  if (!call) co_return std::move(call).error();

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto owned = co_await conn->query_opt(owned_domain_sql, call->at, call->id, call->caller.user_id);
  if (!owned) co_return db_problem(owned.error());
  if (!*owned) co_return problem(ApiError::not_found());
  auto domain = (*owned)->get<std::string>(0);
  if (!domain) co_return db_problem(domain.error());

  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto locked = co_await tx->query_opt(lock_site_sql, call->id); !locked || !*locked)
    co_return problem(locked ? ApiError::not_found() : ApiError::db(locked.error().message()));
  auto others = co_await tx->query_one(other_names_sql, call->id, call->at);
  if (!others) co_return db_problem(others.error());
  auto count = others->get<std::int64_t>(0);
  if (!count) co_return db_problem(count.error());
  // The vhost needs a name to serve.
  if (*count == 0) co_return problem(ApiError::conflict("cannot detach the last domain of a site"));

  const Uuid correlation = random_uuid();
  object details;
  details["site_id"] = text(call->id);
  details["domain_id"] = text(call->at);
  details["domain"] = *domain;
  // The name goes, its vhost rewrite is queued and its audit row written together, or none.
  if (auto deleted = co_await tx->execute(delete_domain_sql, call->at); !deleted)
    co_return db_problem(deleted.error());
  object payload;
  payload["site_id"] = text(call->id);
  auto job =
      co_await jobs::queue::enqueue(*tx, JobKind::nginx_vhost_update, boost::json::value(std::move(payload)), correlation);
  if (!job) co_return problem(ApiError::internal("enqueue nginx_vhost_update: " + job.error().message));
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "domain.detached", "domain", call->at,
                                                  std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());

  object answer;
  answer["ok"] = true;
  answer["job_id"] = text(*job);
  co_return json(200, answer);
}

// ---- POST /sites/{id}/domains/{did}/verify ----

asio::awaitable<http::Response> verify(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  co_return problem(ApiError::not_implemented());
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/sites/{id}/domains/init", bind(state, &init));
  r.get("/sites/{id}/domains", bind(state, &list));
  r.post("/sites/{id}/domains", bind(state, &attach));
  r.delete_("/sites/{id}/domains/{did}", bind(state, &detach));
  r.post("/sites/{id}/domains/{did}/verify", bind(state, &verify));
  return r;
}

}  // namespace halvenord::routes::user::sites::domains
