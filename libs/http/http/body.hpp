#pragma once
// Request bodies: why reading one failed, and the budget of body bytes the process holds at
// once.
//
// A request reaches the application with its body still on the connection; a handler reads
// it with Request::read_body() when it needs it (after the rate limiter, its authentication
// and the router have let the request through), so a request refused earlier never costs the
// memory of its body. The bytes a body holds are charged to the server's BodyBudget as they
// arrive (the buffer grows, doubling, never past the announced length), not when they are
// announced: a client that announces 10 MiB and sends one byte holds a few bytes. When the
// next growth does not fit the budget, or the share of the budget that one client address may
// hold, the read fails with `busy` (answered 503 with a retry-after) and the connection closes.
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// The number of body bytes that may be held at once by every server sharing the budget, and
// by the bodies of one client address among them (its share). Thread-safe. Reservations are
// leases that give their bytes back when they end.
class BodyBudget {
 public:
  // What a client refused for lack of budget is told to wait.
  static constexpr std::chrono::seconds retry_after{5};

  // A budget whose every client may hold all of it.
  explicit BodyBudget(std::uint64_t capacity) : BodyBudget(capacity, capacity) {}
  BodyBudget(std::uint64_t capacity, std::uint64_t per_client) : capacity_(capacity), per_client_(per_client) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : budget_(std::move(other.budget_)), client_(std::move(other.client_)), bytes_(other.bytes_) {
      other.bytes_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds `bytes` in all, taking more from the budget; false (and unchanged) when the
    // budget, or the client's share of it, has not that much left.
    bool grow_to(std::uint64_t bytes);
    // Holds only `bytes` (no more than now); the rest goes back.
    void shrink_to(std::uint64_t bytes);

   private:
    friend class BodyBudget;
    Lease(std::shared_ptr<BodyBudget> budget, std::optional<boost::asio::ip::address> client, std::uint64_t bytes)
        : budget_(std::move(budget)), client_(std::move(client)), bytes_(bytes) {}
    void release();
    std::shared_ptr<BodyBudget> budget_;
    std::optional<boost::asio::ip::address> client_;
    std::uint64_t bytes_ = 0;
  };

  // Reserves `bytes` of `budget` for a body of `client` (none: a request made in code, held
  // against the whole budget only), or nothing when they do not fit.
  static std::optional<Lease> reserve(const std::shared_ptr<BodyBudget>& budget,
                                      std::optional<boost::asio::ip::address> client, std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t per_client() const { return per_client_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // What the bodies of `client` hold now.
  std::uint64_t in_use_by(const boost::asio::ip::address& client) const;

  // The budget every server shares unless its options name another: 256 MiB, of which one
  // client address may hold an eighth (32 MiB, three bodies of the largest size a route takes).
  static std::shared_ptr<BodyBudget> process_wide();

 private:
  bool take(const std::optional<boost::asio::ip::address>& client, std::uint64_t bytes);
  void give(const std::optional<boost::asio::ip::address>& client, std::uint64_t bytes);

  const std::uint64_t capacity_;
  const std::uint64_t per_client_;
  std::atomic<std::uint64_t> used_{0};  // written under mu_, read without it
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, std::uint64_t> by_client_;  // clients holding bytes
};

// A body handed over by Request::take_body(), with its share of the budget: both go back
// when it is dropped.
struct OwnedBody {
  std::string text;
  std::optional<BodyBudget::Lease> lease;
};

}  // namespace http
