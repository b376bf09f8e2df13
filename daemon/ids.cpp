#include "daemon/ids.hpp"

#include "common/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <utility>

namespace halvenord::ids {

std::string to_string(const Uuid& u) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[u.data[i] >> 4];
    s += digits[u.data[i] & 0x0F];
  }
  return s;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens exactly at the group boundaries when
// `hyphens` is set.
std::optional<Uuid> parse_plain(std::string_view s, bool hyphens) noexcept {
  Uuid u{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(s[pos]);
    const int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view s) noexcept {
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 36) return parse_plain(s, true);
  if (s.size() == 32) return parse_plain(s, false);
  return std::nullopt;
}

std::string debug_form(std::string_view type_name, const Uuid& u) {
  std::string s(type_name);
  s += '(';
  s += to_string(u);
  s += ')';
  return s;
}

std::string debug_form_pretty(std::string_view type_name, const Uuid& u) {
  std::string s(type_name);
  s += "(\n    ";
  s += to_string(u);
  s += ",\n)";
  return s;
}

void uuid_to_json(boost::json::value& jv, const Uuid& u) { jv = boost::json::string(to_string(u)); }

bool uuid_from_json(const boost::json::value& jv, Uuid& out) noexcept {
  const auto* s = jv.if_string();
  if (s == nullptr) return false;
  auto u = parse_uuid(std::string_view(s->data(), s->size()));
  if (!u) return false;
  out = *u;
  return true;
}

bool decode_json(hv::json::Deserializer& d, Uuid& out) { return hv::json::decode(d, out); }

void encode_json(hv::json::Writer& w, const Uuid& u) { hv::json::encode(w, u); }

void put_sorted(boost::json::object& obj, std::string_view key, boost::json::value value) {
  if (auto it = obj.find(key); it != obj.end()) {
    it->value() = std::move(value);
    return;
  }
  // Already in order and the new key goes last: append.
  bool append = true;
  for (const auto& kv : obj) {
    if (std::string_view(kv.key()) > key) {
      append = false;
      break;
    }
  }
  if (append) {
    obj.emplace(key, std::move(value));
    return;
  }
  boost::json::object rebuilt(obj.storage());
  rebuilt.reserve(obj.size() + 1);
  bool placed = false;
  for (auto& kv : obj) {
    if (!placed && std::string_view(kv.key()) > key) {
      rebuilt.emplace(key, std::move(value));
      placed = true;
    }
    rebuilt.emplace(kv.key(), std::move(kv.value()));
  }
  obj = std::move(rebuilt);
}

void serialize_site_id(boost::json::object& obj, const Uuid& id) {
  put_sorted(obj, "site_id", boost::json::string(to_string(id)));
}
void serialize_user_id(boost::json::object& obj, const Uuid& id) {
  put_sorted(obj, "user_id", boost::json::string(to_string(id)));
}
void serialize_account_id(boost::json::object& obj, const Uuid& id) {
  put_sorted(obj, "account_id", boost::json::string(to_string(id)));
}
void insert_host_id(boost::json::object& obj, const std::optional<Uuid>& id) {
  if (id) {
    put_sorted(obj, "host_id", boost::json::string(to_string(*id)));
  } else {
    put_sorted(obj, "host_id", nullptr);
  }
}

}  // namespace halvenord::ids
