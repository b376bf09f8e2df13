#include "daemon/routes/user/zones/records.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/accounts/turns.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/dns/record_syntax.hpp"
#include "daemon/dns/zone_rules.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/cursor.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pdns/rest.hpp"
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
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

constexpr std::string_view log_target = "halvenord::routes::user::zones::records";

constexpr std::string_view list_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1 ORDER BY name ASC, rtype ASC";
constexpr std::string_view insert_sql = "INSERT INTO dns_records (id, zone_id, name, rtype, content, ttl, prio) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view stored_sql = "SELECT content, rtype, ttl, prio, name FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view update_sql = "UPDATE dns_records SET content = $1, ttl = $2, prio = $3 WHERE id = $4 AND zone_id = $5";
constexpr std::string_view exists_sql = "SELECT id FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view delete_sql = "DELETE FROM dns_records WHERE id = $1 AND zone_id = $2";
constexpr std::string_view zone_rows_sql = "SELECT id, name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1";
// The other rows of the written row's RRset ($3) take its TTL.
constexpr std::string_view set_ttl_sql =
    "UPDATE dns_records SET ttl = $1 WHERE zone_id = $2 AND id = ANY($3::uuid[]) AND ttl <> $1";
// The zone's key across daemons, taken as the first statement of a write's transaction and held
// until it ends: no session but the write's own holds it, so it cannot be lost while the write
// may still commit.
constexpr std::string_view try_zone_key_sql = "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";
// Whether the panel published (or is publishing) an RRset of the zone.
constexpr std::string_view published_sql =
    "SELECT 1 FROM dns_published_rrsets WHERE zone_id = $1 AND name = $2 AND rtype = $3";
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

// The first pause between two tries of the zone's key, and the longest.
constexpr std::chrono::milliseconds first_key_pause{20};
constexpr std::chrono::milliseconds longest_key_pause{1000};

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

// ---- the zone's turn ----------------------------------------------------------------------------
//
// The writes of one zone take turns, from the check of the zone's rows to the commit: each
// checks the zone with its own row in place, and two that each passed alone (an A and a CNAME
// at one name) could together make a zone the name server refuses. A write first waits for the
// zone's turn in this process, holding nothing (at most zone_turn_queue wait, the others are
// refused with 503); then it opens its transaction on a pooled connection and takes the zone's
// key across daemons in it (zone_transaction). The key is not the zone-apply job's, so writes
// never wait for a publication.

asio::awaitable<hv::Result<accounts::Turn, ApiError>> take_turn(Uuid zone_id) {
  auto turn = co_await accounts::await_turn(zone_turn_key(zone_id), {.queue = zone_turn_queue, .wait = zone_turn_wait});
  if (turn) co_return std::move(*turn);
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

// A write's transaction holding the zone's key. The connection is on the heap: the transaction
// refers to it.
struct KeyedWrite {
  std::unique_ptr<pg::Conn> conn;
  pg::Transaction tx;
};

// Opens the write's transaction with the zone's key across daemons as its first statement
// (pg_try_advisory_xact_lock): the key ends with the transaction, on the one session that writes,
// so no other session's end can free it while the write may still commit. While another
// daemon's write holds it, the transaction is rolled back and its connection given back, and the
// key is tried again after pauses growing from first_key_pause to longest_key_pause, until
// zone_turn_wait has passed: no pooled connection is kept while the write waits.
asio::awaitable<hv::Result<KeyedWrite, http::Response>> zone_transaction(AppState state, Uuid zone_id) {
  const std::string key = zone_turn_key(zone_id);
  const auto until = std::chrono::steady_clock::now() + zone_turn_wait;
  auto pause = first_key_pause;
  for (;;) {
    {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(db_problem(conn.error()));
      auto held = std::make_unique<pg::Conn>(std::move(*conn));
      auto tx = co_await held->transaction();
      if (!tx) co_return std::unexpected(db_problem(tx.error()));
      auto got = co_await tx->query_one(try_zone_key_sql, key);
      if (!got) co_return std::unexpected(db_problem(got.error()));
      auto keyed = got->get<bool>(0);
      if (!keyed) co_return std::unexpected(db_problem(keyed.error()));
      if (*keyed) co_return KeyedWrite{std::move(held), std::move(*tx)};
      if (auto ended = co_await tx->rollback(); !ended) co_return std::unexpected(db_problem(ended.error()));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      co_return std::unexpected(problem(
          ApiError::unavailable("timed out waiting for the zone's earlier record changes", zone_turn_retry_after_secs)));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(std::min(until, now + pause));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, longest_key_pause);
  }
}

// Ends a write's transaction that its statements left open (a refusal): rolled back at once, so
// the zone's key is free before the zone's turn passes on.
asio::awaitable<void> end_write(KeyedWrite& write) {
  if (write.tx.active()) (void)co_await write.tx.rollback();
}

// ---- what a write checks ------------------------------------------------------------------------

// The write's transaction, during the zone's turn: not-found when the zone is gone.
asio::awaitable<hv::Result<void, http::Response>> zone_still_there(pg::Transaction& tx, Uuid zone_id) {
  auto found = co_await tx.query_opt(zone_exists_sql, zone_id);
  if (!found) co_return std::unexpected(db_problem(found.error()));
  if (!*found) co_return std::unexpected(problem(ApiError::not_found()));
  co_return hv::Result<void, http::Response>{};
}

// The record rules of one written row (dns/record_syntax.hpp), in the order its members are
// reported, and none of the zone's own RRsets (its apex NS).
hv::Result<void, ApiError> check_row(std::string_view zone_name, const dns::Record& row) {
  auto refused = [](const validate::FieldError& e) {
    return std::unexpected(ApiError::input_validation(e.field, e.message));
  };
  auto owner = dns::owner_name(row.name, zone_name);
  if (!owner) return refused(owner.error());
  if (auto own = dns::outside_zone_own(*owner, hv::text::ascii_upper(row.rtype), dns::bare_zone(zone_name)); !own)
    return refused(own.error());
  if (auto content = dns::content(row.rtype, row.content); !content) return refused(content.error());
  return {};
}

// Whether the DNS server holds the RRset `key` of the zone. The answer is a hint read before the
// write's transaction, with no connection held: false when the server cannot tell (it did not
// answer its one attempt, or holds no such zone), for the zone-apply job reads the zone again
// before it sends anything and never replaces such an RRset. Whether the RRset is the panel's
// own is the transaction's to say (outside_panel_refusal).
asio::awaitable<bool> server_holds(AppState state, std::string zone_name, dns::RRsetKey key) {
  if (!state.dns) co_return false;
  const std::string zone = dns::bare_zone(zone_name) + ".";
  pdns::HeldRRset only{key.owner, key.rtype};
  auto held = co_await state.dns->held_rrsets(zone, std::move(only), pdns::Attempts::one);
  if (!held) {
    if (held.error().kind != pdns::PdnsError::Kind::Api || held.error().status != 404) {
      hv::log::warn(log_target, "the DNS server could not say what the zone holds; the zone's publication checks it",
                    {{"zone", zone.c_str()}, {"error", held.error().to_string().c_str()}});
    }
    co_return false;
  }
  co_return !held->empty();
}

// A write at an RRset the server holds (`held`, server_holds) that the panel never published
// is a write at the zone's own, made outside the panel: 409 naming it.
asio::awaitable<hv::Result<void, http::Response>> outside_panel_refusal(pg::Transaction& tx, Uuid zone_id,
                                                                        const dns::RRsetKey& key, bool held) {
  if (!held) co_return hv::Result<void, http::Response>{};
  auto ours = co_await tx.query_opt(published_sql, zone_id, key.owner, key.rtype);
  if (!ours) co_return std::unexpected(db_problem(ours.error()));
  if (*ours) co_return hv::Result<void, http::Response>{};
  co_return std::unexpected(problem(ApiError::conflict(dns::outside_panel(key.owner, key.rtype))));
}

// The rows of the zone, read in the write's transaction.
asio::awaitable<hv::Result<std::vector<StoredRecord>, http::Response>> zone_rows(pg::Transaction& tx, Uuid zone_id) {
  co_return co_await query_all<StoredRecord>(tx, zone_rows_sql, zone_id);
}

// The zone as it would be after a write, checked by the zone's rules (dns/zone_rules.hpp): the
// zone's rows with `changed` (which passed check_row) in place of the row of the same id, or
// added, so that a write the zone-apply job would refuse (a CNAME beside other data, a second
// CNAME at a name, a CNAME at the apex, an RRset too large to answer) is refused before it stops
// every later change of the zone from being published. Stored rows the record rules refuse
// (written before a rule existed) are the job's to report, not this write's.
hv::Result<void, http::Response> check_zone(std::string_view zone_name, const std::vector<StoredRecord>& stored,
                                            Uuid changed_id, const dns::Record& changed) {
  std::vector<dns::Record> zone_rows;
  zone_rows.reserve(stored.size() + 1);
  for (const auto& r : stored) {
    if (r.id == changed_id) continue;
    dns::Record row{r.name, r.rtype, r.content, r.ttl, r.prio};
    if (dns::check_record(row, zone_name)) zone_rows.push_back(std::move(row));
  }
  zone_rows.push_back(changed);
  if (auto rrsets = dns::zone_rrsets(zone_name, zone_rows); !rrsets)
    return std::unexpected(problem(ApiError::input_validation(rrsets.error().field, rrsets.error().message)));
  return {};
}

// The other rows of the RRset `key` (all but `except`): their ids and their TTL as served (the
// shortest), none when the set has no other row.
struct SetRows {
  std::vector<std::string> ids;
  std::optional<std::int32_t> ttl;
};
SetRows set_rows(std::string_view zone_name, const std::vector<StoredRecord>& stored, const dns::RRsetKey& key,
                 Uuid except) {
  SetRows out;
  for (const auto& r : stored) {
    if (r.id == except) continue;
    if (dns::rrset_key(dns::Record{r.name, r.rtype, {}, 0, {}}, zone_name) != key) continue;
    out.ids.push_back(ids::to_string(r.id));
    out.ttl = out.ttl ? std::min(*out.ttl, r.ttl) : r.ttl;
  }
  return out;
}

// Gives the write's TTL to the other rows of its RRset: an RRset has one TTL.
asio::awaitable<hv::Result<void, http::Response>> set_ttl(pg::Transaction& tx, Uuid zone_id, const SetRows& set,
                                                          std::int32_t ttl) {
  if (set.ids.empty()) co_return hv::Result<void, http::Response>{};
  if (auto done = co_await tx.execute(set_ttl_sql, ttl, zone_id, set.ids); !done)
    co_return std::unexpected(db_problem(done.error()));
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

// A checked record (`added`, of id `id`; its TTL the body's, if any) stored in `tx`, which holds
// the zone's key. `held`: whether the server holds its RRset (server_holds).
asio::awaitable<http::Response> insert_record(pg::Transaction& tx, AppState state, Uuid user_id,
                                              authz::OwnedZone zone, Uuid id, dns::Record added,
                                              std::optional<std::int32_t> ttl, bool held) {
  const std::string zone_text = ids::to_string(zone.id);
  const std::string id_text = ids::to_string(id);
  if (auto there = co_await zone_still_there(tx, zone.id); !there) co_return std::move(there).error();
  const dns::RRsetKey key = dns::rrset_key(added, zone.name);
  if (auto outside = co_await outside_panel_refusal(tx, zone.id, key, held); !outside)
    co_return std::move(outside).error();
  auto stored = co_await zone_rows(tx, zone.id);
  if (!stored) co_return std::move(stored).error();
  // A record joins its RRset at the set's TTL unless it names one, which the whole set takes.
  const SetRows set = set_rows(zone.name, *stored, key, id);
  added.ttl = ttl.value_or(set.ttl.value_or(default_ttl));
  if (auto bad = check_zone(zone.name, *stored, id, added); !bad) co_return std::move(bad).error();
  if (auto inserted =
          co_await tx.execute(insert_sql, id, zone.id, added.name, added.rtype, added.content, added.ttl, added.prio);
      !inserted)
    co_return db_problem(inserted.error());
  if (auto shared = co_await set_ttl(tx, zone.id, set, added.ttl); !shared) co_return std::move(shared).error();
  auto correlation = co_await publish(tx, zone.id);
  if (!correlation) co_return problem(std::move(correlation).error());
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["name"] = added.name;
  details["rtype"] = added.rtype;
  details["content"] = added.content;
  details["ttl"] = added.ttl;
  details["prio"] = opt(added.prio);
  auto done = co_await commit_audited(tx, state,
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
  if (auto bad = validate_ttl(body.ttl.value_or(default_ttl)); !bad) co_return problem(std::move(bad).error());
  if (auto bad = validate_prio(body.rtype, body.prio); !bad) co_return problem(std::move(bad).error());
  dns::Record added{body.name, body.rtype, body.content, body.ttl.value_or(default_ttl), body.prio};
  if (auto bad = check_row(zone->name, added); !bad) co_return problem(std::move(bad).error());
  const bool held = co_await server_holds(state, zone->name, dns::rrset_key(added, zone->name));

  auto turn = co_await take_turn(zone->id);
  if (!turn) co_return problem(std::move(turn).error());
  auto write = co_await zone_transaction(state, zone->id);
  if (!write) co_return std::move(write).error();
  http::Response answer = co_await insert_record(write->tx, state, call->caller.user_id, *zone, random_uuid(),
                                                 std::move(added), body.ttl, held);
  co_await end_write(*write);
  co_return answer;
}

// ---- PATCH /zones/{id}/records/{rid} ----

// The change of record `rid` stored in `tx`, which holds the zone's key: the stored row's values
// for what the body leaves out, checked as a written row. A TTL given goes to the row's whole
// RRset.
asio::awaitable<http::Response> change_record(pg::Transaction& tx, AppState state, Uuid user_id,
                                              authz::OwnedZone zone, Uuid rid, PatchRecordBody body) {
  auto found = co_await query_opt<StoredValues>(tx, stored_sql, rid, zone.id);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return problem(ApiError::not_found());
  const StoredValues& old = **found;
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
  auto stored = co_await zone_rows(tx, zone.id);
  if (!stored) co_return std::move(stored).error();
  if (auto bad = check_zone(zone.name, *stored, rid, changed); !bad) co_return std::move(bad).error();
  if (auto updated = co_await tx.execute(update_sql, content, ttl, prio, rid, zone.id); !updated)
    co_return db_problem(updated.error());
  if (body.ttl) {
    const SetRows set = set_rows(zone.name, *stored, dns::rrset_key(changed, zone.name), rid);
    if (auto shared = co_await set_ttl(tx, zone.id, set, ttl); !shared) co_return std::move(shared).error();
  }
  auto correlation = co_await publish(tx, zone.id);
  if (!correlation) co_return problem(std::move(correlation).error());
  const std::string zone_text = ids::to_string(zone.id);
  const std::string id_text = ids::to_string(rid);
  object details;
  details["zone_id"] = zone_text;
  details["record_id"] = id_text;
  details["content"] = content;
  details["ttl"] = ttl;
  details["prio"] = opt(prio);
  auto done = co_await commit_audited(tx, state,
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

  auto turn = co_await take_turn(zone->id);
  if (!turn) co_return problem(std::move(turn).error());
  auto write = co_await zone_transaction(state, zone->id);
  if (!write) co_return std::move(write).error();
  http::Response answer = co_await change_record(write->tx, state, call->caller.user_id, *zone, *rid, call->body);
  co_await end_write(*write);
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
  if (prio && !dns::takes_priority(rtype)) {
    return std::unexpected(
        ApiError::input_validation("prio", fmt::format("{} records take no priority (only MX and SRV records do)", rtype)));
  }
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
