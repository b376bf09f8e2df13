#pragma once
// hv::json — the daemon's one JSON codec: every request body, job payload, journal step, Redis
// value and helper record is read and written through it. Nothing here throws.
//
// Reading (Result<T, DecodeError>; DecodeError{message, path, category}):
//   from_str<T>(text, options)  decodes JSON text straight into T with a pull parser (no tree is built).
//                        Errors carry the place where they were detected, "{message} at line L
//                        column C": L counts from 1, C is the number of bytes of that line read
//                        so far (0 before the first byte). Syntax errors are placed where the
//                        parser stood; a type's own complaint (missing field, invalid type, ...)
//                        is placed where the parser stood when it was handed back through the
//                        value being read, as the serde-style reader does ("missing field `x` at
//                        line 1 column 2" for "{}": just after the closing brace). Only blanks
//                        may follow the value ("trailing characters").
//                        ReadOptions{.refuse_nul = true} refuses any string, member names
//                        included, that holds U+0000 (written \u0000): "NUL character in
//                        string", a data error carrying the string's path with `nul` set. For
//                        text bound for PostgreSQL, whose text and jsonb values cannot hold it.
//   from_value<T>(value) decodes an already parsed boost::json::value: no positions; object
//                        members are visited in ascending byte order of their keys (so of two
//                        failing members, the one whose key sorts first is reported).
//   from_buffered<T>(b)  decodes a Buffered value (see below) kept from an earlier read.
//   parse(text)          from_str<boost::json::value>: the reader's nesting limit (below) instead
//                        of boost::json::parse's 32, a repeated key keeps its last value. Use
//                        it, not boost::json::parse, for text that from_value will read.
//   message  the full display text; path: where the failing value sits ("entries[1].name"),
//   empty at the top; category: syntax (malformed JSON), eof (it ended early) or data (valid
//   JSON of the wrong shape) — an HTTP body reader answers 400 for the first two, 422 for data.
//
// Writing:
//   to_string(v)         compact text: no blanks; strings escaped as \" \\ \b \f \n \r \t and
//                        \u00xx (lower-case hex) for the other control characters; everything
//                        else, non-ASCII and U+007F included, as its UTF-8 bytes (bytes that are
//                        not valid UTF-8 come out as U+FFFD). Floats in shortest round-trip form
//                        ("1.0", "0.1", "1e300"); NaN and infinities as null.
//   to_value(v)          the same document as a boost::json::value.
//   Members of a boost::json::object are always written in ascending byte order of their keys,
//   at every depth: an object assembled member by member (answers, audit details, payloads,
//   journals; see set()) reads the same whatever order it was filled in. Described structs are
//   written in declaration order; std::map in key order.
//
// Message texts (those of the widely used serde-style reader):
//   missing field `x` / duplicate field `x` / unknown field `x`, expected `a` or `b`
//   invalid type: {found}, expected {what}       found: null, boolean `true`, integer `5`,
//                                                floating point `1.5`, string "abc", sequence, map
//   invalid value: integer `300`, expected u8 / invalid length 2, expected struct P with 3 elements
//   unknown variant `x`, expected `a` / `a` or `b` / one of `a`, `b`, `c`
//   EOF while parsing a value|a list|an object|a string / trailing characters / trailing comma /
//   expected value / expected `:` / expected `,` or `]` / key must be a string / invalid number /
//   number out of range / invalid escape / recursion limit exceeded. The nesting limit is the
//   reference reader's 128: the 128th open bracket fails ("[" x 129 -> "recursion limit exceeded
//   at line 1 column 128"), 127 levels are read. Skipped (unknown) members have no limit.
//
// Supported types (decode and encode):
//   bool ("a boolean"); every integer type (JSON integers in range: a fraction or exponent is an
//   invalid type, out of range an invalid value; expected "u8" ... "i64"); float ("f32"), double
//   ("f64"); std::string ("a string"); boost::uuids::uuid ("a formatted UUID string"; parse
//   failures "UUID parsing failed: {}"; written lower-case hyphenated); hv::TimePoint (RFC 3339,
//   written in UTC with 0, 3 or 6 fraction digits); std::optional<T> (absent or null -> nullopt;
//   written as null unless skipped, see Traits); std::optional<std::optional<T>>, the member of
//   a change that tells keeping from clearing (absent -> nullopt, null -> an engaged empty
//   optional, a value -> engaged holding it; written as null unless it holds a value);
//   std::vector<T> ("a sequence");
//   std::map<std::string, T> ("a map"); boost::json::value / object / array; described structs
//   (BOOST_DESCRIBE_STRUCT); described enums (BOOST_DESCRIBE_ENUM, enumerator name == wire name;
//   read from "name" or {"name": null}); std::variant of described structs (tagged, see Traits).
//
// Described structs: an object by key (members in any order; unknown members skipped unless
// deny_unknown_members; a member given twice refused; the first missing required member in
// declaration order is reported once every present member has decoded; std::optional and
// `defaulted` members may be absent), or an array of the member values in declaration order
// ("invalid length {n}, expected struct X with N elements"; only `defaulted` members may be left
// off its end). Anything else: "invalid type: {}, expected struct X". A struct without members
// takes any object and the empty array. Types must be default constructible.
//
// Per-type options: specialise hv::json::Traits<T> (at namespace scope, outside your own
// namespace); every member is optional:
//   template <> struct hv::json::Traits<jobs::provision_site::Payload> {
//     static constexpr std::string_view name = "Payload";      // "struct Payload" in messages
//                                                               // (default: the C++ type name)
//     static constexpr bool deny_unknown_members = true;        // "unknown field `x`, expected ..."
//     static constexpr std::string_view rename(std::string_view member) {   // wire names
//       return member == "type_" ? "type" : member; }
//     static constexpr bool defaulted(std::string_view member) {  // may be absent, also from the
//       return member == "host_id"; }                             // end of the array form
//     static constexpr bool skip_if_none(std::string_view member) {  // an empty optional member
//       return true; }                                                // is left out when writing
//   };
// For a std::variant<A, B, ...> (alternatives are described structs: one without members is a
// unit variant; with external or no tagging any other type is a newtype variant):
//   template <> struct hv::json::Traits<jobs::kinds::x::Step> {
//     static constexpr std::string_view name = "Step";          // "internally tagged enum Step",
//                                                               // "struct variant Step::QuotaSet"
//     static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;  // default external
//     static constexpr std::string_view tag = "kind";          // internal tagging only
//     static constexpr std::array<std::string_view, 2> variants = {"quota_set", "uid_freed"};
//   };
//   Without `variants` the wire names are the alternatives' type names (QuotaSet), in snake_case
//   for internal tagging (quota_set). Forms:
//   internal  {"kind":"quota_set", fields...} or ["quota_set", fields...]; the other members are
//             set aside and then read as the variant's fields ("missing field `kind`",
//             "invalid type: {}, expected internally tagged enum Step", "variant identifier");
//   external  "UnitName", {"UnitName": null}, {"Name": {fields}}, {"Name": [fields]}, {"Name": v};
//   untagged  the first alternative that decodes, else "data did not match any variant of
//             untagged enum Step".
//
// Own types: specialise hv::json::Codec<T> with
//   static bool decode(hv::json::Deserializer& d, T& out);   // false: the error is in d.ctx
//   static void encode(hv::json::Writer& w, const T& v);
// Most codecs delegate: `return hv::json::decode(d, out.value);` / `hv::json::encode(w, v.value);`
// (an id wrapper that reads as a UUID), or read a string and judge it (a closed set of names):
//   return hv::json::decode_str(d, "a PHP version", [&](hv::json::Ctx& c, std::string_view s) {
//     if (s == "8.3") { out = Php::v83; return true; }
//     return c.invalid_value(hv::json::Unexpected::str(s), "a PHP version"); });
// Lower-level codecs implement a hv::json::Visitor and call d.deserialize_xxx(visitor).
//
// Example:
//   struct Payload { boost::uuids::uuid site_id; std::string domain; std::optional<int64_t> n; };
//   BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, domain, n))
//   auto p = hv::json::from_str<Payload>(R"({"domain":"a.example"})");
//   // p.error().message == "missing field `site_id` at line 1 column 22"
//   auto q = hv::json::from_value<Payload>(row_payload);     // "missing field `site_id`"
//   std::string text = hv::json::to_string(*q);              // {"site_id":"…","domain":"…","n":null}
//   boost::json::object details;                             // written with sorted keys
//   hv::json::set(details, "user_id", user_id);
//   hv::json::set(details, "account_id", account_id);
//   std::string body = hv::json::to_string(details);         // {"account_id":…,"user_id":…}
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace hv::json {

struct DecodeError {
  // syntax: malformed JSON; eof: the text ended early; data: valid JSON of the wrong shape.
  enum class Category { syntax, eof, data };
  std::string message;  // the full display text, position included when decoding text
  std::string path;     // where the failing value sits ("items[2].name"); empty at the top
  Category category = Category::data;
  bool nul = false;     // a string held U+0000 and the reader refuses it (ReadOptions)
};

struct ReadOptions {
  bool refuse_nul = false;  // see from_str
};

// A non-owning reference to a callable (used for the decoding callbacks).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------------------------
// Decoding machinery. A Deserializer is one value of the source (text or tree); a Visitor says
// what the decoded type accepts. Everything returns false on failure, with the error in the Ctx.

// The found value of "invalid type: {}, expected {}" / "invalid value: {}, expected {}".
struct Unexpected {
  enum class Kind : std::uint8_t {
    boolean, unsigned_int, signed_int, floating, str, unit, option, seq, map,
    enumeration, unit_variant, newtype_variant, tuple_variant, struct_variant, other
  };
  Kind kind = Kind::unit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s = {};  // str: the string; other: the text

  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
  static Unexpected boolean(bool v) {
    Unexpected u = of(Kind::boolean);
    u.b = v;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u = of(Kind::unsigned_int);
    u.u = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u = of(Kind::signed_int);
    u.i = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u = of(Kind::floating);
    u.f = v;
    return u;
  }
  static Unexpected str(std::string_view v) {
    Unexpected u = of(Kind::str);
    u.s = v;
    return u;
  }
  static Unexpected other(std::string_view text) {
    Unexpected u = of(Kind::other);
    u.s = text;
    return u;
  }
};

// How a JSON value shows in "invalid type" messages (a non-negative integer as unsigned).
Unexpected unexpected_of(const boost::json::value& v);
// "string \"abc\"", "integer `5`", "floating point `1.5`", "null", "map", ...
std::string describe(const Unexpected& u);

// The decoding context: holds the first error of a decode.
class Ctx {
 public:
  // Each returns false, so a visitor can `return c.missing_field("x");`.
  bool custom(std::string message);
  bool invalid_type(const Unexpected& found, std::string_view expected);
  bool invalid_value(const Unexpected& found, std::string_view expected);
  bool invalid_length(std::size_t len, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_field(std::string_view name, std::span<const std::string_view> expected);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected);

  bool failed() const { return failed_; }

  // Used by the sources (json.cpp).
  struct Pos {
    std::size_t line = 0, column = 0;
  };
  void syntax(std::string_view code, DecodeError::Category category, Pos pos);
  bool positioned() const { return positioned_; }
  void set_position(Pos pos);
  void push_path_key(std::string_view key);
  void push_path_index(std::size_t index);
  void clear();
  DecodeError take_error();
  // The refusal of a string holding U+0000 (ReadOptions::refuse_nul).
  bool nul_in_string();
  bool track_path = true;
  bool refuse_nul = false;

 private:
  bool failed_ = false;
  bool positioned_ = false;
  Pos pos_;
  DecodeError::Category category_ = DecodeError::Category::data;
  bool nul_ = false;
  std::string message_;
  std::vector<std::string> path_;  // innermost first
};

class Deserializer;
class SeqAccess;
class MapAccess;
class EnumAccess;

using Seed = FnRef<bool(Deserializer&)>;

class Visitor {
 public:
  // What the type expects, for "invalid type: {}, expected {}" ("a string", "struct Payload").
  virtual std::string expecting() const = 0;
  virtual bool visit_bool(Ctx& c, bool v);
  virtual bool visit_i64(Ctx& c, std::int64_t v);
  virtual bool visit_u64(Ctx& c, std::uint64_t v);
  virtual bool visit_f64(Ctx& c, double v);
  virtual bool visit_str(Ctx& c, std::string_view v);
  virtual bool visit_unit(Ctx& c);  // JSON null
  virtual bool visit_none(Ctx& c);
  virtual bool visit_some(Ctx& c, Deserializer& d);
  virtual bool visit_seq(Ctx& c, SeqAccess& seq);
  virtual bool visit_map(Ctx& c, MapAccess& map);
  virtual bool visit_enum(Ctx& c, EnumAccess& e);

 protected:
  ~Visitor() = default;
};

class SeqAccess {
 public:
  Ctx& ctx;
  explicit SeqAccess(Ctx& c) : ctx(c) {}
  // 1: the next element was decoded by `seed`; 0: no more elements; -1: failed.
  virtual int next_element(Seed seed) = 0;
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }

 protected:
  ~SeqAccess() = default;
};

class MapAccess {
 public:
  Ctx& ctx;
  explicit MapAccess(Ctx& c) : ctx(c) {}
  // 1: `key` holds the next key (valid until the next call); 0: no more members; -1: failed.
  virtual int next_key(std::string_view& key) = 0;
  // Decodes the value of the key just read.
  virtual bool next_value(Seed seed) = 0;
  // Skips the value of the key just read.
  virtual bool skip_value() = 0;
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }

 protected:
  ~MapAccess() = default;
};

class EnumAccess {
 public:
  Ctx& ctx;
  explicit EnumAccess(Ctx& c) : ctx(c) {}
  // Reads the variant's name with an identifier visitor.
  virtual bool variant(Visitor& identifier) = 0;
  virtual bool unit_variant() = 0;
  virtual bool newtype_variant(Seed seed) = 0;
  virtual bool struct_variant(Visitor& v) = 0;

 protected:
  ~EnumAccess() = default;
};

class Deserializer {
 public:
  Ctx& ctx;
  explicit Deserializer(Ctx& c) : ctx(c) {}
  virtual bool deserialize_any(Visitor& v) = 0;
  virtual bool deserialize_bool(Visitor& v) = 0;
  virtual bool deserialize_i64(Visitor& v) = 0;  // every integer and float width
  virtual bool deserialize_u64(Visitor& v) = 0;
  virtual bool deserialize_f64(Visitor& v) = 0;
  virtual bool deserialize_str(Visitor& v) = 0;
  virtual bool deserialize_identifier(Visitor& v) = 0;
  virtual bool deserialize_option(Visitor& v) = 0;
  virtual bool deserialize_unit(Visitor& v) = 0;
  virtual bool deserialize_seq(Visitor& v) = 0;
  virtual bool deserialize_map(Visitor& v) = 0;
  virtual bool deserialize_struct(Visitor& v) = 0;
  virtual bool deserialize_enum(Visitor& v) = 0;
  virtual bool deserialize_ignored_any() = 0;

 protected:
  ~Deserializer() = default;
};

// ---------------------------------------------------------------------------------------------
// Writing. Writer implementations: StringWriter (compact text) and the tree builder of to_value.

class Writer {
 public:
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void f64(double v) = 0;
  virtual void f32(float v) = 0;
  virtual void string(std::string_view v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void value(const boost::json::value& v) = 0;  // objects with sorted keys

 protected:
  ~Writer() = default;
};

// Appends compact JSON text to a string; commas are placed by the writer.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void null() override;
  void boolean(bool v) override;
  void i64(std::int64_t v) override;
  void u64(std::uint64_t v) override;
  void f64(double v) override;
  void f32(float v) override;
  void string(std::string_view v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void value(const boost::json::value& v) override;

 private:
  void sep();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Per-type options and codecs.

template <class T>
struct Traits {};

enum class Tagging { internal, external, untagged };

template <class T>
struct Codec;

template <class T>
bool decode(Deserializer& d, T& out) {
  return Codec<T>::decode(d, out);
}
template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

// Reads a JSON string and hands it to `judge`, which accepts it (true) or reports why not.
bool decode_str(Deserializer& d, std::string_view expected,
                FnRef<bool(Ctx&, std::string_view)> judge);

// Rust-style debug quoting, as used in "string \"...\"": quotes, \" \\ \t \r \n \0, other
// control and non-printable characters as \u{hex}.
std::string debug_quote(std::string_view s);

// Shortest round-trip rendering of a float as the writer prints it ("1.0", "1e300").
std::string format_f64(double v);
std::string format_f32(float v);

// UUIDs and times in their text forms.
std::string format_uuid(const boost::uuids::uuid& u);          // lower-case hyphenated
std::optional<boost::uuids::uuid> parse_uuid(std::string_view s, std::string* why = nullptr);
std::string format_time(TimePoint t);                            // "2026-01-02T03:04:05.123Z"
std::optional<TimePoint> parse_time(std::string_view s, std::string* why = nullptr);

class Buffered;
namespace detail {
struct Content;
bool decode_buffered(Deserializer& d, Buffered& out);
void encode_buffered(Writer& w, const Buffered& b);
bool run_buffered(const Buffered& b, FnRef<bool(Deserializer&)> decode, DecodeError& err);
}  // namespace detail

// A JSON value held as it was read, members in arrival order and repeated keys kept: decode into
// it first and then into one or more types with from_buffered, when the shape is decided after
// looking (a reply read as one kind or another). from_buffered follows the rules the tagged and
// untagged variants use for what they set aside: objects in arrival order, a repeated known
// member refused, {} accepted where null (a unit) is expected, "string or map" for enums, no
// positions.
class Buffered {
 public:
  Buffered();
  ~Buffered();
  Buffered(Buffered&&) noexcept;
  Buffered& operator=(Buffered&&) noexcept;

 private:
  friend bool detail::decode_buffered(Deserializer& d, Buffered& out);
  friend void detail::encode_buffered(Writer& w, const Buffered& b);
  friend bool detail::run_buffered(const Buffered& b, FnRef<bool(Deserializer&)> decode,
                                   DecodeError& err);
  std::unique_ptr<detail::Content> content_;
};

namespace detail {

// Drivers (json.cpp).
bool run_text(std::string_view text, FnRef<bool(Deserializer&)> decode, DecodeError& err,
              ReadOptions options = {});
bool run_value(const boost::json::value& v, FnRef<bool(Deserializer&)> decode, DecodeError& err);
void write_to_value(FnRef<void(Writer&)> write, boost::json::value& out);

bool decode_bool(Deserializer& d, bool& out);
bool decode_i64(Deserializer& d, std::int64_t& out, std::int64_t min, std::int64_t max,
                std::string_view expected);
bool decode_u64(Deserializer& d, std::uint64_t& out, std::uint64_t max, std::string_view expected);
bool decode_f64(Deserializer& d, double& out, std::string_view expected);
bool decode_string(Deserializer& d, std::string& out);
bool decode_uuid(Deserializer& d, boost::uuids::uuid& out);
bool decode_time(Deserializer& d, TimePoint& out);
bool decode_json_value(Deserializer& d, boost::json::value& out);
bool decode_json_object(Deserializer& d, boost::json::object& out);
bool decode_json_array(Deserializer& d, boost::json::array& out);
void encode_json_object(Writer& w, const boost::json::object& v);
void encode_uuid(Writer& w, const boost::uuids::uuid& v);
void encode_time(Writer& w, TimePoint v);

// The unqualified name of a type, from the compiler's function signature.
template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  const auto start = p.find("T = ");
  if (start == std::string_view::npos) return "value";
  p.remove_prefix(start + 4);
  const auto end = p.find_first_of(";]");
  p = p.substr(0, end);
  std::size_t depth = 0, last = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '<') ++depth;
    else if (p[i] == '>') --depth;
    else if (depth == 0 && p[i] == ':' && i + 1 < p.size() && p[i + 1] == ':') last = i + 2;
  }
  return p.substr(last);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view name_of() {
  if constexpr (requires { Traits<T>::name; }) {
    return Traits<T>::name;
  } else {
    return type_name<T>();
  }
}

// One member of a described struct, type-erased for the generic struct code in json.cpp.
struct FieldInfo {
  std::string_view name;  // wire name
  bool (*decode)(Deserializer&, void* obj);
  void (*encode)(Writer&, const void* obj);
  bool (*is_none)(const void* obj);  // null for non-optional members
  bool required;                     // absence is "missing field"
  bool defaulted;                    // may be left off the array form's end
  bool skip_if_none;
};

struct StructInfo {
  std::string_view name;  // "Payload"
  std::span<const FieldInfo> fields;
  bool deny_unknown;
};

bool decode_struct(Deserializer& d, const StructInfo& info, void* obj, std::string_view variant_of);
void encode_struct(Writer& w, const StructInfo& info, const void* obj, bool braces);

template <class T, class D>
bool decode_member(Deserializer& d, void* obj) {
  return ::hv::json::decode(d, static_cast<T*>(obj)->*D::pointer);
}
template <class T, class D>
void encode_member(Writer& w, const void* obj) {
  ::hv::json::encode(w, static_cast<const T*>(obj)->*D::pointer);
}
template <class T, class D>
bool member_is_none(const void* obj) {
  return !(static_cast<const T*>(obj)->*D::pointer).has_value();
}

template <class T>
constexpr std::string_view member_wire_name(std::string_view member) {
  if constexpr (requires { Traits<T>::rename(member); }) {
    return Traits<T>::rename(member);
  } else {
    return member;
  }
}
template <class T>
constexpr bool member_defaulted(std::string_view member) {
  if constexpr (requires { Traits<T>::defaulted(member); }) {
    return Traits<T>::defaulted(member);
  } else {
    return false;
  }
}
template <class T>
constexpr bool member_skip_if_none(std::string_view member) {
  if constexpr (requires { Traits<T>::skip_if_none(member); }) {
    return Traits<T>::skip_if_none(member);
  } else {
    return false;
  }
}

template <class T, class D>
constexpr FieldInfo make_field() {
  using M = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;
  constexpr bool optional = is_optional<M>::value;
  FieldInfo f{};
  f.name = member_wire_name<T>(D::name);
  f.decode = &decode_member<T, D>;
  f.encode = &encode_member<T, D>;
  if constexpr (optional) f.is_none = &member_is_none<T, D>;
  f.defaulted = member_defaulted<T>(D::name);
  f.required = !optional && !f.defaulted;
  f.skip_if_none = optional && member_skip_if_none<T>(D::name);
  return f;
}

template <class T, template <class...> class L, class... D>
constexpr auto make_fields(L<D...>) {
  return std::array<FieldInfo, sizeof...(D)>{make_field<T, D>()...};
}

template <class T>
using members_of = boost::describe::describe_members<
    T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
inline constexpr auto fields_of = make_fields<T>(members_of<T>{});

template <class T>
constexpr bool deny_unknown_of() {
  if constexpr (requires { Traits<T>::deny_unknown_members; }) {
    return Traits<T>::deny_unknown_members;
  } else {
    return false;
  }
}

template <class T>
inline constexpr StructInfo struct_info{name_of<T>(), fields_of<T>, deny_unknown_of<T>()};

template <class T>
concept described_struct =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value;
template <class T>
concept described_enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

// Unit-only enums.
struct EnumInfo {
  std::string_view name;
  std::span<const std::string_view> names;
};
bool decode_enum(Deserializer& d, const EnumInfo& info, std::size_t& index);

template <class E, template <class...> class L, class... D>
constexpr auto enum_names(L<D...>) {
  return std::array<std::string_view, sizeof...(D)>{std::string_view(D::name)...};
}
template <class E, template <class...> class L, class... D>
constexpr auto enum_values(L<D...>) {
  return std::array<E, sizeof...(D)>{D::value...};
}
template <class E>
inline constexpr auto enum_names_of = enum_names<E>(boost::describe::describe_enumerators<E>{});
template <class E>
inline constexpr auto enum_values_of = enum_values<E>(boost::describe::describe_enumerators<E>{});

// Variants of described structs.
struct AltInfo {
  std::string_view type_name;     // "QuotaSet" (for "struct variant Step::QuotaSet")
  const StructInfo* fields;       // null for a newtype alternative
  bool (*decode_newtype)(Deserializer&, void* alt);
  void (*encode_newtype)(Writer&, const void* alt);
  void* (*emplace)(void* var);    // makes this alternative current; returns its storage
  const void* (*get)(const void* var);
};

struct VariantInfo {
  std::string_view name;
  Tagging tagging;
  std::string_view tag;
  std::span<const AltInfo> alts;
  std::span<const std::string_view> wire_names;  // one per alternative
};

bool decode_variant(Deserializer& d, const VariantInfo& info, void* var);
void encode_variant(Writer& w, const VariantInfo& info, const void* var, std::size_t index);

template <class V, std::size_t I>
void* variant_emplace(void* var) {
  auto& v = *static_cast<V*>(var);
  v.template emplace<I>();
  return &std::get<I>(v);
}
template <class V, std::size_t I>
const void* variant_get(const void* var) {
  return &std::get<I>(*static_cast<const V*>(var));
}
template <class A>
bool decode_alt_newtype(Deserializer& d, void* alt) {
  return ::hv::json::decode(d, *static_cast<A*>(alt));
}
template <class A>
void encode_alt_newtype(Writer& w, const void* alt) {
  ::hv::json::encode(w, *static_cast<const A*>(alt));
}

template <class V, std::size_t I>
constexpr AltInfo make_alt() {
  using A = std::variant_alternative_t<I, V>;
  AltInfo a{};
  a.type_name = name_of<A>();
  if constexpr (described_struct<A>) {
    a.fields = &struct_info<A>;
  } else {
    a.decode_newtype = &decode_alt_newtype<A>;
    a.encode_newtype = &encode_alt_newtype<A>;
  }
  a.emplace = &variant_emplace<V, I>;
  a.get = &variant_get<V, I>;
  return a;
}
template <class V, std::size_t... I>
constexpr auto make_alts(std::index_sequence<I...>) {
  return std::array<AltInfo, sizeof...(I)>{make_alt<V, I>()...};
}
template <class V>
inline constexpr auto alts_of = make_alts<V>(std::make_index_sequence<std::variant_size_v<V>>{});

// Wire names of the alternatives: Traits<V>::variants, else the type names (snake_case for
// internal tagging), made at compile time.
constexpr std::size_t snake_length(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') ++n;
  }
  return n;
}
template <class A, bool Snake>
struct derived_name {
  static constexpr std::string_view src = name_of<A>();
  static constexpr std::size_t len = Snake ? snake_length(src) : src.size();
  static constexpr std::array<char, len + 1> buf = [] {
    std::array<char, len + 1> b{};
    std::size_t j = 0;
    for (std::size_t i = 0; i < src.size(); ++i) {
      const char c = src[i];
      if (Snake && c >= 'A' && c <= 'Z') {
        if (i) b[j++] = '_';
        b[j++] = static_cast<char>(c - 'A' + 'a');
      } else {
        b[j++] = c;
      }
    }
    return b;
  }();
  static constexpr std::string_view value{buf.data(), len};
};
template <class V, bool Snake, std::size_t... I>
constexpr auto derived_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      derived_name<std::variant_alternative_t<I, V>, Snake>::value...};
}
template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { Traits<V>::tagging; }) return Traits<V>::tagging;
  else return Tagging::external;
}
template <class V>
inline constexpr auto wire_names_array = [] {
  if constexpr (requires { Traits<V>::variants; }) {
    static_assert(Traits<V>::variants.size() == std::variant_size_v<V>,
                  "one wire name per alternative");
    std::array<std::string_view, std::variant_size_v<V>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Traits<V>::variants[i];
    return out;
  } else {
    return derived_names<V, tagging_of<V>() == Tagging::internal>(
        std::make_index_sequence<std::variant_size_v<V>>{});
  }
}();

template <class V>
constexpr VariantInfo make_variant_info() {
  VariantInfo info{};
  info.name = name_of<V>();
  info.tagging = tagging_of<V>();
  if constexpr (requires { Traits<V>::tag; }) info.tag = Traits<V>::tag;
  info.alts = alts_of<V>;
  info.wire_names = wire_names_array<V>;
  return info;
}
template <class V>
inline constexpr VariantInfo variant_info = make_variant_info<V>();

template <class T, class Elem>
class SeqVisitor final : public Visitor {
 public:
  explicit SeqVisitor(T& out) : out_(out) {}
  std::string expecting() const override { return "a sequence"; }
  bool visit_seq(Ctx& c, SeqAccess& seq) override {
    if (auto hint = seq.size_hint()) out_.reserve(std::min<std::size_t>(*hint, 4096));
    for (;;) {
      Elem e{};
      const int r = seq.next_element([&](Deserializer& d) { return ::hv::json::decode(d, e); });
      if (r < 0) {
        if (c.track_path) c.push_path_index(out_.size());
        return false;
      }
      if (r == 0) return true;
      out_.push_back(std::move(e));
    }
  }

 private:
  T& out_;
};

template <class T>
class MapVisitor final : public Visitor {
 public:
  explicit MapVisitor(std::map<std::string, T>& out) : out_(out) {}
  std::string expecting() const override { return "a map"; }
  bool visit_map(Ctx& c, MapAccess& map) override {
    std::string_view k;
    for (;;) {
      const int r = map.next_key(k);
      if (r < 0) return false;
      if (r == 0) return true;
      std::string key(k);
      T value{};
      if (!map.next_value([&](Deserializer& d) { return ::hv::json::decode(d, value); })) {
        if (c.track_path) c.push_path_key(key);
        return false;
      }
      out_.insert_or_assign(std::move(key), std::move(value));
    }
  }

 private:
  std::map<std::string, T>& out_;
};

// null as "clear": the outer optional is engaged either way (see Codec below).
template <class T>
class PresenceVisitor final : public Visitor {
 public:
  explicit PresenceVisitor(std::optional<std::optional<T>>& out) : out_(out) {}
  std::string expecting() const override { return "option"; }
  bool visit_unit(Ctx&) override {
    out_.emplace();
    return true;
  }
  bool visit_none(Ctx&) override {
    out_.emplace();
    return true;
  }
  bool visit_some(Ctx&, Deserializer& d) override { return ::hv::json::decode(d, out_.emplace().emplace()); }

 private:
  std::optional<std::optional<T>>& out_;
};

template <class T>
class OptionVisitor final : public Visitor {
 public:
  explicit OptionVisitor(std::optional<T>& out) : out_(out) {}
  std::string expecting() const override { return "option"; }
  bool visit_unit(Ctx&) override {
    out_.reset();
    return true;
  }
  bool visit_none(Ctx&) override {
    out_.reset();
    return true;
  }
  bool visit_some(Ctx&, Deserializer& d) override { return ::hv::json::decode(d, out_.emplace()); }

 private:
  std::optional<T>& out_;
};

}  // namespace detail

// ---- Codecs of the supported types ----

template <>
struct Codec<bool> {
  static bool decode(Deserializer& d, bool& out) { return detail::decode_bool(d, out); }
  static void encode(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static constexpr std::string_view expected() {
    constexpr std::size_t bits = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>) {
      return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
    } else {
      return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
    }
  }
  static bool decode(Deserializer& d, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!detail::decode_i64(d, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              expected()))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!detail::decode_u64(d, v, std::numeric_limits<T>::max(), expected())) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct Codec<double> {
  static bool decode(Deserializer& d, double& out) { return detail::decode_f64(d, out, "f64"); }
  static void encode(Writer& w, double v) { w.f64(v); }
};
template <>
struct Codec<float> {
  static bool decode(Deserializer& d, float& out) {
    double v = 0;
    if (!detail::decode_f64(d, v, "f32")) return false;
    out = static_cast<float>(v);
    return true;
  }
  static void encode(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static bool decode(Deserializer& d, std::string& out) { return detail::decode_string(d, out); }
  static void encode(Writer& w, const std::string& v) { w.string(v); }
};

// Text views and literals can be written (not read: nothing would own the text).
template <>
struct Codec<std::string_view> {
  static void encode(Writer& w, std::string_view v) { w.string(v); }
};
template <>
struct Codec<const char*> {
  static void encode(Writer& w, const char* v) { w.string(v); }
};
template <std::size_t N>
struct Codec<char[N]> {
  static void encode(Writer& w, const char (&v)[N]) { w.string(std::string_view(v, N ? N - 1 : 0)); }
};

template <>
struct Codec<boost::uuids::uuid> {
  static bool decode(Deserializer& d, boost::uuids::uuid& out) { return detail::decode_uuid(d, out); }
  static void encode(Writer& w, const boost::uuids::uuid& v) { detail::encode_uuid(w, v); }
};

template <>
struct Codec<TimePoint> {
  static bool decode(Deserializer& d, TimePoint& out) { return detail::decode_time(d, out); }
  static void encode(Writer& w, TimePoint v) { detail::encode_time(w, v); }
};

template <>
struct Codec<boost::json::value> {
  static bool decode(Deserializer& d, boost::json::value& out) {
    return detail::decode_json_value(d, out);
  }
  static void encode(Writer& w, const boost::json::value& v) { w.value(v); }
};

template <>
struct Codec<boost::json::object> {
  static bool decode(Deserializer& d, boost::json::object& out) {
    return detail::decode_json_object(d, out);
  }
  static void encode(Writer& w, const boost::json::object& v) { detail::encode_json_object(w, v); }
};

template <>
struct Codec<boost::json::array> {
  static bool decode(Deserializer& d, boost::json::array& out) {
    return detail::decode_json_array(d, out);
  }
  static void encode(Writer& w, const boost::json::array& v) {
    w.begin_array();
    for (const auto& e : v) w.value(e);
    w.end_array();
  }
};

template <>
struct Codec<Buffered> {
  static bool decode(Deserializer& d, Buffered& out) { return detail::decode_buffered(d, out); }
  static void encode(Writer& w, const Buffered& v) { detail::encode_buffered(w, v); }  // as read
};

template <class T>
struct Codec<std::optional<T>> {
  static bool decode(Deserializer& d, std::optional<T>& out) {
    detail::OptionVisitor<T> v(out);
    return d.deserialize_option(v);
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) ::hv::json::encode(w, *v);
    else w.null();
  }
};

// A member present as null is told apart from an absent one: the decoder only reaches a member
// that is present, so an absent member keeps its nullopt.
template <class T>
struct Codec<std::optional<std::optional<T>>> {
  static bool decode(Deserializer& d, std::optional<std::optional<T>>& out) {
    detail::PresenceVisitor<T> v(out);
    return d.deserialize_option(v);
  }
  static void encode(Writer& w, const std::optional<std::optional<T>>& v) {
    if (v && *v) ::hv::json::encode(w, **v);
    else w.null();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool decode(Deserializer& d, std::vector<T, A>& out) {
    out.clear();
    detail::SeqVisitor<std::vector<T, A>, T> v(out);
    return d.deserialize_seq(v);
  }
  static void encode(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) ::hv::json::encode(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool decode(Deserializer& d, std::map<std::string, T>& out) {
    out.clear();
    detail::MapVisitor<T> v(out);
    return d.deserialize_map(v);
  }
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      ::hv::json::encode(w, e);
    }
    w.end_object();
  }
};

template <class T>
  requires detail::described_struct<T>
struct Codec<T> {
  static bool decode(Deserializer& d, T& out) {
    return detail::decode_struct(d, detail::struct_info<T>, &out, {});
  }
  static void encode(Writer& w, const T& v) {
    detail::encode_struct(w, detail::struct_info<T>, &v, true);
  }
};

template <class E>
  requires detail::described_enum<E>
struct Codec<E> {
  static constexpr detail::EnumInfo info{detail::name_of<E>(), detail::enum_names_of<E>};
  static bool decode(Deserializer& d, E& out) {
    std::size_t index = 0;
    if (!detail::decode_enum(d, info, index)) return false;
    out = detail::enum_values_of<E>[index];
    return true;
  }
  static void encode(Writer& w, E v) {
    const auto& values = detail::enum_values_of<E>;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == v) return w.string(detail::enum_names_of<E>[i]);
    }
    w.null();  // a value outside the described set
  }
};

template <class... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static_assert(detail::tagging_of<V>() != Tagging::internal || (detail::described_struct<A> && ...),
                "internally tagged alternatives must be described structs");
  static bool decode(Deserializer& d, V& out) {
    return detail::decode_variant(d, detail::variant_info<V>, &out);
  }
  static void encode(Writer& w, const V& v) {
    detail::encode_variant(w, detail::variant_info<V>, &v, v.index());
  }
};

// Name of an enumerator of a described enum ("" when outside the set).
template <class E>
  requires detail::described_enum<E>
constexpr std::string_view enum_name(E v) {
  const auto& values = detail::enum_values_of<E>;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == v) return detail::enum_names_of<E>[i];
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Entry points.

template <class T>
Result<T, DecodeError> from_str(std::string_view text, ReadOptions options = {}) {
  Result<T, DecodeError> out(std::in_place);
  DecodeError err;
  if (!detail::run_text(text, [&](Deserializer& d) { return ::hv::json::decode(d, *out); }, err, options))
    return std::unexpected(std::move(err));
  return out;
}

template <class T>
Result<T, DecodeError> from_value(const boost::json::value& v) {
  Result<T, DecodeError> out(std::in_place);
  DecodeError err;
  if (!detail::run_value(v, [&](Deserializer& d) { return ::hv::json::decode(d, *out); }, err))
    return std::unexpected(std::move(err));
  return out;
}

template <class T>
Result<T, DecodeError> from_buffered(const Buffered& b) {
  Result<T, DecodeError> out(std::in_place);
  DecodeError err;
  if (!detail::run_buffered(b, [&](Deserializer& d) { return ::hv::json::decode(d, *out); }, err))
    return std::unexpected(std::move(err));
  return out;
}

Result<boost::json::value, DecodeError> parse(std::string_view text);

template <class T>
std::string to_string(const T& v) {
  std::string out;
  out.reserve(128);
  StringWriter w(out);
  ::hv::json::encode(w, v);
  return out;
}
std::string to_string(const boost::json::value& v);

template <class T>
boost::json::value to_value(const T& v) {
  boost::json::value out;
  detail::write_to_value([&](Writer& w) { ::hv::json::encode(w, v); }, out);
  return out;
}

// Sets `key` of an object (replacing an earlier value): the member-by-member way to build
// answers and details; to_string writes the members in ascending byte order of their keys.
template <class T>
void set(boost::json::object& obj, std::string_view key, const T& v);
void set_value(boost::json::object& obj, std::string_view key, boost::json::value v);

template <class T>
void set(boost::json::object& obj, std::string_view key, const T& v) {
  set_value(obj, key, to_value(v));
}

}  // namespace hv::json
