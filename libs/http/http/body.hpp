#pragma once
// Request bodies: why reading one failed, and the budget of body bytes the process holds at
// once.
//
// A request reaches the application with its body still on the connection; a handler reads
// it with Request::read_body() when it needs it (after the rate limiter, its authentication
// and the router have let the request through), so a request refused earlier never costs the
// memory of its body. Reading reserves the body's bytes in the server's BodyBudget first: the
// announced length at once, a chunked body as it grows. When they do not fit, the read fails
// with `busy` (answered 503 with a retry-after) and nothing is read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace http {

struct BodyError {
  enum class Kind : std::uint8_t {
    too_large,  // longer than the request's body limit (`limit`)
    busy,       // the budget of body bytes is spent; the client may retry after `retry_after`
    failed,     // the client broke off, was too slow, or sent a malformed body (`message`)
  };
  Kind kind = Kind::failed;
  std::uint64_t limit = 0;
  std::chrono::seconds retry_after{0};
  std::string message;

  static BodyError too_large(std::uint64_t limit) { return {Kind::too_large, limit, {}, {}}; }
  static BodyError busy(std::chrono::seconds retry_after) { return {Kind::busy, 0, retry_after, {}}; }
  static BodyError failed(std::string message) { return {Kind::failed, 0, {}, std::move(message)}; }
};

// The number of body bytes that may be held at once by every server sharing the budget.
// Thread-safe. Reservations are leases that give their bytes back when they end.
class BodyBudget {
 public:
  // What a client refused for lack of budget is told to wait.
  static constexpr std::chrono::seconds retry_after{5};

  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) { other.bytes_ = 0; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds `bytes` in all, taking more from the budget; false (and unchanged) when the
    // budget has not that much left.
    bool grow_to(std::uint64_t bytes);
    // Holds only `bytes` (no more than now); the rest goes back.
    void shrink_to(std::uint64_t bytes);

   private:
    friend class BodyBudget;
    Lease(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void release();
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // Reserves `bytes` of `budget`, or nothing when they do not fit.
  static std::optional<Lease> reserve(const std::shared_ptr<BodyBudget>& budget, std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

  // The budget every server shares unless its options name another: 256 MiB.
  static std::shared_ptr<BodyBudget> process_wide();

 private:
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

// A body handed over by Request::take_body(), with its share of the budget: both go back
// when it is dropped.
struct OwnedBody {
  std::string text;
  std::optional<BodyBudget::Lease> lease;
};

}  // namespace http
