/*
 * Converts C++ values into statement parameters, and the text of result columns back into C++
 * values. The to_param overloads fill a Param with text and a type OID, apart from Bytes, which go
 * out as raw binary, and nullopt, which sets the null flag and no value. The decode overloads read
 * PostgreSQL's text output, Bytes included, and report text that does not fit by returning false;
 * out may already be partly written by then. The two array types share split_array for reading. No
 * state is kept between calls.
 */
#include "pg/value.hpp"

#include "common/json.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace pg {
namespace {

// OIDs of built-in PostgreSQL types. Parameters whose type the server should infer from the
// statement carry 0 instead.
constexpr unsigned oid_bool = 16, oid_bytea = 17, oid_float8 = 701, oid_timestamptz = 1184,
                   oid_numeric = 1700;

Param text_param(std::string value, unsigned oid) {
  Param p;
  p.value = std::move(value);
  p.type = oid;
  return p;
}

// Accepts both letter cases and gives -1 for any other character, so callers must test for a
// negative result before shifting it into a byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Array literal element: always quoted, with " and \ escaped.
void append_array_element(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // A backslash goes in front of these two characters, so the text a"b is written as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Splits a one-dimensional array literal ("{a,\"b c\",NULL}") into its elements;
// nullopt elements are SQL NULLs. False when the text is not such a literal.
bool split_array(std::string_view text, std::vector<std::optional<std::string>>& out) {
  out.clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    // Reached with nothing left only after a comma, so "{a,}" is refused, while "{}" has already
    // returned as an empty array.
    if (i >= body.size()) return false;
    if (body[i] == '"') {
      std::string element;
      ++i;
      for (;;) {
        if (i >= body.size()) return false;
        char c = body[i++];
        if (c == '"') break;
        if (c == '\\') {
          // A backslash makes the next character literal, even a quote, so it must be taken here
          // before the loop tests for the closing quote again.
          if (i >= body.size()) return false;
          c = body[i++];
        }
        element.push_back(c);
      }
      out.emplace_back(std::move(element));
    } else {
      std::size_t end = body.find(',', i);
      std::string_view raw = body.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      // An unquoted element can be neither empty nor hold braces, quotes or backslashes. This also
      // turns away nested arrays such as "{{a},{b}}".
      if (raw.empty() || raw.find_first_of("{}\"\\") != std::string_view::npos) return false;
      // Only the bare word is a SQL NULL; a quoted "NULL" took the branch above and stays a
      // four-letter string.
      if (raw == "NULL") {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(raw));
      }
      i += raw.size();
    }
    if (i == body.size()) return true;
    if (body[i] != ',') return false;
    ++i;
  }
}

// Reads exactly len decimal digits at pos, with no sign or blanks allowed. It checks the range
// itself, so callers may pass a pos near or past the end, and it writes out only on success.
bool parse_fixed(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

namespace detail {
Param signed_param(std::int64_t v, unsigned oid) { return text_param(std::to_string(v), oid); }
// A value such as 9223372036854775808 (2^63) is one past the int8 range and goes out as numeric.
Param unsigned_param(std::uint64_t v) {
  // Statements are parsed per call, so the type may follow the value: int8 where it fits.
  return text_param(std::to_string(v), v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                           ? 20u
                                           : oid_numeric);
}
}  // namespace detail

Param to_param(bool v) { return text_param(v ? "t" : "f", oid_bool); }

Param to_param(double v) {
  // NaN and the infinities are spelled the way PostgreSQL writes them, which are also the
  // spellings decode looks for.
  if (std::isnan(v)) return text_param("NaN", oid_float8);
  if (std::isinf(v)) return text_param(v > 0 ? "Infinity" : "-Infinity", oid_float8);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  return text_param(std::string(buf, r.ptr), oid_float8);
}

// Type 0 leaves the type open, so the server infers it from where the parameter stands; the same
// text can serve a text, jsonb or enum column.
Param to_param(std::string_view v) { return text_param(std::string(v), 0); }
Param to_param(std::string&& v) { return text_param(std::move(v), 0); }

Param to_param(const boost::uuids::uuid& v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form and 36 characters in
    // total.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[v.data[i] >> 4]);
    s.push_back(hex[v.data[i] & 0xf]);
  }
  return text_param(std::move(s), 0);
}

Param to_param(hv::TimePoint v) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time within the day is not negative even before 1970.
  // One microsecond before the epoch gives 1969-12-31 and 86'399'999'999 micros, printed as
  // 23:59:59.999999; truncation would give a negative time of day.
  const auto days = floor<std::chrono::days>(v);
  const year_month_day ymd{sys_days(days)};
  const auto micros = (v - days).count();  // within the day
  const auto secs = micros / 1'000'000;
  int year = static_cast<int>(ymd.year());
  const bool bc = year <= 0;  // year 0 is 1 BC
  // The calendar here has a year 0 and PostgreSQL's text has none, so year -43 is written as 44
  // with the BC suffix. decode applies the same formula in reverse.
  if (bc) year = 1 - year;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00%s", year,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60), static_cast<long long>(micros % 1'000'000),
                        bc ? " BC" : "");
  return text_param(std::string(buf, static_cast<std::size_t>(n)), oid_timestamptz);
}

// Numbers in their shortest round-trip form, as hv::json writes them: a whole double stays
// "5.0" (Boost's serializer writes "5E0", which jsonb keeps as the integer 5), so what is read
// back is what was sent, as the audit chain's hashes need.
Param to_param(const boost::json::value& v) { return text_param(hv::json::to_string(v), 0); }

// Sent in binary, so the bytes need no escaping and zero bytes are kept by the string's length.
Param to_param(const Bytes& v) {
  Param p;
  p.value.assign(reinterpret_cast<const char*>(v.data()), v.size());
  p.type = oid_bytea;
  p.binary = true;
  return p;
}

// Builds an array literal such as {"a","b,c"}. Quoting each element keeps commas, empty strings
// and the word NULL as plain text; an empty vector gives "{}".
Param to_param(const std::vector<std::string>& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(',');
    append_array_element(s, v[i]);
  }
  s.push_back('}');
  return text_param(std::move(s), 0);
}

Param to_param(const std::vector<boost::uuids::uuid>& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(',');
    // No quotes are needed, because a uuid's text holds just hex digits and dashes.
    s += to_param(v[i]).value;
  }
  s.push_back('}');
  return text_param(std::move(s), 0);
}

Param to_param(std::nullopt_t) {
  Param p;
  p.null = true;
  return p;
}

// ---- decoding ----------------------------------------------------------------------------

bool decode(std::string_view text, bool& out) {
  if (text == "t" || text == "true") {
    out = true;
    return true;
  }
  if (text == "f" || text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool decode(std::string_view text, std::int64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // Comparing ptr with the end refuses trailing characters: "12x" parses as 12 but stops early and
  // fails. A value outside int64 fails through ec.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

bool decode(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.front() == '-') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool decode(std::string_view text, double& out) {
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool decode(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

bool decode(std::string_view text, boost::uuids::uuid& out) {
  // 8-4-4-4-12 hex digits (PostgreSQL's output form).
  if (text.size() != 36) return false;
  // Counts the bytes written, apart from i, which also steps over the four dashes.
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: the length is 36, and between dashes the digits come in whole
    // pairs, the last at 34 and 35.
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.data[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return byte == 16;
}

bool decode(std::string_view text, hv::TimePoint& out) {
  // "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]][ BC]"; the year may have more digits.
  using namespace std::chrono;
  bool bc = false;
  // The era is at the very end, after the offset, so it is cut off first and the rest is parsed
  // left to right.
  if (text.ends_with(" BC")) {
    bc = true;
    text.remove_suffix(3);
  }
  std::size_t dash = text.find('-');
  // Years have at least four digits. This also refuses "infinity" and "-infinity", which have no
  // dash or have it at position 0.
  if (dash == std::string_view::npos || dash < 4) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!parse_fixed(text, 0, dash, year)) return false;
  std::size_t p = dash + 1;
  if (!parse_fixed(text, p, 2, month) || text.size() < p + 3 || text[p + 2] != '-' ||
      !parse_fixed(text, p + 3, 2, day))
    return false;
  p += 5;
  // Nine characters must remain, the separator and HH:MM:SS, so that the direct reads of text[p +
  // 2] and text[p + 5] below stay inside the text.
  if (text.size() < p + 9 || (text[p] != ' ' && text[p] != 'T')) return false;
  ++p;
  if (!parse_fixed(text, p, 2, hour) || text[p + 2] != ':' || !parse_fixed(text, p + 3, 2, minute) ||
      text[p + 5] != ':' || !parse_fixed(text, p + 6, 2, second))
    return false;
  p += 8;
  std::int64_t micros = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    int digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Digits past the sixth are skipped, not rounded: ".1234567" gives 123456.
      if (digits < 6) {
        micros = micros * 10 + (text[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return false;
    // Scales a short fraction up to microseconds: ".5" is read as 5 with one digit and becomes
    // 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::int64_t offset_secs = 0;
  if (p < text.size()) {
    if (text[p] == 'Z') {
      ++p;
    } else if (text[p] == '+' || text[p] == '-') {
      const int sign = text[p] == '-' ? -1 : 1;
      ++p;
      int oh = 0, om = 0, os = 0;
      if (!parse_fixed(text, p, 2, oh)) return false;
      p += 2;
      if (p < text.size() && text[p] == ':') {
        if (!parse_fixed(text, p + 1, 2, om)) return false;
        p += 3;
        if (p < text.size() && text[p] == ':') {
          if (!parse_fixed(text, p + 1, 2, os)) return false;
          p += 3;
        }
      }
      // The sign covers the minutes and seconds too: "-03:30" is -12600, not -9000. The offset is
      // subtracted below, so 12:00 at +05:30 (19800 seconds) becomes 06:30 UTC.
      offset_secs = sign * (oh * 3600 + om * 60 + os);
    }
  }
  // Every character must have been used, so unknown text after the time or the offset fails.
  if (p != text.size()) return false;
  if (bc) year = 1 - year;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as February 30. Second 60 is let through and carried by the sum below,
  // so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return false;
  out = hv::TimePoint(duration_cast<microseconds>(sys_days(ymd).time_since_epoch())) + hours(hour) +
        minutes(minute) + seconds(second) + microseconds(micros) - seconds(offset_secs);
  return true;
}

bool decode(std::string_view text, boost::json::value& out) {
  // Parsing goes into a separate value, so out keeps its old content when the text is not valid
  // JSON.
  auto v = hv::json::parse(text);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool decode(std::string_view text, Bytes& out) {
  // Hex form "\x0a1b..." (the session sets bytea_output = hex).
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  out.clear();
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool decode(std::string_view text, std::vector<std::string>& out) {
  std::vector<std::optional<std::string>> elements;
  if (!split_array(text, elements)) return false;
  out.clear();
  out.reserve(elements.size());
  for (auto& e : elements) {
    if (!e) return false;  // a NULL element has no place in a vector of strings
    out.push_back(std::move(*e));
  }
  return true;
}

bool decode(std::string_view text, std::vector<boost::uuids::uuid>& out) {
  std::vector<std::optional<std::string>> elements;
  if (!split_array(text, elements)) return false;
  out.clear();
  out.reserve(elements.size());
  for (auto& e : elements) {
    boost::uuids::uuid u{};
    // One NULL or malformed element fails the whole array; out then holds the elements before it.
    if (!e || !decode(*e, u)) return false;
    out.push_back(u);
  }
  return true;
}

}  // namespace pg
