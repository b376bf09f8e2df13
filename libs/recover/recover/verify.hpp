#pragma once
// The audit log's hash chain: the hash input of one row, its canonical JSON, and the
// walk that checks a whole table. The writer (the daemon's audit::record) and the
// verification build the hash input with the same function, so they agree byte for byte.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace recover::verify {

using Hash = std::array<std::uint8_t, 32>;

// Compact JSON with every object's members in ascending byte order of their keys.
std::string canonical_json(const boost::json::value& details);

// SHA-256 over prev_hash, created_at (microseconds since the epoch, 8 bytes big-endian),
// action, 0x1F, target_kind, 0x1F, target_id, 0x1F, canonical details.
Hash row_hash(const Hash& prev_hash, hv::TimePoint created_at, std::string_view action,
              std::optional<std::string_view> target_kind, std::optional<std::string_view> target_id,
              const boost::json::value& details);

std::string hex(const std::uint8_t* data, std::size_t size);
inline std::string hex(const Hash& h) { return hex(h.data(), h.size()); }

struct VerifyError {
  std::string db;  // the database error's text
  std::string to_string() const { return "db: " + db; }
};

struct Outcome {
  bool verified = true;
  std::uint64_t rows_verified = 0;
  std::optional<std::int64_t> head_id;
  std::optional<std::string> head_hash;  // lower-case hex
  std::optional<std::int64_t> broken_at_id;
  std::optional<std::string> broken_reason;
};

// Walks audit_log in ascending id from the first row (one snapshot, read in batches so
// memory does not grow with the table) and stops at the first broken row.
boost::asio::awaitable<hv::Result<Outcome, VerifyError>> verify_chain(pg::Pool pool);

}  // namespace recover::verify
