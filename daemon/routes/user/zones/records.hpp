#pragma once
// The records of one of the caller's DNS zones, on the user tree (/api/user/v1); reads need
// sites.read, writes sites.write of a token:
//   GET    /zones/{id}/records        {items: [record], next_cursor: null}, by name then type
//   POST   /zones/{id}/records        CreateRecordBody -> 201 record
//   PATCH  /zones/{id}/records/{rid}  PatchRecordBody -> 200 {content, id, prio, ttl, zone_id}
//   DELETE /zones/{id}/records/{rid}  200 {ok: true}
// A record is {content, id, name, prio, rtype, ttl, zone_id}. Name and content are stored as
// sent, once they pass the record rules of daemon/dns/record_syntax.hpp (422 on `name` or
// `content`, with the form expected): a name inside the zone, content in the DNS server's
// presentation form for its type. A POST or PATCH is also refused (422, the zone rules' texts of
// daemon/dns/zone_rules.hpp) when the zone's rows with the written one would break the zone's
// rules (a CNAME beside other data, a second CNAME at a name, a CNAME at the apex, an RRset too
// large for a DNS answer): one such row would stop every later change of the zone from being
// published. POSTs and PATCHes of a zone take turns from that check to their commit, without a
// pooled connection while they wait: the zone's turn in this process (zone_turn_key; at most
// zone_turn_queue wait, more are refused with 503 "record changes of this zone are queued to the
// limit" and a retry-after; a wait past zone_turn_wait is refused with 503 "timed out waiting
// for the zone's earlier record changes"), then the zone's key across daemons, held on a
// connection of the pool's companion. A DELETE cannot break the zone's rules and takes no turn.
// A write changes the row, asks for the zone to be published (noting the job in
// dns_zone_publications, which GET /zones shows) and appends its audit row ("dns.record_added",
// "dns.record_updated", "dns.record_deleted", target the zone, with the publication's
// correlation id) in one transaction. Publication reuses a `dns_zone_apply` job of the zone that
// is still pending (held until the write commits, so it reads the write); a job already running
// may have read the records, so the write then gets a job of its own.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes::user::zones::records {

// One of "A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA", "PTR", byte for byte; else
// InputValidation on `rtype`: "unsupported record type '{}'; allowed: A, AAAA, ..., PTR".
hv::Result<void, ApiError> validate_rtype(std::string_view rtype);
// 60 to 86400 seconds; else InputValidation on `ttl`: "must be at least 60 seconds" /
// "must be at most 86400 seconds (24 h)".
hv::Result<void, ApiError> validate_ttl(std::int32_t ttl);
// MX and SRV records carry their preference in `prio`, 0 to 65535; else InputValidation on
// `prio`: "required for MX and SRV, 0..=65535". Other types take any priority or none.
hv::Result<void, ApiError> validate_prio(std::string_view rtype, std::optional<std::int32_t> prio);

inline constexpr std::int32_t default_ttl = 3600;

// The record writes of one zone in this process: at most zone_turn_queue wait behind the one
// that runs, none longer than zone_turn_wait for its turn or for the zone's key; a refused one is
// told to come back after zone_turn_retry_after_secs. A write is a few statements, so the line
// moves fast: it is long enough for a tenant's script that writes a zone's records at once.
inline constexpr std::size_t zone_turn_queue = 64;
inline constexpr std::chrono::seconds zone_turn_wait{60};
inline constexpr std::uint64_t zone_turn_retry_after_secs = 5;
// The line of a zone's record writes in this process, and their key across daemons.
std::string zone_turn_key(const Uuid& zone_id);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::zones::records
