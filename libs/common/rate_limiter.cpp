#include "common/rate_limiter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  for (auto& shard : shards_) shard.prune_at = min_prune_at;
}

RateDecision RateLimiter::check(std::string_view key) { return check_at(key, now_()); }

RateDecision RateLimiter::check_at(std::string_view key, Instant at) {
  const std::int64_t now = at.count();
  const KeyView view{key, std::hash<std::string_view>{}(key)};
  Shard& shard = shards_[view.hash % shard_count];
  std::lock_guard lock(shard.mutex);
  auto it = shard.keys.find(view);
  if (it == shard.keys.end()) {
    if (shard.keys.size() >= shard.prune_at) {
      prune_shard(shard, now);
      shard.prune_at = std::max(min_prune_at, 2 * shard.keys.size());
    }
    it = shard.keys.try_emplace(Key{std::string(key), view.hash}, empty_state).first;
  }
  return update(it->second, now);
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
  return std::erase_if(shard.keys, [now](const auto& entry) { return entry.second <= now; });
}

std::size_t RateLimiter::prune(Instant at) {
  std::size_t dropped = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    dropped += prune_shard(shard, at.count());
  }
  return dropped;
}

std::size_t RateLimiter::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.keys.size();
  }
  return n;
}

}  // namespace hv
