#include "daemon/routes/user/zones/records.hpp"

#include "daemon/accounts/turns.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/dns/record_syntax.hpp"
#include "daemon/dns/zone_rules.hpp"
#include "daemon/ids.hpp"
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

constexpr std::string_view list_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1 ORDER BY name ASC, rtype ASC";
constexpr std::string_view insert_sql = "INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl, prio) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view stored_sql = "SELECT content, rtype, ttl, prio, name FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view update_sql = "UPDATE dns_records SET content = $1, ttl = $2, prio = $3 WHERE id = $4 AND zone_id = $5";
constexpr std::string_view exists_sql = "SELECT id FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view delete_sql = "DELETE FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view zone_rows_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1";
// The zone is still there when a write opens its transaction (the record's insert also holds
// it there until the commit).
constexpr std::string_view zone_exists_sql = "SELECT id FROM dns_zones WHERE id = $1";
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

// The writes of one zone take turns, from the check of the zone's rows to the commit: each
// checks the zone with its own row in place, and two that each passed alone (an A and a CNAME
// at one name) could together make a zone the name server refuses. A write first waits for the
// zone's turn in this process, holding nothing (at most zone_turn_queue wait, the others are
// refused with 503), then takes the zone's key across daemons on a connection of the pool's
// companion, tried again after pauses without a connection kept meanwhile (the same as the
// cron lists'); only then does it take a pooled connection for its transaction. The key is not
// the zone-apply job's, so writes never wait for a publication.
class ZoneTurn {
 public:
  ZoneTurn(accounts::Turn turn, databases::KeysHeld key) : turn_(std::move(turn)), key_(std::move(key)) {}
  // Gives the key back (dropped without this, its connection is closed instead); the turn
  // passes on when the ZoneTurn goes.
  asio::awaitable<void> release() { co_await key_.release(); }

 private:
  accounts::Turn turn_;
  databases::KeysHeld key_;
};

asio::awaitable<hv::Result<ZoneTurn, ApiError>> take_turn(AppState state, Uuid zone_id) {
  auto turn = co_await accounts::await_turn(zone_turn_key(zone_id), {.queue = zone_turn_queue, .wait = zone_turn_wait});
  if (!turn) {
    switch (turn.error()) {
      case accounts::TurnRefusal::full:
        co_return std::unexpected(
            ApiError::unavailable("record changes of this zone are queued to the limit", zone_turn_retry_after_secs));
      case accounts::TurnRefusal::timed_out:
        co_return std::unexpected(
            ApiError::unavailable("timed out waiting for the zone's earlier record changes", zone_turn_retry_after_secs));
      case accounts::TurnRefusal::cancelled: break;
    }
    co_return std::unexpected(ApiError::internal("cancelled while waiting for the zone's earlier record changes"));
  }
  std::vector<std::pair<std::string, bool>> key{{zone_turn_key(zone_id), false}};
  auto held = co_await databases::hold_within(*state.db, std::move(key), zone_turn_wait);
  if (!held) co_return std::unexpected(db_error({}, held.error()));
  if (!*held) {
    co_return std::unexpected(
        ApiError::unavailable("timed out waiting for the zone's earlier record changes", zone_turn_retry_after_secs));
  }
  co_return ZoneTurn(std::move(*turn), std::move(**held));
}

// The write's transaction, during the zone's turn: not-found when the zone is gone.
asio::awaitable<hv::Result<void, http::Response>> zone_still_there(pg::Transaction& tx, Uuid zone_id) {
  auto found = co_await tx.query_opt(zone_exists_sql, zone_id);
  if (!found) co_return std::unexpected(db_problem(found.error()));
  if (!*found) co_return std::unexpected(problem(ApiError::not_found()));
  co_return hv::Result<void, http::Response>{};
}

// The record rules of one written row (dns/record_syntax.hpp), in the order its members are
// reported.
hv::Result<void, ApiError> check_row(std::string_view zone_name, const dns::Record& row) {
  auto refused = [](const validate::FieldError& e) {
    return std::unexpected(ApiError::input_validation(e.field, e.message));
  };
  if (auto owner = dns::owner_name(row.name, zone_name); !owner) return refused(owner.error());
  if (auto content = dns::content(row.rtype, row.content); !content) return refused(content.error());
  return {};
}

// The zone as it would be after a write, checked by the zone's rules (dns/zone_rules.hpp): the
// zone's rows with `changed` (which passed check_row) in place of the row of the same id, or
// added, so that a write the zone-apply job would refuse (a CNAME beside other data, a second
// CNAME at a name, a CNAME at the apex, an RRset too large to answer) is refused before it stops
// every later change of the zone from being published. Stored rows the record rules refuse
// (written before a rule existed) are the job's to report, not this write's.
asio::awaitable<hv::Result<void, http::Response>> check_zone(pg::Transaction& tx, std::string zone_name,
                                                             Uuid zone_id, Uuid changed_id, dns::Record changed) {
  auto stored = co_await query_all<StoredRecord>(tx, zone_rows_sql, zone_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::vector<dns::Record> zone_rows;
  zone_rows.reserve(stored->size() + 1);
  for (auto& r : *stored) {
    if (r.id == changed_id) continue;
    dns::Record row{std::move(r.name), std::move(r.rtype), std::move(r.content), r.ttl, r.prio};
    if (dns::check_record(row, zone_name)) zone_rows.push_back(std::move(row));
  }
  zone_rows.push_back(std::move(changed));
  if (auto rrsets = dns::zone_rrsets(zone_name, zone_rows); !rrsets)
    co_return std::unexpected(problem(ApiError::input_validation(rrsets.error().field, rrsets.error().message)));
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

// A checked record (`added`, of id `id`) stored during the zone's turn.
asio::awaitable<http::Response> insert_record(AppState state, Uuid user_id, authz::OwnedZone zone, Uuid id,
                                              dns::Record added) {
  const std::string zone_text = ids::to_string(zone.id);
  const std::string id_text = ids::to_string(id);
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto there = co_await zone_still_there(*tx, zone.id); !there) co_return std::move(there).error();
  if (auto bad = co_await check_zone(*tx, zone.name, zone.id, id, added); !bad) co_return std::move(bad).error();
  if (auto inserted =
          co_await tx->execute(insert_sql, id, zone.id, added.name, added.rtype, added.content, added.ttl, added.prio);
      !inserted)
    co_return db_problem(inserted.error());
  auto correlation = co_await publish(*tx, zone.id);
  if (!correlation) co_return problem(std::move(correlation).error());
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["name"] = added.name;
  details["rtype"] = added.rtype;
  details["content"] = added.content;
  details["ttl"] = added.ttl;
  details["prio"] = opt(added.prio);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(user_id, "dns.record_added", "dns_zone", zone.id, std::move(details),
                                                  *correlation));
  if (!done) co_return problem(std::move(done).error());

  object out;
  out["content"] = std::move(added.content);
  out["id"] = id_text;
  out["name"] = std::move(added.name);
  out["prio"] = opt(added.prio);
  out["rtype"] = std::move(added.rtype);
  out["ttl"] = added.ttl;
  out["zone_id"] = zone_text;
  co_return json(201, out);
}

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
  dns::Record added{body.name, body.rtype, body.content, ttl, body.prio};
  if (auto bad = check_row(zone->name, added); !bad) co_return problem(std::move(bad).error());

  auto turn = co_await take_turn(state, zone->id);
  if (!turn) co_return problem(std::move(turn).error());
  http::Response answer = co_await insert_record(state, call->caller.user_id, *zone, random_uuid(), std::move(added));
  co_await turn->release();
  co_return answer;
}

// ---- PATCH /zones/{id}/records/{rid} ----

// The change of record `rid` stored during the zone's turn: the stored row's values for what
// the body leaves out, checked as a written row.
asio::awaitable<http::Response> change_record(AppState state, Uuid user_id, authz::OwnedZone zone, Uuid rid,
                                              PatchRecordBody body) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto stored = co_await query_opt<StoredValues>(*tx, stored_sql, rid, zone.id);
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

  dns::Record changed{old.name, rtype, content, ttl, prio};
  if (auto bad = check_row(zone.name, changed); !bad) co_return problem(std::move(bad).error());
  if (auto bad = co_await check_zone(*tx, zone.name, zone.id, rid, std::move(changed)); !bad)
    co_return std::move(bad).error();
  if (auto updated = co_await tx->execute(update_sql, content, ttl, prio, rid, zone.id); !updated)
    co_return db_problem(updated.error());
  auto correlation = co_await publish(*tx, zone.id);
  if (!correlation) co_return problem(std::move(correlation).error());
  const std::string zone_text = ids::to_string(zone.id);
  const std::string id_text = ids::to_string(rid);
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["content"] = content;
  details["ttl"] = ttl;
  details["prio"] = opt(prio);
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(user_id, "dns.record_updated", "dns_zone", zone.id, std::move(details),
                                                  *correlation));
  if (!done) co_return problem(std::move(done).error());

  object out;
  out["content"] = content;
  out["id"] = id_text;
  out["prio"] = opt(prio);
  out["ttl"] = ttl;
  out["zone_id"] = zone_text;
  co_return json(200, out);
}

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchRecordBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto rid = path_uuid(req, "rid");
  if (!rid) co_return std::move(rid).error();
  auto zone = co_await authz::owned_zone(*state.db, call->id, call->caller.user_id);
  if (!zone) co_return problem(std::move(zone).error());

  auto turn = co_await take_turn(state, zone->id);
  if (!turn) co_return problem(std::move(turn).error());
  http::Response answer = co_await change_record(state, call->caller.user_id, *zone, *rid, call->body);
  co_await turn->release();
  co_return answer;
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
  if (auto there = co_await zone_still_there(*tx, zone->id); !there) co_return std::move(there).error();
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
  if (dns::is_record_type(rtype)) return {};
  std::string allowed;
  for (auto t : dns::record_types) {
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

std::string zone_turn_key(const Uuid& zone_id) { return "dns_zone_records:" + ids::to_string(zone_id); }

http::Router routes(AppState state) {
  http::Router r;
  r.get("/zones/{id}/records", bind(state, &list));
  r.post("/zones/{id}/records", bind(state, &create));
  r.patch("/zones/{id}/records/{rid}", bind(state, &patch));
  r.delete_("/zones/{id}/records/{rid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::zones::records
