#include "daemon/accounts/jail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halvenord::accounts {

namespace {
constexpr std::string_view jailed_accounts_sql =
    "SELECT os_username, jail_state FROM hosting_accounts WHERE jail_state IN ('ready', 'pending') "
    "AND status NOT IN ('terminating', 'terminated') AND os_username IS NOT NULL "
    "AND host_id IS NOT DISTINCT FROM $1 ORDER BY os_username";
namespace asio = boost::asio;
using Host = std::optional<boost::uuids::uuid>;

// One render waiting for its host's turn: its wake-up (a grant is sent once).
struct RenderWaiter {
  explicit RenderWaiter(asio::any_io_executor ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by RenderLines::mutex
};

// The hosts whose renders run, each with the renders waiting behind the running one.
struct RenderLines {
  std::mutex mutex;
  std::map<Host, std::deque<std::shared_ptr<RenderWaiter>>> lines;
};

RenderLines& render_lines() {
  static RenderLines lines;
  return lines;
}

// Under the mutex: the host's turn passes to the first waiter (returned, to be woken), or the
// line ends when none waits.
std::shared_ptr<RenderWaiter> pass_on(RenderLines& all, const Host& host) {
  auto it = all.lines.find(host);
  if (it == all.lines.end()) return nullptr;
  if (it->second.empty()) {
    all.lines.erase(it);
    return nullptr;
  }
  auto next = std::move(it->second.front());
  it->second.pop_front();
  next->granted = true;
  return next;
}

void wake(const std::shared_ptr<RenderWaiter>& waiter) {
  if (waiter) waiter->wake.try_send(boost::system::error_code{});
}

}  // namespace

RenderTurn::~RenderTurn() {
  if (!held_) return;
  auto& all = render_lines();
  std::shared_ptr<RenderWaiter> next;
  {
    std::lock_guard lock(all.mutex);
    next = pass_on(all, host_);
  }
  wake(next);
}

asio::awaitable<std::optional<RenderTurn>> await_render_turn(Host host) {
  auto& all = render_lines();
  auto waiter = std::make_shared<RenderWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(all.mutex);
    auto [it, first] = all.lines.try_emplace(host);
    if (first) co_return RenderTurn(host);
    it->second.push_back(waiter);
  }
  // A wait that ends without the turn (cancelled, or its task destroyed) leaves the line, and
  // passes on a turn that was granted meanwhile.
  struct Leave {
    RenderLines& all;
    const Host& host;
    const std::shared_ptr<RenderWaiter>& waiter;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::shared_ptr<RenderWaiter> next;
      {
        std::lock_guard lock(all.mutex);
        if (waiter->granted) {
          next = pass_on(all, host);
        } else if (auto it = all.lines.find(host); it != all.lines.end()) {
          std::erase(it->second, waiter);
        }
      }
      wake(next);
    }
  } leave{all, host, waiter};
  for (;;) {
    auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(all.mutex);
      if (waiter->granted) {
        leave.taken = true;
        co_return RenderTurn(host);
      }
    }
    if (ec) co_return std::nullopt;
  }
}

boost::asio::awaitable<hv::Result<std::vector<helper_client::SshdAccount>, pg::Error>> jailed_accounts(
    pg::Pool pool, std::optional<boost::uuids::uuid> host) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto rows = co_await conn->query(jailed_accounts_sql, host);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<helper_client::SshdAccount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto name = row.get<std::string>(0);
    if (!name) co_return std::unexpected(std::move(name).error());
    auto state = row.get<std::string>(1);
    if (!state) co_return std::unexpected(std::move(state).error());
    out.push_back(helper_client::SshdAccount{std::move(*name), std::move(*state)});
  }
  co_return out;
}

}  // namespace halvenord::accounts
