#pragma once
// A keyed cell-rate limiter (GCRA, the generic cell rate algorithm).
//
// Each key has one value: its theoretical arrival time (TAT), in nanoseconds on the
// limiter's monotonic time line. A quota is a pair (period P, burst B): a key with no
// state starts full, so B requests pass at once; after that one more request conforms
// every P. A conforming request moves the key's TAT forward by P; a refused request
// leaves it unchanged.
//
// Keys are byte strings chosen by the caller (the 4 or 16 bytes of an IP address, the
// 16 bytes of a UUID, ...). The key map is sharded; a check holds one shard's lock for
// one lookup (and, for a new key, its insertion), so concurrent requests of one key are
// counted exactly. Keys whose TAT lies in the past are indistinguishable
// from new keys, so they are dropped when a shard grows: memory stays bounded by the
// keys seen within roughly one burst window.
#include "common/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace hv {

struct RateQuota {
  std::chrono::nanoseconds period{};  // one cell is replenished every period
  std::uint32_t burst = 0;            // cells a full key may spend at once

  // A limiter needs both to be non-zero.
  bool valid() const { return period.count() > 0 && burst > 0; }
};

struct RateDecision {
  bool allowed = false;
  std::uint32_t limit = 0;      // the quota's burst
  std::uint32_t remaining = 0;  // cells left after this request (0 when refused)
  // Refused: time until the next request of this key would conform. Allowed: zero.
  std::chrono::nanoseconds retry_after{};
  // Time until the key's burst is full again (zero for a key that is full).
  std::chrono::nanoseconds reset_after{};

  // retry_after in whole seconds, rounded down.
  std::uint64_t retry_after_seconds() const;
  // reset_after in whole seconds, rounded up (a key is not full before then).
  std::uint64_t reset_after_seconds() const;
};

class RateLimiter {
 public:
  // A point on the limiter's time line: nanoseconds since an arbitrary origin.
  using Instant = std::chrono::nanoseconds;
  using TimeSource = std::function<Instant()>;

  // Reads the monotonic steady clock. The quota must be valid (checked: a fault otherwise).
  explicit RateLimiter(RateQuota quota);
  // Reads the given clock (tests pass a FakeClock).
  RateLimiter(RateQuota quota, std::shared_ptr<const Clock> clock);
  // Reads any time source.
  RateLimiter(RateQuota quota, TimeSource now);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Charges one cell of `key` at the current time of the limiter's source.
  RateDecision check(std::string_view key);
  // The same at an explicit instant.
  RateDecision check_at(std::string_view key, Instant now);

  // Drops every key whose state lies in the past at `now` (this changes no decision);
  // returns how many were dropped. Shards also prune themselves as they grow.
  std::size_t prune(Instant now);
  // The number of keys held.
  std::size_t size() const;

  const RateQuota& quota() const { return quota_; }
  Instant now() const { return now_(); }

 private:
  // A shard's keys and their TATs: an open-addressing table (linear probing) whose slots hold
  // keys of up to inline_key bytes in place (addresses and UUIDs), so a check reads one slot
  // and its neighbours instead of a bucket and a node. Stale keys leave when the table is
  // rebuilt, so there are no deletion marks.
  static constexpr std::size_t inline_key = 16;
  struct Slot {
    std::int64_t tat;
    std::uint32_t tag;   // the high half of the key's hash: its home slot, and a quick compare
    std::uint32_t size;  // the key's length, or vacant
    char* heap;          // a longer key's bytes (owned)
    char bytes[inline_key];
  };
  struct Table {
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    std::unique_ptr<Slot[]> slots;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    Table keys;
    std::size_t prune_at = 0;  // rebuilt, dropping stale keys, when an insertion would pass this
  };
  // Many small shards: a shard's prune or rehash holds up only the few requests whose keys
  // fall in it, and only briefly (sixteen shards of a busy listener's one-off keys paused
  // every thread that met them for milliseconds).
  static constexpr std::size_t shard_count = 1024;

  // Charges one cell of a key whose TAT is `tat` (under its shard's lock).
  RateDecision update(std::int64_t& tat, std::int64_t now) const;
  // The TAT of `key` in its shard, inserted (empty) when new.
  static std::int64_t& find_or_insert(Shard& shard, std::string_view key, std::size_t hash, std::int64_t now);
  // Rebuilds a shard's table without its stale keys, sized for what survived; returns how
  // many were dropped.
  static std::size_t prune_shard(Shard& shard, std::int64_t now);

  RateQuota quota_;
  std::int64_t interval_;   // P in nanoseconds
  std::int64_t tolerance_;  // (B - 1) * P, saturated
  TimeSource now_;
  std::array<Shard, shard_count> shards_;
};

}  // namespace hv
