// The strict reader of helper replies.
//
// One pass over the line reads the envelope: "jsonrpc" and "id" are checked where they
// stand (with the reader's position in the message); every other member is validated and
// kept as a slice of the line. The outcome is then decided from those slices: "result" as a
// Response first, "error" as an RpcError second. Failures inside the outcome keep no reason.
// A "result" that opens with its "result_kind" (as helpers write it) is decoded in that same
// pass instead; one that does not fit is then read again from its slice as above.
#include "common/json.hpp"
#include "helper_client/detail/describe.hpp"
#include "helper_client/detail/reader.hpp"
#include "helper_client/protocol.hpp"

#include <boost/mp11/algorithm.hpp>

#include <limits>

namespace helper_client {

namespace {

using detail::Number;
using detail::ReadError;
using detail::Reader;

// ---------------------------------------------------------------------------------------------
// Typed reads for the outcome. They only say whether the value fits; the reason is dropped.
// `depth` is the nesting the value stands in (the envelope's members stand in 1), so that the
// members they skip meet the same nesting limit as the envelope's own reader.

template <class T>
bool read_value(Reader& r, T& out, int depth);

bool read_string(Reader& r, std::string& out) {
  ReadError e;
  return r.skip_ws() == '"' && r.parse_string(out, e);
}

template <class I>
bool read_integer(Reader& r, I& out) {
  const int c = r.skip_ws();
  if (c != '-' && (c < '0' || c > '9')) return false;
  Number n;
  ReadError e;
  if (!r.parse_number(n, e)) return false;
  if (n.kind == Number::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(n.u);
    return true;
  }
  if (n.kind == Number::Signed) {
    if constexpr (std::is_signed_v<I>) {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return false;
      out = static_cast<I>(n.i);
      return true;
    } else {
      return false;
    }
  }
  return false;  // a fraction or an exponent
}

bool read_bool(Reader& r, bool& out) {
  ReadError e;
  const int c = r.skip_ws();
  if (c == 't') {
    r.eat();
    out = true;
    return r.parse_ident("rue", e);
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse", e);
  }
  return false;
}

// Calls elem() for each element of an array; false when the value is not an array or
// elem() fails.
template <class F>
bool read_array(Reader& r, F&& elem) {
  if (r.skip_ws() != '[') return false;
  r.eat();
  ReadError e;
  for (bool first = true;; first = false) {
    const int more = r.next_element(first, e);
    if (more < 0) return false;
    if (more == 0) return true;
    if (!elem()) return false;
  }
}

bool skip(Reader& r, int depth) {
  ReadError e;
  return r.skip_value(depth, e);
}

// Reads the members of an object whose opening brace (and, unless `first`, some members) were
// read: member(key) is called positioned at the value; it returns false to fail.
template <class F>
bool read_object_rest(Reader& r, bool first, F&& member) {
  ReadError e;
  std::string key;
  for (;; first = false) {
    const int more = r.next_member(first, e);
    if (more < 0) return false;
    if (more == 0) return true;
    if (!r.parse_string(key, e) || !r.parse_colon(e)) return false;
    if (!member(key)) return false;
  }
}

// Reads an object's members as read_object_rest does. Returns false when the value is not an
// object.
template <class F>
bool read_object(Reader& r, F&& member) {
  if (r.skip_ws() != '{') return false;
  r.eat();
  return read_object_rest(r, true, std::forward<F>(member));
}

// An enumeration: "name", or {"name": null} / {"name": {}}.
template <class E>
bool read_enum(Reader& r, E& out) {
  const int c = r.skip_ws();
  std::string name;
  if (c == '"') {
    if (!read_string(r, name)) return false;
    auto v = detail::enum_from_wire<E>(name);
    if (!v) return false;
    out = *v;
    return true;
  }
  if (c != '{') return false;
  int keys = 0;
  bool ok = read_object(r, [&](const std::string& key) {
    if (++keys > 1) return false;
    auto v = detail::enum_from_wire<E>(key);
    if (!v) return false;
    out = *v;
    const int vc = r.skip_ws();
    ReadError e;
    if (vc == 'n') {
      r.eat();
      return r.parse_ident("ull", e);
    }
    if (vc == '{') {
      r.eat();
      return r.next_member(true, e) == 0;
    }
    return false;
  });
  return ok && keys == 1;
}

// What a record's reader does with a member named `key` beside the declared ones: skips it,
// or fails on it.
struct ExtraKey {
  std::string_view key;
  bool refuse = false;
};

// The members of a record's object form, after its opening brace (and, unless `first`, some
// members already read): every declared member once, others skipped.
template <class T>
bool read_record_members(Reader& r, T& out, int depth, bool first, ExtraKey extra = {}) {
  constexpr std::size_t n = detail::member_count<T>();
  std::array<bool, n + 1> seen{};
  bool ok = read_object_rest(r, first, [&](const std::string& key) {
    if (!extra.key.empty() && key == extra.key) return !extra.refuse && skip(r, depth + 1);
    std::size_t k = 0;
    int found = -1;
    bool value_ok = true;
    detail::for_each_member(out, [&](std::string_view name, auto& m) {
      if (found < 0 && name == key) {
        found = static_cast<int>(k);
        if (seen[k]) value_ok = false;
        else value_ok = read_value(r, m, depth + 1);
        seen[k] = true;
      }
      ++k;
    });
    if (found < 0) return skip(r, depth + 1);
    return value_ok;
  });
  if (!ok) return false;
  // Every member is there but an optional one, which a helper that knows it not leaves out.
  std::size_t k = 0;
  bool whole = true;
  detail::for_each_member(out, [&](std::string_view, auto& m) {
    if (!seen[k++] && !detail::is_optional<std::remove_cvref_t<decltype(m)>>::value) whole = false;
  });
  return whole;
}

// A record: an object with every member once (others skipped), or an array of exactly
// the members in declaration order. `extra` names a member that is skipped as well.
template <class T>
bool read_record(Reader& r, T& out, int depth, ExtraKey extra = {}) {
  constexpr std::size_t n = detail::member_count<T>();
  const int c = r.skip_ws();
  if (c == '[') {
    std::size_t count = 0;
    bool ok = read_array(r, [&] {
      if (count >= n) return false;
      std::size_t k = 0;
      bool elem_ok = false;
      detail::for_each_member(out, [&](std::string_view, auto& m) {
        if (k++ == count) elem_ok = read_value(r, m, depth + 1);
      });
      ++count;
      return elem_ok;
    });
    return ok && count == n;
  }
  if (c != '{') return false;
  r.eat();
  return read_record_members(r, out, depth, true, extra);
}

template <class T>
bool read_value(Reader& r, T& out, int depth) {
  using detail::is_secret, detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(r, out);
  } else if constexpr (std::is_same_v<T, Path>) {
    std::string s;
    if (!read_string(r, s)) return false;
    out = Path(std::move(s));
    return true;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.clear();
    return read_array(r, [&] {
      std::uint8_t b = 0;
      if (!read_integer(r, b)) return false;
      out.push_back(b);
      return true;
    });
  } else if constexpr (is_secret<T>::value) {
    return read_value(r, out.value, depth);
  } else if constexpr (detail::is_optional<T>::value) {
    if (r.skip_ws() == 'n') {
      r.eat();
      ReadError e;
      out.reset();
      return r.parse_ident("ull", e);
    }
    typename T::value_type v{};
    if (!read_value(r, v, depth)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    return read_array(r, [&] {
      typename T::value_type e{};
      if (!read_value(r, e, depth + 1)) return false;
      out.push_back(std::move(e));
      return true;
    });
  } else if constexpr (detail::is_described_enum_v<T>) {
    return read_enum(r, out);
  } else if constexpr (detail::is_record_v<T>) {
    return read_record(r, out, depth);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// The outcome.

std::optional<Response> decode_result(std::string_view raw) {
  // Find the one "result_kind".
  Reader scan(raw);
  int tags = 0;
  std::string tag;
  bool ok = read_object(scan, [&](const std::string& key) {
    if (key != "result_kind") return skip(scan, 2);
    ++tags;
    if (scan.skip_ws() != '"') return false;
    return read_string(scan, tag);
  });
  if (!ok || tags != 1) return std::nullopt;
  auto kind = parse_kind(tag);
  if (!kind) return std::nullopt;

  std::optional<Response> out;
  boost::mp11::mp_with_index<kind_count>(static_cast<std::size_t>(*kind), [&](auto I) {
    using K = std::variant_alternative_t<I, Response::Variant>;
    K value{};
    Reader r(raw);
    if constexpr (detail::member_count<K>() == 0) {
      out.emplace(std::move(value));  // other members are ignored
    } else {
      // Only the object form: the tag lives among the fields.
      if (r.skip_ws() == '{' && read_record(r, value, 1, ExtraKey{"result_kind"})) out.emplace(std::move(value));
    }
  });
  return out;
}

// The outcome read where it stands, within the one pass over the line: an object whose first
// member is its "result_kind", as helpers write it. nullopt (the reader left anywhere) when
// the value is not such an object or does not fit; the caller then reads it as a slice.
std::optional<Response> decode_result_in_place(Reader& r) {
  if (r.skip_ws() != '{') return std::nullopt;
  r.eat();
  ReadError e;
  std::string key;
  if (r.next_member(true, e) != 1 || !r.parse_string(key, e) || key != "result_kind" || !r.parse_colon(e))
    return std::nullopt;
  std::string tag;
  if (!read_string(r, tag)) return std::nullopt;
  auto kind = parse_kind(tag);
  if (!kind) return std::nullopt;

  std::optional<Response> out;
  boost::mp11::mp_with_index<kind_count>(static_cast<std::size_t>(*kind), [&](auto I) {
    using K = std::variant_alternative_t<I, Response::Variant>;
    K value{};
    // A second tag makes the outcome ambiguous; any other member beside the fields is skipped.
    if (read_record_members(r, value, 1, false, ExtraKey{"result_kind", true})) out.emplace(std::move(value));
  });
  return out;
}

std::optional<RpcError> decode_error(std::string_view raw) {
  Reader r(raw);
  RpcError out;
  bool have_code = false, have_message = false, have_data = false;
  std::string_view data_raw;
  auto read_data = [&] {
    r.skip_ws();
    const std::size_t start = r.index();
    if (!skip(r, 2)) return false;
    data_raw = raw.substr(start, r.index() - start);
    return true;
  };
  const int c = r.skip_ws();
  if (c == '[') {
    std::size_t count = 0;
    bool ok = read_array(r, [&] {
      switch (count++) {
        case 0: return read_integer(r, out.code);
        case 1: return read_string(r, out.message);
        case 2: return read_data();
        default: return false;
      }
    });
    if (!ok || count != 3) return std::nullopt;
    have_data = true;
  } else {
    bool ok = read_object(r, [&](const std::string& key) {
      if (key == "code") {
        if (have_code) return false;
        have_code = true;
        return read_integer(r, out.code);
      }
      if (key == "message") {
        if (have_message) return false;
        have_message = true;
        return read_string(r, out.message);
      }
      if (key == "data") {
        if (have_data) return false;
        have_data = true;
        return read_data();
      }
      return skip(r, 2);
    });
    if (!ok || !have_code || !have_message) return std::nullopt;
  }
  if (have_data) {
    auto v = hv::json::parse(data_raw);
    if (!v) return std::nullopt;
    if (!v->is_null()) out.data = std::move(*v);
  }
  return out;
}

}  // namespace

hv::Result<RpcResponse, std::string> decode_response(std::string_view line) {
  auto fail = [](const ReadError& e) -> hv::Result<RpcResponse, std::string> {
    return std::unexpected(e.text());
  };
  Reader r(line);
  ReadError err;
  const int c = r.skip_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  if (c != '{') {
    std::string what;
    if (!r.describe_unexpected(what, err)) return fail(err);
    return fail(r.error("invalid type: " + what + ", expected struct RpcResponse"));
  }
  r.eat();

  bool have_jsonrpc = false, have_id = false;
  std::uint64_t id = 0;
  std::vector<std::pair<std::string, std::string_view>> held;
  std::optional<Response> result;  // the first "result", when it was read where it stands
  bool result_met = false;
  std::string key;
  for (bool first = true;; first = false) {
    const int more = r.next_member(first, err);
    if (more < 0) return fail(err);
    if (more == 0) break;
    if (!r.parse_string(key, err)) return fail(err);
    if (key == "jsonrpc") {
      if (have_jsonrpc) return fail(r.error("duplicate field `jsonrpc`"));
      have_jsonrpc = true;
      if (!r.parse_colon(err)) return fail(err);
      if (r.skip_ws() == '"') {
        std::string v;
        if (!r.parse_string(v, err)) return fail(err);
        if (v != "2.0") return fail(r.error("expected \"2.0\", got " + quote_debug(v)));
      } else {
        std::string what;
        if (!r.describe_unexpected(what, err)) return fail(err);
        return fail(r.error("invalid type: " + what + ", expected the literal string \"2.0\""));
      }
    } else if (key == "id") {
      if (have_id) return fail(r.error("duplicate field `id`"));
      have_id = true;
      if (!r.parse_colon(err)) return fail(err);
      const int vc = r.skip_ws();
      if (vc == '-' || (vc >= '0' && vc <= '9')) {
        Number n;
        if (!r.parse_number(n, err)) return fail(err);
        if (n.kind == Number::Signed) {
          return fail(r.error("invalid value: " + detail::describe_number(n) + ", expected u64"));
        }
        if (n.kind == Number::Float) {
          return fail(r.error("invalid type: " + detail::describe_number(n) + ", expected u64"));
        }
        id = n.u;
      } else {
        std::string what;
        if (!r.describe_unexpected(what, err)) return fail(err);
        return fail(r.error("invalid type: " + what + ", expected u64"));
      }
    } else {
      if (!r.parse_colon(err)) return fail(err);
      r.skip_ws();
      const std::size_t start = r.index();
      bool read_whole = false;
      if (key == "result" && !result_met) {
        // A large listing is read once, not validated first and decoded after.
        result_met = true;
        Reader attempt = r;
        result = decode_result_in_place(attempt);
        if (result) {
          r = attempt;
          read_whole = true;
        }
      }
      if (!read_whole && !r.skip_value(1, err)) return fail(err);
      held.emplace_back(key, line.substr(start, r.index() - start));
    }
  }
  if (!have_jsonrpc) return fail(r.error("missing field `jsonrpc`"));
  if (!have_id) return fail(r.error("missing field `id`"));

  auto single = [&](std::string_view name) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    int count = 0;
    for (const auto& [k, raw] : held) {
      if (k == name) {
        ++count;
        found = raw;
      }
    }
    if (count != 1) return std::nullopt;
    return found;
  };

  std::optional<RpcResponse> out;
  if (auto raw = single("result")) {
    if (result) out.emplace(RpcResponse{id, std::move(*result)});
    else if (auto resp = decode_result(*raw)) out.emplace(RpcResponse{id, std::move(*resp)});
  }
  if (!out) {
    if (auto raw = single("error")) {
      if (auto e = decode_error(*raw)) out.emplace(RpcResponse{id, std::move(*e)});
    }
  }
  if (!out) return fail(r.error("data did not match any variant of untagged enum RpcOutcome"));

  if (r.skip_ws() >= 0) return fail(r.peek_error("trailing characters"));
  return std::move(*out);
}

}  // namespace helper_client
