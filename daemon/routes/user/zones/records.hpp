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
// presentation form for its type. A POST or PATCH is also refused (422 on `name`, the
// zone-apply job's texts) when the zone's rows with the written one would be refused by that job
// as a whole (a CNAME beside other data, a second CNAME at a name, a CNAME at the apex): one such
// row would stop every later change of the zone from being published. The writes of a zone take
// turns (its dns_zones row is locked for the write's transaction), so two that each pass the
// check cannot together fail it. A write changes the row, asks for the zone to be published
// (noting the job in dns_zone_publications, which GET /zones shows) and appends its audit row
// ("dns.record_added", "dns.record_updated", "dns.record_deleted", target the zone, with the
// publication's correlation id) in one transaction. Publication reuses a `dns_zone_apply` job of
// the zone that is still pending (held until the write commits, so it reads the write); a job
// already running may have read the records, so the write then gets a job of its own.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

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

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::zones::records
