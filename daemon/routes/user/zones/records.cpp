#include "daemon/routes/user/zones/records.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/dns/record_syntax.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/dns_zone_apply.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace halvenord::routes::user::zones::records {

struct CreateRecordBody {
  std::string name;
  std::string rtype;
  std::string content;
  std::optional<std::int32_t> ttl;
  std::optional<std::int32_t> prio;
};
BOOST_DESCRIBE_STRUCT(CreateRecordBody, (), (name, rtype, content, ttl, prio))

struct PatchRecordBody {
  std::optional<std::string> content;
  std::optional<std::int32_t> ttl;
  std::optional<std::int32_t> prio;
};
BOOST_DESCRIBE_STRUCT(PatchRecordBody, (), (content, ttl, prio))

namespace {

using boost::json::object;
using jobs::JobKind;

constexpr std::array<std::string_view, 9> record_types{"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA", "PTR"};

constexpr std::string_view list_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1 ORDER BY name ASC, rtype ASC";
constexpr std::string_view insert_sql = "INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl, prio) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view stored_sql = "SELECT content, rtype, ttl, prio, name FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view update_sql = "UPDATE dns_records SET content = $1, ttl = $2, prio = $3 WHERE id = $4 AND zone_id = $5";
constexpr std::string_view exists_sql = "SELECT id FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view delete_sql = "DELETE FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view zone_rows_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1";
// The writes of one zone take turns: each checks the zone's rows with its own in place, and two
// that passed the check side by side (an A and a CNAME at one name) could together make a zone
// the zone-apply job refuses. The key share that a record's insert takes on its zone does not
// conflict with this lock.
constexpr std::string_view lock_zone_sql = "SELECT id FROM dns_zones WHERE id = $1 FOR NO KEY UPDATE";
// The job that publishes the zone's last write, shown with the zone.
constexpr std::string_view publication_sql =
    "INSERT INTO dns_zone_publications (zone_id, correlation_id) VALUES ($1, $2) "
    "ON CONFLICT (zone_id) DO UPDATE SET correlation_id = EXCLUDED.correlation_id";
// The pending job found for reuse, held until the write commits: a worker's claim (FOR UPDATE
// SKIP LOCKED) skips a held row, so the job cannot start before the write is visible. The hold is
// shared, so that writes of one zone at the same moment all keep the one job; only a claim holds
// the row exclusively. Not pending any more, or being claimed at this moment: the write gets a
// job of its own.
constexpr std::string_view hold_pending_sql = "SELECT id FROM jobs WHERE kind = 'dns_zone_apply' AND correlation_id = $1 AND status = 'pending' FOR SHARE SKIP LOCKED";

boost::json::value opt(const std::optional<std::int32_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// One row of `list_sql` / `zone_rows_sql` (id, name, rtype, content, ttl, prio).
struct StoredRecord {
  Uuid id{};
  std::string name, rtype, content;
  std::int32_t ttl = 0;
  std::optional<std::int32_t> prio;
};
BOOST_DESCRIBE_STRUCT(StoredRecord, (), (id, name, rtype, content, ttl, prio))

// One row of `stored_sql`: what a change keeps unless it names it.
struct StoredValues {
  std::string content;
  std::string rtype;
  std::int32_t ttl = 0;
  std::optional<std::int32_t> prio;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(StoredValues, (), (content, rtype, ttl, prio, name))

// Asks for the zone to be published by the write of `tx`: the correlation id of the job that
// will read it.
asio::awaitable<hv::Result<Uuid, ApiError>> publish(pg::Transaction& tx, Uuid zone_id) {
  auto live = co_await jobs::live_correlation(tx, JobKind::dns_zone_apply, jobs::PayloadKey::zone_id, zone_id,
                                              jobs::LiveStatuses::pending);
  if (!live) co_return std::unexpected(ApiError::db("dedup check dns_zone_apply: " + live.error().message));
  std::optional<Uuid> reuse = *live;
  if (reuse) {
    auto held = co_await tx.query_opt(hold_pending_sql, *reuse);
    if (!held) co_return std::unexpected(db_error("dedup check dns_zone_apply: ", held.error()));
    if (!*held) reuse.reset();
  }
  const Uuid correlation = reuse.value_or(random_uuid());
  object payload;
  payload["zone_id"] = ids::to_string(zone_id);
  auto job = co_await jobs::queue::enqueue(tx, JobKind::dns_zone_apply, boost::json::value(std::move(payload)),
                                           correlation);
  if (!job) co_return std::unexpected(ApiError::internal("enqueue dns_zone_apply: " + job.error().to_string()));
  auto noted = co_await tx.execute(publication_sql, zone_id, correlation);
  if (!noted) co_return std::unexpected(db_error("record the zone's publication: ", noted.error()));
  co_return correlation;
}

// Opens the write's transaction with the zone's turn: not-found when the zone is gone.
asio::awaitable<hv::Result<void, http::Response>> lock_zone(pg::Transaction& tx, Uuid zone_id) {
  auto locked = co_await tx.query_opt(lock_zone_sql, zone_id);
  if (!locked) co_return std::unexpected(db_problem(locked.error()));
  if (!*locked) co_return std::unexpected(problem(ApiError::not_found()));
  co_return hv::Result<void, http::Response>{};
}

// The record rules of one written row, in the order its members are reported.
hv::Result<void, ApiError> check_row(std::string_view zone_name, const jobs::kinds::dns_zone_apply::RecordRow& row) {
  auto refused = [](const validate::FieldError& e) {
    return std::unexpected(ApiError::input_validation(e.field, e.message));
  };
  if (auto owner = dns::owner_name(row.name, zone_name); !owner) return refused(owner.error());
  if (auto content = dns::content(row.rtype, row.content); !content) return refused(content.error());
  return {};
}

// The zone as it would be after a write, checked as the zone-apply job checks it: the zone's rows
// with `changed` (which passed check_row) in place of the row of the same id, or added, so a
// write the job would refuse (a CNAME beside other data, a second CNAME at a name, a CNAME at the
// apex) is refused before it stops every later change of the zone from being published. Stored
// rows the record rules refuse (written before a rule existed) are the job's to report, not this
// write's.
asio::awaitable<hv::Result<void, http::Response>> check_zone(pg::Transaction& tx, std::string zone_name,
                                                             Uuid zone_id, Uuid changed_id,
                                                             jobs::kinds::dns_zone_apply::RecordRow changed) {
  namespace zone_apply = jobs::kinds::dns_zone_apply;
  auto stored = co_await query_all<StoredRecord>(tx, zone_rows_sql, zone_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::vector<zone_apply::RecordRow> zone_rows;
  zone_rows.reserve(stored->size() + 1);
  for (auto& r : *stored) {
    if (r.id == changed_id) continue;
    zone_apply::RecordRow row{std::move(r.name), std::move(r.rtype), std::move(r.content), r.ttl, r.prio};
    if (zone_apply::check_row(row, zone_name)) zone_rows.push_back(std::move(row));
  }
  zone_rows.push_back(std::move(changed));
  auto planned = zone_apply::plan(zone_name, zone_rows, {});
  if (!planned) {
    const jobs::JobError& e = planned.error();
    if (e.kind != jobs::JobError::Kind::Validation) co_return std::unexpected(problem(ApiError::internal(e.to_string())));
    co_return std::unexpected(problem(ApiError::input_validation(e.field, e.message)));
  }
  co_return hv::Result<void, http::Response>{};
}

// ---- GET /zones/{id}/records ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto zone = co_await authz::owned_zone(*state.db, call->id, call->caller.user_id);
  if (!zone) co_return problem(std::move(zone).error());
  const std::string zone_text = ids::to_string(zone->id);
  auto records = co_await query_all<StoredRecord>(state, list_sql, zone->id);
  if (!records) co_return std::move(records).error();
  boost::json::array items;
  items.reserve(records->size());
  for (auto& r : *records) {
    object o;
    o["content"] = std::move(r.content);
    o["id"] = ids::to_string(r.id);
    o["name"] = std::move(r.name);
    o["prio"] = opt(r.prio);
    o["rtype"] = std::move(r.rtype);
    o["ttl"] = r.ttl;
    o["zone_id"] = zone_text;
    items.push_back(std::move(o));
  }
  co_return whole_page(std::move(items));
}

// ---- POST /zones/{id}/records ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateRecordBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto zone = co_await authz::owned_zone(*state.db, call->id, call->caller.user_id);
  if (!zone) co_return problem(std::move(zone).error());
  const CreateRecordBody& body = call->body;
  if (auto bad = validate_rtype(body.rtype); !bad) co_return problem(std::move(bad).error());
  const std::int32_t ttl = body.ttl.value_or(default_ttl);
  if (auto bad = validate_ttl(ttl); !bad) co_return problem(std::move(bad).error());
  if (auto bad = validate_prio(body.rtype, body.prio); !bad) co_return problem(std::move(bad).error());
  jobs::kinds::dns_zone_apply::RecordRow added{body.name, body.rtype, body.content, ttl, body.prio};
  if (auto bad = check_row(zone->name, added); !bad) co_return problem(std::move(bad).error());

  const Uuid id = random_uuid();
  const std::string zone_text = ids::to_string(zone->id);
  const std::string id_text = ids::to_string(id);
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto locked = co_await lock_zone(*tx, zone->id); !locked) co_return std::move(locked).error();
  if (auto bad = co_await check_zone(*tx, zone->name, zone->id, id, std::move(added)); !bad)
    co_return std::move(bad).error();
  if (auto inserted = co_await tx->execute(insert_sql, id, zone->id, body.name, body.rtype, body.content, ttl, body.prio);
      !inserted)
    co_return db_problem(inserted.error());
  auto correlation = co_await publish(*tx, zone->id);
  if (!correlation) co_return problem(std::move(correlation).error());
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["name"] = body.name;
  details["rtype"] = body.rtype;
  details["content"] = body.content;
  details["ttl"] = ttl;
  details["prio"] = opt(body.prio);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "dns.record_added", "dns_zone", zone->id,
                                                  std::move(details), *correlation));
  if (!done) co_return problem(std::move(done).error());

  object out;
  out["content"] = body.content;
  out["id"] = id_text;
  out["name"] = body.name;
  out["prio"] = opt(body.prio);
  out["rtype"] = body.rtype;
  out["ttl"] = ttl;
  out["zone_id"] = zone_text;
  co_return json(201, out);
}

// ---- PATCH /zones/{id}/records/{rid} ----

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchRecordBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto rid = path_uuid(req, "rid");
  if (!rid) co_return std::move(rid).error();
  auto zone = co_await authz::owned_zone(*state.db, call->id, call->caller.user_id);
  if (!zone) co_return problem(std::move(zone).error());
  const PatchRecordBody& body = call->body;

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto locked = co_await lock_zone(*tx, zone->id); !locked) co_return std::move(locked).error();
  auto stored = co_await query_opt<StoredValues>(*tx, stored_sql, *rid, zone->id);
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return problem(ApiError::not_found());
  const StoredValues& old = **stored;
  const std::string& rtype = old.rtype;
  const std::string content = body.content.value_or(old.content);
  const std::int32_t ttl = body.ttl.value_or(old.ttl);
  const std::optional<std::int32_t> prio = body.prio ? body.prio : old.prio;
  if (body.ttl) {
    if (auto bad = validate_ttl(*body.ttl); !bad) co_return problem(std::move(bad).error());
  }
  // A stored priority was checked when it was written; a given one is checked now.
  if (body.prio || !prio) {
    if (auto bad = validate_prio(rtype, prio); !bad) co_return problem(std::move(bad).error());
  }

  jobs::kinds::dns_zone_apply::RecordRow changed{old.name, rtype, content, ttl, prio};
  if (auto bad = check_row(zone->name, changed); !bad) co_return problem(std::move(bad).error());
  if (auto bad = co_await check_zone(*tx, zone->name, zone->id, *rid, std::move(changed)); !bad)
    co_return std::move(bad).error();
  if (auto updated = co_await tx->execute(update_sql, content, ttl, prio, *rid, zone->id); !updated)
    co_return db_problem(updated.error());
  auto correlation = co_await publish(*tx, zone->id);
  if (!correlation) co_return problem(std::move(correlation).error());
  const std::string zone_text = ids::to_string(zone->id);
  const std::string id_text = ids::to_string(*rid);
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["content"] = content;
  details["ttl"] = ttl;
  details["prio"] = opt(prio);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "dns.record_updated", "dns_zone", zone->id,
                                                  std::move(details), *correlation));
  if (!done) co_return problem(std::move(done).error());

  object out;
  out["content"] = content;
  out["id"] = id_text;
  out["prio"] = opt(prio);
  out["ttl"] = ttl;
  out["zone_id"] = zone_text;
  co_return json(200, out);
}

// ---- DELETE /zones/{id}/records/{rid} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto rid = path_uuid(req, "rid");
  if (!rid) co_return std::move(rid).error();
  auto zone = co_await authz::owned_zone(*state.db, call->id, call->caller.user_id);
  if (!zone) co_return problem(std::move(zone).error());

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto locked = co_await lock_zone(*tx, zone->id); !locked) co_return std::move(locked).error();
  auto found = co_await tx->query_opt(exists_sql, *rid, zone->id);
  if (!found) co_return db_problem(found.error());
  if (!*found) co_return problem(ApiError::not_found());
  if (auto deleted = co_await tx->execute(delete_sql, *rid, zone->id); !deleted) co_return db_problem(deleted.error());
  auto correlation = co_await publish(*tx, zone->id);
  if (!correlation) co_return problem(std::move(correlation).error());
  object details;
  details["zone_id"] = ids::to_string(zone->id);
  details["record_id"] = ids::to_string(*rid);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "dns.record_deleted", "dns_zone", zone->id,
                                                  std::move(details), *correlation));
  if (!done) co_return problem(std::move(done).error());
  object out;
  out["ok"] = true;
  co_return json(200, out);
}

}  // namespace

hv::Result<void, ApiError> validate_rtype(std::string_view rtype) {
  for (auto t : record_types)
    if (t == rtype) return {};
  std::string allowed;
  for (auto t : record_types) {
    if (!allowed.empty()) allowed += ", ";
    allowed += t;
  }
  return std::unexpected(
      ApiError::input_validation("rtype", fmt::format("unsupported record type '{}'; allowed: {}", rtype, allowed)));
}

hv::Result<void, ApiError> validate_ttl(std::int32_t ttl) {
  if (ttl < 60) return std::unexpected(ApiError::input_validation("ttl", "must be at least 60 seconds"));
  if (ttl > 86400) return std::unexpected(ApiError::input_validation("ttl", "must be at most 86400 seconds (24 h)"));
  return {};
}

hv::Result<void, ApiError> validate_prio(std::string_view rtype, std::optional<std::int32_t> prio) {
  if (auto bad = dns::priority(rtype, prio); !bad)
    return std::unexpected(ApiError::input_validation(bad.error().field, bad.error().message));
  return {};
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/zones/{id}/records", bind(state, &list));
  r.post("/zones/{id}/records", bind(state, &create));
  r.patch("/zones/{id}/records/{rid}", bind(state, &patch));
  r.delete_("/zones/{id}/records/{rid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::zones::records
