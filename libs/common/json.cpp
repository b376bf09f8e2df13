// hv::json: errors, the tree sources (boost::json::value and buffered content), the generic
// struct / enum / variant decoders, the scalar codecs and the writers. The text source is in
// json_text.cpp.
#include "common/json.hpp"

#include "common/text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace hv::json {

// =============================================================================================
// Messages

namespace {

// Joins candidate names for the unknown field and unknown variant messages. One name gives `a`,
// two give `a` or `b`, and three give one of `a`, `b`, `c`. An empty list would leave a bare "one
// of ", so both callers handle that case before they call.
void append_one_of(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or U+FFFD and
// advances one byte for a malformed sequence.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  char32_t cp = 0;
  // A length of zero marks a malformed sequence. The index still moves by one byte, so loops over
  // broken text end, and each bad byte yields its own replacement character.
  const std::size_t n = hv::text::decode_utf8(s, i, cp);
  valid = n != 0;
  i += valid ? n : 1;
  return valid ? cp : 0xFFFD;
}

void append_utf8(std::string& out, std::uint32_t cp) { hv::text::append_utf8(out, cp); }

// Characters that debug quoting writes as \u{...}: controls, format characters, combining marks
// (which would attach to the quote), private use and non-characters.
bool escape_in_debug(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  // The ranges are disjoint and in ascending order, which the early exit in the loop below relies
  // on. A new range has to go in its sorted place.
  static constexpr Range ranges[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
      {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0xD800, 0xF8FF},
      {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : ranges) {
    // Because the table is sorted, a code point below this range cannot be in a later one. 0x41
    // lies above the first range and below 0x7F, so two steps settle it.
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

// Shortest round-trip digits and exponent: value = 0.d1d2d3... * 10^kk.
struct Digits {
  // The sign is kept apart from the digits, so negative zero survives and is printed as -0.0.
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int kk = 0;          // 10^(kk-1) <= |v| < 10^kk
};

// Gets the digits by printing v in scientific form without a precision, which std::to_chars
// defines as the shortest text that reads back to the same value, and then taking that text apart.
// For 1234.5 the text is 1.2345e+03, which gives digits 12345 and kk 4. The value must be finite,
// since the text of an infinity or a NaN has no exponent to find; both callers test for that
// first.
template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d;
  if (!t.empty() && t.front() == '-') {
    d.negative = true;
    t.remove_prefix(1);
  }
  const auto e = t.find('e');
  const std::string_view mant = t.substr(0, e);
  int exp = 0;
  // std::from_chars does not accept a leading plus sign, so the one in e+03 is stepped over. A
  // minus sign is left in place for it to read.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, while kk counts from a point placed before the
  // first digit, hence the one added.
  d.kk = exp + 1;
  return d;
}

// The float layout of the ryu formatter: max_int digits before falling back to exponent form,
// min_kk the smallest exponent shown as 0.000ddd.
std::string layout(const Digits& d, int max_int, int min_kk) {
  std::string out;
  if (d.negative) out += '-';
  // Zero has no first significant digit to place the point by, so it is written out before the
  // exponent rules apply.
  if (d.digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.kk;
  // k is the number of zeros needed between the last digit and the decimal point. A negative k
  // means that some digits fall after the point.
  const int k = kk - length;
  // A whole number that is short enough: the zeros are filled in and .0 is added to keep it
  // readable as a float. 1500 has digits 15, kk 4 and k 2, which gives 1500.0.
  if (0 <= k && kk <= max_int) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += d.digits[0];
    out += '.';
    out.append(d.digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// JSON has no infinities or NaN, so these become null. With the limits given here 1e15 is written
// as 1000000000000000.0 and 1e16 as 1e16, while 0.00001 stays plain and 0.000001 becomes 1e-6.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  return layout(shortest_digits(v), 16, -5);
}

// Takes the digits from the float itself, without widening it to double: 0.1f gives 0.1, where the
// widened value would need 0.10000000149011612. The limits differ from those for double, so
// 0.000001 is still written plainly and 1e-7 is the first power of ten in exponent form.
std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  return layout(shortest_digits(v), 13, -6);
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    bool valid = true;
    // Remembers where the sequence starts, because next_code_point moves i past it and the default
    // case copies the original bytes.
    const std::size_t at = i;
    const std::uint32_t cp = next_code_point(s, i, valid);
    switch (cp) {
      // The continue in these cases belongs to the enclosing while loop, so an escaped character
      // skips the generic handling below.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    // U+FFFD, which stands for a malformed byte, is in none of the escape ranges. Broken input
    // therefore falls through to the last branch and is not escaped.
    if (escape_in_debug(cp)) {
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else if (valid) {
      out.append(s.data() + at, i - at);
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  out += '"';
  return out;
}

// Renders the part of a message that tells what was found. Scalars show their value, as in integer
// `5` or string "x", containers show just their kind, and the kind `other` passes its own text
// through unchanged.
std::string describe(const Unexpected& u) {
  using K = Unexpected::Kind;
  switch (u.kind) {
    case K::boolean: return u.b ? "boolean `true`" : "boolean `false`";
    case K::unsigned_int: return "integer `" + std::to_string(u.u) + "`";
    case K::signed_int: return "integer `" + std::to_string(u.i) + "`";
    case K::floating: return "floating point `" + format_f64(u.f) + "`";
    case K::str: return "string " + debug_quote(u.s);
    case K::unit: return "null";
    case K::option: return "Option value";
    case K::seq: return "sequence";
    case K::map: return "map";
    case K::enumeration: return "enum";
    case K::unit_variant: return "unit variant";
    case K::newtype_variant: return "newtype variant";
    case K::tuple_variant: return "tuple variant";
    case K::struct_variant: return "struct variant";
    case K::other: return std::string(u.s);
  }
  return "value";
}

// =============================================================================================
// Ctx

bool Ctx::custom(std::string message) {
  if (!failed_) {
    failed_ = true;
    positioned_ = false;
    category_ = DecodeError::Category::data;
    message_ = std::move(message);
  }
  return false;
}

bool Ctx::invalid_type(const Unexpected& found, std::string_view expected) {
  // Leaves early so that no message is built which custom would discard anyway. The other
  // reporting methods do the same.
  if (failed_) return false;
  std::string m = "invalid type: ";
  m += describe(found);
  m += ", expected ";
  m += expected;
  return custom(std::move(m));
}

bool Ctx::invalid_value(const Unexpected& found, std::string_view expected) {
  if (failed_) return false;
  std::string m = "invalid value: ";
  m += describe(found);
  m += ", expected ";
  m += expected;
  return custom(std::move(m));
}

bool Ctx::invalid_length(std::size_t len, std::string_view expected) {
  if (failed_) return false;
  std::string m = "invalid length ";
  m += std::to_string(len);
  m += ", expected ";
  m += expected;
  return custom(std::move(m));
}

bool Ctx::missing_field(std::string_view name) {
  if (failed_) return false;
  return custom("missing field `" + std::string(name) + "`");
}

bool Ctx::duplicate_field(std::string_view name) {
  if (failed_) return false;
  return custom("duplicate field `" + std::string(name) + "`");
}

bool Ctx::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // The expected names are listed in the order given, so the message follows the order of the
  // declared fields.
  if (failed_) return false;
  std::string m = "unknown field `" + std::string(name) + "`, ";
  if (expected.empty()) {
    m += "there are no fields";
  } else {
    m += "expected ";
    append_one_of(m, expected);
  }
  return custom(std::move(m));
}

bool Ctx::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (failed_) return false;
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) {
    m += "there are no variants";
  } else {
    m += "expected ";
    append_one_of(m, expected);
  }
  return custom(std::move(m));
}

// Goes through custom for the message and then sets a flag that take_error copies into the error,
// so a caller can recognise this failure without comparing text. The early return keeps the flag
// off an earlier, unrelated error.
bool Ctx::nul_in_string() {
  if (failed_) return false;
  custom("NUL character in string");
  nul_ = true;
  return false;
}

// Unlike custom, this stores a category and a position with the message, and set_position will not
// move that position later. It returns nothing, so the caller has to signal the failure itself.
void Ctx::syntax(std::string_view code, DecodeError::Category category, Pos pos) {
  if (failed_) return;
  failed_ = true;
  positioned_ = true;
  pos_ = pos;
  category_ = category;
  message_ = code;
}

void Ctx::set_position(Pos pos) {
  // Only an error without a position takes one. The first call after the failure therefore
  // decides, and calls made further out while unwinding change nothing.
  if (!failed_ || positioned_) return;
  positioned_ = true;
  pos_ = pos;
}

// Called while a failure unwinds, from the innermost field outwards, so path_ holds the path in
// reverse. Without a recorded failure, or with track_path off, nothing is added.
void Ctx::push_path_key(std::string_view key) {
  if (failed_ && track_path) path_.emplace_back(key);
}

void Ctx::push_path_index(std::size_t index) {
  if (failed_ && track_path) path_.push_back("[" + std::to_string(index) + "]");
}

// Makes the context usable for another attempt, which the untagged variant decoder needs between
// alternatives. track_path is a setting of the caller and not part of the error, so it is left
// alone.
void Ctx::clear() {
  failed_ = false;
  positioned_ = false;
  pos_ = {};
  category_ = DecodeError::Category::data;
  nul_ = false;
  message_.clear();
  path_.clear();
}

// Moves the error out and resets the context, so a second call would return an empty one. Call it
// after a decoder has returned false.
DecodeError Ctx::take_error() {
  DecodeError e;
  e.category = category_;
  e.nul = nul_;
  e.message = std::move(message_);
  if (positioned_) {
    e.message += " at line ";
    e.message += std::to_string(pos_.line);
    e.message += " column ";
    e.message += std::to_string(pos_.column);
  }
  // Walks backwards because the innermost part was pushed first. Index parts attach without a dot:
  // pushing name, then [2], then items gives items[2].name.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!e.path.empty() && it->front() != '[') e.path += '.';
    e.path += *it;
  }
  clear();
  return e;
}

// =============================================================================================
// Visitor defaults: everything is the wrong type.

bool Visitor::visit_bool(Ctx& c, bool v) { return c.invalid_type(Unexpected::boolean(v), expecting()); }
bool Visitor::visit_i64(Ctx& c, std::int64_t v) {
  return c.invalid_type(Unexpected::signed_int(v), expecting());
}
bool Visitor::visit_u64(Ctx& c, std::uint64_t v) {
  return c.invalid_type(Unexpected::unsigned_int(v), expecting());
}
bool Visitor::visit_f64(Ctx& c, double v) { return c.invalid_type(Unexpected::floating(v), expecting()); }
bool Visitor::visit_str(Ctx& c, std::string_view v) {
  return c.invalid_type(Unexpected::str(v), expecting());
}
bool Visitor::visit_unit(Ctx& c) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::unit), expecting());
}
// An absent option is reported as "Option value" and not as null, so a visitor that accepts null
// from every source has to override this as well as visit_unit.
bool Visitor::visit_none(Ctx& c) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::option), expecting());
}
bool Visitor::visit_some(Ctx& c, Deserializer&) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::option), expecting());
}
bool Visitor::visit_seq(Ctx& c, SeqAccess&) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::seq), expecting());
}
bool Visitor::visit_map(Ctx& c, MapAccess&) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::map), expecting());
}
bool Visitor::visit_enum(Ctx& c, EnumAccess&) {
  return c.invalid_type(Unexpected::of(Unexpected::Kind::enumeration), expecting());
}

namespace {

// Builds the counted part of length messages with the right plural: 1 gives "1 element" and 2
// gives "2 elements", followed by the given suffix.
std::string count_text(std::size_t n, std::string_view what) {
  std::string s = std::to_string(n);
  s += n == 1 ? " element" : " elements";
  s += what;
  return s;
}

class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  bool visit_unit(Ctx&) override { return true; }
};

// =============================================================================================
// Buffered content: what the tagged and untagged variant readers hold while they decide.
// Members keep their arrival order, duplicates included.

}  // namespace

namespace detail {
// Content and Member contain each other. std::vector may be declared with an element type that is
// still incomplete, so this forward declaration is enough as long as Member is completed before
// the vector is used.
struct Member;
struct Content {
  // Selects which of the fields below holds the value; the others keep their defaults. Signed and
  // unsigned integers stay apart, so that replaying the content calls the same visitor method as
  // the source did.
  enum class K : std::uint8_t { unit, boolean, u64, i64, f64, str, seq, map } k = K::unit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> items;
  std::vector<Member> members;

  // Describes the buffered value for an error message. For a string the result refers to s without
  // copying it in this method, so use it while the content is alive.
  Unexpected unexpected() const {
    switch (k) {
      case K::unit: return Unexpected::of(Unexpected::Kind::unit);
      case K::boolean: return Unexpected::boolean(b);
      case K::u64: return Unexpected::unsigned_int(u);
      case K::i64: return Unexpected::signed_int(i);
      case K::f64: return Unexpected::floating(f);
      case K::str: return Unexpected::str(s);
      case K::seq: return Unexpected::of(Unexpected::Kind::seq);
      case K::map: return Unexpected::of(Unexpected::Kind::map);
    }
    return Unexpected::of(Unexpected::Kind::unit);
  }
};
struct Member {
  std::string key;
  Content value;
};
}  // namespace detail

namespace {

using detail::Content;
using detail::Member;

// Copies whatever the source delivers into a Content tree. It expects a fresh Content, since the
// container methods append to the vectors and do not clear them first.
class ContentVisitor final : public Visitor {
 public:
  explicit ContentVisitor(Content& out) : out_(out) {}
  std::string expecting() const override { return "any value"; }
  bool visit_bool(Ctx&, bool v) override {
    out_.k = Content::K::boolean;
    out_.b = v;
    return true;
  }
  bool visit_i64(Ctx&, std::int64_t v) override {
    out_.k = Content::K::i64;
    out_.i = v;
    return true;
  }
  bool visit_u64(Ctx&, std::uint64_t v) override {
    out_.k = Content::K::u64;
    out_.u = v;
    return true;
  }
  bool visit_f64(Ctx&, double v) override {
    out_.k = Content::K::f64;
    out_.f = v;
    return true;
  }
  bool visit_str(Ctx&, std::string_view v) override {
    out_.k = Content::K::str;
    out_.s.assign(v);
    return true;
  }
  bool visit_unit(Ctx&) override {
    out_.k = Content::K::unit;
    return true;
  }
  // An absent option is stored as plain null. ContentDe later reports it through visit_unit, so
  // the difference between the two is not kept.
  bool visit_none(Ctx&) override {
    out_.k = Content::K::unit;
    return true;
  }
  // A present option leaves no trace either: the inner value is written straight into the same
  // node.
  bool visit_some(Ctx&, Deserializer& d) override {
    ContentVisitor inner(out_);
    return d.deserialize_any(inner);
  }
  bool visit_seq(Ctx&, SeqAccess& seq) override {
    out_.k = Content::K::seq;
    for (;;) {
      // Each element is built in a local and moved in after it succeeded, so a failed element is
      // not left half filled in the list.
      Content e;
      const int r = seq.next_element([&](Deserializer& d) {
        ContentVisitor v(e);
        return d.deserialize_any(v);
      });
      if (r < 0) return false;
      if (r == 0) return true;
      out_.items.push_back(std::move(e));
    }
  }
  bool visit_map(Ctx&, MapAccess& map) override {
    out_.k = Content::K::map;
    std::string_view key;
    for (;;) {
      const int r = map.next_key(key);
      if (r < 0) return false;
      if (r == 0) return true;
      // The key is copied before the value is read, because the member is kept after the view from
      // next_key has been replaced by the next key.
      Member m{std::string(key), {}};
      if (!map.next_value([&](Deserializer& d) {
            ContentVisitor v(m.value);
            return d.deserialize_any(v);
          }))
        return false;
      out_.members.push_back(std::move(m));
    }
  }

 private:
  Content& out_;
};

// Uses deserialize_any, so the source decides the kind of every value. This needs a source that
// can tell what it holds without a hint.
bool buffer_content(Deserializer& d, Content& out) {
  ContentVisitor v(out);
  return d.deserialize_any(v);
}

// Declared early because the accessors below hand each value to a ContentDe, while ContentDe
// itself creates those accessors. Their methods that need the full class are defined after it.
class ContentDe;

// A cursor over buffered items that it does not own; the Content must outlive it. consumed and
// remaining let visit_content_seq see whether the visitor read everything.
class ContentSeq final : public SeqAccess {
 public:
  ContentSeq(Ctx& c, const std::vector<Content>& items) : SeqAccess(c), items_(items) {}
  int next_element(Seed seed) override;
  std::optional<std::size_t> size_hint() const override { return items_.size() - pos_; }
  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return items_.size() - pos_; }

 private:
  const std::vector<Content>& items_;
  std::size_t pos_ = 0;
};

class ContentMap final : public MapAccess {
 public:
  ContentMap(Ctx& c, const std::vector<Member>& members) : MapAccess(c), members_(members) {}
  int next_key(std::string_view& key) override {
    if (pos_ >= members_.size()) return 0;
    key = members_[pos_].key;
    // The position moves on with the key, so the value that belongs to it is at pos_ - 1. That is
    // also why skip_value has nothing to do.
    ++pos_;
    return 1;
  }
  bool next_value(Seed seed) override;
  bool skip_value() override { return true; }
  std::optional<std::size_t> size_hint() const override { return members_.size() - pos_; }
  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return members_.size() - pos_; }

 private:
  const std::vector<Member>& members_;
  std::size_t pos_ = 0;
};

class ContentEnum final : public EnumAccess {
 public:
  // A null value pointer means the variant was written as a bare string; otherwise it points to
  // the value beside the variant name in a single-key map.
  ContentEnum(Ctx& c, std::string_view variant, const Content* value)
      : EnumAccess(c), variant_(variant), value_(value) {}
  bool variant(Visitor& identifier) override { return identifier.visit_str(ctx, variant_); }
  bool unit_variant() override;
  bool newtype_variant(Seed seed) override;
  bool struct_variant(Visitor& v) override;

 private:
  std::string_view variant_;
  const Content* value_;
};

// Runs the visitor and then insists that it read every item. A visitor that stops after two of
// three items fails with "invalid length 3, expected 2 elements in sequence". Visitors that mean
// to ignore the rest have to drain it.
bool visit_content_seq(Ctx& c, const Content& n, Visitor& v) {
  ContentSeq seq(c, n.items);
  if (!v.visit_seq(c, seq)) return false;
  if (seq.remaining() != 0) {
    return c.invalid_length(seq.consumed() + seq.remaining(),
                            count_text(seq.consumed(), " in sequence"));
  }
  return true;
}

// Applies the same rule to maps: members left unread after a successful visit turn the result into
// an invalid length error.
bool visit_content_map(Ctx& c, const Content& n, Visitor& v) {
  ContentMap map(c, n.members);
  if (!v.visit_map(c, map)) return false;
  if (map.remaining() != 0) {
    return c.invalid_length(map.consumed() + map.remaining(), count_text(map.consumed(), " in map"));
  }
  return true;
}

// Decodes from buffered content (the rules of the serde-style content deserializer).
class ContentDe final : public Deserializer {
 public:
  ContentDe(Ctx& c, const Content& n) : Deserializer(c), n_(n) {}

  bool deserialize_any(Visitor& v) override {
    switch (n_.k) {
      case Content::K::unit: return v.visit_unit(ctx);
      case Content::K::boolean: return v.visit_bool(ctx, n_.b);
      case Content::K::u64: return v.visit_u64(ctx, n_.u);
      case Content::K::i64: return v.visit_i64(ctx, n_.i);
      case Content::K::f64: return v.visit_f64(ctx, n_.f);
      case Content::K::str: return v.visit_str(ctx, n_.s);
      case Content::K::seq: return visit_content_seq(ctx, n_, v);
      case Content::K::map: return visit_content_map(ctx, n_, v);
    }
    return false;
  }
  bool deserialize_bool(Visitor& v) override {
    if (n_.k == Content::K::boolean) return v.visit_bool(ctx, n_.b);
    return wrong(v);
  }
  // The three numeric requests are answered alike, with the number in the form it was buffered.
  // The visitor does the range check and conversion: a float visitor accepts integers, while the
  // integer visitors reject a float as the wrong type.
  bool deserialize_i64(Visitor& v) override { return number(v); }
  bool deserialize_u64(Visitor& v) override { return number(v); }
  bool deserialize_f64(Visitor& v) override { return number(v); }
  bool deserialize_str(Visitor& v) override {
    if (n_.k == Content::K::str) return v.visit_str(ctx, n_.s);
    return wrong(v);
  }
  // Besides a name, an unsigned integer is allowed here, which IdentifierVisitor reads as the
  // index of the variant. ValueDe accepts strings only.
  bool deserialize_identifier(Visitor& v) override {
    if (n_.k == Content::K::str) return v.visit_str(ctx, n_.s);
    if (n_.k == Content::K::u64) return v.visit_u64(ctx, n_.u);
    return wrong(v);
  }
  // Null is reported with visit_unit, where ValueDe uses visit_none, so an option visitor has to
  // treat both as absent. For a present value the same deserializer is passed on, since the option
  // adds no layer of its own.
  bool deserialize_option(Visitor& v) override {
    if (n_.k == Content::K::unit) return v.visit_unit(ctx);
    return v.visit_some(ctx, *this);
  }
  bool deserialize_unit(Visitor& v) override {
    if (n_.k == Content::K::unit) return v.visit_unit(ctx);
    // An empty map also counts as unit, so a unit variant buffered as {"A":{}} decodes like
    // {"A":null}.
    if (n_.k == Content::K::map && n_.members.empty()) return v.visit_unit(ctx);
    return wrong(v);
  }
  bool deserialize_seq(Visitor& v) override {
    if (n_.k == Content::K::seq) return visit_content_seq(ctx, n_, v);
    return wrong(v);
  }
  bool deserialize_map(Visitor& v) override {
    if (n_.k == Content::K::map) return visit_content_map(ctx, n_, v);
    return wrong(v);
  }
  // A struct may come as a map by field name or as a sequence in field order; the visitor handles
  // both forms.
  bool deserialize_struct(Visitor& v) override {
    if (n_.k == Content::K::seq) return visit_content_seq(ctx, n_, v);
    if (n_.k == Content::K::map) return visit_content_map(ctx, n_, v);
    return wrong(v);
  }
  bool deserialize_enum(Visitor& v) override {
    if (n_.k == Content::K::map) {
      // The single key is the variant name and its value the payload. With no key or several there
      // is no way to choose, so the size is checked before the first member is touched.
      if (n_.members.size() != 1) {
        return ctx.invalid_value(Unexpected::of(Unexpected::Kind::map), "map with a single key");
      }
      ContentEnum e(ctx, n_.members[0].key, &n_.members[0].value);
      return v.visit_enum(ctx, e);
    }
    if (n_.k == Content::K::str) {
      ContentEnum e(ctx, n_.s, nullptr);
      return v.visit_enum(ctx, e);
    }
    return ctx.invalid_type(n_.unexpected(), "string or map");
  }
  // The tree is already in memory and there is no read position to move, so ignoring a value needs
  // no work.
  bool deserialize_ignored_any() override { return true; }

 private:
  bool wrong(Visitor& v) { return ctx.invalid_type(n_.unexpected(), v.expecting()); }
  bool number(Visitor& v) {
    switch (n_.k) {
      case Content::K::u64: return v.visit_u64(ctx, n_.u);
      case Content::K::i64: return v.visit_i64(ctx, n_.i);
      case Content::K::f64: return v.visit_f64(ctx, n_.f);
      default: return wrong(v);
    }
  }
  const Content& n_;
};

// Returns 1 for an element, 0 at the end and -1 when the seed failed. The position moves before
// the seed runs, so a failed element counts as consumed.
int ContentSeq::next_element(Seed seed) {
  if (pos_ >= items_.size()) return 0;
  ContentDe d(ctx, items_[pos_++]);
  return seed(d) ? 1 : -1;
}

bool ContentMap::next_value(Seed seed) {
  // Valid only after next_key has returned 1; before that, pos_ - 1 would wrap around to a huge
  // index.
  ContentDe d(ctx, members_[pos_ - 1].value);
  return seed(d);
}

// A bare string has no payload and is accepted at once. In the map form the payload must be null
// or an empty map, which deserialize_unit checks.
bool ContentEnum::unit_variant() {
  if (!value_) return true;
  UnitVisitor u;
  ContentDe d(ctx, *value_);
  return d.deserialize_unit(u);
}

bool ContentEnum::newtype_variant(Seed seed) {
  if (!value_) return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "newtype variant");
  ContentDe d(ctx, *value_);
  return seed(d);
}

// The payload can be a map by field name or a sequence in field order. A variant given as a bare
// string has no fields to read and is reported as a unit variant.
bool ContentEnum::struct_variant(Visitor& v) {
  if (!value_) return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "struct variant");
  if (value_->k == Content::K::seq) return visit_content_seq(ctx, *value_, v);
  if (value_->k == Content::K::map) return visit_content_map(ctx, *value_, v);
  return ctx.invalid_type(value_->unexpected(), "struct variant");
}

// =============================================================================================
// boost::json::value as a source (the rules of the serde-style value deserializer: objects are
// visited in ascending byte order of their keys).

}  // namespace

// Describes a tree value for an error message. Strings are passed as a view of the value's own
// characters, so the result should be used before the value changes.
Unexpected unexpected_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Unexpected::of(Unexpected::Kind::unit);
    case boost::json::kind::bool_: return Unexpected::boolean(v.get_bool());
    case boost::json::kind::int64: {
      const auto i = v.get_int64();
      // Non-negative integers count as unsigned, matching how visit_number hands them to visitors.
      if (i >= 0) return Unexpected::unsigned_int(static_cast<std::uint64_t>(i));
      return Unexpected::signed_int(i);
    }
    case boost::json::kind::uint64: return Unexpected::unsigned_int(v.get_uint64());
    case boost::json::kind::double_: return Unexpected::floating(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Unexpected::str(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: return Unexpected::of(Unexpected::Kind::seq);
    case boost::json::kind::object: return Unexpected::of(Unexpected::Kind::map);
  }
  return Unexpected::of(Unexpected::Kind::unit);
}

namespace {

// Both overloads turn the library's string types into a std::string_view over the same characters.
// The view must not outlive the value it came from.
std::string_view sv(const boost::json::string& s) { return {s.data(), s.size()}; }
std::string_view sv(boost::json::string_view s) { return {s.data(), s.size()}; }

// The members of `o` in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // Comparing std::string_view orders char as unsigned bytes, so non-ASCII keys sort after ASCII
  // ones whatever the signedness of char. The result holds pointers into o, so o must not be
  // changed while it is in use.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return sv(a->key()) < sv(b->key()); });
  return members;
}

// Picks the visitor method by value and not just by the stored kind: an int64 of 5 goes to
// visit_u64 and -5 to visit_i64. A visitor that takes non-negative integers can therefore do with
// visit_u64 for this source. Values that are not numbers end as a type error.
bool visit_number(Ctx& c, const boost::json::value& v, Visitor& vis) {
  switch (v.kind()) {
    case boost::json::kind::int64: {
      const auto i = v.get_int64();
      if (i >= 0) return vis.visit_u64(c, static_cast<std::uint64_t>(i));
      return vis.visit_i64(c, i);
    }
    case boost::json::kind::uint64: return vis.visit_u64(c, v.get_uint64());
    case boost::json::kind::double_: return vis.visit_f64(c, v.get_double());
    default: return c.invalid_type(unexpected_of(v), vis.expecting());
  }
}

class ValueSeq final : public SeqAccess {
 public:
  ValueSeq(Ctx& c, const boost::json::array& a) : SeqAccess(c), a_(a) {}
  int next_element(Seed seed) override;
  std::optional<std::size_t> size_hint() const override { return a_.size() - pos_; }
  std::size_t remaining() const { return a_.size() - pos_; }

 private:
  const boost::json::array& a_;
  std::size_t pos_ = 0;
};

class ValueMap final : public MapAccess {
 public:
  // The order is fixed once, at construction. Errors and side effects in a visitor therefore come
  // in key order and do not depend on how the object was built.
  ValueMap(Ctx& c, const boost::json::object& o) : MapAccess(c), sorted_(sorted_members(o)) {}
  int next_key(std::string_view& key) override {
    if (pos_ >= sorted_.size()) return 0;
    key = sv(sorted_[pos_]->key());
    ++pos_;
    return 1;
  }
  bool next_value(Seed seed) override;
  bool skip_value() override { return true; }
  std::optional<std::size_t> size_hint() const override { return sorted_.size() - pos_; }
  std::size_t remaining() const { return sorted_.size() - pos_; }

 private:
  std::vector<const boost::json::key_value_pair*> sorted_;
  std::size_t pos_ = 0;
};

// Like visit_content_seq this rejects elements the visitor left unread, with different wording:
// three elements of which two were read give "invalid length 3, expected fewer elements in array".
bool visit_array(Ctx& c, const boost::json::array& a, Visitor& v) {
  ValueSeq seq(c, a);
  if (!v.visit_seq(c, seq)) return false;
  if (seq.remaining() != 0) return c.invalid_length(a.size(), "fewer elements in array");
  return true;
}

bool visit_object(Ctx& c, const boost::json::object& o, Visitor& v) {
  ValueMap map(c, o);
  if (!v.visit_map(c, map)) return false;
  if (map.remaining() != 0) return c.invalid_length(o.size(), "fewer elements in map");
  return true;
}

class ValueEnum final : public EnumAccess {
 public:
  // As in ContentEnum, a null pointer stands for a variant given as a bare string, and the value
  // is borrowed from the tree.
  ValueEnum(Ctx& c, std::string_view variant, const boost::json::value* value)
      : EnumAccess(c), variant_(variant), value_(value) {}
  bool variant(Visitor& identifier) override { return identifier.visit_str(ctx, variant_); }
  bool unit_variant() override {
    // The payload of a unit variant must be absent or null. Unlike ContentEnum, an empty object is
    // refused here.
    if (!value_ || value_->is_null()) return true;
    return ctx.invalid_type(unexpected_of(*value_), "unit");
  }
  bool newtype_variant(Seed seed) override;
  bool struct_variant(Visitor& v) override {
    if (!value_) return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "struct variant");
    if (const auto* a = value_->if_array()) {
      if (a->empty()) return v.visit_unit(ctx);
      return visit_array(ctx, *a, v);
    }
    if (const auto* o = value_->if_object()) return visit_object(ctx, *o, v);
    return ctx.invalid_type(unexpected_of(*value_), "struct variant");
  }

 private:
  std::string_view variant_;
  const boost::json::value* value_;
};

// Reads straight from a boost::json::value that it borrows, without copying it first. The value
// must stay alive and unchanged for as long as the decoder runs.
class ValueDe final : public Deserializer {
 public:
  ValueDe(Ctx& c, const boost::json::value& v) : Deserializer(c), v_(v) {}
  // Gives decode_json_value the whole subtree, so that it can copy it in one step.
  const boost::json::value& value() const { return v_; }

  bool deserialize_any(Visitor& v) override {
    switch (v_.kind()) {
      case boost::json::kind::null: return v.visit_unit(ctx);
      case boost::json::kind::bool_: return v.visit_bool(ctx, v_.get_bool());
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_: return visit_number(ctx, v_, v);
      case boost::json::kind::string: return v.visit_str(ctx, sv(v_.get_string()));
      case boost::json::kind::array: return visit_array(ctx, v_.get_array(), v);
      case boost::json::kind::object: return visit_object(ctx, v_.get_object(), v);
    }
    return false;
  }
  bool deserialize_bool(Visitor& v) override {
    if (v_.is_bool()) return v.visit_bool(ctx, v_.get_bool());
    return wrong(v);
  }
  // As in ContentDe, all numeric requests share one path and leave the range check to the visitor.
  bool deserialize_i64(Visitor& v) override { return visit_number(ctx, v_, v); }
  bool deserialize_u64(Visitor& v) override { return visit_number(ctx, v_, v); }
  bool deserialize_f64(Visitor& v) override { return visit_number(ctx, v_, v); }
  bool deserialize_str(Visitor& v) override {
    if (v_.is_string()) return v.visit_str(ctx, sv(v_.get_string()));
    return wrong(v);
  }
  bool deserialize_identifier(Visitor& v) override { return deserialize_str(v); }
  bool deserialize_option(Visitor& v) override {
    if (v_.is_null()) return v.visit_none(ctx);
    // Passes itself on, so the inner decoder sees the same value and can make its own typed
    // request.
    return v.visit_some(ctx, *this);
  }
  bool deserialize_unit(Visitor& v) override {
    if (v_.is_null()) return v.visit_unit(ctx);
    return wrong(v);
  }
  bool deserialize_seq(Visitor& v) override {
    if (const auto* a = v_.if_array()) return visit_array(ctx, *a, v);
    return wrong(v);
  }
  bool deserialize_map(Visitor& v) override {
    if (const auto* o = v_.if_object()) return visit_object(ctx, *o, v);
    return wrong(v);
  }
  bool deserialize_struct(Visitor& v) override {
    if (const auto* a = v_.if_array()) return visit_array(ctx, *a, v);
    if (const auto* o = v_.if_object()) return visit_object(ctx, *o, v);
    return wrong(v);
  }
  bool deserialize_enum(Visitor& v) override {
    if (const auto* o = v_.if_object()) {
      // The size test also protects the begin() below, which may not be dereferenced on an empty
      // object.
      if (o->size() != 1) {
        return ctx.invalid_value(Unexpected::of(Unexpected::Kind::map), "map with a single key");
      }
      const auto& kv = *o->begin();
      ValueEnum e(ctx, sv(kv.key()), &kv.value());
      return v.visit_enum(ctx, e);
    }
    if (v_.is_string()) {
      ValueEnum e(ctx, sv(v_.get_string()), nullptr);
      return v.visit_enum(ctx, e);
    }
    return ctx.invalid_type(unexpected_of(v_), "string or map");
  }
  bool deserialize_ignored_any() override { return true; }

 private:
  bool wrong(Visitor& v) { return ctx.invalid_type(unexpected_of(v_), v.expecting()); }
  const boost::json::value& v_;
};

// Follows the same contract as the buffered sequence: 1 for an element, 0 at the end, -1 on
// failure, with the position moved before the seed runs.
int ValueSeq::next_element(Seed seed) {
  if (pos_ >= a_.size()) return 0;
  ValueDe d(ctx, a_[pos_++]);
  return seed(d) ? 1 : -1;
}

bool ValueMap::next_value(Seed seed) {
  // next_key has already moved past this member, so it is at pos_ - 1 and next_key must have
  // returned 1 before.
  ValueDe d(ctx, sorted_[pos_ - 1]->value());
  return seed(d);
}

bool ValueEnum::newtype_variant(Seed seed) {
  if (!value_) return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "newtype variant");
  ValueDe d(ctx, *value_);
  return seed(d);
}

// =============================================================================================
// Scalars

class BoolVisitor final : public Visitor {
 public:
  explicit BoolVisitor(bool& out) : out_(out) {}
  std::string expecting() const override { return "a boolean"; }
  bool visit_bool(Ctx&, bool v) override {
    out_ = v;
    return true;
  }

 private:
  bool& out_;
};

// Accepts an integer from either visitor method, whichever the source picked, and checks it
// against a closed range. Narrow types share this class through min and max: with a range of -128
// to 127, 200 fails with "invalid value: integer `200`, expected " and the given text. The output
// is written only on success.
class SignedVisitor final : public Visitor {
 public:
  SignedVisitor(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected)
      : out_(out), min_(min), max_(max), expected_(expected) {}
  std::string expecting() const override { return std::string(expected_); }
  bool visit_i64(Ctx& c, std::int64_t v) override {
    if (v < min_ || v > max_) return c.invalid_value(Unexpected::signed_int(v), expected_);
    out_ = v;
    return true;
  }
  bool visit_u64(Ctx& c, std::uint64_t v) override {
    // A value from this method is not negative, so just the upper bound is compared. That rests on
    // min_ being at most zero and max_ not being negative, since a negative bound would turn huge
    // in this cast.
    if (v > static_cast<std::uint64_t>(max_)) return c.invalid_value(Unexpected::unsigned_int(v), expected_);
    out_ = static_cast<std::int64_t>(v);
    return true;
  }

 private:
  std::int64_t& out_;
  std::int64_t min_, max_;
  std::string_view expected_;
};

class UnsignedVisitor final : public Visitor {
 public:
  UnsignedVisitor(std::uint64_t& out, std::uint64_t max, std::string_view expected)
      : out_(out), max_(max), expected_(expected) {}
  std::string expecting() const override { return std::string(expected_); }
  bool visit_i64(Ctx& c, std::int64_t v) override {
    // The sign is tested first, because casting a negative number to unsigned would give a large
    // value and could pass the comparison with the full 64-bit range.
    if (v < 0 || static_cast<std::uint64_t>(v) > max_) {
      return c.invalid_value(Unexpected::signed_int(v), expected_);
    }
    out_ = static_cast<std::uint64_t>(v);
    return true;
  }
  bool visit_u64(Ctx& c, std::uint64_t v) override {
    if (v > max_) return c.invalid_value(Unexpected::unsigned_int(v), expected_);
    out_ = v;
    return true;
  }

 private:
  std::uint64_t& out_;
  std::uint64_t max_;
  std::string_view expected_;
};

// Accepts integers as well as floats, so 3 is a valid value for a float field. Integers beyond
// 2^53 in size may be rounded by the conversion to double.
class FloatVisitor final : public Visitor {
 public:
  FloatVisitor(double& out, std::string_view expected) : out_(out), expected_(expected) {}
  std::string expecting() const override { return std::string(expected_); }
  bool visit_i64(Ctx&, std::int64_t v) override {
    out_ = static_cast<double>(v);
    return true;
  }
  bool visit_u64(Ctx&, std::uint64_t v) override {
    out_ = static_cast<double>(v);
    return true;
  }
  bool visit_f64(Ctx&, double v) override {
    out_ = v;
    return true;
  }

 private:
  double& out_;
  std::string_view expected_;
};

class StringVisitor final : public Visitor {
 public:
  explicit StringVisitor(std::string& out) : out_(out) {}
  std::string expecting() const override { return "a string"; }
  bool visit_str(Ctx&, std::string_view v) override {
    out_.assign(v);
    return true;
  }

 private:
  std::string& out_;
};

// Hands the string to a callback that both checks and stores it. The callback returns false only
// after it has reported its own error through the Ctx, as the UUID and time decoders do. Values
// other than strings never reach it.
class JudgedStrVisitor final : public Visitor {
 public:
  JudgedStrVisitor(std::string_view expected, FnRef<bool(Ctx&, std::string_view)> judge)
      : expected_(expected), judge_(judge) {}
  std::string expecting() const override { return std::string(expected_); }
  bool visit_str(Ctx& c, std::string_view v) override { return judge_(c, v); }

 private:
  std::string_view expected_;
  FnRef<bool(Ctx&, std::string_view)> judge_;
};

// Builds a boost::json::value from a source of unknown kind. Nested values go back through
// decode_json_value, so the recursion follows the nesting of the input.
class JsonValueVisitor final : public Visitor {
 public:
  explicit JsonValueVisitor(boost::json::value& out) : out_(out) {}
  std::string expecting() const override { return "any valid JSON value"; }
  bool visit_bool(Ctx&, bool v) override {
    out_ = v;
    return true;
  }
  bool visit_i64(Ctx&, std::int64_t v) override {
    out_ = v;
    return true;
  }
  bool visit_u64(Ctx&, std::uint64_t v) override {
    // Stores an unsigned number as int64 whenever it fits, which is also what the library's own
    // parser produces. Code that tests the kind then sees the same one for the same number, and
    // uint64 appears just above INT64_MAX.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) out_ = static_cast<std::int64_t>(v);
    else out_ = v;
    return true;
  }
  bool visit_f64(Ctx&, double v) override {
    out_ = v;
    return true;
  }
  bool visit_str(Ctx&, std::string_view v) override {
    out_ = boost::json::string(v.data(), v.size());
    return true;
  }
  bool visit_unit(Ctx&) override {
    out_ = nullptr;
    return true;
  }
  bool visit_none(Ctx&) override {
    out_ = nullptr;
    return true;
  }
  bool visit_some(Ctx&, Deserializer& d) override { return detail::decode_json_value(d, out_); }
  bool visit_seq(Ctx&, SeqAccess& seq) override {
    // The array is emplaced first, so an empty sequence still gives an array and not null.
    // Elements are built in a local, and the reference stays valid because nothing else writes to
    // out_ meanwhile.
    auto& arr = out_.emplace_array();
    for (;;) {
      boost::json::value e;
      const int r = seq.next_element([&](Deserializer& d) { return detail::decode_json_value(d, e); });
      if (r < 0) return false;
      if (r == 0) return true;
      arr.push_back(std::move(e));
    }
  }
  bool visit_map(Ctx&, MapAccess& map) override {
    auto& obj = out_.emplace_object();
    std::string_view key;
    for (;;) {
      const int r = map.next_key(key);
      if (r < 0) return false;
      if (r == 0) return true;
      // The key has to survive the reading of the value, and the view from next_key is not
      // guaranteed to do so, hence the copy.
      std::string k(key);
      boost::json::value e;
      if (!map.next_value([&](Deserializer& d) { return detail::decode_json_value(d, e); })) return false;
      // A repeated key replaces the earlier value, so the last one wins here. StructVisitor, in
      // contrast, reports duplicates of known fields as errors.
      obj.insert_or_assign(boost::json::string_view(k.data(), k.size()), std::move(e));
    }
  }

 private:
  boost::json::value& out_;
};

// =============================================================================================
// Structs, enums and variants

class StructVisitor final : public Visitor {
 public:
  StructVisitor(const detail::StructInfo& info, void* obj, std::string_view variant_of)
      : info_(info), obj_(obj), variant_of_(variant_of) {}

  std::string expecting() const override {
    // A struct inside a tagged enum is named with its enum, as in "struct variant Shape::Circle",
    // while a plain one gives "struct Circle".
    std::string s = variant_of_.empty() ? "struct " : "struct variant ";
    if (!variant_of_.empty()) {
      s += variant_of_;
      s += "::";
    }
    s += info_.name;
    return s;
  }

  // Reads the fields by position. Elements beyond the last field are not read here; the shown tree
  // sources then report them as an invalid length.
  bool visit_seq(Ctx& c, SeqAccess& seq) override {
    const auto& fields = info_.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      const int r = seq.next_element([&](Deserializer& d) { return f.decode(d, obj_); });
      if (r < 0) {
        // The error was recorded further in, and this adds the position of the element to its path
        // while the failure unwinds.
        c.push_path_index(i);
        return false;
      }
      if (r == 0) {
        // A sequence that ends early is fine for fields with a default, which keep what the object
        // already held. For others it fails: two elements for three fields give "invalid length 2,
        // expected struct P with 3 elements".
        if (f.defaulted) continue;
        std::string exp = expecting();
        exp += " with ";
        exp += count_text(fields.size(), "");
        return c.invalid_length(i, exp);
      }
    }
    return true;
  }

  bool visit_map(Ctx& c, MapAccess& map) override {
    const auto& fields = info_.fields;
    const std::size_t n = fields.size();
    // Four words of 64 bits mark up to 256 fields without an allocation; field 70 is bit 6 of word
    // 1. Larger structs use the vector instead.
    std::uint64_t small_seen[4] = {0, 0, 0, 0};
    std::vector<bool> big_seen;
    if (n > 256) big_seen.resize(n);
    auto seen = [&](std::size_t i) {
      return n > 256 ? static_cast<bool>(big_seen[i]) : ((small_seen[i / 64] >> (i % 64)) & 1) != 0;
    };
    auto mark = [&](std::size_t i) {
      if (n > 256) big_seen[i] = true;
      else small_seen[i / 64] |= std::uint64_t{1} << (i % 64);
    };
    std::string_view key;
    for (;;) {
      const int r = map.next_key(key);
      if (r < 0) return false;
      if (r == 0) break;
      // The index n means that no field has this name. The search is linear and the first match
      // counts, so field names must be unique in the table.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        if (info_.deny_unknown) return c.unknown_field(key, names());
        // The value has to be skipped even though it is not wanted, or the source would stand in
        // front of it when the next key is asked for. Repeated unknown keys are not noticed.
        if (!map.skip_value()) return false;
        continue;
      }
      // Checked before the value is decoded, so the second occurrence cannot overwrite the first.
      if (seen(idx)) return c.duplicate_field(fields[idx].name);
      mark(idx);
      if (!map.next_value([&](Deserializer& d) { return fields[idx].decode(d, obj_); })) {
        c.push_path_key(fields[idx].name);
        return false;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Absent fields are checked after the last member, since members may come in any order. The
      // first missing one in table order is reported; fields that are not required keep what the
      // object held.
      if (!seen(i) && fields[i].required) return c.missing_field(fields[i].name);
    }
    return true;
  }

 private:
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    out.reserve(info_.fields.size());
    for (const auto& f : info_.fields) out.push_back(f.name);
    return out;
  }
  const detail::StructInfo& info_;
  void* obj_;
  std::string_view variant_of_;
};

// Turns a variant name or number into its position in names_. That position is then used as an
// index into the table of alternatives, so both lists must have the same order.
class IdentifierVisitor final : public Visitor {
 public:
  IdentifierVisitor(std::span<const std::string_view> names, std::size_t& out)
      : names_(names), out_(out) {}
  std::string expecting() const override { return "variant identifier"; }
  bool visit_str(Ctx& c, std::string_view v) override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == v) {
        out_ = i;
        return true;
      }
    }
    return c.unknown_variant(v, names_);
  }
  bool visit_u64(Ctx& c, std::uint64_t v) override {
    // An index is accepted from sources that deliver numbers for identifiers. With three names, 2
    // selects the last one and 3 is an invalid value.
    if (v < names_.size()) {
      out_ = static_cast<std::size_t>(v);
      return true;
    }
    return c.invalid_value(Unexpected::unsigned_int(v),
                           "variant index 0 <= i < " + std::to_string(names_.size()));
  }

 private:
  std::span<const std::string_view> names_;
  std::size_t& out_;
};

class UnitEnumVisitor final : public Visitor {
 public:
  UnitEnumVisitor(const detail::EnumInfo& info, std::size_t& index) : info_(info), index_(index) {}
  std::string expecting() const override { return "enum " + std::string(info_.name); }
  bool visit_enum(Ctx&, EnumAccess& e) override {
    IdentifierVisitor ident(info_.names, index_);
    // The name must be read before the payload. The index is stored by that first step, so it may
    // have changed even if the payload is then refused.
    return e.variant(ident) && e.unit_variant();
  }

 private:
  const detail::EnumInfo& info_;
  std::size_t& index_;
};

// An alternative with a field table that is empty is a unit. One without a table is a newtype and
// uses decode_newtype and encode_newtype instead.
bool is_unit_alt(const detail::AltInfo& a) { return a.fields && a.fields->fields.empty(); }

// Decodes the form in which the variant name stands outside the payload: "A" for a unit, {"A":
// ...} for the others. The name is resolved first, because it decides what type the payload has.
class ExternalVisitor final : public Visitor {
 public:
  ExternalVisitor(const detail::VariantInfo& info, std::span<const std::string_view> names, void* var)
      : info_(info), names_(names), var_(var) {}
  std::string expecting() const override { return "enum " + std::string(info_.name); }
  bool visit_enum(Ctx& c, EnumAccess& e) override {
    std::size_t idx = 0;
    IdentifierVisitor ident(names_, idx);
    if (!e.variant(ident)) return false;
    const auto& alt = info_.alts[idx];
    // The alternative is created in the variant before its payload is decoded, and obj points at
    // it. If decoding then fails, the variant is left holding this partly filled alternative.
    void* obj = alt.emplace(var_);
    bool ok;
    if (is_unit_alt(alt)) {
      ok = e.unit_variant();
    } else if (alt.fields) {
      StructVisitor sv(*alt.fields, obj, info_.name);
      ok = e.struct_variant(sv);
    } else {
      ok = e.newtype_variant([&](Deserializer& d) { return alt.decode_newtype(d, obj); });
    }
    // The variant name is a level of its own in the input, so it is added to the error path like a
    // field name.
    if (!ok) c.push_path_key(names_[idx]);
    return ok;
  }

 private:
  const detail::VariantInfo& info_;
  std::span<const std::string_view> names_;
  void* var_;
};

// Reads an internally tagged value: the tag and the other members set aside.
class TaggedContentVisitor final : public Visitor {
 public:
  TaggedContentVisitor(const detail::VariantInfo& info, std::span<const std::string_view> names,
                       std::size_t& idx, Content& rest)
      : info_(info), names_(names), idx_(idx), rest_(rest) {}
  std::string expecting() const override {
    return "internally tagged enum " + std::string(info_.name);
  }
  bool visit_seq(Ctx& c, SeqAccess& seq) override {
    IdentifierVisitor ident(names_, idx_);
    // In the sequence form the tag is the first element. What follows is buffered as a sequence
    // and later read as the fields in order.
    const int r = seq.next_element([&](Deserializer& d) { return d.deserialize_identifier(ident); });
    if (r < 0) return false;
    if (r == 0) return c.missing_field(info_.tag);
    rest_.k = Content::K::seq;
    ContentVisitor cv(rest_);
    return cv.visit_seq(c, seq);
  }
  bool visit_map(Ctx& c, MapAccess& map) override {
    rest_.k = Content::K::map;
    bool have_tag = false;
    std::string_view key;
    for (;;) {
      const int r = map.next_key(key);
      if (r < 0) return false;
      if (r == 0) break;
      // The tag may stand anywhere in the object. Until it is found the type of the other members
      // is unknown, so all of them are buffered, also those that come after it.
      if (key == info_.tag) {
        if (have_tag) return c.duplicate_field(info_.tag);
        IdentifierVisitor ident(names_, idx_);
        if (!map.next_value([&](Deserializer& d) { return d.deserialize_identifier(ident); })) return false;
        have_tag = true;
      } else {
        Member m{std::string(key), {}};
        if (!map.next_value([&](Deserializer& d) { return buffer_content(d, m.value); })) return false;
        rest_.members.push_back(std::move(m));
      }
    }
    // On success the index has therefore been set by IdentifierVisitor; the caller's initial 0
    // never stands for a missing tag.
    if (!have_tag) return c.missing_field(info_.tag);
    return true;
  }

 private:
  const detail::VariantInfo& info_;
  std::span<const std::string_view> names_;
  std::size_t& idx_;
  Content& rest_;
};

// A unit variant of an internally tagged enum: any object or array is accepted and ignored.
class TaggedUnitVisitor final : public Visitor {
 public:
  TaggedUnitVisitor(std::string_view type, std::string_view variant) : type_(type), variant_(variant) {}
  std::string expecting() const override {
    return "unit variant " + std::string(type_) + "::" + std::string(variant_);
  }
  bool visit_unit(Ctx&) override { return true; }
  bool visit_seq(Ctx&, SeqAccess&) override { return true; }
  // Reads every member to the end instead of returning at once, because visit_content_map reports
  // unread members as an error.
  bool visit_map(Ctx&, MapAccess& map) override {
    std::string_view key;
    for (;;) {
      const int r = map.next_key(key);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!map.skip_value()) return false;
    }
  }

 private:
  std::string_view type_, variant_;
};

// A unit variant of an untagged enum: null only.
class UntaggedUnitVisitor final : public Visitor {
 public:
  UntaggedUnitVisitor(std::string_view type, std::string_view variant) : type_(type), variant_(variant) {}
  std::string expecting() const override {
    return "unit variant " + std::string(type_) + "::" + std::string(variant_);
  }
  bool visit_unit(Ctx&) override { return true; }
  bool visit_none(Ctx&) override { return true; }

 private:
  std::string_view type_, variant_;
};

// Second stage of the internally tagged and untagged forms: creates alternative idx in the variant
// and decodes it from the buffered content. Content is not changed, so the untagged decoder can
// call this for one alternative after another. Each call replaces the alternative that the one
// before had created.
bool decode_alt_from_content(Ctx& c, const detail::VariantInfo& info, std::size_t idx,
                             const Content& content, void* var, bool untagged) {
  const auto& alt = info.alts[idx];
  void* obj = alt.emplace(var);
  ContentDe d(c, content);
  if (is_unit_alt(alt)) {
    // The two forms differ in what a unit is. Untagged it must be null, while a tagged one still
    // has the object that carried its tag, so that object is accepted.
    if (untagged) {
      UntaggedUnitVisitor u(info.name, alt.type_name);
      return d.deserialize_any(u);
    }
    TaggedUnitVisitor u(info.name, alt.type_name);
    return d.deserialize_any(u);
  }
  if (alt.fields) {
    StructVisitor sv(*alt.fields, obj, untagged ? std::string_view{} : info.name);
    return d.deserialize_struct(sv);
  }
  return alt.decode_newtype(d, obj);
}

}  // namespace

// =============================================================================================
// detail entry points

namespace detail {

bool decode_bool(Deserializer& d, bool& out) {
  BoolVisitor v(out);
  return d.deserialize_bool(v);
}

bool decode_i64(Deserializer& d, std::int64_t& out, std::int64_t min, std::int64_t max,
                std::string_view expected) {
  SignedVisitor v(out, min, max, expected);
  return d.deserialize_i64(v);
}

bool decode_u64(Deserializer& d, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  UnsignedVisitor v(out, max, expected);
  return d.deserialize_u64(v);
}

bool decode_f64(Deserializer& d, double& out, std::string_view expected) {
  FloatVisitor v(out, expected);
  return d.deserialize_f64(v);
}

bool decode_string(Deserializer& d, std::string& out) {
  StringVisitor v(out);
  return d.deserialize_str(v);
}

// Reports a malformed UUID as a data error with the reason from parse_uuid, as in "UUID parsing
// failed: invalid length: ...". The output is assigned only after a successful parse.
bool decode_uuid(Deserializer& d, boost::uuids::uuid& out) {
  return decode_str(d, "a formatted UUID string", [&](Ctx& c, std::string_view s) {
    std::string why;
    auto u = parse_uuid(s, &why);
    if (!u) return c.custom("UUID parsing failed: " + why);
    out = *u;
    return true;
  });
}

bool decode_time(Deserializer& d, TimePoint& out) {
  return decode_str(d, "a formatted date and time string or a unix timestamp",
                    [&](Ctx& c, std::string_view s) {
                      std::string why;
                      auto t = parse_time(s, &why);
                      if (!t) return c.custom(std::move(why));
                      out = *t;
                      return true;
                    });
}

bool decode_json_value(Deserializer& d, boost::json::value& out) {
  // A source that already holds a boost::json::value can be copied whole. This is faster than
  // visiting it and keeps the member order of objects, which the visitor route would replace with
  // sorted order.
  if (auto* vd = dynamic_cast<ValueDe*>(&d)) {
    out = vd->value();
    return true;
  }
  JsonValueVisitor v(out);
  return d.deserialize_any(v);
}

bool decode_json_object(Deserializer& d, boost::json::object& out) {
  // Forwards maps to the general visitor and leaves the other kinds to the defaults, so an array
  // or null fails with "expected a map" instead of being stored.
  class V final : public Visitor {
   public:
    explicit V(boost::json::value& v) : inner_(v) {}
    std::string expecting() const override { return "a map"; }
    bool visit_map(Ctx& c, MapAccess& map) override { return inner_.visit_map(c, map); }

   private:
    JsonValueVisitor inner_;
  };
  boost::json::value v;
  V visitor(v);
  if (!d.deserialize_map(visitor)) return false;
  // A successful visit has emplaced an object in v, also for an empty map, so get_object can be
  // used here. Until this point out is untouched.
  out = std::move(v.get_object());
  return true;
}

bool decode_json_array(Deserializer& d, boost::json::array& out) {
  // Does for sequences what the local class in decode_json_object does for maps: only visit_seq is
  // let through.
  class V final : public Visitor {
   public:
    explicit V(boost::json::value& v) : inner_(v) {}
    std::string expecting() const override { return "a sequence"; }
    bool visit_seq(Ctx& c, SeqAccess& seq) override { return inner_.visit_seq(c, seq); }

   private:
    JsonValueVisitor inner_;
  };
  boost::json::value v;
  V visitor(v);
  if (!d.deserialize_seq(visitor)) return false;
  out = std::move(v.get_array());
  return true;
}

// Writes the members in sorted key order, so equal objects give the same text whatever the order
// in which they were filled.
void encode_json_object(Writer& w, const boost::json::object& o) {
  w.begin_object();
  for (const auto* kv : sorted_members(o)) {
    w.key(sv(kv->key()));
    w.value(kv->value());
  }
  w.end_object();
}

void encode_uuid(Writer& w, const boost::uuids::uuid& v) { w.string(format_uuid(v)); }
void encode_time(Writer& w, TimePoint v) { w.string(format_time(v)); }

bool decode_struct(Deserializer& d, const StructInfo& info, void* obj, std::string_view variant_of) {
  StructVisitor v(info, obj, variant_of);
  return d.deserialize_struct(v);
}

// With braces false the members go into an object the caller has already opened, which is how the
// fields of an internally tagged variant end up beside the tag.
void encode_struct(Writer& w, const StructInfo& info, const void* obj, bool braces) {
  if (braces) w.begin_object();
  for (const auto& f : info.fields) {
    // A field is left out only if it asks for that, has a test for absence and that test says it
    // is absent. Without the first, an absent value is still passed to its encoder.
    if (f.skip_if_none && f.is_none && f.is_none(obj)) continue;
    w.key(f.name);
    f.encode(w, obj);
  }
  if (braces) w.end_object();
}

bool decode_enum(Deserializer& d, const EnumInfo& info, std::size_t& index) {
  UnitEnumVisitor v(info, index);
  return d.deserialize_enum(v);
}

// Chooses the decoding route by how the variant is tagged. External variants are decoded straight
// from the source, since the name comes first; the other two forms buffer the value and decode it
// from there.
bool decode_variant(Deserializer& d, const VariantInfo& info, void* var) {
  const auto names = info.wire_names;
  Ctx& c = d.ctx;
  switch (info.tagging) {
    case Tagging::external: {
      ExternalVisitor v(info, names, var);
      return d.deserialize_enum(v);
    }
    case Tagging::internal: {
      std::size_t idx = 0;
      Content rest;
      TaggedContentVisitor v(info, names, idx, rest);
      if (!d.deserialize_any(v)) return false;
      const bool saved = c.track_path;
      // Paths inside the buffered value are not recorded. The setting is restored before
      // returning, so the callers further out still add their own parts and the path ends at the
      // field that holds the variant.
      c.track_path = false;
      const bool ok = decode_alt_from_content(c, info, idx, rest, var, false);
      c.track_path = saved;
      return ok;
    }
    case Tagging::untagged: {
      Content content;
      // A failure here is an error in the input itself and is reported as such, before an
      // alternative has been tried.
      if (!buffer_content(d, content)) return false;
      const bool saved = c.track_path;
      c.track_path = false;
      // The first alternative that accepts the content wins, so the order of the table matters: a
      // struct without required fields that ignores unknown ones would hide the structs listed
      // after it.
      for (std::size_t i = 0; i < info.alts.size(); ++i) {
        if (decode_alt_from_content(c, info, i, content, var, true)) {
          c.track_path = saved;
          return true;
        }
        // The context keeps the first error it is given. Without this reset the final message
        // below would be dropped in favour of the first alternative's complaint.
        c.clear();
      }
      c.track_path = saved;
      return c.custom("data did not match any variant of untagged enum " + std::string(info.name));
    }
  }
  return false;
}

// Writes the form that decode_variant reads. The index must be that of the active alternative,
// because it selects the name, the field table and the accessor that returns obj.
void encode_variant(Writer& w, const VariantInfo& info, const void* var, std::size_t index) {
  const auto names = info.wire_names;
  const auto& alt = info.alts[index];
  const void* obj = alt.get(var);
  switch (info.tagging) {
    case Tagging::internal:
      w.begin_object();
      w.key(info.tag);
      w.string(names[index]);
      // The fields are written without braces of their own, next to the tag in the object opened
      // above.
      if (alt.fields) encode_struct(w, *alt.fields, obj, false);
      w.end_object();
      return;
    case Tagging::external:
      // A unit is a bare string in the external form, without an object around it.
      if (is_unit_alt(alt)) {
        w.string(names[index]);
        return;
      }
      w.begin_object();
      w.key(names[index]);
      if (alt.fields) encode_struct(w, *alt.fields, obj, true);
      else alt.encode_newtype(w, obj);
      w.end_object();
      return;
    case Tagging::untagged:
      if (is_unit_alt(alt)) w.null();
      else if (alt.fields) encode_struct(w, *alt.fields, obj, true);
      else alt.encode_newtype(w, obj);
      return;
  }
}

bool decode_buffered(Deserializer& d, Buffered& out) {
  // Starts from an empty tree, since ContentVisitor appends to the vectors it finds. It also gives
  // out a new tree if the old one had been moved away.
  out = Buffered();
  return buffer_content(d, *out.content_);
}

namespace {
// Writes the tree back through a Writer. Members keep their arrival order and duplicates are
// written again, unlike objects in a boost::json::value, which are written sorted.
void write_content(Writer& w, const Content& c) {
  switch (c.k) {
    case Content::K::unit: w.null(); return;
    case Content::K::boolean: w.boolean(c.b); return;
    case Content::K::u64: w.u64(c.u); return;
    case Content::K::i64: w.i64(c.i); return;
    case Content::K::f64: w.f64(c.f); return;
    case Content::K::str: w.string(c.s); return;
    case Content::K::seq:
      w.begin_array();
      for (const auto& e : c.items) write_content(w, e);
      w.end_array();
      return;
    case Content::K::map:
      w.begin_object();
      for (const auto& m : c.members) {
        w.key(m.key);
        write_content(w, m.value);
      }
      w.end_object();
      return;
  }
}
}  // namespace

// The buffer must not have been moved from, since a move leaves its content pointer null. The same
// holds for run_buffered.
void encode_buffered(Writer& w, const Buffered& b) { write_content(w, *b.content_); }

// Decodes in a context of its own, so a failure does not disturb a decoding that is under way. The
// buffer is not consumed and can be decoded again; err is written only on failure.
bool run_buffered(const Buffered& b, FnRef<bool(Deserializer&)> decode, DecodeError& err) {
  Ctx ctx;
  ContentDe de(ctx, *b.content_);
  if (decode(de)) return true;
  err = ctx.take_error();
  return false;
}

bool run_value(const boost::json::value& v, FnRef<bool(Deserializer&)> decode, DecodeError& err) {
  Ctx ctx;
  ValueDe de(ctx, v);
  if (decode(de)) return true;
  err = ctx.take_error();
  return false;
}

}  // namespace detail

// These members are defined here because the unique_ptr needs the complete Content type to destroy
// it, and that type is defined in this source file. A default constructed buffer holds null
// content, not a null pointer.
Buffered::Buffered() : content_(std::make_unique<detail::Content>()) {}
Buffered::~Buffered() = default;
Buffered::Buffered(Buffered&&) noexcept = default;
Buffered& Buffered::operator=(Buffered&&) noexcept = default;

// The visitor lives just for this call, and so does the need for the judge; the string view it
// receives should be copied if it is to be kept.
bool decode_str(Deserializer& d, std::string_view expected, FnRef<bool(Ctx&, std::string_view)> judge) {
  JudgedStrVisitor v(expected, judge);
  return d.deserialize_str(v);
}

// =============================================================================================
// UUID and time text

std::string format_uuid(const boost::uuids::uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  // The text starts as 36 dashes and the digits are written over it. The pointer steps over
  // positions 8, 13, 18 and 23, which leaves the four separators in place.
  std::string out(36, '-');
  char* p = out.data();
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++p;  // over a dash
    *p++ = hex[u.data[i] >> 4];
    *p++ = hex[u.data[i] & 0x0F];
  }
  return out;
}

namespace {

bool parse_hex_bytes(std::string_view hex32, boost::uuids::uuid& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    // The table holds the digits twice, once with lower and once with upper case letters, so the
    // position modulo 16 is the value of the digit: a is found at 10 and A at 26, both giving 10.
    // The input must have at least 32 characters.
    const auto hi = std::string_view("0123456789abcdef0123456789ABCDEF").find(hex32[2 * i]);
    const auto lo = std::string_view("0123456789abcdef0123456789ABCDEF").find(hex32[2 * i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return false;
    out.data[i] = static_cast<std::uint8_t>(((hi % 16) << 4) | (lo % 16));
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why a text is not a UUID, worded like the common UUID parser.
std::string uuid_error(std::string_view input) {
  std::string_view s = input;
  std::size_t offset = 0;
  bool simple = true;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    // The length of the removed prefix, added back so that positions in the message count from 1
    // in the original text. A bad first character inside braces is reported at 2.
    offset = 1;
    simple = false;
  } else if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < s.size();) {
    bool valid = true;
    const std::size_t at = i;
    const std::uint32_t cp = next_code_point(s, i, valid);
    if (cp >= 0x80 || !valid) {
      std::string ch;
      append_utf8(ch, cp);
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" + ch + "` at " + std::to_string(at + offset + 1);
    }
    const char c = static_cast<char>(cp);
    if (c == '-') {
      // Stores where the first four hyphens are and goes on counting the rest, so that the group
      // count in the message is right without writing past the array.
      if (hyphens < 4) bounds[hyphens] = at;
      ++hyphens;
    } else if (!is_hex(c)) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" + std::string(1, c) + "` at " + std::to_string(at + offset + 1);
    }
  }
  // Text without hyphens or a wrapper is taken for the plain 32-digit form, so its length is
  // reported. In braces or with a prefix it is reported as having one group instead of five.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  // The offsets of the five groups in the hyphenated form. A hyphen must stand directly before
  // each group but the first, at 8, 13, 18 and 23.
  static constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != starts[g + 1] - 1) {
      // The subtraction cannot wrap: earlier rounds have proved that the hyphens before this one
      // are in place, so this one lies at or after the start of its group. A first hyphen at 7
      // gives "expected 8, found 7".
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(lengths[g]) + ", found " + std::to_string(bounds[g] - starts[g]);
    }
  }
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(input.size() >= starts[4] ? input.size() - starts[4] : 0);
}

}  // namespace

// Accepts 32 plain digits, the hyphenated form, and the hyphenated form in braces or after
// urn:uuid:, with digits of either case. The length is checked before characters are looked at by
// index. The reason is worked out only if the caller passes somewhere to put it.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view input, std::string* why) {
  boost::uuids::uuid u{};
  std::string_view s = input;
  // 38 is the hyphenated form with two braces and 45 the one with the nine characters of the
  // prefix. A wrapped text of another length stays as it is and fails below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  else if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 32) {
    if (parse_hex_bytes(s, u)) return u;
  } else if (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') {
    std::string hex;
    hex.reserve(32);
    for (char c : s) {
      if (c != '-') hex += c;
    }
    // With a further hyphen among the digits fewer than 32 remain, so the size is tested before
    // the digits are read.
    if (hex.size() == 32 && parse_hex_bytes(hex, u)) return u;
  }
  if (why) *why = uuid_error(input);
  return std::nullopt;
}

std::string format_time(TimePoint t) {
  using namespace std::chrono;
  // Rounding down and not towards zero keeps the time of day positive before 1970: one microsecond
  // before the epoch becomes 1969-12-31T23:59:59.999999Z.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{sys_days{days}};
  const auto micros = (t - days).count();
  const auto secs_of_day = micros / 1'000'000;
  const auto frac = micros % 1'000'000;
  char buf[64];
  const int y = static_cast<int>(ymd.year());
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(secs_of_day / 3600),
                        static_cast<long long>(secs_of_day / 60 % 60),
                        static_cast<long long>(secs_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    // The fraction has three digits if that is exact and six otherwise, and is left out if zero:
    // 500000 gives .500 and 123456 gives .123456.
    if (frac % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1000));
    else n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<TimePoint> parse_time(std::string_view s, std::string* why) {
  // YYYY-MM-DD[Tt ]HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM|+HHMM|-HHMM)
  std::size_t i = 0;
  auto fail = [&](const char* m) -> std::optional<TimePoint> {
    if (why) *why = m;
    return std::nullopt;
  };
  constexpr const char* invalid = "input contains invalid characters";
  constexpr const char* too_short = "premature end of input";
  // Reads exactly n digits and moves i past them. Telling a short input from a wrong character
  // lets the message say which of the two it was.
  auto digits = [&](std::size_t n, int& out) -> int {  // 0 ok, 1 short, 2 invalid
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return 1;
      if (s[i] < '0' || s[i] > '9') return 2;
      out = out * 10 + (s[i++] - '0');
    }
    return 0;
  };
  auto lit = [&](char c) -> int {
    if (i >= s.size()) return 1;
    if (s[i] != c) return 2;
    ++i;
    return 0;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int r;
// Leaves parse_time at the first step that fails, turning 1 into the message for a short input and
// other codes into the one for invalid characters. It relies on r, fail and the two messages of
// this function and is undefined again after its last use.
#define HV_STEP(expr)                        \
  if ((r = (expr)) != 0) return fail(r == 1 ? too_short : invalid);
  HV_STEP(digits(4, year));
  HV_STEP(lit('-'));
  HV_STEP(digits(2, month));
  HV_STEP(lit('-'));
  HV_STEP(digits(2, day));
  if (i >= s.size()) return fail(too_short);
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return fail(invalid);
  ++i;
  HV_STEP(digits(2, hour));
  HV_STEP(lit(':'));
  HV_STEP(digits(2, minute));
  HV_STEP(lit(':'));
  HV_STEP(digits(2, second));
  long long micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t nd = 0;
    long long scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond microseconds are read but dropped without rounding: .1234567 gives 123456.
      // The scale makes shorter fractions right too, so .5 gives 500000.
      if (nd < 6) {
        micros += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++nd;
      ++i;
    }
    // A point must be followed by at least one digit, which is why the digits are counted even
    // when they are no longer used.
    if (nd == 0) return fail(i >= s.size() ? too_short : invalid);
  }
  if (i >= s.size()) return fail(too_short);
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    HV_STEP(digits(2, oh));
    // The colon in the offset is optional, so +02:00 and +0200 are read alike.
    if (i < s.size() && s[i] == ':') ++i;
    HV_STEP(digits(2, om));
    if (oh > 23 || om > 59) return fail("input is out of range");
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return fail(invalid);
  }
#undef HV_STEP
  // The whole text must be used up, so extra characters after the zone are an error.
  if (i != s.size()) return fail("trailing input");
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() knows the length of each month and the leap years, so 30 February and month 0 fail
  // here. A second of 60 is let through for the next line to handle.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
  if (second == 60) second = 59;  // a leap second reads as the last second of its minute
  // The offset is subtracted to get from local time to UTC: 12:00+02:00 becomes 10:00, and
  // 12:00-05:30 becomes 17:30. The date may change with it.
  auto t = time_point_cast<microseconds>(sys_days(ymd)) + hours(hour) + minutes(minute) +
           seconds(second) + microseconds(micros) - minutes(offset_minutes);
  return TimePoint(t);
}

// =============================================================================================
// Writers

namespace {

// Writes a JSON string by copying runs of unchanged bytes at once: start marks the beginning of
// the run that has not been copied yet, and it moves only when something else is written in its
// place. Valid non-ASCII text passes through as it is.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      bool valid = true;
      const std::size_t at = i;
      next_code_point(s, i, valid);
      if (!valid) {
        // A malformed byte ends the run. The bytes before it are copied, the UTF-8 form of U+FFFD
        // replaces it, and a new run starts after it, so the output is valid UTF-8.
        out.append(s.data() + start, at - start);
        out += "\xEF\xBF\xBD";
        start = i;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    ++i;
    start = i;
  }
  // Copies the last run, which is the whole text if nothing had to be escaped.
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Writes compact JSON without spaces, calling itself for nested values. Objects come out in sorted
// key order and doubles in the layout of format_f64, so equal values give equal text.
void write_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: hv::text::append_integer(out, v.get_int64()); return;
    case boost::json::kind::uint64: hv::text::append_integer(out, v.get_uint64()); return;
    case boost::json::kind::double_: out += format_f64(v.get_double()); return;
    case boost::json::kind::string: write_escaped(out, sv(v.get_string())); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto* kv : sorted_members(o)) {
        if (!first) out += ',';
        first = false;
        write_escaped(out, sv(kv->key()));
        out += ':';
        write_json(out, kv->value());
      }
      out += '}';
      return;
    }
  }
}

// Builds a boost::json::value.
class ValueWriter final : public Writer {
 public:
  explicit ValueWriter(boost::json::value& root) : root_(root) {}
  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void i64(std::int64_t v) override { put(v); }
  void u64(std::uint64_t v) override {
    // Prefers int64 when the number fits, as JsonValueVisitor does, so that a value built here and
    // one decoded from a source have the same kind.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) put(static_cast<std::int64_t>(v));
    else put(v);
  }
  void f64(double v) override {
    if (std::isfinite(v)) put(v);
    else put(nullptr);
  }
  void f32(float v) override {
    // The value a reader gets back from the shortest text of the float.
    if (!std::isfinite(v)) {
      put(nullptr);
      return;
    }
    // Goes through the text so that 0.1f is stored as the double 0.1 and not as
    // 0.10000000149011612. The value then equals what writing the float as text and parsing it
    // would give.
    const std::string t = format_f32(v);
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    put(d);
  }
  void string(std::string_view v) override { put(boost::json::string(v.data(), v.size())); }
  // The stack keeps the address of the container just placed in its parent, and later values go
  // there. Begin and end calls have to be paired, or values would land in the wrong container.
  void begin_object() override { stack_.push_back(&put(boost::json::object())); }
  void key(std::string_view k) override { key_.assign(k); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { stack_.push_back(&put(boost::json::array())); }
  void end_array() override { stack_.pop_back(); }
  void value(const boost::json::value& v) override { put(v); }

 private:
  // Places a value where the writer stands: as the root, as the next array element, or under the
  // last key. It returns the stored value, not a copy, so the begin methods can push its address.
  boost::json::value& put(boost::json::value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    boost::json::value& top = *stack_.back();
    // Growing an array may move its elements, but while a child is open its parent gets no new
    // values. The addresses on the stack therefore stay valid.
    if (auto* a = top.if_array()) return a->emplace_back(std::move(v));
    auto& obj = top.get_object();
    // The key is used as soon as the value is placed, so keys inside a nested object may overwrite
    // key_ afterwards. Writing the same key twice replaces the first value.
    auto res = obj.insert_or_assign(boost::json::string_view(key_.data(), key_.size()), std::move(v));
    return res.first->value();
  }
  boost::json::value& root_;
  std::vector<boost::json::value*> stack_;
  std::string key_;
};

}  // namespace

// Runs before each key and value to decide on a comma. A value after a key takes none, as the key
// has already dealt with it; otherwise a comma goes before every entry but the first of its
// container. For {"a":1,"b":2} the key a clears the first mark, and the key b then writes the
// comma.
void StringWriter::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void StringWriter::null() {
  sep();
  out_ += "null";
}
void StringWriter::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
}
void StringWriter::i64(std::int64_t v) {
  sep();
  hv::text::append_integer(out_, v);
}
void StringWriter::u64(std::uint64_t v) {
  sep();
  hv::text::append_integer(out_, v);
}
void StringWriter::f64(double v) {
  sep();
  out_ += format_f64(v);
}
void StringWriter::f32(float v) {
  sep();
  out_ += format_f32(v);
}
void StringWriter::string(std::string_view v) {
  sep();
  write_escaped(out_, v);
}
void StringWriter::begin_object() {
  sep();
  out_ += '{';
  // Pushed after sep, so that the comma decision for the object itself was made at the level of
  // its parent.
  first_.push_back(true);
}
void StringWriter::key(std::string_view k) {
  sep();
  write_escaped(out_, k);
  out_ += ':';
  // Tells the next sep that a value follows its key. Exactly one value or container has to be
  // written before the next key.
  after_key_ = true;
}
// Needs no sep, since closing a container adds no entry. The level below is already marked as
// having one from when the container was opened.
void StringWriter::end_object() {
  first_.pop_back();
  out_ += '}';
}
void StringWriter::begin_array() {
  sep();
  out_ += '[';
  first_.push_back(true);
}
void StringWriter::end_array() {
  first_.pop_back();
  out_ += ']';
}
void StringWriter::value(const boost::json::value& v) {
  sep();
  // Counts as one entry for the comma rule, however deep the value is, because write_json places
  // the separators inside it.
  write_json(out_, v);
}

namespace detail {
// Runs an encoder against a tree instead of text. If the encoder writes nothing, out keeps its
// former value.
void write_to_value(FnRef<void(Writer&)> write, boost::json::value& out) {
  ValueWriter w(out);
  write(w);
}
}  // namespace detail

std::string to_string(const boost::json::value& v) {
  std::string out;
  out.reserve(128);
  write_json(out, v);
  return out;
}

// Adds the member or replaces the value under an existing key. The value is taken by value and
// moved in, so a caller can give up its own copy.
void set_value(boost::json::object& obj, std::string_view key, boost::json::value v) {
  obj.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(v));
}

}  // namespace hv::json
