#pragma once
// What a record of a DNS zone may hold: checked by the record routes before a row is stored,
// and again by the zone rules (zone_rules.hpp) before the zone-apply job sends the zone. The DNS
// server takes a zone's change whole or refuses it whole, so one row it cannot parse would keep
// every later change of the zone off the server.
//
// Owner names: "@" or "" for the apex, or labels of ASCII letters, digits, '-' and '_' (none
// beginning or ending with '-'; '*' alone as the first label), at most 63 bytes each and 253 in
// all once made absolute; relative to the zone ("www", "_sip._tcp", "*.shop") or absolute inside
// it ("www.alice.test."). A relative name that ends in the zone's last label but not in the zone
// ("x.other.test" in alice.test) is taken for a name of another zone and refused, rather than
// published as x.other.test.alice.test.
//
// Contents are what the server takes in its presentation form and serves as written. They are
// stored as sent, and sent so but for the priority of MX and SRV (kept in `prio`, sent in front)
// and IPv6 addresses (sent in hexadecimal groups in their shortest form: the server reads no
// other spelling, and two spellings of one address are then one record):
//   A      192.0.2.1 (no leading zeros)
//   AAAA   2001:db8::1; the last 32 bits may be written as an IPv4 address (::ffff:192.0.2.1)
//   CNAME, PTR   any absolute name ending in '.' ("." the root): labels of printable ASCII in
//          which '.' and '\' are written \. and \\ and any other byte (a blank, a control
//          character, a byte above 127) \DDD, the one form the server gives back; at most 63
//          bytes a label and 253 in all (without the final dot), which the refusal says
//   NS     an absolute host name: labels of letters, digits and '-' (not at either end)
//   MX     a host name as NS, or "." for a domain that takes no mail
//   SRV    weight port target ("5 5060 sip.example.com."): the target a host name as NS, or "."
//          for no service
//   TXT    "one or more" "quoted strings", one blank apart (\" \\, \DDD for a byte, \X for X);
//          the server serves a string longer than 255 bytes as strings of 255 and the rest
//   CAA    flags tag "value" (0 issue "letsencrypt.org"): a tag of 1 to 255 letters and digits,
//          one quoted value
// and in all at most 65535 bytes of record data on the wire. The target of a CNAME, PTR, NS, MX or
// SRV record is a name, never an IP address with a final dot ("192.0.2.1.", which a resolver takes
// for a name of four labels): such a target is refused, saying so. Each length counts bytes once the
// escapes are read. No name or content holds a control character (U+0000 to U+001F, DEL): such
// a byte is written \DDD. Some contents the server takes are refused all the same: \DDD above 255
// (the server serves another byte), a CAA tag of other characters (RFC 8659 allows letters and
// digits only) or a CAA value in several strings (the server joins them).
//
// A refusal is a FieldError on "name", "content" or "prio" whose message says what was wrong
// and the form expected.
#include "common/result.hpp"
#include "daemon/validate/validate.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::dns {

// The record types a zone's rows may have, in the order the record routes name them.
inline constexpr std::array<std::string_view, 9> record_types{"A", "AAAA", "CNAME", "MX", "TXT",
                                                              "NS", "SRV", "CAA", "PTR"};
// Whether `rtype` is one of record_types, byte for byte.
bool is_record_type(std::string_view rtype);

// The zone's name (stored with or without its trailing dot) without the dot, in lower case.
std::string bare_zone(std::string_view zone);

// `name` made absolute in the bare zone `zone`, in lower case: a name ending in '.' is kept;
// "" and "@" are the apex; a name that is the zone or ends in '.' and the zone (letter case
// aside) gets the dot; any other name is relative to the zone. Nothing is checked.
std::string absolute_name(std::string_view name, std::string_view zone);

// The owner name `name` of a record of `zone` (stored with or without its dot), absolute and
// in lower case; or the refusal on "name".
hv::Result<std::string, validate::FieldError> owner_name(std::string_view name, std::string_view zone);

// The content of a record of `rtype` (one of record_types; another type's content is not looked
// at); or the refusal on "content".
validate::Check content(std::string_view rtype, std::string_view content);

// Whether records of `rtype` carry a priority: MX and SRV.
bool takes_priority(std::string_view rtype);

// MX and SRV records carry their priority in `prio`, 0 to 65535; else the refusal on "prio"
// "required for MX and SRV, 0..=65535". Another type's priority is not looked at here (nor ever
// sent): the record routes refuse one given to it.
validate::Check priority(std::string_view rtype, std::optional<std::int32_t> prio);

// The record data sent to the server for a record that passed `content` and `priority`.
std::string server_content(std::string_view rtype, std::string_view content, std::optional<std::int32_t> prio);

// The bytes of record data on the wire of a record that passed `content` and `priority`.
std::size_t wire_size(std::string_view rtype, std::string_view content);

}  // namespace halvenord::dns
