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
// presentation form for its type; a priority only on MX and SRV (422 on `prio` for another type).
// A POST or PATCH is also refused (422, the zone rules' texts of daemon/dns/zone_rules.hpp) when
// it would write one of the zone's own RRsets (the apex NS: the zone's name servers) or when the
// zone's rows with the written one would break the zone's rules (a CNAME beside other data, a
// second CNAME at a name, a CNAME at the apex, an RRset too large for a DNS answer): one such row
// would stop every later change of the zone from being published. A POST at an RRset the zone
// holds on the DNS server from outside the panel (made there, never published by the panel: no
// row of dns_published_rrsets) is refused with 409 "{owner} {TYPE} is held by the zone from
// outside the panel: ...": the panel neither replaces nor deletes such an RRset. The server is
// asked once, before anything is held; when it cannot tell, the write goes on and the zone-apply
// job, which reads the zone again before it sends anything, refuses to replace it instead.
//
// An RRset has one TTL. A POST that gives a `ttl` gives it to every row of its RRset (same owner
// and type, however spelled); one without joins the set at its TTL (3600 for a new set). A PATCH
// that gives a `ttl` gives it to every row of the record's RRset; one without changes no TTL. The
// other rows change in the write's transaction, and the answer and the list show the TTL.
//
// POSTs and PATCHes of a zone take turns from their check to their commit, without a pooled
// connection while they wait: the zone's turn in this process (zone_turn_key; at most
// zone_turn_queue wait, more are refused with 503 "record changes of this zone are queued to the
// limit" and a retry-after; a wait past zone_turn_wait is refused with 503 "timed out waiting for
// the zone's earlier record changes"), then the zone's key across daemons: a transaction-level
// advisory lock on zone_turn_key taken by the first statement of the write's own transaction
// (pg_try_advisory_xact_lock), so it is held by the one session that writes and ends with its
// commit or rollback; while another daemon's write holds it, the transaction is given up and the
// key tried again after growing pauses, no connection kept meanwhile. A DELETE cannot break the
// zone's rules and takes no turn.
// A write changes the rows, asks for the zone to be published (noting the job in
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
// `prio`: "required for MX and SRV, 0..=65535". Other types take none: "{TYPE} records take no
// priority (only MX and SRV records do)".
hv::Result<void, ApiError> validate_prio(std::string_view rtype, std::optional<std::int32_t> prio);

inline constexpr std::int32_t default_ttl = 3600;

// The record writes of one zone in this process: at most zone_turn_queue wait behind the one
// that runs, none longer than zone_turn_wait for its turn or for the zone's key; a refused one is
// told to come back after zone_turn_retry_after_secs. A write is a few statements, so the line
// moves fast: it is long enough for a tenant's script that writes a zone's records at once.
inline constexpr std::size_t zone_turn_queue = 64;
inline constexpr std::chrono::seconds zone_turn_wait{60};
inline constexpr std::uint64_t zone_turn_retry_after_secs = 5;
// The line of a zone's record writes in this process, and the text of their key across daemons
// (the lock of hashtextextended(key, 0)).
std::string zone_turn_key(const Uuid& zone_id);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::zones::records
