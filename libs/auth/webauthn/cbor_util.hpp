#pragma once
// Reading CBOR with libcbor (internal to the WebAuthn code).
#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth::webauthn::cbor {

struct ItemDeleter {
  void operator()(cbor_item_t* item) const {
    if (item) cbor_decref(&item);
  }
};
using ItemPtr = std::unique_ptr<cbor_item_t, ItemDeleter>;

// Decodes the first CBOR item of `data`; `consumed` receives the bytes it took.
// nullptr with `error` set when the bytes are not well-formed CBOR.
ItemPtr load(std::span<const std::uint8_t> data, std::size_t& consumed, std::string& error);

std::optional<std::int64_t> as_int(const cbor_item_t* item);
std::optional<std::span<const std::uint8_t>> as_bytes(const cbor_item_t* item);  // definite only
std::optional<std::string_view> as_text(const cbor_item_t* item);                // definite only
std::optional<bool> as_bool(const cbor_item_t* item);

// A definite map whose keys are looked up by integer or text. A key that occurs more
// than once makes the map invalid (`valid()` false).
class Map {
 public:
  explicit Map(const cbor_item_t* item);
  bool valid() const { return valid_; }
  std::size_t size() const { return size_; }
  const cbor_item_t* get(std::int64_t key) const;
  const cbor_item_t* get(std::string_view key) const;
  // Every key, in order (for checks on unknown members).
  std::span<const cbor_pair> pairs() const { return {pairs_, size_}; }

 private:
  const cbor_pair* pairs_ = nullptr;
  std::size_t size_ = 0;
  bool valid_ = false;
};

}  // namespace auth::webauthn::cbor
