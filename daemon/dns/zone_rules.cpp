/*
 * Turns a zone's stored rows into the RRsets sent to the name server, or into the first refusal
 * met. Each row passes the record checks one by one, and its checked owner and type then pick its
 * group in an ordered map. The rules that need the whole zone, on CNAMEs and on answer size, run
 * only once every row is grouped. Nothing is kept between calls, so a caller may test a zone with
 * a changed row in place.
 */
#include "daemon/dns/zone_rules.hpp"

#include "common/text.hpp"
#include "daemon/dns/record_syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace halvenord::dns {
namespace {

using validate::FieldError;

// One DNS message: its header, the question (name, type, class) and, per record, a compressed
// name, type, class, TTL and data length before its data; then the EDNS record (root name, type,
// payload size, extended flags, data length).
constexpr std::size_t max_message = 65535;
constexpr std::size_t header_bytes = 12;
constexpr std::size_t question_tail = 4;
// A two-byte pointer back to the question's name, then type 2, class 2, TTL 4 and data length 2.
constexpr std::size_t record_head = 2 + 10;
constexpr std::size_t edns_record = 11;

using Key = RRsetKey;

struct Group {
  std::int32_t ttl = 0;
  std::vector<std::string> contents;
  std::size_t answer = 0;  // the bytes of its records in an answer
};

// A CNAME stands alone at its name, with one target, and never at the apex.
hv::Result<void, FieldError> check_cnames(const std::map<Key, Group>& groups, std::string_view apex) {
  for (const auto& [key, group] : groups) {
    if (key.rtype != "CNAME") continue;
    if (key.owner == apex) {
      return std::unexpected(FieldError{
          "name", fmt::format("{} is the zone's apex, which holds its SOA and NS records: it cannot have a CNAME", key.owner)});
    }
    // Rows with the same sent content were merged while grouping, so more than one entry here
    // means differing targets.
    if (group.contents.size() > 1) return std::unexpected(FieldError{"name", fmt::format("{} has more than one CNAME", key.owner)});
    std::string others;
    // The empty type sorts before every real one, so the scan starts at the owner's first group
    // and ends where the owner changes.
    for (auto o = groups.lower_bound(Key{key.owner, ""}); o != groups.end() && o->first.owner == key.owner; ++o) {
      if (o->first.rtype == "CNAME") continue;
      others += others.empty() ? "" : ", ";
      others += o->first.rtype;
    }
    if (!others.empty()) {
      return std::unexpected(FieldError{"name", fmt::format("{} has a CNAME beside other records ({})", key.owner, others)});
    }
  }
  return {};
}

}  // namespace

RRsetKey rrset_key(const Record& record, std::string_view zone) {
  return {absolute_name(record.name, bare_zone(zone)), hv::text::ascii_upper(record.rtype)};
}

validate::Check outside_zone_own(std::string_view owner, std::string_view rtype, std::string_view zone) {
  // Needs the bare zone: "alice.test." has 11 bytes against 10 for "alice.test", and with that
  // length a matching start and a final dot leave only the apex itself.
  if (rtype == "NS" && owner.size() == zone.size() + 1 && owner.starts_with(zone) && owner.ends_with('.')) {
    return std::unexpected(FieldError{
        "name", "the NS records of the zone's apex are its name servers, which are the zone's own: a record cannot "
                "change them (a delegation's NS records go at a name below the apex)"});
  }
  return {};
}

std::string outside_panel(std::string_view owner, std::string_view rtype) {
  return fmt::format("{} {} is held by the zone from outside the panel: its records cannot be written here", owner,
                     rtype);
}

hv::Result<std::string, FieldError> check_record(const Record& record, std::string_view stored_zone) {
  const std::string zone = bare_zone(stored_zone);
  const std::string type = hv::text::ascii_upper(record.rtype);
  // Comes first because content() does not look at a type it does not know, and would let it
  // through.
  if (!is_record_type(type)) return std::unexpected(FieldError{"rtype", "unsupported record type: " + type});
  // Names the record through absolute_name, which checks nothing, as the owner itself may be what
  // was refused.
  auto refused = [&](const FieldError& e) {
    return std::unexpected(FieldError{e.field, fmt::format("{} {}: {}", absolute_name(record.name, zone), type, e.message)});
  };
  auto owner = owner_name(record.name, zone);
  if (!owner) return refused(owner.error());
  if (auto own = outside_zone_own(*owner, type, zone); !own) return refused(own.error());
  if (auto ok = content(type, record.content); !ok) return refused(ok.error());
  if (auto ok = priority(type, record.prio); !ok) return refused(ok.error());
  return std::move(*owner);
}

hv::Result<std::vector<RRset>, FieldError> zone_rrsets(std::string_view stored_zone, const std::vector<Record>& records) {
  const std::string zone = bare_zone(stored_zone);
  std::map<Key, Group> groups;
  for (const auto& record : records) {
    auto owner = check_record(record, zone);
    if (!owner) return std::unexpected(std::move(owner).error());
    const std::string type = hv::text::ascii_upper(record.rtype);
    auto [it, fresh] = groups.try_emplace(Key{std::move(*owner), type});
    // A new group's TTL is 0, which would win every minimum, so the first row sets it; rows of
    // 3600 and 300 then give 300.
    it->second.ttl = fresh ? record.ttl : std::min(it->second.ttl, record.ttl);
    std::string sent = server_content(type, record.content, record.prio);
    auto& contents = it->second.contents;
    // A duplicate is found by its sent form and adds no bytes to the answer, though its TTL has
    // already counted above.
    if (std::ranges::find(contents, sent) != contents.end()) continue;
    contents.push_back(std::move(sent));
    it->second.answer += record_head + wire_size(type, record.content);
  }
  // Owners in the map are absolute, so the apex needs its final dot to match them.
  if (auto alone = check_cnames(groups, zone + "."); !alone) return std::unexpected(std::move(alone).error());

  std::vector<RRset> out;
  out.reserve(groups.size());
  for (auto& [key, group] : groups) {
    // The owner's name on the wire: its presentation length and the root's byte (owner names
    // hold no escapes).
    const std::size_t message = header_bytes + key.owner.size() + 1 + question_tail + group.answer + edns_record;
    if (message > max_message) {
      return std::unexpected(FieldError{
          "content", fmt::format("{} {}: the RRset is {} bytes in a DNS answer, more than a message holds (65535)",
                                 key.owner, key.rtype, message)});
    }
    out.push_back(RRset{key.owner, key.rtype, group.ttl, std::move(group.contents)});
  }
  return out;
}

}  // namespace halvenord::dns
