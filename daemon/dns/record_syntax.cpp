#include "daemon/dns/record_syntax.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace halvenord::dns {
namespace {

using validate::Check;
using validate::FieldError;

constexpr std::size_t max_label = 63;
constexpr std::size_t max_name = 253;     // without the final dot
constexpr std::size_t max_string = 255;   // one TXT character-string
constexpr std::size_t max_rdata = 65535;  // the record's data on the wire

constexpr std::string_view name_form =
    "expected '@', or labels of letters, digits, '-' and '_' (at most 63 bytes each, 253 in all, '*' only as the "
    "first label) relative to the zone or absolute inside it with a final '.'";

constexpr std::string_view host_form = "an absolute host name ending in '.', such as host.example.com.";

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

// The problem of one label, or "" for a good one. `first` allows the wildcard label.
std::string label_problem(std::string_view label, bool first) {
  if (label.empty()) return "has an empty label";
  if (label == "*") return first ? "" : "'*' may only be the whole first label";
  if (label.size() > max_label) return fmt::format("label '{}' is longer than 63 bytes", label);
  if (!std::ranges::all_of(label, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
    if (label.find('*') != std::string_view::npos) return "'*' may only be the whole first label";
    return fmt::format("label '{}' holds a character other than letters, digits, '-' and '_'", label);
  }
  if (label.front() == '-' || label.back() == '-') return fmt::format("label '{}' begins or ends with '-'", label);
  return "";
}

// The problem of a name without its final dot, or "".
std::string name_problem(std::string_view name, bool wildcard) {
  if (name.size() > max_name) return fmt::format("is {} bytes long, more than 253", name.size());
  const auto labels = labels_of(name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string problem = label_problem(labels[i], wildcard && i == 0);
    if (!problem.empty()) return problem;
  }
  return "";
}

// An absolute host name ("host.example.com."), or "." where `root` allows it.
bool is_host(std::string_view text, bool root) {
  if (text == ".") return root;
  if (text.size() < 2 || !text.ends_with('.')) return false;
  return name_problem(text.substr(0, text.size() - 1), false).empty();
}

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

// Hexadecimal groups only: no embedded IPv4 address, no zone index.
std::optional<in6_addr> ipv6(std::string_view text) {
  const bool plain = !text.empty() && text.size() <= 39 &&
                     std::ranges::all_of(text, [](char c) { return is_hex(c) || c == ':'; });
  if (!plain) return std::nullopt;
  in6_addr addr{};
  const std::string z(text);
  if (inet_pton(AF_INET6, z.c_str(), &addr) != 1) return std::nullopt;
  return addr;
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

struct Form {
  std::string_view type;
  std::string_view form;
};
constexpr std::array<Form, 9> forms{{
    {"A", "an IPv4 address such as 192.0.2.1 (four numbers 0 to 255, without leading zeros)"},
    {"AAAA", "an IPv6 address in hexadecimal groups, such as 2001:db8::1"},
    {"CNAME", host_form},
    {"NS", host_form},
    {"PTR", host_form},
    {"MX",
     "the mail server's absolute host name ending in '.', such as mail.example.com., or '.' for a domain that takes "
     "no mail (the preference goes in prio)"},
    {"SRV",
     "weight (0 to 65535), port (0 to 65535) and the target's absolute host name ending in '.' (or '.' for no "
     "service), one blank apart, such as 5 5060 sip.example.com. (the priority goes in prio)"},
    {"TXT",
     "one or more quoted strings of at most 255 bytes each, one blank apart, such as \"v=spf1 -all\" (inside a "
     "string, \\\" for a quote, \\\\ for a backslash and \\DDD for any byte)"},
    {"CAA",
     "flags (0 to 255), a tag of at most 15 letters and digits and a quoted value, one blank apart, such as 0 issue "
     "\"letsencrypt.org\""},
}};

std::string_view form_of(std::string_view rtype) {
  for (const auto& f : forms)
    if (f.type == rtype) return f.form;
  return {};
}

// TXT: nullopt for good content; else what is wrong with it, "" when it is not in the form at all.
std::optional<std::string> txt_problem(std::string_view text) {
  std::size_t at = 0;
  std::size_t wire = 0;
  for (;;) {
    auto length = quoted_string(text, at);
    if (!length) return "";
    if (*length > max_string) return fmt::format("holds a string of {} bytes", *length);
    wire += 1 + *length;
    if (at == text.size()) break;
    if (text[at] != ' ' || at + 1 == text.size() || text[at + 1] != '"') return "";
    ++at;
  }
  if (wire > max_rdata) return fmt::format("is {} bytes on the wire, more than a record holds (65535)", wire);
  return std::nullopt;
}

bool is_caa(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos || !is_number(text.substr(0, first), 255)) return false;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const auto tag = text.substr(first + 1, second - first - 1);
  if (tag.empty() || tag.size() > 15 || !std::ranges::all_of(tag, is_alnum)) return false;
  std::size_t at = second + 1;
  const auto value = quoted_string(text, at);
  return value && at == text.size() && *value + 2 + tag.size() <= max_rdata;
}

bool is_srv(std::string_view text) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos || !is_number(text.substr(0, first), 65535)) return false;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos || !is_number(text.substr(first + 1, second - first - 1), 65535)) return false;
  return is_host(text.substr(second + 1), true);
}

}  // namespace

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
  std::string problem = name_problem(std::string_view(owner).substr(0, owner.size() - 1), true);
  if (!problem.empty()) return refuse_name(problem);
  return owner;
}

Check content(std::string_view rtype, std::string_view text) {
  const std::string_view form = form_of(rtype);
  if (form.empty()) return {};
  if (has_control(text)) return refuse("content", fmt::format("must not hold control characters; expected {}", form));
  bool good = false;
  if (rtype == "A") {
    good = is_ipv4(text);
  } else if (rtype == "AAAA") {
    good = ipv6(text).has_value();
  } else if (rtype == "CNAME" || rtype == "NS" || rtype == "PTR") {
    good = is_host(text, false);
  } else if (rtype == "MX") {
    good = is_host(text, true);
  } else if (rtype == "SRV") {
    good = is_srv(text);
  } else if (rtype == "CAA") {
    good = is_caa(text);
  } else if (rtype == "TXT") {
    const auto problem = txt_problem(text);
    if (problem && !problem->empty()) return refuse("content", fmt::format("{}; expected {}", *problem, form));
    good = !problem;
  }
  if (!good) return refuse("content", fmt::format("must be {}", form));
  return {};
}

Check priority(std::string_view rtype, std::optional<std::int32_t> prio) {
  if (rtype != "MX" && rtype != "SRV") return {};
  if (!prio || *prio < 0 || *prio > 65535) return refuse("prio", "required for MX and SRV, 0..=65535");
  return {};
}

std::string server_content(std::string_view rtype, std::string_view text, std::optional<std::int32_t> prio) {
  if ((rtype == "MX" || rtype == "SRV") && prio) return fmt::format("{} {}", *prio, text);
  if (rtype == "AAAA") {
    if (auto addr = ipv6(text)) {
      char out[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &*addr, out, sizeof out)) return out;
    }
  }
  return std::string(text);
}

}  // namespace halvenord::dns
