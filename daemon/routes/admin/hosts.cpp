/*
 * Keeps the registry of hosts and gives each host's helper its certificate. A host is inserted as
 * pending and gets a one-time token; the enrolment spends that token, signs the host's request and
 * stores the fingerprint that the host router then pins. Removal takes two requests: retire sets
 * the status that remove insists on, and both refuse while accounts are counted on the host.
 * Create, retire, remove and the minting of a further token write their audit row last and answer
 * with an error if that fails, although the change stands. Enrolment only logs such a failure.
 */
#include "daemon/routes/admin/hosts.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/confirm_token.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/frame.hpp"
#include "common/text.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/host_router.hpp"
#include "internal_ca/ca.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::admin::hosts {

// The address is stored as it was sent once it passes its check, while the hostname is stored in
// the form the validator returns.
struct CreateHostBody {
  std::string hostname;
  std::string address;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(CreateHostBody, (), (hostname, address))

struct EnrollBody {
  std::string token;
  std::string csr_pem;
};
BOOST_DESCRIBE_STRUCT(EnrollBody, (), (token, csr_pem))

namespace {

using boost::json::object;
using ids::Uuid;

// The enrolment handler uses neither scope, since it has no session or API token to test.
constexpr std::string_view read_scope = "hosts.read";
constexpr std::string_view write_scope = "hosts.write";

// This and kGet select the same columns, which HostRow receives; a column added to one belongs in
// the other and in the struct too.
constexpr std::string_view kList = "SELECT id, hostname, address, status, cert_fingerprint, cert_expires_at, enrolled_at, last_seen_at FROM hosts ORDER BY hostname";
constexpr std::string_view kGet = "SELECT id, hostname, address, status, cert_fingerprint, cert_expires_at, enrolled_at, last_seen_at FROM hosts WHERE id = $1";
// The certificate and enrolment columns are left out here; kEnrolled fills them once the host has
// enrolled.
constexpr std::string_view kInsert = "INSERT INTO hosts (id, hostname, address, status) VALUES ($1, $2, $3, 'pending')";
constexpr std::string_view kCountAccounts = "SELECT COUNT(*) FROM hosting_accounts WHERE host_id = $1";
// There is no condition on the present status, so retiring a host that is already retiring matches
// its row again and succeeds.
constexpr std::string_view kRetire = "UPDATE hosts SET status = 'retiring' WHERE id = $1";
constexpr std::string_view kStatus = "SELECT status FROM hosts WHERE id = $1";
constexpr std::string_view kDelete = "DELETE FROM hosts WHERE id = $1";
constexpr std::string_view kExists = "SELECT id FROM hosts WHERE id = $1";
// The host's name (NULL: no such host) and whether the token's minter is still an active
// administrator, in one statement.
constexpr std::string_view kEnrolling =
    "SELECT (SELECT hostname FROM hosts WHERE id = $1) AS hostname, EXISTS(SELECT 1 FROM users u "
    "JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id "
    "WHERE u.id = $2 AND u.status = 'active' AND r.name = 'admin') AS minter_active";
// Enrolling a host again overwrites the earlier fingerprint and expiry, so the row describes the
// latest certificate alone.
constexpr std::string_view kEnrolled =
    "UPDATE hosts SET cert_fingerprint = $1, cert_expires_at = $2, enrolled_at = now() WHERE id = $3";

constexpr std::string_view log_target = "halvenord::admin::hosts";

// The answer for input that is refused: `field` names the member of the request body at fault.
http::Response refuse(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A time as the nine integers of the host object (always UTC: the offset is 0, 0, 0).
boost::json::array time_array(hv::TimePoint t) {
  using namespace std::chrono;
  // floor, unlike a plain duration_cast, rounds down for times before 1970 too, so the clock time
  // left over in t - day is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // Days since 1 January, plus one because the count starts at 1. For 2024-03-01 the difference is
  // 31 + 29 = 60, so the day is 61.
  const auto day_of_year = (sys_days{day} - sys_days{ymd.year() / January / 1}).count() + 1;
  const hh_mm_ss clock{t - day};
  // The fraction of the second alone, whatever the precision of the time point: a quarter of a
  // second becomes 250000000.
  const auto nanos = duration_cast<nanoseconds>(clock.subseconds()).count();
  // 2024-03-01 12:30:05.25 UTC comes out as [2024, 61, 12, 30, 5, 250000000, 0, 0, 0]. Clients
  // read the numbers by position, so their order is part of the interface.
  return boost::json::array{static_cast<int>(ymd.year()), day_of_year, clock.hours().count(),
                            clock.minutes().count(), clock.seconds().count(), nanos, 0, 0, 0};
}

// A missing time becomes an explicit JSON null, so the host object has the same keys whether or
// not the host has enrolled.
boost::json::value time_or_null(const std::optional<hv::TimePoint>& t) {
  return t ? boost::json::value(time_array(*t)) : boost::json::value(nullptr);
}

// A row of kList / kGet.
struct HostRow {
  Uuid id{};
  std::string hostname;
  std::string address;
  std::string status;
  // A NULL column arrives as an empty optional. The fingerprint, the expiry and the enrolment time
  // are written together by kEnrolled.
  std::optional<std::string> cert_fingerprint;
  std::optional<hv::TimePoint> cert_expires_at;
  std::optional<hv::TimePoint> enrolled_at;
  std::optional<hv::TimePoint> last_seen_at;
};
BOOST_DESCRIBE_STRUCT(HostRow, (), (id, hostname, address, status, cert_fingerprint, cert_expires_at, enrolled_at,
                                    last_seen_at))

struct EnrollingRow {
  // Empty when the host was deleted after its token was minted; the query still returns its one
  // row then.
  std::optional<std::string> hostname;
  bool minter_active = false;
};
BOOST_DESCRIBE_STRUCT(EnrollingRow, (), (hostname, minter_active))

object host_json(const HostRow& row) {
  // Both the list and the single read build their answer here, so the two cannot show a host
  // differently.
  object h;
  h["id"] = ids::to_string(row.id);
  h["hostname"] = row.hostname;
  h["address"] = row.address;
  h["status"] = row.status;
  h["cert_fingerprint"] = or_null(row.cert_fingerprint);
  h["cert_expires_at"] = time_or_null(row.cert_expires_at);
  h["enrolled_at"] = time_or_null(row.enrolled_at);
  h["last_seen_at"] = time_or_null(row.last_seen_at);
  return h;
}

// A new enrolment token of `host` for `caller`, and the answer that hands it out.
asio::awaitable<hv::Result<object, ApiError>> mint(AppState state, Uuid caller, Uuid host) {
  ConfirmIntent intent = confirm::HostEnroll{host};
  // The lifetime has to be read before the intent is moved into the store on the next line.
  const auto ttl = confirm_lifetime(intent);
  auto token = co_await state.confirms->issue(caller, std::move(intent));
  if (!token) co_return std::unexpected(confirm_store_failure("confirm_tokens.mint", token.error()));
  object answer;
  answer["host_id"] = ids::to_string(host);
  answer["enrollment_token"] = std::move(*token);
  answer["ttl_secs"] = ttl.count();
  co_return answer;
}

// `actor` is empty for an enrolment, which no signed-in user performs; the other callers pass the
// administrator's id.
audit::Entry host_entry(std::optional<Uuid> actor, std::string action, Uuid host, object details = {}) {
  return audit::Entry{.actor_user_id = actor,
                      .action = std::move(action),
                      .target_kind = std::string("host"),
                      .target_id = ids::to_string(host),
                      .details = boost::json::value(std::move(details)),
                      .correlation_id = std::nullopt};
}

// ---- GET /hosts ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  // A failed frame already holds the finished error answer, which is passed on as it is; the other
  // handlers that use frame do the same.
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("select hosts: ", conn.error());
  auto rows = co_await conn->query(kList);
  if (!rows) co_return db_problem("select hosts: ", rows.error());
  auto read = pg::all_as<HostRow>(*rows);
  if (!read) co_return db_problem("select hosts: ", read.error());
  boost::json::array hosts;
  for (const auto& host : *read) hosts.emplace_back(host_json(host));
  // The answer is a bare array and not an object around one; without any hosts it is [].
  co_return http::Response::json(200, hv::json::to_string(boost::json::value(std::move(hosts))));
}

// ---- GET /hosts/{id} ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("select host: ", conn.error());
  auto row = co_await conn->query_opt(kGet, call->id);
  // Two layers to tell apart: the outer result is a failed query, the inner optional a query that
  // found no row. Only the second is a 404.
  if (!row) co_return db_problem("select host: ", row.error());
  if (!*row) co_return problem(ApiError::not_found());
  auto host = pg::as<HostRow>(**row);
  if (!host) co_return db_problem("select host: ", host.error());
  co_return json(200, host_json(*host));
}

// ---- POST /hosts ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateHostBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const CreateHostBody& b = call->body;
  if (auto checked = validate::host_name(b.hostname); !checked)
    co_return refuse(checked.error().field, checked.error().message);
  // The name is the TLS server name of the host's helper, which certificates match without
  // regard to case: it follows the hostname rule of sites and is kept in lower case, so that no
  // two hosts, and no host and the panel, differ by case alone.
  auto hostname = validate::hostname(b.hostname);
  if (!hostname) co_return refuse(hostname.error().field, hostname.error().message);
  if (auto checked = validate::host_address(b.address); !checked)
    co_return refuse(checked.error().field, checked.error().message);
  // The configured panel name is lowered first because the new name is in lower case already: a
  // panel set up as Panel.Example.org still collides with panel.example.org. Without a configured
  // panel name there is nothing to compare.
  if (state.panel_host && hv::text::ascii_lower(*state.panel_host) == *hostname)
    co_return problem(ApiError::conflict(fmt::format("host {} is the panel's own host", *hostname)));

  // The id is chosen here and not by the database, so the token and the audit row can use it
  // without reading the new row back.
  const Uuid id = random_uuid();
  {
    // The inner scope gives up the connection before the token is minted and the audit row is
    // written, as the audit append takes another one.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("insert host: ", conn.error());
    auto inserted = co_await conn->execute(kInsert, id, *hostname, b.address);
    if (!inserted) {
      // Two rows must not share a name.
      if (duplicate_key(inserted.error()))
        co_return problem(ApiError::conflict(fmt::format("host {} already registered", *hostname)));
      co_return db_problem("insert host: ", inserted.error());
    }
  }
  // The row must exist before its token does, because enrolment looks the hostname up by the id in
  // the token. If minting fails the host stays registered and posting it again is a conflict; the
  // enrollment-token route gets it a token instead.
  auto answer = co_await mint(state, call->caller.user_id, id);
  if (!answer) co_return problem(std::move(answer).error());

  // The details name the host but leave out the token, which is a credential and goes to the
  // caller alone.
  object details;
  details["hostname"] = *hostname;
  details["address"] = b.address;
  if (auto audited = co_await audit(state, host_entry(call->caller.user_id, "host.create", id, std::move(details)));
      !audited)
    co_return problem(std::move(audited).error());
  co_return json(201, *answer);
}

// ---- POST /hosts/{id}/retire ----

asio::awaitable<http::Response> retire(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("count accounts: ", conn.error());
    // An id without a host counts zero accounts and passes this check; the 404 for it comes from
    // the update below, which then matches no row.
    auto counted = co_await conn->query_one(kCountAccounts, call->id);
    if (!counted) co_return db_problem("count accounts: ", counted.error());
    auto accounts = counted->get<std::int64_t>(0);
    if (!accounts) co_return db_problem("count accounts: ", accounts.error());
    // With three accounts the answer reads "host has 3 accounts; migrate them first".
    if (*accounts > 0)
      co_return problem(ApiError::conflict(fmt::format("host has {} accounts; migrate them first", *accounts)));
    auto updated = co_await conn->execute(kRetire, call->id);
    if (!updated) co_return db_problem("update: ", updated.error());
    if (*updated == 0) co_return problem(ApiError::not_found());
  }
  if (auto audited = co_await audit(state, host_entry(call->caller.user_id, "host.retire", call->id)); !audited)
    co_return problem(std::move(audited).error());
  co_return http::Response(204);
}

// ---- DELETE /hosts/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select host: ", conn.error());
    auto row = co_await conn->query_opt(kStatus, call->id);
    if (!row) co_return db_problem("select host: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto status = (*row)->get<std::string>(0);
    if (!status) co_return db_problem("select host: ", status.error());
    // A host that is still pending gets "host status is 'pending'; retire first via POST
    // /hosts/{id}/retire"; the doubled braces in the format string print as single ones.
    if (*status != "retiring")
      co_return problem(ApiError::conflict(
          fmt::format("host status is '{}'; retire first via POST /hosts/{{id}}/retire", *status)));
    // Counted again although retire has counted already: the two are separate requests, and
    // accounts may have been placed on the host between them.
    auto counted = co_await conn->query_one(kCountAccounts, call->id);
    if (!counted) co_return db_problem("count accounts: ", counted.error());
    auto accounts = counted->get<std::int64_t>(0);
    if (!accounts) co_return db_problem("count accounts: ", accounts.error());
    if (*accounts > 0) co_return problem(ApiError::conflict("host still has accounts"));
    // An account placed on the host meanwhile keeps it: the foreign key refuses the delete.
    auto deleted = co_await conn->execute(kDelete, call->id);
    if (!deleted) co_return db_problem("delete host: ", deleted.error());
  }
  if (auto audited = co_await audit(state, host_entry(call->caller.user_id, "host.delete", call->id)); !audited)
    co_return problem(std::move(audited).error());
  co_return http::Response(204);
}

// ---- POST /hosts/{id}/enrollment-token ----

asio::awaitable<http::Response> mint_enrollment_token(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  {
    // Looks for the row only so that an unknown id is a 404 and gets no token. The status is not
    // considered, so a host that has enrolled before can be given a token to enrol again.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select host: ", conn.error());
    auto row = co_await conn->query_opt(kExists, call->id);
    if (!row) co_return db_problem("select host: ", row.error());
    if (!*row) co_return problem(ApiError::not_found());
  }
  auto answer = co_await mint(state, call->caller.user_id, call->id);
  if (!answer) co_return problem(std::move(answer).error());
  if (auto audited =
          co_await audit(state, host_entry(call->caller.user_id, "host.enrollment_token.mint", call->id));
      !audited)
    co_return problem(std::move(audited).error());
  co_return json(200, *answer);
}

// ---- POST /hosts/enroll ----

asio::awaitable<http::Response> enroll(const AppState& state, http::Request req) {
  // No session or API token: the enrolment token is the credential.
  auto body = co_await json_body<EnrollBody>(req);
  if (!body) co_return std::move(body).error();

  // The token is spent here, before the checks below. Whatever fails after this point, a bad
  // signing request included, costs the token, and the next attempt needs a new one.
  auto record = co_await state.confirms->consume(body->token);
  if (!record) {
    // A store that cannot reach Redis has not spent the token.
    if (store_unreachable(record.error()))
      co_return problem(confirm_store_failure("confirm_tokens.consume", record.error()));
    co_return refuse("token", "missing or expired");
  }
  const auto* intent = std::get_if<confirm::HostEnroll>(&record->intent);
  // The store holds tokens for other confirmed actions as well; one of those must not enrol a
  // host, even though it was valid.
  if (!intent) co_return refuse("token", "wrong intent");
  const Uuid host_id = intent->host_id;

  const std::string host_text = ids::to_string(host_id);

  auto acquired = co_await state.db->acquire();
  if (!acquired) co_return db_problem("select host: ", acquired.error());
  // Held in an optional so that one connection serves both the lookup and the update and can still
  // be given back before the function ends.
  std::optional<pg::Conn> conn(std::move(*acquired));
  // The statement has no FROM of its own, so it yields exactly one row even when the host or the
  // minter is gone; both cases show in the columns.
  auto row = co_await conn->query_one(kEnrolling, host_id, record->user_id);
  if (!row) co_return db_problem("select host: ", row.error());
  auto enrolling = pg::as<EnrollingRow>(*row);
  if (!enrolling) co_return db_problem("select host: ", enrolling.error());
  // The token is as good as the administrator who minted it: one demoted, locked or deleted
  // since has had their tokens revoked, and one that slipped past that is refused here.
  if (!enrolling->minter_active) {
    hv::log::info(log_target, "enrolment token refused: its minter is no longer an active administrator",
                  {{"host_id", boost::json::string(host_text)},
                   {"user_id", boost::json::string(ids::to_string(record->user_id))}});
    // The same words as for an unknown token, so the caller does not learn the reason; the log
    // entry above records it.
    co_return refuse("token", "missing or expired");
  }
  if (!enrolling->hostname) co_return problem(ApiError::not_found());

  // The name comes from the registry row and not from the request, so a host cannot obtain a
  // certificate for a name of its own choosing. A failure here has changed nothing in the
  // database.
  auto signed_cert = internal_ca::sign_host_csr(*state.internal_ca, body->csr_pem, *enrolling->hostname);
  if (!signed_cert) co_return refuse("csr_pem", "sign: " + signed_cert.error().to_string());

  // The row is written before the router is told of the fingerprint, so a failed update leaves the
  // router's pin as it was.
  auto updated = co_await conn->execute(kEnrolled, signed_cert->fingerprint, signed_cert->not_after, host_id);
  if (!updated) co_return db_problem("update host: ", updated.error());
  conn.reset();  // the audit append takes a connection of its own

  // From now on the host's helper is reached only with this certificate.
  if (state.host_router) state.host_router->pin_certificate(host_id, signed_cert->fingerprint);

  hv::log::info(log_target, "host enrolled; pma_signon_key replication deferred (run halvenord-tool pma-replicate)",
                {{"host_id", boost::json::string(host_text)}});

  // The row now pins the new certificate: the host must receive it even when the audit row
  // cannot be written, or its helper could never be reached with a certificate it holds.
  object details;
  // The fingerprint is enough to tell later which certificate was issued; the certificate itself
  // is not put in the audit row.
  details["fingerprint"] = signed_cert->fingerprint;
  if (auto audited = co_await audit(state, host_entry(std::nullopt, "host.enroll", host_id, std::move(details)));
      !audited) {
    hv::log::error(log_target, "host enrolment audit append failed (certificate recorded and delivered)",
                   {{"host_id", boost::json::string(host_text)},
                    {"error", boost::json::string(audited.error().to_string())}});
  }

  // No private key is part of the answer: the host holds the one that belongs to its signing
  // request. The authority's certificate goes along so that the host can verify what the authority
  // signed.
  object answer;
  answer["cert_pem"] = std::move(signed_cert->cert_pem);
  answer["ca_cert_pem"] = state.internal_ca->ca_cert_pem;
  co_return json(200, answer);
}

}  // namespace

// No POST is bound to /hosts/{id} itself, so the fixed path /hosts/enroll cannot be mistaken for a
// host id.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/hosts", bind(state, &list));
  r.post("/hosts", bind(state, &create));
  r.post("/hosts/enroll", bind(state, &enroll), middleware::enrolment_body);  // unauthenticated
  r.get("/hosts/{id}", bind(state, &get));
  r.delete_("/hosts/{id}", bind(state, &remove));
  r.post("/hosts/{id}/retire", bind(state, &retire));
  r.post("/hosts/{id}/enrollment-token", bind(state, &mint_enrollment_token));
  return r;
}

}  // namespace halvenord::routes::admin::hosts
