// The helper side of the wire: the request line, read strictly.
#include "dev_helper/wire.hpp"

#include "common/text.hpp"
#include "helper_client/detail/describe.hpp"
#include "helper_client/wire_string.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/mp11/algorithm.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <limits>

namespace dev_helper {

namespace json = boost::json;
namespace hd = helper_client::detail;

namespace {

// ---- the request line, read without a value per byte -------------------------------------------
//
// A request carries a file's bytes as a JSON array of numbers (up to 50 MiB of them). As a tree
// of JSON values each byte would cost a value (16 bytes and more), so the line is read by a
// parser of its own: an array whose elements are all integers from 0 to 255 is kept as those
// bytes, in a buffer of its own, and stands in the tree as a marker object naming that buffer.
// Every other value is the tree's as usual; a marker met where bytes are not expected is read
// as the array it stands for.

constexpr std::string_view bytes_marker = std::string_view("\0bytes", 6);

// The buffers of the line being read (one reader per thread at a time).
thread_local std::vector<std::vector<std::uint8_t>>* line_bytes = nullptr;

// Receives the parser's events and builds the tree on a value stack, where children are pushed
// first and the end of a container gathers its last n values. Small integers in an array are held
// back in arrays_ instead. Whatever else is about to be pushed must therefore call plain() first,
// or the held integers would be missing or out of order when the array is gathered.
class LineHandler {
 public:
  // basic_parser requires these limits of its handler; the largest size_t means none is set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit LineHandler(std::vector<std::vector<std::uint8_t>>& bytes) : bytes_(bytes) {}
  json::value release() { return st_.release(); }

  bool on_document_begin(boost::system::error_code&) {
    st_.reset();
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    // The new array is itself an element that is no byte, so the enclosing array is settled before
    // the new one becomes the innermost: in `[1,[2]]` the 1 reaches the stack first.
    plain();
    arrays_.push_back(Array{true, {}});
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    Array a = std::move(arrays_.back());
    arrays_.pop_back();
    // An empty array stays an ordinary one. `[10,20]`, as the first byte array of a line, puts
    // {10, 20} into buffer 0 and an object with the marker key and the value 0 on the stack, so
    // the enclosing container still counts one element.
    if (a.bytes_only && n > 0) {
      bytes_.push_back(std::move(a.bytes));
      st_.push_key(bytes_marker);
      st_.push_uint64(bytes_.size() - 1);
      st_.push_object(1);
    } else {
      st_.push_array(n);
    }
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    // This also marks the enclosing array as plain, so in `[{"a":5}]` the 5 goes to the tree as
    // the member's value and not into the array's bytes. Keys need no such call for the same
    // reason.
    plain();
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st_.push_object(n);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    plain();
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    plain();
    st_.push_string(s);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    st_.push_key(s);
    return true;
  }
  // Parts carry only the number's text; its value arrives with the closing number event.
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    // The cast happens before the range is known, but byte() uses its result only when the test
    // holds: 256 would be cut to 0, yet goes on the stack as 256.
    if (byte(i >= 0 && i <= 255, static_cast<std::uint8_t>(i))) return true;
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    if (byte(u <= 255, static_cast<std::uint8_t>(u))) return true;
    st_.push_uint64(u);
    return true;
  }
  // A number written as `1.0` arrives here and makes its array plain, although its value would fit
  // a byte.
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    plain();
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    plain();
    st_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    plain();
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Array {
    bool bytes_only = true;
    std::vector<std::uint8_t> bytes;
  };
  // A byte in an array of bytes so far is kept; whether it was.
  bool byte(bool is_byte, std::uint8_t b) {
    // Outside an array, or in one already plain, the caller has to push the number itself.
    if (arrays_.empty() || !arrays_.back().bytes_only) return false;
    // The held bytes must go on the stack before the caller pushes this number: `[1,2,300]` has to
    // come out in that order.
    if (!is_byte) {
      plain();
      return false;
    }
    arrays_.back().bytes.push_back(b);
    return true;
  }
  // The innermost array holds something else than bytes: the bytes kept so far become its
  // values.
  void plain() {
    // Acts at most once per array, as bytes_only is never set back to true; later elements go
    // straight to the stack.
    if (arrays_.empty() || !arrays_.back().bytes_only) return;
    Array& a = arrays_.back();
    a.bytes_only = false;
    for (const auto b : a.bytes) st_.push_uint64(b);
    a.bytes = {};
  }
  json::value_stack st_;
  std::vector<Array> arrays_;
  // Owned by decode_request, since the buffers are still needed after parsing, when the markers
  // are resolved.
  std::vector<std::vector<std::uint8_t>>& bytes_;
};

// The buffer a marker names, or none.
std::vector<std::uint8_t>* marked_bytes(const json::value& v) {
  // The pointer leads into the buffers of the current decode_request and must not be kept beyond
  // it.
  if (!v.is_object() || line_bytes == nullptr) return nullptr;
  const auto& o = v.get_object();
  if (o.size() != 1 || o.begin()->key() != bytes_marker || !o.begin()->value().is_uint64()) return nullptr;
  const auto i = o.begin()->value().get_uint64();
  return i < line_bytes->size() ? &(*line_bytes)[i] : nullptr;
}

// Reads a parameter value; `err` names what went wrong.
template <class T>
bool read(const json::value& v, T& out, std::string& err, const std::string& path);

template <class T>
bool read_unsigned(const json::value& v, T& out, std::string& err, const std::string& path) {
  std::uint64_t u = 0;
  // Both kinds occur for the same number: the parser reports small integers as int64, while values
  // restored from held bytes are uint64.
  if (v.is_uint64()) {
    u = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    u = static_cast<std::uint64_t>(v.get_int64());
  } else {
    err = path + ": expected an unsigned integer";
    return false;
  }
  // Compared at 64 bits before narrowing, so for a one-byte target 255 passes and 256 is an error
  // instead of becoming 0.
  if (u > std::numeric_limits<T>::max()) {
    err = path + ": out of range";
    return false;
  }
  out = static_cast<T>(u);
  return true;
}

// The members of a record, strictly: the declared keys, in order, nothing else.
template <class T>
bool read_members(const json::object& obj, std::size_t skip, T& out, std::string& err,
                  const std::string& path) {
  // `skip` counts leading members the caller has already read: with 3 skipped, a record of two
  // members needs an object of five. Checking the count first also keeps the iterator below from
  // running past the end.
  std::size_t expected = hd::member_count<T>() + skip;
  if (obj.size() != expected) {
    err = path + ": expected " + std::to_string(expected) + " members, got " + std::to_string(obj.size());
    return false;
  }
  auto it = obj.begin() + static_cast<std::ptrdiff_t>(skip);
  bool ok = true;
  hd::for_each_member(out, [&](std::string_view name, auto& m) {
    // The visitor goes on after a failure, so the remaining calls return at once and `err` keeps
    // the first error.
    if (!ok) return;
    if (it->key() != name) {
      err = path + ": expected member `" + std::string(name) + "`, got `" + std::string(it->key()) + "`";
      ok = false;
      return;
    }
    ok = read(it->value(), m, err, path + "." + std::string(name));
    ++it;
  });
  return ok;
}

template <class T>
bool read(const json::value& v, T& out, std::string& err, const std::string& path) {
  using hd::is_optional, hd::is_secret, hd::is_vector;
  if (auto* bytes = marked_bytes(v)) {
    if constexpr (std::is_same_v<T, hc::Bytes>) {
      // The buffer is moved out rather than copied, which spares a second copy of a large file but
      // means a marker can be read as bytes only once.
      out = std::move(*bytes);
      return true;
    } else {
      // Elsewhere, the array it stands for.
      json::array a;
      // Rebuilding the array lets the usual branches decide: a vector of numbers is filled as
      // normal, and `[1,2]` for a string member gives "expected a string". The rebuilt value is no
      // marker, so the call does not come back here.
      a.reserve(bytes->size());
      for (const auto b : *bytes) a.emplace_back(static_cast<std::uint64_t>(b));
      return read(json::value(std::move(a)), out, err, path);
    }
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) {
      err = path + ": expected a boolean";
      return false;
    }
    out = v.get_bool();
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return read_unsigned(v, out, err, path);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, hc::Path>) {
    if (!v.is_string()) {
      err = path + ": expected a string";
      return false;
    }
    out = T(std::string(v.get_string()));
    return true;
  } else if constexpr (std::is_same_v<T, hc::Bytes>) {
    // Reached for arrays that were not kept as bytes: `[]` gives empty bytes, and `[1,300]` fails
    // at 300 as out of range.
    if (!v.is_array()) {
      err = path + ": expected an array of bytes";
      return false;
    }
    out.clear();
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      std::uint8_t b = 0;
      if (!read_unsigned(e, b, err, path + "[]")) return false;
      out.push_back(b);
    }
    return true;
  } else if constexpr (is_secret<T>::value) {
    return read(v, out.value, err, path);
  } else if constexpr (is_optional<T>::value) {
    // An absent optional is written as null; leaving the member out fails the count in
    // read_members.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read(v, inner, err, path)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) {
      err = path + ": expected an array";
      return false;
    }
    out.clear();
    for (const auto& e : v.get_array()) {
      typename T::value_type item{};
      if (!read(e, item, err, path + "[]")) return false;
      out.push_back(std::move(item));
    }
    return true;
  } else if constexpr (hd::is_described_enum_v<T>) {
    if (!v.is_string()) {
      err = path + ": expected a string";
      return false;
    }
    auto e = hd::enum_from_wire<T>(std::string_view(v.get_string()));
    if (!e) {
      err = path + ": unknown value `" + std::string(v.get_string()) + "`";
      return false;
    }
    out = *e;
    return true;
  } else if constexpr (hd::is_record_v<T>) {
    if (!v.is_object()) {
      err = path + ": expected an object";
      return false;
    }
    return read_members(v.get_object(), 0, out, err, path);
  } else {
    // The condition depends on T, so it stops the build only when a type without a branch above is
    // actually read.
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

}  // namespace

// Parses the whole line, checks the first three members by position, then lets the verb pick the
// record that the remaining members must match. An error carries the id once that has been read,
// and none before.
hv::Result<DecodedRequest, WireError> decode_request(std::string_view line) {
  std::vector<std::vector<std::uint8_t>> bytes;
  json::basic_parser<LineHandler> parser(json::parse_options{}, bytes);
  boost::system::error_code ec;
  // `false` says that no more input follows, so a line that stops in the middle of a value is an
  // error.
  const auto used = parser.write_some(false, line.data(), line.size(), ec);
  // The parser may stop behind a complete value without an error; characters left over mean the
  // line held more than one value.
  if (!ec && used < line.size()) ec = json::error::extra_data;
  if (ec) return std::unexpected(WireError{parse_error, "parse error: " + ec.message(), std::nullopt});
  json::value v = parser.handler().release();
  // Set only now that the buffers are complete. `unset` is declared after `bytes` and so destroyed
  // before it, which clears the pointer on every return while the buffers still exist.
  line_bytes = &bytes;
  struct Unset {
    ~Unset() { line_bytes = nullptr; }
  } unset;
  if (!v.is_object()) return std::unexpected(WireError{invalid_request, "request is not an object", std::nullopt});
  const auto& obj = v.get_object();
  // Three members are needed for the two iterator steps below to stay inside the object.
  if (obj.size() < 3) return std::unexpected(WireError{invalid_request, "request lacks jsonrpc, id or verb", std::nullopt});
  auto it = obj.begin();
  if (it->key() != "jsonrpc" || !it->value().is_string() || it->value().get_string() != "2.0") {
    return std::unexpected(WireError{invalid_request, "first member must be \"jsonrpc\":\"2.0\"", std::nullopt});
  }
  ++it;
  std::uint64_t id = 0;
  std::string err;
  if (it->key() != "id" || !read_unsigned(it->value(), id, err, "id")) {
    return std::unexpected(WireError{invalid_request, "second member must be the id", std::nullopt});
  }
  ++it;
  if (it->key() != "verb" || !it->value().is_string()) {
    return std::unexpected(WireError{invalid_request, "third member must be the verb", id});
  }
  const std::string verb_text(it->value().get_string());
  auto verb = hc::parse_verb(verb_text);
  if (!verb) return std::unexpected(WireError{method_not_found, "unknown verb: " + verb_text, id});

  std::optional<hc::Request> request;
  // Turns the verb's run-time number into the compile-time index I, so the order of the verbs must
  // match the order of the alternatives in the request variant.
  boost::mp11::mp_with_index<hc::verb_count>(static_cast<std::size_t>(*verb), [&](auto I) {
    using V = std::variant_alternative_t<I, hc::Request::Variant>;
    V params{};
    // The 3 skips jsonrpc, id and verb. On failure `request` stays empty and `err` holds the
    // reason, with the verb as the start of its path.
    if (read_members(obj, 3, params, err, verb_text)) request.emplace(std::move(params));
  });
  if (!request) return std::unexpected(WireError{invalid_params, "invalid params: " + err, id});
  return DecodedRequest{id, std::move(*request)};
}

}  // namespace dev_helper
