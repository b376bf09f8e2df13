#pragma once
// What a record of a DNS zone may hold: checked by the record routes before a row is stored,
// and again by the zone-apply job before the zone is sent. The DNS server takes a zone's change
// whole or refuses it whole, so one row it cannot parse would keep every later change of the
// zone off the server.
//
// Owner names: "@" or "" for the apex, or labels of ASCII letters, digits, '-' and '_' (none
// beginning or ending with '-'; '*' alone as the first label), at most 63 bytes each and 253 in
// all once made absolute; relative to the zone ("www", "_sip._tcp", "*.shop") or absolute inside
// it ("www.alice.test."). A relative name that ends in the zone's last label but not in the zone
// ("x.other.test" in alice.test) is taken for a name of another zone and refused, rather than
// published as x.other.test.alice.test.
//
// Contents are stored in the server's presentation form, and sent as stored but for the
// priority of MX and SRV (kept in `prio`, sent in front) and IPv6 addresses (sent in their
// shortest form, so that two spellings of one address are one record):
//   A      192.0.2.1 (no leading zeros)           AAAA   2001:db8::1 (hexadecimal groups)
//   CNAME, NS, PTR   host.example.com. (absolute)  MX     mail.example.com., or "." for no mail
//   SRV    weight port target ("5 5060 sip.example.com.", target "." for no service)
//   TXT    "one or more" "quoted strings" of at most 255 bytes each, one blank apart
//          (\" \\ and \DDD inside; 65535 bytes in all on the wire)
//   CAA    flags tag "value" (0 issue "letsencrypt.org")
// No name or content holds a control character (U+0000 to U+001F, DEL).
//
// A refusal is a FieldError on "name", "content" or "prio" whose message says what was wrong
// and the form expected.
#include "common/result.hpp"
#include "daemon/validate/validate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::dns {

// The zone's name (stored with or without its trailing dot) without the dot, in lower case.
std::string bare_zone(std::string_view zone);

// `name` made absolute in the bare zone `zone`, in lower case: a name ending in '.' is kept;
// "" and "@" are the apex; a name that is the zone or ends in '.' and the zone (letter case
// aside) gets the dot; any other name is relative to the zone. Nothing is checked.
std::string absolute_name(std::string_view name, std::string_view zone);

// The owner name `name` of a record of `zone` (stored with or without its dot), absolute and
// in lower case; or the refusal on "name".
hv::Result<std::string, validate::FieldError> owner_name(std::string_view name, std::string_view zone);

// The content of a record of `rtype` ("A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA",
// "PTR"; another type's content is not looked at); or the refusal on "content".
validate::Check content(std::string_view rtype, std::string_view content);

// MX and SRV records carry their priority in `prio`, 0 to 65535; else the refusal on "prio"
// "required for MX and SRV, 0..=65535". Other types take any priority or none (it is not sent).
validate::Check priority(std::string_view rtype, std::optional<std::int32_t> prio);

// The record data sent to the server for a record that passed `content` and `priority`.
std::string server_content(std::string_view rtype, std::string_view content, std::optional<std::int32_t> prio);

}  // namespace halvenord::dns
