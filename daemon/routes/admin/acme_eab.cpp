/*
 * Serves the admin endpoints that read, store, delete and use one ACME external-account binding,
 * kept as the 'zerossl' row of acme_eab_credentials. A handler first passes the request through
 * frame with the scope it needs, then returns early with an error response at the first step that
 * fails. The two writes and the job enqueue run inside a transaction that commit_audited finishes,
 * so the change and its audit row stand or fall together. The key travels one way:
 * validate_set_body decodes it, set seals it, and no query here selects it again.
 */
#include "daemon/routes/admin/acme_eab.hpp"

#include "acme/jose.hpp"
#include "daemon/audit.hpp"
#include "common/text.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/acme_eab_register.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/secretbox.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

namespace halvenord::routes::admin::acme_eab {

// The stored credentials as read back: the key itself is never shown.
struct StoredCredentials {
  std::string provider;
  std::string eab_kid;
  // get leaves this member out of its initializer, so the default mask is what gets answered.
  // kSelect does not fetch the sealed column at all.
  std::string eab_hmac_key = "***";
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(StoredCredentials, (), (provider, eab_kid, eab_hmac_key, created_at))

namespace {

using boost::json::object;

constexpr std::string_view read_scope = "acme.read";
constexpr std::string_view write_scope = "acme.write";
// kSelect and kDelete spell the same name as a literal, so a change here has to be made there too.
constexpr std::string_view provider_name = "zerossl";
// Audit rows point at the provider by name and not at a row id, so set, delete and register
// entries share one target.
constexpr std::string_view target_kind = "acme_provider";

// A row of kSelect.
struct CredentialsRow {
  std::string provider;
  std::string eab_kid;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(CredentialsRow, (), (provider, eab_kid, created_at))

constexpr std::string_view kSelect =
    "SELECT provider, eab_kid, created_at FROM acme_eab_credentials WHERE provider = 'zerossl' LIMIT 1";
// The conflict branch touches only the kid and the sealed key, so the fresh id bound to $1 is used
// on a first insert and dropped on a replacement. PostgreSQL accepts ON CONFLICT (provider) only
// with a unique index or constraint on that column.
constexpr std::string_view kUpsert =
    "INSERT INTO acme_eab_credentials (id, provider, eab_kid, eab_hmac_key_sealed) VALUES ($1, $2, $3, $4) ON CONFLICT "
    "(provider) DO UPDATE SET eab_kid = EXCLUDED.eab_kid, eab_hmac_key_sealed = EXCLUDED.eab_hmac_key_sealed";
constexpr std::string_view kDelete = "DELETE FROM acme_eab_credentials WHERE provider = 'zerossl'";

ApiError refused(std::string field, std::string message) {
  return ApiError::input_validation(std::move(field), std::move(message));
}

// Only register_account passes a correlation id; for set and remove the audit row carries none.
audit::Entry audit_entry(const Uuid& actor, std::string action, object details,
                         std::optional<Uuid> correlation = std::nullopt) {
  return audit::Entry{.actor_user_id = actor,
                      .action = std::move(action),
                      .target_kind = std::string(target_kind),
                      .target_id = std::string(provider_name),
                      .details = boost::json::value(std::move(details)),
                      .correlation_id = correlation};
}

// ---- GET /acme/eab ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  const auto failed = [](const pg::Error& e) { return db_problem("select acme_eab_credentials: ", e); };
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(kSelect);
  if (!row) co_return failed(row.error());
  // query_opt wraps an optional row in a result: the test above caught a database error, this one
  // an empty table, which is a normal 200 answer and not a 404.
  if (!*row) co_return http::Response::json(200, "null");
  auto stored = pg::as<CredentialsRow>(**row);
  if (!stored) co_return failed(stored.error());
  co_return answer(200, StoredCredentials{.provider = std::move(stored->provider),
                                          .eab_kid = std::move(stored->eab_kid),
                                          .created_at = time_text(stored->created_at)});
}

// ---- POST /acme/eab ----

asio::awaitable<http::Response> set(const AppState& state, http::Request req) {
  auto call = co_await frame<SetEabBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  // The body is checked before the master key and the database are touched, so a bad request costs
  // no connection.
  auto key = validate_set_body(call->body);
  if (!key) co_return problem(std::move(key).error());
  // Without a master key the binding cannot be sealed, and the request ends here instead of
  // storing the key in another form.
  if (!state.master_key) co_return problem(ApiError::internal("seal eab key: no master key"));
  auto sealed = secretbox::seal(*state.master_key, std::span<const std::uint8_t>(*key));
  if (!sealed) co_return problem(ApiError::internal(fmt::format("seal eab key: {}", sealed.error().to_string())));
  // validate_set_body measures the trimmed kid but returns only the key, so the trim is repeated
  // here. Without it " abc " would pass the check and be stored with its spaces.
  const std::string kid(hv::text::trim(call->body.eab_kid));

  object details;
  // The audit details name the kid alone; neither the key nor its sealed form goes in.
  details["eab_kid"] = kid;
  const auto failed = [](const pg::Error& e) { return db_problem("upsert acme_eab_credentials: ", e); };
  // The binding and its audit row are committed together.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return failed(tx.error());
  // The provider can be bound as sent, because validation has already refused anything but the
  // exact provider name. The sealed bytes are moved, so `sealed` must not be read after this.
  auto stored = co_await tx->execute(kUpsert, random_uuid(), call->body.provider, kid, pg::Bytes(std::move(*sealed)));
  if (!stored) co_return failed(stored.error());
  // An early return above this point leaves the transaction uncommitted, and 204 is answered only
  // once this step succeeds.
  if (auto done = co_await commit_audited(*tx, state, audit_entry(call->caller.user_id, "admin.acme.eab.set",
                                                                  std::move(details)));
      !done)
    co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- DELETE /acme/eab ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const auto failed = [](const pg::Error& e) { return db_problem("delete acme_eab_credentials: ", e); };
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return failed(tx.error());
  // The number of deleted rows is not looked at, so a delete that finds nothing is still audited
  // and answered with 204.
  auto deleted = co_await tx->execute(kDelete);
  if (!deleted) co_return failed(deleted.error());
  if (auto done = co_await commit_audited(*tx, state, audit_entry(call->caller.user_id, "admin.acme.eab.delete", {}));
      !done)
    co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- POST /acme/eab/register ----

asio::awaitable<http::Response> register_account(const AppState& state, http::Request req) {
  auto call = co_await frame<RegisterEabBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();
  const std::string email(hv::text::trim(call->body.contact_email));
  // The length is counted in bytes after trimming, and the '@' may stand anywhere; the address is
  // not parsed further.
  if (email.empty() || email.size() > 320 || email.find('@') == std::string::npos)
    co_return problem(
        refused("contact_email", "must be a syntactically valid email (1..=320 chars containing '@')"));

  // The job's correlation id goes on the audit row too, so the row leads to the job.
  const Uuid correlation = random_uuid();
  const jobs::kinds::acme_eab_register::Payload payload{.host_id = std::nullopt, .contact_email = email};
  auto conn = co_await state.db->acquire();
  // Connection and transaction errors go through enqueue_failed as well, so they are answered in
  // the same form as a failure of the enqueue itself.
  if (!conn) co_return problem(enqueue_failed(DaemonError::db(conn.error().message())));
  auto tx = co_await conn->transaction();
  if (!tx) co_return problem(enqueue_failed(DaemonError::db(tx.error().message())));
  // The job is enqueued on the open transaction, not on a connection of its own, which ties it to
  // the audit row committed below.
  auto job = co_await jobs::queue::enqueue(*tx, jobs::JobKind::acme_eab_register, payload, correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  object details;
  details["contact_email"] = email;
  details["job_id"] = ids::to_string(*job);
  if (auto done = co_await commit_audited(
          *tx, state,
          audit_entry(call->caller.user_id, "admin.acme.eab.register.enqueue", std::move(details), correlation));
      !done)
    co_return problem(std::move(done).error());
  // This local hides the answer() helper that get uses, hence the call to json() below.
  object answer;
  answer["job_id"] = ids::to_string(*job);
  // 202 and not 200, since the registration has only been queued at this point.
  co_return json(202, answer);
}

}  // namespace

// The caller gets the decoded bytes back, so what set seals is the key itself and not its base64
// text.
hv::Result<std::vector<std::uint8_t>, ApiError> validate_set_body(const SetEabBody& body) {
  if (body.provider != provider_name) return std::unexpected(refused("provider", "only 'zerossl' is supported in v0.2"));
  const std::string_view kid = hv::text::trim(body.eab_kid);
  if (kid.empty() || kid.size() > 256) return std::unexpected(refused("eab_kid", "must be 1..=256 chars after trim"));
  const std::string& text = body.eab_hmac_key_b64;
  if (text.empty()) return std::unexpected(refused("eab_hmac_key_b64", "must be non-empty base64"));
  std::vector<std::uint8_t> key;
  // Base64url is tried first, then standard base64. "-_8" decodes here to the bytes FB FF; "+/8="
  // fails here and gives the same two bytes in the branch below.
  if (auto url = ::acme::jose::b64url_decode(text)) {
    key = std::move(*url);
  } else {
    auto standard = ssh_keys::decode_base64(text);
    // When both decoders refuse the text, only the second one's message is told.
    if (!standard) return std::unexpected(refused("eab_hmac_key_b64", "invalid base64: " + standard.error()));
    key.assign(standard->begin(), standard->end());
  }
  // The limit applies to decoded bytes and not to the text: a key of 512 bytes takes 683 base64url
  // characters.
  if (key.empty() || key.size() > 512)
    return std::unexpected(refused("eab_hmac_key_b64", "decoded key must be 1..=512 bytes"));
  return key;
}

// The paths are relative; the /api/admin/v1 prefix has to come from where this router is mounted.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/acme/eab", bind(state, &get));
  r.post("/acme/eab", bind(state, &set));
  r.delete_("/acme/eab", bind(state, &remove));
  r.post("/acme/eab/register", bind(state, &register_account));
  return r;
}

}  // namespace halvenord::routes::admin::acme_eab
