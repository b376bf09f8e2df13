#pragma once
// The rules of a DNS zone as a whole, over its stored records: what the zone-apply job sends the
// name server, and what it must refuse before anything is sent. The server takes a zone's change
// whole or refuses it whole, so the record routes check the zone with a written row in place
// before they store it, and the job checks the zone again before it sends it (rows may have
// been written before a rule existed).
//
// Every record is checked by the record rules (record_syntax.hpp), then the records are grouped
// into RRsets by absolute lower-case owner name and upper-case type, every content sent once (two
// spellings of one address are one). An RRset has one TTL: the shortest of its rows' (the record
// routes keep one TTL on every row of a set, so it is theirs; rows written otherwise never make
// the TTL served depend on the order they are read in). Then:
//   - the NS records of the apex are the zone's own name servers, not a record's to write (nor
//     is its SOA, which is no record type here);
//   - a CNAME stands alone at its name, with one target, and never at the apex (which holds the
//     zone's SOA and NS records): the server refuses anything else;
//   - an RRset's answer fits in one DNS message of 65535 bytes (header, the question of its name,
//     its records with their names compressed, and the EDNS record a resolver asks with): the
//     server takes a larger one and then fails every query of it.
#include "common/result.hpp"
#include "daemon/validate/validate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::dns {

// One stored record of a zone (a dns_records row).
struct Record {
  std::string name;
  std::string rtype;
  std::string content;
  std::int32_t ttl = 0;
  std::optional<std::int32_t> prio;
};

// One RRset as the server is sent it: contents in the server's form (server_content).
struct RRset {
  std::string owner;  // absolute, lower case
  std::string rtype;  // upper case
  std::int32_t ttl = 0;
  std::vector<std::string> contents;
  friend bool operator==(const RRset&, const RRset&) = default;
};

// The RRset of a record: its owner, absolute and in lower case, and its type in upper case.
struct RRsetKey {
  std::string owner;
  std::string rtype;
  friend auto operator<=>(const RRsetKey&, const RRsetKey&) = default;
};

// The RRset `record` of `zone` (stored with or without its dot) belongs to; nothing is checked.
RRsetKey rrset_key(const Record& record, std::string_view zone);

// The zone's own RRsets: a record of `rtype` (upper case) at `owner` (absolute, lower case) in
// the bare zone `zone` that would be one of them is refused on "name": "the NS records of the
// zone's apex are its name servers, which are the zone's own: a record cannot change them (a
// delegation's NS records go at a name below the apex)".
validate::Check outside_zone_own(std::string_view owner, std::string_view rtype, std::string_view zone);

// The text of a refused write at an RRset that the zone holds on the DNS server from outside the
// panel (made there by an installer or an administrator; the panel neither replaces nor deletes
// it): "{owner} {TYPE} is held by the zone from outside the panel: its records cannot be written
// here".
std::string outside_panel(std::string_view owner, std::string_view rtype);

// The record rules of one stored record of `zone` (stored with or without its dot), its type
// taken in upper case: its owner name, absolute and in lower case; or the refusal on "rtype"
// ("unsupported record type: {TYPE}"), "name" (outside_zone_own's included), "content" or
// "prio", the rule's message led by "{owner} {TYPE}: ".
hv::Result<std::string, validate::FieldError> check_record(const Record& record, std::string_view zone);

// The zone's RRsets in (owner, type) order, each with the shortest TTL of its rows; or the first
// refusal: a record's (check_record, in
// the records' order), else on "name" "{owner} is the zone's apex, which holds its SOA and NS
// records: it cannot have a CNAME", "{owner} has more than one CNAME" or "{owner} has a CNAME
// beside other records ({types})", or on "content" "{owner} {TYPE}: the RRset is {n} bytes in a
// DNS answer, more than a message holds (65535)".
hv::Result<std::vector<RRset>, validate::FieldError> zone_rrsets(std::string_view zone,
                                                                 const std::vector<Record>& records);

}  // namespace halvenord::dns
