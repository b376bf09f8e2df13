#pragma once
// Identifier types of the main rows: a UUID wrapped per kind of row, so that the
// id of one kind cannot be passed where another is expected.
//
// Text and JSON form: the 36-character hyphenated UUID in lower case (hv::json
// and Boost.JSON's value_from both write it so).
// Debug form: the type's name with the text form in parentheses, "SiteId(…)".
#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/core.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::json {
class Deserializer;
class Writer;
template <class T>
struct Codec;
}  // namespace hv::json

namespace halvenord::ids {

using Uuid = boost::uuids::uuid;

// The 36-character text form: lower-case hexadecimal digits in groups of
// 8, 4, 4, 4 and 12, separated by hyphens.
std::string to_string(const Uuid& u);

// Parses a UUID: the hyphenated form, the 32-digit form without hyphens, either
// in braces, or after "urn:uuid:"; digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);

template <class Tag>
struct Id {
  Uuid value{};

  constexpr Id() noexcept = default;
  constexpr explicit Id(const Uuid& u) noexcept : value(u) {}

  static std::optional<Id> parse(std::string_view text) noexcept {
    if (auto u = parse_uuid(text)) return Id(*u);
    return std::nullopt;
  }

  static constexpr std::string_view type_name() noexcept { return Tag::name; }

  friend bool operator==(const Id& a, const Id& b) noexcept { return a.value == b.value; }
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) noexcept {
    if (a.value < b.value) return std::strong_ordering::less;
    if (b.value < a.value) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

struct AccountIdTag { static constexpr std::string_view name = "AccountId"; };
struct SiteIdTag { static constexpr std::string_view name = "SiteId"; };
struct DomainIdTag { static constexpr std::string_view name = "DomainId"; };
struct DbIdTag { static constexpr std::string_view name = "DbId"; };
struct DbUserIdTag { static constexpr std::string_view name = "DbUserId"; };
struct CertIdTag { static constexpr std::string_view name = "CertId"; };

using AccountId = Id<AccountIdTag>;
using SiteId = Id<SiteIdTag>;
using DomainId = Id<DomainIdTag>;
using DbId = Id<DbIdTag>;
using DbUserId = Id<DbUserIdTag>;
using CertId = Id<CertIdTag>;

std::string debug_form(std::string_view type_name, const Uuid& u);
std::string debug_form_pretty(std::string_view type_name, const Uuid& u);

template <class Tag>
std::string to_string(const Id<Tag>& id) {
  return to_string(id.value);
}

// "SiteId(6f1c…)".
template <class Tag>
std::string debug(const Id<Tag>& id) {
  return debug_form(Tag::name, id.value);
}

// The multi-line debug style: "SiteId(\n    6f1c…,\n)".
template <class Tag>
std::string debug_pretty(const Id<Tag>& id) {
  return debug_form_pretty(Tag::name, id.value);
}

// JSON: a string holding the text form. Reading accepts what parse_uuid accepts.
void uuid_to_json(boost::json::value& jv, const Uuid& u);
bool uuid_from_json(const boost::json::value& jv, Uuid& out) noexcept;

template <class Tag>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Id<Tag>& id) {
  uuid_to_json(jv, id.value);
}

// The hv::json codec of the id types (see the Codec specialisation below): the
// same as a bare UUID, whose failures read "UUID parsing failed: {}".
bool decode_json(hv::json::Deserializer& d, Uuid& out);
void encode_json(hv::json::Writer& w, const Uuid& u);

// The four writers of the id fields that recur in job payloads, step journals
// and webhook payloads. Each adds (or replaces) one entry, keeping the object's
// keys in byte order, and the UUID in its text form.
void serialize_site_id(boost::json::object& obj, const Uuid& id);     // "site_id"
void serialize_user_id(boost::json::object& obj, const Uuid& id);     // "user_id"
void serialize_account_id(boost::json::object& obj, const Uuid& id);  // "account_id"
// "host_id": the text form, or null for an account on the local host (the key
// is written in both cases).
void insert_host_id(boost::json::object& obj, const std::optional<Uuid>& id);

// Puts key = value into obj: replaces an existing entry in place, or inserts a
// new one before the first key that sorts after it (byte order).
void put_sorted(boost::json::object& obj, std::string_view key, boost::json::value value);

}  // namespace halvenord::ids

namespace halvenord {
using ids::AccountId;
using ids::CertId;
using ids::DbId;
using ids::DbUserId;
using ids::DomainId;
using ids::SiteId;
using ids::Uuid;
}  // namespace halvenord

template <class Tag>
struct std::hash<halvenord::ids::Id<Tag>> {
  std::size_t operator()(const halvenord::ids::Id<Tag>& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.value) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

template <class Tag>
struct hv::json::Codec<halvenord::ids::Id<Tag>> {
  static bool decode(hv::json::Deserializer& d, halvenord::ids::Id<Tag>& out) {
    return halvenord::ids::decode_json(d, out.value);
  }
  static void encode(hv::json::Writer& w, const halvenord::ids::Id<Tag>& id) {
    halvenord::ids::encode_json(w, id.value);
  }
};

// {} prints the text form, as in JSON.
template <class Tag>
struct fmt::formatter<halvenord::ids::Id<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::ids::Id<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(halvenord::ids::to_string(id.value), ctx);
  }
};
