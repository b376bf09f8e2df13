// Names, the request writer and the diagnostic renderings of the helper protocol.
#include "common/json.hpp"
#include "common/text.hpp"
#include "helper_client/detail/describe.hpp"
#include "helper_client/protocol.hpp"
#include "helper_client/wire_string.hpp"

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <charconv>

namespace helper_client {

namespace detail {

// Puts an underscore before each ASCII capital except one at index 0, then lowers it: "FsEntry"
// becomes "fs_entry". A run of capitals is split letter by letter, so "ABc" becomes "a_bc"; digits
// pass through with no underscore.
std::string snake_case(std::string_view pascal) {
  std::string out;
  out.reserve(pascal.size() + 8);
  for (std::size_t i = 0; i < pascal.size(); ++i) {
    const char c = pascal[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

namespace {

using detail::snake_case;

// The three verb arrays are parallel and indexed by the numeric value of a Verb, the two kind
// arrays by that of a ResponseKind. Lookups cast the enumerator straight to an index, so the
// enumerators must run from 0 in the order of the macro lists that fill the tables.
struct NameTables {
  std::array<std::string, verb_count> verb_pascal;
  std::array<std::string, verb_count> verb_wire;
  std::array<ResponseKind, verb_count> answer;
  std::array<std::string, kind_count> kind_pascal;
  std::array<std::string, kind_count> kind_wire;
};

// The tables are built on the first call, which the language makes thread-safe for a
// function-local static, and are not changed afterwards. The name functions below can therefore
// return views into these strings without copying them.
const NameTables& names() {
  static const NameTables t = [] {
    NameTables n;
    std::size_t i = 0;
// Each expansion fills slot `i` and steps on, so a verb's place in the list decides its index.
// Nothing checks `i` against the array size here: the list must not have more entries than
// verb_count.
#define HV_X(V, K)                             \
  n.verb_pascal[i] = #V;                       \
  n.verb_wire[i] = snake_case(#V);             \
  n.answer[i] = ResponseKind::K;               \
  ++i;
    HV_HELPER_VERBS(HV_X)
#undef HV_X
    i = 0;
#define HV_X(K)                    \
  n.kind_pascal[i] = #K;           \
  n.kind_wire[i] = snake_case(#K); \
  ++i;
    HV_HELPER_KINDS(HV_X)
#undef HV_X
    return n;
  }();
  return t;
}

// These compare counts alone. Two entries swapped in a variant but not in the macro list would
// still compile, and a name would then be looked up under the wrong index.
static_assert(std::variant_size_v<Request::Variant> == verb_count);
static_assert(std::variant_size_v<Response::Variant> == kind_count);

// ---------------------------------------------------------------------------------------------
// The request writer.

class Writer {
 public:
  Writer() { out_.reserve(128); }

  // Text added through this reference goes out as it is, with no escaping or UTF-8 check; the
  // caller must add only well-formed JSON.
  std::string& out() { return out_; }
  // An error does not stop the writing. Later calls go on appending, so the text is of no use once
  // this is true and has to be dropped.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Invalid UTF-8 writes nothing at all, not even the quotes, and records `what_invalid`. Only the
  // first such message is kept, so the error names the earliest bad value in member order.
  void string(std::string_view s, const char* what_invalid) {
    if (!hv::text::is_valid_utf8(s)) {
      if (error_.empty()) error_ = what_invalid;
      return;
    }
    out_ += '"';
    for (char ch : s) {
      // Unsigned, because where char is signed a byte of 0x80 or more would be negative, pass the
      // `c < 0x20` test and index `hex` out of range.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  void unsigned_number(std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // need not be looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  // Picks the wire form at compile time and recurses through optionals, vectors and records. The
  // bool test must come before the integer one: bool is itself an unsigned integral type and would
  // be written as 1 or 0. Signed integers have no integer branch here.
  template <class T>
  void value(const T& v) {
    using detail::is_optional, detail::is_vector, detail::is_secret;
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      unsigned_number(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(v, "string contains invalid UTF-8 characters");
    } else if constexpr (std::is_same_v<T, Path>) {
      string(v.native(), "path contains invalid UTF-8 characters");
    } else if constexpr (std::is_same_v<T, Bytes>) {
      out_ += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ',';
        unsigned_number(v[i]);
      }
      out_ += ']';
    } else if constexpr (is_secret<T>::value) {
      // The wire carries the secret's real value; only the Renderer below hides it.
      value(v.value);
    } else if constexpr (is_optional<T>::value) {
      // An absent optional still has its key written by members(), so it reaches the other side as
      // "key":null and is not left out.
      if (v) value(*v);
      else out_ += "null";
    } else if constexpr (is_vector<T>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += ',';
        first = false;
        value(e);
      }
      out_ += ']';
    } else if constexpr (detail::is_described_enum_v<T>) {
      out_ += '"';
      // The index is not checked: the value must be a declared enumerator. The name is written
      // without escaping.
      out_ += detail::enum_wire_names<T>()[static_cast<std::size_t>(v)];
      out_ += '"';
    } else if constexpr (detail::is_record_v<T>) {
      out_ += '{';
      members(v, true);
      out_ += '}';
    } else {
      // The condition depends on T so that it fails only when this branch is instantiated for an
      // unsupported type, not whenever the template is parsed.
      static_assert(sizeof(T) == 0, "no wire form for this type");
    }
  }

  // Writes "key":value for each member, with a comma before each unless `first`.
  template <class T>
  void members(const T& rec, bool first) {
    detail::for_each_member(rec, [&](std::string_view key, const auto& m) {
      if (!first) out_ += ',';
      first = false;
      out_ += '"';
      out_ += key;  // keys are our own identifiers: nothing to escape
      out_ += "\":";
      value(m);
    });
  }

 private:
  std::string out_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Diagnostic renderings.

enum class RenderMode { Response, Request };

// Builds text for people, not for a parser. The mode changes how Bytes are shown and nothing else.
class Renderer {
 public:
  explicit Renderer(RenderMode mode) : mode_(mode) {}
  std::string out;

  template <class T>
  void value(const T& v) {
    using detail::is_optional, detail::is_vector, detail::is_secret;
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out += quote_debug(v);
    } else if constexpr (std::is_same_v<T, Path>) {
      out += quote_debug(v.native());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      // A request shows just the size of its byte strings, such as <3 bytes>, while a response
      // lists them in full, as [1, 2, 3].
      if (mode_ == RenderMode::Request) {
        out += '<' + std::to_string(v.size()) + " bytes>";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
      }
      out += ']';
    } else if constexpr (is_secret<T>::value) {
      // Applies in both modes, and the value is never read. An absent optional secret still shows
      // as null, so the output does tell whether one was given.
      out += "<redacted>";
    } else if constexpr (is_optional<T>::value) {
      if (v) value(*v);
      else out += "null";
    } else if constexpr (is_vector<T>::value) {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        value(e);
      }
      out += ']';
    } else if constexpr (detail::is_described_enum_v<T>) {
      out += detail::enum_diag_name(v);
    } else if constexpr (detail::is_record_v<T>) {
      record(detail::record_name<T>(), v);
    } else {
      static_assert(sizeof(T) == 0, "no rendering for this type");
    }
  }

  template <class T>
  void record(std::string_view name, const T& rec) {
    out += name;
    if constexpr (detail::member_count<T>() == 0) return;
    // A reply whose members are all optional and absent reads as the bare kind.
    bool all_absent = true;
    // One member that is not optional is enough to keep the braces, even when its value is empty.
    // With two optional members, both absent gives "Name", and only the second set to 3 gives
    // "Name { a: null, b: 3 }".
    detail::for_each_member(rec, [&](std::string_view, const auto& m) {
      if constexpr (detail::is_optional<std::remove_cvref_t<decltype(m)>>::value) {
        // Tests presence, not the value held: an optional bool set to false counts as present.
        if (m) all_absent = false;
      } else {
        all_absent = false;
      }
    });
    if (all_absent) return;
    out += " { ";
    bool first = true;
    detail::for_each_member(rec, [&](std::string_view key, const auto& m) {
      if (!first) out += ", ";
      first = false;
      out += key;
      out += ": ";
      value(m);
    });
    out += " }";
  }

 private:
  RenderMode mode_;
};

}  // namespace

Request::Request() = default;
// One constructor for each verb's parameter type. The alternative is chosen by type, which
// compiles only if that type occurs exactly once in the variant.
#define HV_X(V, K) \
  Request::Request(req::V params) : v_(std::in_place_type<req::V>, std::move(params)) {}
HV_HELPER_VERBS(HV_X)
#undef HV_X
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;
// Two requests are equal when they hold the same alternative and its parameters compare equal.
bool operator==(const Request& a, const Request& b) { return a.v_ == b.v_; }

Response::Response() = default;
#define HV_X(K) \
  Response::Response(resp::K kind) : v_(std::in_place_type<resp::K>, std::move(kind)) {}
HV_HELPER_KINDS(HV_X)
#undef HV_X
Response::Response(const Response&) = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(const Response&) = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;
bool operator==(const Response& a, const Response& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------------

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `v` must be a declared enumerator, as the index is not checked. The same holds for the four
// lookups after it.
std::string_view verb_wire_name(Verb v) { return names().verb_wire[static_cast<std::size_t>(v)]; }
std::string_view verb_name(Verb v) { return names().verb_pascal[static_cast<std::size_t>(v)]; }
std::string_view kind_wire_name(ResponseKind k) {
  return names().kind_wire[static_cast<std::size_t>(k)];
}
std::string_view kind_name(ResponseKind k) { return names().kind_pascal[static_cast<std::size_t>(k)]; }
ResponseKind answering_kind(Verb v) { return names().answer[static_cast<std::size_t>(v)]; }

// An exact, case-sensitive match against the snake_case names; the PascalCase form is not
// accepted. Casting the index back to Verb relies on the table being in enumerator order.
std::optional<Verb> parse_verb(std::string_view wire) {
  const auto& t = names();
  for (std::size_t i = 0; i < verb_count; ++i) {
    if (t.verb_wire[i] == wire) return static_cast<Verb>(i);
  }
  return std::nullopt;
}

std::optional<ResponseKind> parse_kind(std::string_view wire) {
  const auto& t = names();
  for (std::size_t i = 0; i < kind_count; ++i) {
    if (t.kind_wire[i] == wire) return static_cast<ResponseKind>(i);
  }
  return std::nullopt;
}

std::string_view wire_name(FirewallProto v) { return detail::enum_wire_names<FirewallProto>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(AcmeChallengeType v) { return detail::enum_wire_names<AcmeChallengeType>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(AppAction v) { return detail::enum_wire_names<AppAction>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(ResticAction v) { return detail::enum_wire_names<ResticAction>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(MariadbPrivilege v) { return detail::enum_wire_names<MariadbPrivilege>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(FsEntryKind v) { return detail::enum_wire_names<FsEntryKind>()[static_cast<std::size_t>(v)]; }
std::string_view wire_name(ServiceState v) { return detail::enum_wire_names<ServiceState>()[static_cast<std::size_t>(v)]; }
std::optional<MariadbPrivilege> parse_mariadb_privilege(std::string_view wire) {
  return detail::enum_from_wire<MariadbPrivilege>(wire);
}
std::optional<FsEntryKind> parse_fs_entry_kind(std::string_view wire) {
  return detail::enum_from_wire<FsEntryKind>(wire);
}

// The parameters are written beside "id" and "verb" in the same object, not in one of their own:
// {"jsonrpc":"2.0","id":7,"verb":"...","name":"x"}. A parameter called "jsonrpc", "id" or "verb"
// would thus repeat a key of the envelope.
hv::Result<std::string, std::string> encode_request(const RpcRequest& rq) {
  Writer w;
  w.out() += R"({"jsonrpc":"2.0","id":)";
  w.unsigned_number(rq.id);
  w.out() += R"(,"verb":")";
  w.out() += rq.request.wire_name();
  w.out() += '"';
  // Three members are already written, so even the first parameter needs a comma before it; a verb
  // without parameters adds nothing.
  std::visit([&](const auto& params) { w.members(params, false); }, rq.request.variant());
  w.out() += '}';
  // Must come before the text is returned: a refused string leaves its key with no value after the
  // colon.
  if (w.failed()) return std::unexpected(w.error());
  return std::move(w.out());
}

std::string quote_debug(std::string_view text) { return hv::json::debug_quote(text); }

// The heading is the kind's name from name(), whereas records nested inside are headed by their
// own record name.
std::string Response::fmt() const {
  Renderer r(RenderMode::Response);
  std::visit([&](const auto& kind) { r.record(name(), kind); }, v_);
  return std::move(r.out);
}

std::string render(const Request& rq) {
  Renderer r(RenderMode::Request);
  std::visit([&](const auto& params) { r.record(rq.name(), params); }, rq.variant());
  return std::move(r.out);
}

std::string render(const FsEntry& v) {
  Renderer r(RenderMode::Response);
  r.value(v);
  return std::move(r.out);
}
std::string render(const FsDirListing& v) {
  Renderer r(RenderMode::Response);
  r.value(v);
  return std::move(r.out);
}
std::string render(const UserQuotaUsage& v) {
  Renderer r(RenderMode::Response);
  r.value(v);
  return std::move(r.out);
}
std::string render(const ServiceStatusReport& v) {
  Renderer r(RenderMode::Response);
  r.value(v);
  return std::move(r.out);
}

// The reply is rendered in full, byte strings included, so the message can grow as large as the
// reply.
std::string unexpected_response(Verb v, const Response& got) {
  return "unexpected response to " + std::string(verb_name(v)) + ": " + got.fmt();
}
std::string unexpected_response(const Request& r, const Response& got) {
  return unexpected_response(r.verb(), got);
}

// Appends `s` as a quoted JSON string, keeping what `out` already holds. Unlike Writer::string it
// does not check UTF-8. MemberStream::take_string removes the last character to reopen the string,
// so the closing quote must stay last. `s` must not view into `out`, which may reallocate while it
// grows.
void append_wire_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the text not yet copied. For a"b the quote at index 1 copies "a", moves this to 2 and
  // adds \", and the append after the loop brings the "b".
  std::size_t plain = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, k - plain));
    plain = k + 1;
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
        out += hex[c & 15];
    }
  }
  // When the last byte was an escaped one, `plain` equals s.size(), for which substr gives an
  // empty view and does not throw.
  out.append(s.substr(plain));
  out += '"';
}

}  // namespace helper_client
