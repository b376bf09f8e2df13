#include "common/rate_limiter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace hv {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
// The state of a key that has not spent anything yet: far in the past, so it starts full.
constexpr std::int64_t empty_state = std::numeric_limits<std::int64_t>::min();
// A shard drops its stale keys once it holds this many (and then at twice what survived): at
// least 8,192 keys across the shards before any pruning.
constexpr std::size_t min_prune_at = 8;
// A slot no key holds.
constexpr std::uint32_t vacant = std::numeric_limits<std::uint32_t>::max();

// A table's slot count for `keys` keys at most: at most 70% full, so that a probe for a key
// that is not there (every new key's) stays short.
std::size_t capacity_for(std::size_t keys) { return keys * 10 / 7 + 1; }

// The home slot of a tag in a table of `capacity` slots (the tag scaled to the table).
std::size_t home(std::uint32_t tag, std::size_t capacity) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * capacity) >> 32);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {  // b >= 0
  return a > i64_max - b ? i64_max : a + b;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {  // both >= 0
  if (a == 0 || b == 0) return 0;
  return a > i64_max / b ? i64_max : a * b;
}

std::uint32_t cells(std::int64_t capacity, std::int64_t interval, std::uint32_t burst) {
  if (capacity <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(capacity / interval, burst));
}

}  // namespace

std::uint64_t RateDecision::retry_after_seconds() const {
  return retry_after.count() <= 0 ? 0 : static_cast<std::uint64_t>(retry_after.count() / 1'000'000'000);
}

std::uint64_t RateDecision::reset_after_seconds() const {
  if (reset_after.count() <= 0) return 0;
  return static_cast<std::uint64_t>((reset_after.count() - 1) / 1'000'000'000 + 1);
}

RateLimiter::RateLimiter(RateQuota quota)
    : RateLimiter(quota, TimeSource([] {
                    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
                  })) {}

RateLimiter::RateLimiter(RateQuota quota, std::shared_ptr<const Clock> clock)
    : RateLimiter(quota, TimeSource([clock = std::move(clock)] {
                    return std::chrono::duration_cast<Instant>(clock->now().time_since_epoch());
                  })) {}

RateLimiter::RateLimiter(RateQuota quota, TimeSource now) : quota_(quota), now_(std::move(now)) {
  if (!quota_.valid()) {
    std::fputs("RateLimiter: the quota's period and burst must be non-zero\n", stderr);
    std::abort();
  }
  interval_ = quota_.period.count();
  tolerance_ = saturating_mul(interval_, static_cast<std::int64_t>(quota_.burst) - 1);
}

RateDecision RateLimiter::check(std::string_view key) { return check_at(key, now_()); }

RateDecision RateLimiter::check_at(std::string_view key, Instant at) {
  const std::int64_t now = at.count();
  const std::size_t hash = std::hash<std::string_view>{}(key);
  Shard& shard = shards_[hash % shard_count];
  std::lock_guard lock(shard.mutex);
  return update(find_or_insert(shard, key, hash, now), now);
}

RateLimiter::Table::~Table() {
  if (!slots) return;
  for (std::size_t i = 0; i < capacity; ++i)
    if (slots[i].size != vacant) delete[] slots[i].heap;
}

namespace {

std::string_view key_of(const auto& slot) {
  return {slot.heap != nullptr ? slot.heap : slot.bytes, slot.size};
}

// The slot after `i`, wrapping around.
std::size_t next(std::size_t i, std::size_t capacity) { return i + 1 == capacity ? 0 : i + 1; }

// The first vacant slot from a tag's home on (a table always has one).
std::size_t vacant_slot(const auto& slots, std::size_t capacity, std::uint32_t tag) {
  std::size_t i = home(tag, capacity);
  while (slots[i].size != vacant) i = next(i, capacity);
  return i;
}

}  // namespace

std::int64_t& RateLimiter::find_or_insert(Shard& shard, std::string_view key, std::size_t hash, std::int64_t now) {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  Table& table = shard.keys;
  std::size_t i = 0;
  if (table.capacity > 0) {
    for (i = home(tag, table.capacity); table.slots[i].size != vacant; i = next(i, table.capacity)) {
      Slot& slot = table.slots[i];
      if (slot.tag == tag && key_of(slot) == key) return slot.tat;
    }
  }
  // A new key: make room first when it would pass the shard's mark (or there is no table yet).
  if (table.used >= shard.prune_at || table.capacity == 0) {
    prune_shard(shard, now);
    i = vacant_slot(table.slots, table.capacity, tag);
  }
  Slot& slot = table.slots[i];
  slot.tat = empty_state;
  slot.tag = tag;
  slot.size = static_cast<std::uint32_t>(key.size());
  if (key.size() <= inline_key) {
    slot.heap = nullptr;
    if (!key.empty()) std::memcpy(slot.bytes, key.data(), key.size());
  } else {
    slot.heap = new char[key.size()];
    std::memcpy(slot.heap, key.data(), key.size());
  }
  ++table.used;
  return slot.tat;
}

RateDecision RateLimiter::update(std::int64_t& state, std::int64_t now) const {
  RateDecision d;
  d.limit = quota_.burst;
  const std::int64_t tat = std::max(state, now);
  const std::int64_t ahead = tat - now;  // how far the key runs ahead of the clock, >= 0
  if (ahead > tolerance_) {
    d.allowed = false;
    d.remaining = 0;
    d.retry_after = Instant(ahead - tolerance_);
    d.reset_after = Instant(ahead);
    return d;
  }
  state = saturating_add(tat, interval_);
  const std::int64_t used = state - now;  // > 0
  d.allowed = true;
  d.remaining = cells(saturating_add(tolerance_, interval_) - used, interval_, quota_.burst);
  d.retry_after = Instant(0);
  d.reset_after = Instant(used);
  return d;
}

std::size_t RateLimiter::prune_shard(Shard& shard, std::int64_t now) {
  Table& old = shard.keys;
  std::size_t live = 0;
  for (std::size_t i = 0; i < old.capacity; ++i)
    if (old.slots[i].size != vacant && old.slots[i].tat > now) ++live;
  shard.prune_at = std::max(min_prune_at, 2 * live);
  // Room for the keys up to the mark, and one more: an insertion may follow.
  const std::size_t capacity = capacity_for(shard.prune_at + 1);
  auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
  for (std::size_t i = 0; i < capacity; ++i) slots[i].size = vacant;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < old.capacity; ++i) {
    Slot& from = old.slots[i];
    if (from.size == vacant) continue;
    if (from.tat <= now) {
      delete[] from.heap;
      ++dropped;
    } else {
      slots[vacant_slot(slots, capacity, from.tag)] = from;
    }
    from.size = vacant;  // moved or freed: the old table no longer owns it
  }
  old.slots = std::move(slots);
  old.capacity = capacity;
  old.used = live;
  return dropped;
}

std::size_t RateLimiter::prune(Instant at) {
  std::size_t dropped = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (shard.keys.used > 0) dropped += prune_shard(shard, at.count());
  }
  return dropped;
}

std::size_t RateLimiter::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.keys.used;
  }
  return n;
}

}  // namespace hv
