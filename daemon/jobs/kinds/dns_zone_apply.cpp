#include "daemon/jobs/kinds/dns_zone_apply.hpp"

#include "daemon/dns/record_syntax.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace halvenord::jobs::kinds::dns_zone_apply {
namespace {

constexpr std::string_view zone_sql = "SELECT name FROM dns_zones WHERE id = $1";
constexpr std::string_view records_sql = "SELECT name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1";
constexpr std::string_view published_sql = "SELECT name, rtype FROM dns_published_rrsets WHERE zone_id = $1";
// Before the change: the RRsets about to be sent ($2, $3) are noted, not yet accepted, so that
// one sent by a run that then dies is still known; those the server cannot hold ($4, $5) are
// forgotten. Gives the RRsets noted afresh.
constexpr std::string_view note_sql =
    "WITH forgotten AS (DELETE FROM dns_published_rrsets WHERE zone_id = $1::uuid AND (name, rtype) IN "
    "(SELECT * FROM unnest($4::text[], $5::text[]))) "
    "INSERT INTO dns_published_rrsets (zone_id, name, rtype) "
    "SELECT $1::uuid, n, t FROM unnest($2::text[], $3::text[]) AS u(n, t) ON CONFLICT DO NOTHING RETURNING name, rtype";
// The server took the change: the RRsets sent ($2, $3) are published, the deleted ones ($4, $5)
// forgotten.
constexpr std::string_view accepted_sql =
    "WITH gone AS (DELETE FROM dns_published_rrsets WHERE zone_id = $1::uuid AND (name, rtype) IN "
    "(SELECT * FROM unnest($4::text[], $5::text[]))) "
    "UPDATE dns_published_rrsets SET accepted = true WHERE zone_id = $1::uuid AND NOT accepted AND (name, rtype) IN "
    "(SELECT * FROM unnest($2::text[], $3::text[]))";
// The server refused the change, and so took none of it: the RRsets noted afresh by this run
// ($2, $3) were never on it.
constexpr std::string_view refused_sql =
    "DELETE FROM dns_published_rrsets WHERE zone_id = $1::uuid AND NOT accepted AND (name, rtype) IN "
    "(SELECT * FROM unnest($2::text[], $3::text[]))";

// The shortest TTL sent.
constexpr std::int32_t min_ttl = 60;

// RRsets the job never deletes: the SOA and the apex NS belong to the zone itself.
bool kept_by_zone(const RRsetKey& key, std::string_view zone) {
  return key.rtype == "SOA" || (key.rtype == "NS" && key.name == std::string(zone) + ".");
}

constexpr std::string_view zone_lookup_failed = "look up zone: {}";
constexpr std::string_view records_failed = "list dns_records: {}";
constexpr std::string_view published_failed = "list published rrsets: {}";
constexpr std::string_view record_published_failed = "record published rrsets: {}";
constexpr std::string_view read_zone_failed = "pdns read zone: ";

struct ZoneState {
  std::string zone;  // as stored
  std::vector<RecordRow> rows;
  std::vector<RRsetKey> published;
};

boost::asio::awaitable<hv::Result<ZoneState, JobError>> read_zone(AppState state, Uuid zone_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db(zone_lookup_failed, conn.error());
  auto zone_row = co_await conn->query_opt(zone_sql, zone_id);
  if (!zone_row) co_return db(zone_lookup_failed, zone_row.error());
  if (!*zone_row) {
    co_return std::unexpected(
        JobError::validation("zone_id", fmt::format("no dns_zones row for {}", ids::to_string(zone_id))));
  }
  ZoneState out;
  auto name = (*zone_row)->get<std::string>(0);
  if (!name) co_return db(zone_lookup_failed, name.error());
  out.zone = std::move(*name);

  auto rows = co_await conn->query(records_sql, zone_id);
  if (!rows) co_return db(records_failed, rows.error());
  for (const auto& r : *rows) {
    auto n = r.get<std::string>(0);
    auto t = r.get<std::string>(1);
    auto c = r.get<std::string>(2);
    auto ttl = r.get<std::int32_t>(3);
    auto prio = r.get<std::optional<std::int32_t>>(4);
    if (!n || !t || !c || !ttl || !prio) {
      const pg::Error& e = !n ? n.error() : !t ? t.error() : !c ? c.error() : !ttl ? ttl.error() : prio.error();
      co_return db(records_failed, e);
    }
    out.rows.push_back({std::move(*n), std::move(*t), std::move(*c), *ttl, *prio});
  }

  auto published = co_await conn->query(published_sql, zone_id);
  if (!published) co_return db(published_failed, published.error());
  for (const auto& r : *published) {
    auto n = r.get<std::string>(0);
    auto t = r.get<std::string>(1);
    if (!n || !t) co_return db(published_failed, !n ? n.error() : t.error());
    out.published.push_back({std::move(*n), std::move(*t)});
  }
  co_return out;
}

// Names and types of RRsets, as the statements above take them.
struct KeyColumns {
  std::vector<std::string> names, types;
  explicit KeyColumns(const std::vector<RRsetKey>& keys) {
    for (const auto& k : keys) {
      names.push_back(k.name);
      types.push_back(k.rtype);
    }
  }
};

// Runs one statement on the published set; gives the RRsets it returns.
template <class... Args>
boost::asio::awaitable<hv::Result<std::vector<RRsetKey>, JobError>> change_published(AppState state,
                                                                                     std::string_view sql,
                                                                                     Args... args) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db(record_published_failed, conn.error());
  auto rows = co_await conn->query(sql, args...);
  if (!rows) co_return db(record_published_failed, rows.error());
  std::vector<RRsetKey> out;
  for (const auto& r : *rows) {
    auto n = r.template get<std::string>(0);
    auto t = r.template get<std::string>(1);
    if (!n || !t) co_return db(record_published_failed, !n ? n.error() : t.error());
    out.push_back({std::move(*n), std::move(*t)});
  }
  co_return out;
}

}  // namespace

std::string qualify_name(std::string_view name, std::string_view zone) {
  return dns::absolute_name(name, dns::bare_zone(zone));
}

hv::Result<Plan, JobError> plan(std::string_view stored_zone, const std::vector<RecordRow>& rows,
                                const std::vector<RRsetKey>& published) {
  const std::string zone = dns::bare_zone(stored_zone);
  auto rrsets = dns::zone_rrsets(zone, rows);
  if (!rrsets) return std::unexpected(JobError::validation(rrsets.error().field, rrsets.error().message));

  // The RRsets with rows, in key order as zone_rrsets gives them.
  std::vector<RRsetKey> present;
  present.reserve(rrsets->size());
  for (const auto& r : *rrsets) present.push_back({r.owner, r.rtype});
  Plan out;
  for (const auto& key : published) {
    if (std::ranges::binary_search(present, key) || kept_by_zone(key, zone)) continue;
    // The server holds no name it refuses, nor a type this job never sends.
    const bool holdable = dns::owner_name(key.name, zone).has_value() && dns::is_record_type(key.rtype);
    (holdable ? out.deletions : out.forgotten).push_back(key);
  }
  for (auto* keys : {&out.deletions, &out.forgotten}) {
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  }
  for (auto& r : *rrsets) {
    pdns::RRset sent{std::move(r.owner), {}, static_cast<std::uint32_t>(std::max(r.ttl, min_ttl)),
                     *pdns::parse_record_type(r.rtype)};
    for (auto& c : r.contents) sent.records.push_back({std::move(c), false});
    out.replacements.push_back(std::move(sent));
  }
  return out;
}

hv::Result<void, JobError> leaves_outside_alone(const Plan& planned, const std::vector<RRsetKey>& published,
                                                const std::vector<pdns::HeldRRset>& held) {
  std::vector<RRsetKey> ours = published;
  std::ranges::sort(ours);
  std::vector<RRsetKey> outside;
  for (const auto& h : held) {
    RRsetKey key{h.name, h.rtype};
    if (!std::ranges::binary_search(ours, key)) outside.push_back(std::move(key));
  }
  std::ranges::sort(outside);
  for (const auto& r : planned.replacements) {
    RRsetKey key{r.name, std::string(pdns::to_string(r.rtype))};
    if (std::ranges::binary_search(outside, key)) {
      return std::unexpected(JobError::validation("name", dns::outside_panel(key.name, key.rtype)));
    }
  }
  return {};
}

boost::asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                            Journal<Step>& journal) {
  // 1. The helper of the host the daemon runs on: the DNS server is local.
  auto helper = co_await state.host_router->client_for_host(std::nullopt);
  if (!helper) co_return std::unexpected(JobError::internal("host router: " + helper.error().to_string()));

  // 2, 3. The zone, its rows and what earlier runs published.
  auto read = co_await read_zone(state, payload.zone_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  steps.push_back(RecordsCollected{read->rows.size()});
  HV_CO_TRY(co_await journal(steps));

  // 4. Every RRset is checked before anything is sent.
  auto planned = plan(read->zone, read->rows, read->published);
  if (!planned) co_return std::unexpected(std::move(planned).error());
  const std::string zone = dns::bare_zone(read->zone);
  // Nor is an RRset replaced that the zone holds from outside the panel.
  if (!planned->replacements.empty()) {
    auto held = co_await state.dns->held_rrsets(zone + ".", std::nullopt, pdns::Attempts::retried);
    if (!held) co_return std::unexpected(JobError::helper(std::string(read_zone_failed) + held.error().to_string()));
    HV_CO_TRY(leaves_outside_alone(*planned, read->published, *held));
  }

  // 5. One change of the zone: RRsets left without rows go first, so that a name can change
  // its type (an A becoming a CNAME) without the server refusing the new RRset beside the old
  // one, then every RRset is replaced. The server takes the whole change or none of it, so a
  // refusal leaves the zone as it was and no RRset waits behind another.
  std::vector<RRsetKey> sent_keys;
  for (const auto& r : planned->replacements) {
    RRsetKey key{r.name, std::string(pdns::to_string(r.rtype))};
    if (!kept_by_zone(key, zone)) sent_keys.push_back(std::move(key));
  }
  const KeyColumns sent(sent_keys), gone(planned->deletions), forgotten(planned->forgotten);
  auto noted = co_await change_published(state, note_sql, payload.zone_id, sent.names, sent.types, forgotten.names,
                                         forgotten.types);
  if (!noted) co_return std::unexpected(std::move(noted).error());
  std::vector<pdns::RRsetName> deletions;
  for (const auto& key : planned->deletions) deletions.push_back({key.name, *pdns::parse_record_type(key.rtype)});
  if (!deletions.empty() || !planned->replacements.empty()) {
    auto applied =
        co_await state.dns->apply_rrsets(zone + ".", std::move(deletions), std::move(planned->replacements));
    if (!applied) {
      const pdns::PdnsError& e = applied.error();
      if (e.kind == pdns::PdnsError::Kind::Api && e.status < 500) {
        const KeyColumns fresh(*noted);
        auto undone = co_await change_published(state, refused_sql, payload.zone_id, fresh.names, fresh.types);
        if (!undone) co_return std::unexpected(std::move(undone).error());
      }
      co_return std::unexpected(JobError::helper("pdns record_replace: " + e.to_string()));
    }
  }
  auto accepted =
      co_await change_published(state, accepted_sql, payload.zone_id, sent.names, sent.types, gone.names, gone.types);
  if (!accepted) co_return std::unexpected(std::move(accepted).error());
  steps.push_back(ApiPushed{});
  HV_CO_TRY(co_await journal(steps));

  // 6. The reload signal.
  hc::Request reload = hc::req::PdnsSignalReload{};
  auto reply = co_await (*helper)->call(std::move(reload));
  if (!reply) co_return std::unexpected(JobError::helper(reply.error().text()));
  auto reloaded = hc::take<hc::resp::PdnsReloaded>(hc::Verb::PdnsSignalReload, std::move(*reply));
  if (!reloaded) co_return std::unexpected(JobError::helper(std::move(reloaded).error()));
  steps.push_back(SignalReloaded{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

boost::asio::awaitable<KeyResult> Kind::serialisation_key(AppState, Payload payload) {
  co_return std::optional<SerialisationKey>(SerialisationKey::zone(payload.zone_id));
}

}  // namespace halvenord::jobs::kinds::dns_zone_apply

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::dns_zone_apply::Kind>;
