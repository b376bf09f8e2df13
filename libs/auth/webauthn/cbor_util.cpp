/*
 * Wraps libcbor in typed reads that report a mismatch as an empty result. load decodes one item
 * and returns its owner; the conversions and Map then look into that item without copying, so
 * spans, string views and map entries stay valid only while the ItemPtr lives. A null item
 * converts to nullopt just as a wrong type does, so a lookup can be fed straight into a
 * conversion, as in as_int(map.get(key)).
 */
#include "webauthn/cbor_util.hpp"

#include <limits>
#include <set>

namespace auth::webauthn::cbor {

ItemPtr load(std::span<const std::uint8_t> data, std::size_t& consumed, std::string& error) {
  consumed = 0;
  if (data.empty()) {
    error = "empty CBOR input";
    return nullptr;
  }
  cbor_load_result result{};
  ItemPtr item(cbor_load(data.data(), data.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE) {
    switch (result.error.code) {
      case CBOR_ERR_NOTENOUGHDATA: error = "truncated CBOR"; break;
      case CBOR_ERR_NODATA: error = "empty CBOR input"; break;
      case CBOR_ERR_MALFORMATED: error = "malformed CBOR"; break;
      case CBOR_ERR_MEMERROR: error = "CBOR too large"; break;
      case CBOR_ERR_SYNTAXERROR: error = "CBOR syntax error"; break;
      default: error = "invalid CBOR"; break;
    }
    return nullptr;
  }
  // The input may go on after this item; a caller that wants exactly one item compares consumed
  // with the input size, as parse_cose_key does.
  consumed = result.read;
  return item;
}

std::optional<std::int64_t> as_int(const cbor_item_t* item) {
  if (!item) return std::nullopt;
  if (cbor_isa_uint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // CBOR stores a negative integer as n, meaning -1 - n: -7 arrives as 6. The limit on v keeps the
  // result in range, down to the int64 minimum when v is the int64 maximum.
  if (cbor_isa_negint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> as_bytes(const cbor_item_t* item) {
  if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::span<const std::uint8_t>(cbor_bytestring_handle(item), cbor_bytestring_length(item));
}

std::optional<std::string_view> as_text(const cbor_item_t* item) {
  if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<bool> as_bool(const cbor_item_t* item) {
  if (!item || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

Map::Map(const cbor_item_t* item) {
  if (!item || !cbor_isa_map(item) || !cbor_map_is_definite(item)) return;
  pairs_ = cbor_map_handle(item);
  size_ = cbor_map_size(item);
  std::set<std::int64_t> ints;
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < size_; ++i) {
    if (auto k = as_int(pairs_[i].key)) {
      // Returning here leaves valid_ false although pairs_ and size_ are already set, so valid()
      // has to be asked before get() is relied on.
      if (!ints.insert(*k).second) return;
    } else if (auto t = as_text(pairs_[i].key)) {
      if (!texts.insert(*t).second) return;
    }
  }
  valid_ = true;
}

const cbor_item_t* Map::get(std::int64_t key) const {
  for (std::size_t i = 0; i < size_; ++i) {
    auto k = as_int(pairs_[i].key);
    if (k && *k == key) return pairs_[i].value;
  }
  return nullptr;
}

const cbor_item_t* Map::get(std::string_view key) const {
  for (std::size_t i = 0; i < size_; ++i) {
    auto k = as_text(pairs_[i].key);
    if (k && *k == key) return pairs_[i].value;
  }
  return nullptr;
}

}  // namespace auth::webauthn::cbor
