/*
 * Converts UUIDs to text, debug strings and JSON, and writes id fields into JSON objects.
 * Formatting and parsing both go through hv::json, so the forms share one spelling. The field
 * writers format the id and hand it to put_sorted, which relies on the object's keys being sorted
 * already and keeps them so.
 */
#include "daemon/ids.hpp"

#include "common/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <utility>

namespace halvenord::ids {

std::string to_string(const Uuid& u) { return hv::json::format_uuid(u); }

std::optional<Uuid> parse_uuid(std::string_view s) { return hv::json::parse_uuid(s); }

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

// out is written only once the value has proved to be a string that parses, so a false return
// leaves the caller's id as it was.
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
  // Adding "host_id" to {"account_id", "site_id"} stops at "site_id" and leads to the rebuild
  // below, since a Boost.JSON object adds new entries only at its end. An empty object appends.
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
  // Sharing obj's storage lets the closing move assignment take over the rebuilt contents instead
  // of copying them.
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
