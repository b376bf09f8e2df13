#include "daemon/routes/answer_text.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "daemon/routes/actions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace halvenord::routes {

namespace {

// A stored JSON text copied into the writer's form in one pass. An object's members are written
// as they come, each where it lands noted; when their names are not in byte order, the object's
// text is put in order once it is complete.
class StoredJson {
 public:
  StoredJson(std::string_view text, std::string& out) : s_(text), out_(out) {}

  bool whole() {
    blanks();
    if (!value(0)) return false;
    blanks();
    return i_ == s_.size();
  }

 private:
  struct Member {
    std::string_view name;
    std::size_t begin, end;  // its `"name":value` in out_
  };

  static constexpr int max_depth = 64;

  // The blanks the JSON reader skips between tokens.
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  // The value at i_; i_ moves past it.
  bool value(int depth) {
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out_ += word;
    return true;
  }

  // A number is copied when it is an integer of at most 18 digits (the reader keeps it as an
  // integer and the writer prints the same digits); any other is read and written on its own.
  bool number() {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i_;
      } else {
        break;
      }
    }
    const std::string_view token = s_.substr(start, i_ - start);
    const std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    const bool plain = !digits.empty() && digits.size() <= 18 && (digits == "0" || digits[0] != '0') &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       token != "-0";
    if (plain) {
      out_ += token;
      return true;
    }
    return on_its_own(token);
  }

  // A token read by the JSON reader and written by the JSON writer.
  bool on_its_own(std::string_view token) {
    auto v = hv::json::parse(token);
    if (!v) return false;
    hv::json::StringWriter(out_).value(*v);
    return true;
  }

  // The string at i_ (its opening quote). One without escapes is copied: its text is then what
  // it reads as, and the writer writes valid UTF-8 and characters from U+0020 on as they are.
  bool string() {
    std::string_view body;
    bool escaped = false;
    if (!scan_string(body, escaped)) return false;
    if (escaped) return on_its_own(std::string_view(body.data() - 1, body.size() + 2));
    out_ += '"';
    out_ += body;
    out_ += '"';
    return true;
  }

  // Moves past the string at i_; `body` is what lies between its quotes. False for a control
  // character or invalid UTF-8 in a string without escapes (the reader refuses both).
  bool scan_string(std::string_view& body, bool& escaped) {
    const std::size_t start = ++i_;
    unsigned high = 0;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        ++i_;
      }
      high |= c;
      ++i_;
    }
    body = s_.substr(start, i_ - start);
    ++i_;
    return escaped || !(high & 0x80) || hv::text::is_valid_utf8(body);
  }

  bool array(int depth) {
    if (depth >= max_depth) return false;
    ++i_;
    out_ += '[';
    blanks();
    if (peek() == ']') {
      ++i_;
      out_ += ']';
      return true;
    }
    for (;;) {
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (peek() == ',') {
        ++i_;
        out_ += ',';
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      out_ += ']';
      return true;
    }
  }

  bool object(int depth) {
    if (depth >= max_depth) return false;
    ++i_;
    out_ += '{';
    blanks();
    if (peek() == '}') {
      ++i_;
      out_ += '}';
      return true;
    }
    const std::size_t first = members_.size();
    const std::size_t body = out_.size();
    for (;;) {
      blanks();
      if (peek() != '"') return false;
      std::string_view name;
      bool escaped = false;
      if (!scan_string(name, escaped) || escaped) return false;
      blanks();
      if (peek() != ':') return false;
      ++i_;
      blanks();
      if (members_.size() > first) out_ += ',';
      const std::size_t begin = out_.size();
      out_ += '"';
      out_ += name;
      out_ += "\":";
      if (!value(depth + 1)) return false;
      members_.push_back({name, begin, out_.size()});
      blanks();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      break;
    }
    const auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (std::adjacent_find(from, members_.end(), [](const Member& a, const Member& b) { return !(a.name < b.name); }) !=
        members_.end()) {
      std::sort(from, members_.end(), by_name);
      if (std::adjacent_find(from, members_.end(), [](const Member& a, const Member& b) { return a.name == b.name; }) !=
          members_.end())
        return false;  // the reader keeps the last of a repeated name
      scratch_.assign(out_, body, out_.size() - body);
      out_.resize(body);
      for (auto m = from; m != members_.end(); ++m) {
        if (m != from) out_ += ',';
        out_.append(scratch_, m->begin - body, m->end - m->begin);
      }
    }
    out_ += '}';
    members_.resize(first);
    return true;
  }

  // Kept from text to text, one of each per thread (a text is written without suspending).
  static std::vector<Member>& open_members() {
    thread_local std::vector<Member> members;
    members.clear();
    return members;
  }
  static std::string& scratch() {
    thread_local std::string text;
    return text;
  }

  std::string_view s_;
  std::string& out_;
  std::size_t i_ = 0;
  std::vector<Member>& members_ = open_members();  // of the objects open, innermost last
  std::string& scratch_ = scratch();               // an object's text while it is put in order
};

}  // namespace

void append_string(std::string& out, std::string_view s) { hv::json::StringWriter(out).string(s); }

void append_uuid(std::string& out, const boost::uuids::uuid& u) {
  out += '"';
  out += hv::json::format_uuid(u);
  out += '"';
}

void append_time(std::string& out, hv::TimePoint t) { append_string(out, time_text(t)); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of a UUID as PostgreSQL writes it and ids::to_string too: 8-4-4-4-12 lower-case
// hexadecimal digits.
bool written_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = t[k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_digit(c) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.f]+00", the form of a timestamptz in a UTC session (the fraction without
// trailing zeros, as PostgreSQL writes it), for a year from 1 to 9999: its RFC 3339 text is the
// same digits with "T" and "Z".
bool utc_time(std::string_view t) {
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() < shape.size() + 3 || !t.ends_with("+00")) return false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 'd' ? !is_digit(t[k]) : t[k] != shape[k]) return false;
  }
  if (t.starts_with("0000")) return false;
  const std::string_view fraction = t.substr(shape.size(), t.size() - shape.size() - 3);
  if (fraction.empty()) return true;
  return fraction.size() >= 2 && fraction.size() <= 7 && fraction[0] == '.' && fraction.back() != '0' &&
         std::all_of(fraction.begin() + 1, fraction.end(), is_digit);
}

}  // namespace

hv::Result<void, pg::Error> append_uuid_column(std::string& out, const pg::Row& row, int column, bool nullable) {
  auto text = row.raw(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text && nullable) {
    out += "null";
    return {};
  }
  if (*text && written_uuid(**text)) {
    out += '"';
    out += **text;
    out += '"';
    return {};
  }
  auto read = row.get<boost::uuids::uuid>(column);
  if (!read) return std::unexpected(std::move(read).error());
  append_uuid(out, *read);
  return {};
}

hv::Result<void, pg::Error> append_time_column(std::string& out, const pg::Row& row, int column, bool nullable) {
  auto text = row.raw(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text && nullable) {
    out += "null";
    return {};
  }
  if (*text && utc_time(**text)) {
    const std::string_view t = **text;
    out += '"';
    out.append(t.data(), 10);
    out += 'T';
    out.append(t.data() + 11, t.size() - 14);
    out += "Z\"";
    return {};
  }
  auto read = row.get<hv::TimePoint>(column);
  if (!read) return std::unexpected(std::move(read).error());
  append_time(out, *read);
  return {};
}

hv::Result<void, pg::Error> append_text_column(std::string& out, const pg::Row& row, int column) {
  auto text = row.raw(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::unexpected(row.get<std::string>(column).error());
  append_string(out, **text);
  return {};
}

hv::Result<void, pg::Error> append_json_column(std::string& out, const pg::Row& row, int column) {
  auto text = row.raw(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text && append_stored_json(out, **text)) return {};
  auto read = row.get<boost::json::value>(column);
  if (!read) return std::unexpected(std::move(read).error());
  hv::json::StringWriter(out).value(*read);
  return {};
}

bool append_stored_json(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  if (StoredJson(text, out).whole()) return true;
  out.resize(size);
  return false;
}

}  // namespace halvenord::routes
