#include "daemon/dns/record_syntax.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace halvenord::dns {
namespace {

using validate::Check;
using validate::FieldError;

constexpr std::size_t max_label = 63;
constexpr std::size_t max_name = 253;       // without the final dot
constexpr std::size_t max_name_wire = 255;  // the same on the wire
constexpr std::size_t max_string = 255;     // one TXT character-string on the wire
constexpr std::size_t max_rdata = 65535;    // the record's data on the wire

constexpr std::string_view name_form =
    "expected '@', or labels of letters, digits, '-' and '_' (at most 63 bytes each, 253 in all, '*' only as the "
    "first label) relative to the zone or absolute inside it with a final '.'";

std::unexpected<FieldError> refuse(std::string_view field, std::string message) {
  return std::unexpected(FieldError{std::string(field), std::move(message)});
}

std::unexpected<FieldError> refuse_name(std::string_view problem) {
  return refuse("name", fmt::format("{}; {}", problem, name_form));
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Printable ASCII other than the blank: what a name's label holds unescaped.
bool is_graphic(unsigned char c) { return c > 0x20 && c < 0x7F; }

// Whether the lower-case `name` (no final dot) is the bare zone `zone` or ends in '.' and it.
bool names_zone(std::string_view name, std::string_view zone) {
  return name == zone || (name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.');
}

// Whether the absolute `qualified` ("a.b.") is the bare zone `zone` or lies below it.
bool inside(std::string_view qualified, std::string_view zone) {
  return qualified.ends_with('.') && names_zone(qualified.substr(0, qualified.size() - 1), zone);
}

std::string_view last_label(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Splits "a.b.c" (no final dot) at its dots.
std::vector<std::string_view> labels_of(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto dot = name.find('.', at);
    out.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// The labels an owner name may have, and those of a host name (the target of an MX, NS or SRV
// record, which the server holds to letters, digits and '-').
enum class Labels { owner, host };

// The problem of one label, or "" for a good one. `first` allows the wildcard label of an owner.
std::string label_problem(std::string_view label, bool first, Labels kind) {
  if (label.empty()) return "has an empty label";
  if (kind == Labels::owner && label == "*") return first ? "" : "'*' may only be the whole first label";
  if (label.size() > max_label) return fmt::format("label '{}' is longer than 63 bytes", label);
  const bool underscore = kind == Labels::owner;
  if (!std::ranges::all_of(label, [&](char c) { return is_alnum(c) || c == '-' || (underscore && c == '_'); })) {
    if (kind == Labels::owner && label.find('*') != std::string_view::npos) return "'*' may only be the whole first label";
    return fmt::format("label '{}' holds a character other than {}", label,
                       underscore ? "letters, digits, '-' and '_'" : "letters, digits and '-'");
  }
  if (label.front() == '-' || label.back() == '-') return fmt::format("label '{}' begins or ends with '-'", label);
  return "";
}

// The problem of a name without its final dot, or "".
std::string name_problem(std::string_view name, bool wildcard, Labels kind) {
  if (name.size() > max_name) return fmt::format("is {} bytes long, more than 253", name.size());
  const auto labels = labels_of(name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string problem = label_problem(labels[i], wildcard && i == 0, kind);
    if (!problem.empty()) return problem;
  }
  return "";
}

// What is wrong with a content: nothing (nullopt), that it is not in the type's form at all
// (""), or a problem the refusal names before the form.
using Verdict = std::optional<std::string>;
const Verdict fine = std::nullopt;
Verdict off_form() { return std::string(); }

// A decimal number without sign or leading zeros, at most `max`.
bool is_number(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= max;
}

bool is_ipv4(std::string_view text) {
  const auto parts = labels_of(text);
  return parts.size() == 4 && std::ranges::all_of(parts, [](std::string_view p) { return is_number(p, 255); });
}

// Hexadecimal groups, the last two of which may be written as an IPv4 address; no zone index.
std::optional<in6_addr> ipv6(std::string_view text) {
  const bool plain = !text.empty() && text.size() <= 45 &&
                     std::ranges::all_of(text, [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  if (!plain) return std::nullopt;
  in6_addr addr{};
  const std::string z(text);
  if (inet_pton(AF_INET6, z.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

// An absolute name in the server's presentation form: '.' alone, or labels ending each in '.', in
// which a byte is written as itself when it is printable ASCII other than '.' and '\', as \. or
// \\ for those, and as \DDD otherwise (the one spelling the server gives back, and so the one it
// takes). Its length on the wire, and the first label longer than 63 bytes as written, if any.
struct ScannedName {
  std::size_t wire = 0;
  std::string_view long_label;
};

// `text` read as such a name, its labels of any length; nullopt when it is not one.
std::optional<ScannedName> scan_name(std::string_view text) {
  if (text == ".") return ScannedName{1, {}};
  ScannedName out{1, {}};
  std::size_t label = 0;
  std::size_t label_at = 0;
  bool closed = false;  // the last character was a label's dot
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    closed = false;
    if (c == '.') {
      if (label == 0) return std::nullopt;
      if (label > max_label && out.long_label.empty()) out.long_label = text.substr(label_at, i - label_at);
      out.wire += label + 1;
      label = 0;
      label_at = i + 1;
      closed = true;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      const char e = text[i + 1];
      if (e == '.' || e == '\\') {
        ++i;
      } else if (i + 3 < text.size() && is_digit(e) && is_digit(text[i + 2]) && is_digit(text[i + 3])) {
        const int v = (e - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255 || is_graphic(static_cast<unsigned char>(v))) return std::nullopt;
        i += 3;
      } else {
        return std::nullopt;
      }
    } else if (!is_graphic(c)) {
      return std::nullopt;
    }
    ++label;
  }
  if (!closed) return std::nullopt;
  return out;
}

// The length on the wire of an absolute name (scan_name) that a record may hold: labels of at
// most 63 bytes, 255 bytes in all (253 without the final dot); nullopt when it is not one.
std::optional<std::size_t> name_wire(std::string_view text) {
  const auto name = scan_name(text);
  if (!name || !name->long_label.empty() || name->wire > max_name_wire) return std::nullopt;
  return name->wire;
}

// An IPv4 address (with or without leading zeros) or an IPv6 address followed by a final dot: a
// target that a resolver takes for a name of numbers, never for the address.
bool address_with_dot(std::string_view text) {
  if (text.size() < 2 || !text.ends_with('.')) return false;
  const std::string_view address = text.substr(0, text.size() - 1);
  const auto parts = labels_of(address);
  const bool dotted_quad = parts.size() == 4 && std::ranges::all_of(parts, [](std::string_view p) {
    if (p.empty() || p.size() > 3 || !std::ranges::all_of(p, is_digit)) return false;
    unsigned v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
    return v <= 255;
  });
  return dotted_quad || ipv6(address).has_value();
}

std::string address_problem(std::string_view text) {
  return fmt::format("{}: is an IP address with a final dot, not a name (name a host whose A or AAAA record holds "
                     "the address)",
                     text);
}

// The target of a CNAME or PTR record: any absolute name (scan_name).
Verdict name_target(std::string_view text) {
  const auto name = scan_name(text);
  if (!name) return off_form();
  if (address_with_dot(text)) return address_problem(text);
  if (!name->long_label.empty()) return fmt::format("{}: label '{}' is longer than 63 bytes", text, name->long_label);
  if (name->wire > max_name_wire) return fmt::format("{}: is {} bytes long, more than 253", text, name->wire - 2);
  return fine;
}

// The target of an MX, NS or SRV record: an absolute host name ("host.example.com."), or "."
// where `root` allows it.
Verdict host_target(std::string_view text, bool root) {
  if (text == ".") return root ? fine : off_form();
  if (text.size() < 2 || !text.ends_with('.')) return off_form();
  // Something else than a name at all is refused for its form; a name for its labels.
  if (!std::ranges::all_of(text, [](char c) { return is_graphic(static_cast<unsigned char>(c)); })) return off_form();
  if (address_with_dot(text)) return address_problem(text);
  std::string problem = name_problem(text.substr(0, text.size() - 1), false, Labels::host);
  if (problem.empty()) return fine;
  return fmt::format("{}: {}", text, problem);
}

// The address in lower-case hexadecimal groups without leading zeros, the first longest run of
// two or more zero groups written "::" (RFC 5952, but never with an IPv4 address at the end).
std::string ipv6_groups(const in6_addr& addr) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (static_cast<unsigned>(addr.s6_addr[2 * i]) << 8u) | addr.s6_addr[2 * i + 1];
  std::size_t run_at = groups.size(), run = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > run) {
      run_at = i;
      run = end - i;
    }
    i = end;
  }
  if (run < 2) run_at = groups.size();
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_at) {
      out += "::";
      i += run - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// One quoted string at `at` (which it moves past the closing quote): its length once unescaped,
// or nullopt when it is not one.
std::optional<std::size_t> quoted_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t length = 0;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return length;
    }
    if (c == '\\') {
      if (++at >= text.size()) return std::nullopt;
      if (is_digit(text[at])) {
        if (at + 2 >= text.size() || !is_digit(text[at + 1]) || !is_digit(text[at + 2])) return std::nullopt;
        const int v = (text[at] - '0') * 100 + (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
        if (v > 255) return std::nullopt;
        at += 2;
      }
    }
    ++length;
  }
  return std::nullopt;
}

// A TXT content's length on the wire: each string its bytes and one length byte per piece of at
// most 255 bytes the server cuts it into (one for the empty string); nullopt when `text` is not
// quoted strings one blank apart.
std::optional<std::size_t> txt_wire(std::string_view text) {
  std::size_t at = 0;
  std::size_t wire = 0;
  for (;;) {
    auto length = quoted_string(text, at);
    if (!length) return std::nullopt;
    wire += *length + std::max<std::size_t>(1, (*length + max_string - 1) / max_string);
    if (at == text.size()) return wire;
    if (text[at] != ' ' || at + 1 == text.size() || text[at + 1] != '"') return std::nullopt;
    ++at;
  }
}

// A CAA content's length on the wire (flags, tag length, tag and value); nullopt when `text` is
// not flags, a tag and one quoted value.
std::optional<std::size_t> caa_wire(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos || !is_number(text.substr(0, first), 255)) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto tag = text.substr(first + 1, second - first - 1);
  if (tag.empty() || tag.size() > 255 || !std::ranges::all_of(tag, is_alnum)) return std::nullopt;
  std::size_t at = second + 1;
  const auto value = quoted_string(text, at);
  if (!value || at != text.size()) return std::nullopt;
  return 2 + tag.size() + *value;
}

Verdict within_record(std::optional<std::size_t> wire) {
  if (!wire) return off_form();
  if (*wire > max_rdata) return fmt::format("is {} bytes on the wire, more than a record holds (65535)", *wire);
  return fine;
}

// "weight port target": the target, or "" when the numbers are not in the form.
std::string_view srv_target(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos || !is_number(text.substr(0, first), 65535)) return {};
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos || !is_number(text.substr(first + 1, second - first - 1), 65535)) return {};
  return text.substr(second + 1);
}

constexpr std::string_view host_labels = "labels of letters, digits and '-', not at either end";

struct Form {
  std::string_view type;
  std::string form;
};
const std::array<Form, 9>& forms() {
  static const std::array<Form, 9> all{{
      {"A", "an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without leading zeros)"},
      {"AAAA",
       "an IPv6 address in hexadecimal groups, such as 2001:db8::1, of which the last two may be written as an IPv4 "
       "address, such as ::ffff:192.0.2.1"},
      {"CNAME",
       "an absolute name ending in '.', such as host.example.com. (inside a label \\. for a dot, \\\\ for a "
       "backslash and \\DDD for a blank or a byte outside printable ASCII)"},
      {"NS", fmt::format("an absolute host name ending in '.' ({}), such as host.example.com.", host_labels)},
      {"PTR",
       "an absolute name ending in '.', such as host.example.com. (inside a label \\. for a dot, \\\\ for a "
       "backslash and \\DDD for a blank or a byte outside printable ASCII)"},
      {"MX", fmt::format("the mail server's absolute host name ending in '.' ({}), such as mail.example.com., or '.' "
                         "for a domain that takes no mail (the preference goes in prio)",
                         host_labels)},
      {"SRV", fmt::format("weight (0 to 65535), port (0 to 65535) and the target's absolute host name ending in '.' "
                          "({}; or '.' for no service), one blank apart, such as 5 5060 sip.example.com. (the "
                          "priority goes in prio)",
                          host_labels)},
      {"TXT",
       "one or more quoted strings, one blank apart, such as \"v=spf1 -all\" (inside a string, \\\" for a quote, "
       "\\\\ for a backslash and \\DDD for any byte; a string longer than 255 bytes is served as strings of 255 "
       "bytes)"},
      {"CAA",
       "flags (0 to 255), a tag of 1 to 255 letters and digits and one quoted value, one blank apart, such as 0 issue "
       "\"letsencrypt.org\""},
  }};
  return all;
}

std::string_view form_of(std::string_view rtype) {
  for (const auto& f : forms())
    if (f.type == rtype) return f.form;
  return {};
}

Verdict verdict(std::string_view rtype, std::string_view text) {
  if (rtype == "A") return is_ipv4(text) ? fine : off_form();
  if (rtype == "AAAA") return ipv6(text) ? fine : off_form();
  if (rtype == "CNAME" || rtype == "PTR") return name_target(text);
  if (rtype == "NS") return host_target(text, false);
  if (rtype == "MX") return host_target(text, true);
  if (rtype == "SRV") {
    const auto target = srv_target(text);
    return target.empty() ? off_form() : host_target(target, true);
  }
  if (rtype == "TXT") return within_record(txt_wire(text));
  if (rtype == "CAA") return within_record(caa_wire(text));
  return fine;
}

}  // namespace

bool is_record_type(std::string_view rtype) { return std::ranges::find(record_types, rtype) != record_types.end(); }

std::string bare_zone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  return hv::text::ascii_lower(zone);
}

std::string absolute_name(std::string_view name, std::string_view zone) {
  if (name.empty() || name == "@") return std::string(zone) + ".";
  std::string folded = hv::text::ascii_lower(name);
  if (folded.ends_with('.')) return folded;
  if (zone.empty() || names_zone(folded, zone)) return folded + ".";
  return fmt::format("{}.{}.", folded, zone);
}

hv::Result<std::string, FieldError> owner_name(std::string_view name, std::string_view stored_zone) {
  if (has_control(name)) return refuse_name("must not hold control characters");
  const std::string zone = bare_zone(stored_zone);
  std::string owner = absolute_name(name, zone);
  if (!inside(owner, zone)) return refuse_name(fmt::format("{} is not inside the zone {}.", owner, zone));
  // A name written relative to the zone that ends like a name of another zone in its parent.
  const std::string folded = hv::text::ascii_lower(name);
  const bool relative = !folded.empty() && folded != "@" && !folded.ends_with('.') && !names_zone(folded, zone);
  if (relative && !zone.empty() && last_label(folded) == last_label(zone)) {
    return refuse_name(fmt::format("{}. is not inside the zone {}. (a name relative to the zone does not end in "
                                   "'{}', the zone's last label)",
                                   folded, zone, last_label(zone)));
  }
  std::string problem = name_problem(std::string_view(owner).substr(0, owner.size() - 1), true, Labels::owner);
  if (!problem.empty()) return refuse_name(problem);
  return owner;
}

Check content(std::string_view rtype, std::string_view text) {
  const std::string_view form = form_of(rtype);
  if (form.empty()) return {};
  if (has_control(text)) return refuse("content", fmt::format("must not hold control characters; expected {}", form));
  const Verdict problem = verdict(rtype, text);
  if (!problem) return {};
  if (problem->empty()) return refuse("content", fmt::format("must be {}", form));
  return refuse("content", fmt::format("{}; expected {}", *problem, form));
}

bool takes_priority(std::string_view rtype) { return rtype == "MX" || rtype == "SRV"; }

Check priority(std::string_view rtype, std::optional<std::int32_t> prio) {
  if (!takes_priority(rtype)) return {};
  if (!prio || *prio < 0 || *prio > 65535) return refuse("prio", "required for MX and SRV, 0..=65535");
  return {};
}

std::string server_content(std::string_view rtype, std::string_view text, std::optional<std::int32_t> prio) {
  if (takes_priority(rtype) && prio) return fmt::format("{} {}", *prio, text);
  if (rtype == "AAAA") {
    if (auto addr = ipv6(text)) return ipv6_groups(*addr);
  }
  return std::string(text);
}

std::size_t wire_size(std::string_view rtype, std::string_view text) {
  if (rtype == "A") return 4;
  if (rtype == "AAAA") return 16;
  if (rtype == "CNAME" || rtype == "PTR" || rtype == "NS") return name_wire(text).value_or(0);
  if (rtype == "MX") return 2 + name_wire(text).value_or(0);
  if (rtype == "SRV") return 6 + name_wire(srv_target(text)).value_or(0);
  if (rtype == "TXT") return txt_wire(text).value_or(0);
  if (rtype == "CAA") return caa_wire(text).value_or(0);
  return text.size();
}

}  // namespace halvenord::dns
