#include "daemon/jobs/kinds/dns_zone_apply.hpp"

#include "common/text.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace halvenord::jobs::kinds::dns_zone_apply {
namespace {


constexpr std::string_view zone_sql = "SELECT name FROM dns_zones WHERE id = $1";
constexpr std::string_view records_sql = "SELECT name, rtype, content, ttl, prio FROM dns_records WHERE zone_id = $1";
constexpr std::string_view published_sql = "SELECT name, rtype FROM dns_published_rrsets WHERE zone_id = $1";
// Records the RRsets about to be sent ($2, $3), before they are sent.
constexpr std::string_view record_sent_sql =
    "INSERT INTO dns_published_rrsets (zone_id, name, rtype) "
    "SELECT $1::uuid, n, t FROM unnest($2::text[], $3::text[]) AS u(n, t) ON CONFLICT DO NOTHING";
// Forgets the deleted RRsets ($2, $3), once the server has taken the change.
constexpr std::string_view forget_gone_sql =
    "DELETE FROM dns_published_rrsets WHERE zone_id = $1::uuid AND (name, rtype) IN "
    "(SELECT * FROM unnest($2::text[], $3::text[]))";

// The shortest TTL sent.
constexpr std::int32_t min_ttl = 60;
// The longest character-string of a TXT record.
constexpr std::size_t txt_chunk = 255;

using hv::text::ascii_lower;

// The zone without its trailing dot, lower case.
std::string bare_zone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  return ascii_lower(zone);
}

// `name` made absolute in the bare zone `zone`, its letter case kept.
std::string absolute(std::string_view name, std::string_view zone) {
  if (name.empty() || name == "@") return std::string(zone) + ".";
  if (name.ends_with('.')) return std::string(name);
  if (zone.empty()) return std::string(name) + ".";
  const std::string folded = ascii_lower(name);
  if (folded == zone || (folded.size() > zone.size() && folded.ends_with(zone) &&
                         folded[folded.size() - zone.size() - 1] == '.')) {
    return std::string(name) + ".";
  }
  return fmt::format("{}.{}.", name, zone);
}

bool inside(std::string_view qualified, std::string_view zone) {
  const std::string apex = std::string(zone) + ".";
  return qualified == apex || (qualified.size() > apex.size() && qualified.ends_with(apex) &&
                               qualified[qualified.size() - apex.size() - 1] == '.');
}

// The text as TXT character-strings: pieces of at most 255 bytes (never splitting a UTF-8
// sequence of valid text), each quoted with `"` and `\` escaped and other control bytes as \DDD.
std::string quote_txt(std::string_view text) {
  const bool utf8 = hv::text::is_valid_utf8(text);
  std::string out;
  std::size_t at = 0;
  do {
    std::size_t end = std::min(text.size(), at + txt_chunk);
    if (utf8 && end < text.size()) {
      // Back up to the start of the sequence that would be cut.
      while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    if (!out.empty()) out += ' ';
    out += '"';
    for (unsigned char c : text.substr(at, end - at)) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\{:03}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
    at = end;
  } while (at < text.size());
  return out;
}

// MX and SRV: the priority (when the row has one) in front, the target (last word) absolute.
std::string with_priority(std::string_view content, std::optional<std::int32_t> prio, std::string_view zone) {
  std::vector<std::string> words;
  if (prio) words.push_back(std::to_string(*prio));
  for (auto w : hv::text::split_whitespace(content)) words.emplace_back(w);
  if (words.size() >= 2) words.back() = absolute(words.back(), zone);
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The record data in the server's presentation form.
std::string presentation(pdns::RecordType type, const RecordRow& row, std::string_view zone) {
  switch (type) {
    case pdns::RecordType::TXT:
      return quote_txt(row.content);
    case pdns::RecordType::CNAME:
    case pdns::RecordType::NS:
      return absolute(hv::text::trim(row.content), zone);
    case pdns::RecordType::MX:
    case pdns::RecordType::SRV:
      return with_priority(row.content, row.prio, zone);
    default:
      return row.content;
  }
}

// RRsets the job never deletes: the SOA and the apex NS belong to the zone itself.
bool kept_by_zone(const RRsetKey& key, std::string_view zone) {
  return key.rtype == "SOA" || (key.rtype == "NS" && key.name == std::string(zone) + ".");
}

constexpr std::string_view zone_lookup_failed = "look up zone: {}";
constexpr std::string_view records_failed = "list dns_records: {}";
constexpr std::string_view published_failed = "list published rrsets: {}";
constexpr std::string_view record_published_failed = "record published rrsets: {}";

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

// The published set after this run: the RRsets about to be sent recorded before they are sent
// (so that one sent by a run that then dies is still known), the deleted ones forgotten only
// once the server has taken the change (a refused change leaves them on the server).
struct PublishedChange {
  std::vector<std::string> gone_names, gone_types, sent_names, sent_types;
};

PublishedChange published_change(const Plan& plan, std::string_view zone) {
  PublishedChange out;
  for (const auto& k : plan.deletions) {
    out.gone_names.push_back(k.name);
    out.gone_types.push_back(k.rtype);
  }
  for (const auto& r : plan.replacements) {
    RRsetKey key{r.name, std::string(pdns::to_string(r.rtype))};
    if (kept_by_zone(key, zone)) continue;
    out.sent_names.push_back(std::move(key.name));
    out.sent_types.push_back(std::move(key.rtype));
  }
  return out;
}

boost::asio::awaitable<JobResult> write_published(AppState state, std::string_view sql, Uuid zone_id,
                                                  std::vector<std::string> names, std::vector<std::string> types) {
  if (names.empty()) co_return JobResult{};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db(record_published_failed, conn.error());
  auto done = co_await conn->execute(sql, zone_id, names, types);
  if (!done) co_return db(record_published_failed, done.error());
  co_return JobResult{};
}

// A CNAME stands alone at its name, with one target.
hv::Result<void, JobError> check_cnames(const std::map<RRsetKey, std::size_t>& sizes) {
  for (auto it = sizes.begin(); it != sizes.end(); ++it) {
    if (it->first.rtype != "CNAME") continue;
    const std::string& owner = it->first.name;
    if (it->second > 1) return std::unexpected(JobError::validation("name", fmt::format("{} has more than one CNAME", owner)));
    std::string others;
    for (auto o = sizes.lower_bound(RRsetKey{owner, ""}); o != sizes.end() && o->first.name == owner; ++o) {
      if (o->first.rtype == "CNAME") continue;
      others += others.empty() ? "" : ", ";
      others += o->first.rtype;
    }
    if (!others.empty()) {
      return std::unexpected(
          JobError::validation("name", fmt::format("{} has a CNAME beside other records ({})", owner, others)));
    }
  }
  return {};
}

// A CNAME, NS or MX record names a target; without one it would point at the zone's apex.
bool lacks_target(pdns::RecordType type, const RecordRow& row) {
  switch (type) {
    case pdns::RecordType::CNAME:
    case pdns::RecordType::NS:
      return hv::text::trim(row.content).empty();
    case pdns::RecordType::MX:
      // The priority comes from the row or leads the content; the target follows it.
      return hv::text::split_whitespace(row.content).size() < (row.prio ? 1U : 2U);
    default:
      return false;
  }
}

}  // namespace

std::string qualify_name(std::string_view name, std::string_view zone) {
  return ascii_lower(absolute(name, bare_zone(zone)));
}

std::optional<std::string> outside_zone(std::string_view name, std::string_view stored_zone) {
  const std::string zone = bare_zone(stored_zone);
  const std::string owner = ascii_lower(absolute(name, zone));
  if (inside(owner, zone)) return std::nullopt;
  return fmt::format("{} is not inside the zone {}.", owner, zone);
}

hv::Result<Plan, JobError> plan(std::string_view stored_zone, const std::vector<RecordRow>& rows,
                                const std::vector<RRsetKey>& published) {
  const std::string zone = bare_zone(stored_zone);
  struct Group {
    std::int32_t ttl = 0;
    pdns::RecordType type = pdns::RecordType::A;
    std::vector<pdns::RRsetRecord> records;
  };
  std::map<RRsetKey, Group> groups;
  for (const auto& row : rows) {
    const std::string type_name = hv::text::ascii_upper(row.rtype);
    const auto type = pdns::parse_record_type(type_name);
    if (!type) return std::unexpected(JobError::validation("rtype", "unsupported record type: " + type_name));
    RRsetKey key{ascii_lower(absolute(row.name, zone)), type_name};
    if (auto outside = outside_zone(row.name, zone)) return std::unexpected(JobError::validation("name", *outside));
    if (lacks_target(*type, row)) {
      return std::unexpected(
          JobError::validation("content", fmt::format("{} {} has an empty target", key.name, type_name)));
    }
    auto [it, fresh] = groups.try_emplace(std::move(key));
    if (fresh) {
      it->second.ttl = row.ttl;
      it->second.type = *type;
    }
    pdns::RRsetRecord record{presentation(*type, row, zone), false};
    auto& records = it->second.records;
    if (std::find(records.begin(), records.end(), record) == records.end()) records.push_back(std::move(record));
  }

  std::map<RRsetKey, std::size_t> sizes;
  for (const auto& [key, group] : groups) sizes.emplace(key, group.records.size());
  if (auto alone = check_cnames(sizes); !alone) return std::unexpected(std::move(alone).error());

  Plan out;
  for (const auto& key : published) {
    if (!groups.contains(key) && !kept_by_zone(key, zone)) out.deletions.push_back(key);
  }
  std::sort(out.deletions.begin(), out.deletions.end());
  out.deletions.erase(std::unique(out.deletions.begin(), out.deletions.end()), out.deletions.end());
  for (auto& [key, group] : groups) {
    const auto ttl = static_cast<std::uint32_t>(std::max(group.ttl, min_ttl));
    out.replacements.push_back({key.name, std::move(group.records), ttl, group.type});
  }
  return out;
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
  const std::string zone = bare_zone(read->zone);
  // The zone as the server names it.
  const std::string server_zone = zone + ".";

  // 5. One change of the zone: RRsets left without rows go first, so that a name can change
  // its type (an A becoming a CNAME) without the server refusing the new RRset beside the old
  // one, then every RRset is replaced. The server takes the whole change or none of it, so a
  // refusal leaves the zone as it was and no RRset waits behind another.
  auto published = published_change(*planned, zone);
  HV_CO_TRY(co_await write_published(state, record_sent_sql, payload.zone_id, std::move(published.sent_names),
                                     std::move(published.sent_types)));
  std::vector<pdns::RRsetName> deletions;
  for (const auto& key : planned->deletions) {
    const auto type = pdns::parse_record_type(key.rtype);
    if (type) deletions.push_back({key.name, *type});  // a type never recorded by this job is skipped
  }
  if (!deletions.empty() || !planned->replacements.empty()) {
    auto applied = co_await state.dns->apply_rrsets(server_zone, std::move(deletions), std::move(planned->replacements));
    if (!applied) co_return std::unexpected(JobError::helper("pdns record_replace: " + applied.error().to_string()));
  }
  HV_CO_TRY(co_await write_published(state, forget_gone_sql, payload.zone_id, std::move(published.gone_names),
                                     std::move(published.gone_types)));
  steps.push_back(ApiPushed{});
  HV_CO_TRY(co_await journal(steps));

  // 6. The reload signal.
  hc::Request reload = hc::req::PdnsSignalReload{};
  auto reply = co_await (*helper)->call(std::move(reload));
  if (!reply) co_return std::unexpected(JobError::helper(std::move(reply).error()));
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
