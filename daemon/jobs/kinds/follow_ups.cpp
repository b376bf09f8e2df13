#include "daemon/jobs/kinds/follow_ups.hpp"

#include "pg/pool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <utility>

namespace halvenord::jobs::kinds {

namespace {

namespace asio = boost::asio;

constexpr std::string_view status_sql = "SELECT status, error FROM jobs WHERE id = $1";
constexpr std::chrono::milliseconds default_wait = std::chrono::minutes(10);
constexpr std::chrono::milliseconds poll_period{200};

Uuid fresh_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// The queue's error in the caller's words.
JobError follow_up_error(const DaemonError& e, FollowUpTexts texts) {
  std::string_view text = e.message;
  std::string_view format = texts.enqueue;
  const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"live job lookup: ", texts.lookup},
      {"notify: ", texts.notify},
      {"enqueue: ", texts.enqueue},
      {"dedup lookup: ", texts.enqueue},
  };
  for (const auto& [prefix, chosen] : prefixes) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      format = chosen;
      break;
    }
  }
  return JobError::db(fmt::format(fmt::runtime(format), text));
}

template <class Q>
asio::awaitable<hv::Result<Uuid, JobError>> queue_in(Q& q, JobKind kind, PayloadKey key, Uuid subject,
                                                     boost::json::value payload, FollowUpTexts texts) {
  auto live = co_await live_correlation(q, kind, key, subject);
  if (!live) co_return std::unexpected(follow_up_error(live.error(), texts));
  auto id = co_await queue::enqueue(q, kind, std::move(payload), live->value_or(fresh_id()));
  if (!id) co_return std::unexpected(follow_up_error(id.error(), texts));
  co_return *id;
}

}  // namespace

asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Pool pool, JobKind kind, PayloadKey key, Uuid subject,
                                                            boost::json::value payload, FollowUpTexts texts) {
  co_return co_await queue_in(pool, kind, key, subject, std::move(payload), texts);
}

asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Transaction& tx, JobKind kind, PayloadKey key,
                                                            Uuid subject, boost::json::value payload,
                                                            FollowUpTexts texts) {
  co_return co_await queue_in(tx, kind, key, subject, std::move(payload), texts);
}

std::chrono::milliseconds child_job_wait(const AppState& state) {
  return state.child_job_wait ? *state.child_job_wait : default_wait;
}

asio::awaitable<hv::Result<void, JobError>> await_children(AppState state, std::vector<ChildJob> children) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const auto limit = child_job_wait(state);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Children are taken in order; one that has ended is not asked again.
  for (const auto& child : children) {
    const auto name = as_str(child.kind);
    const auto id = ids::to_string(child.id);
    for (;;) {
      std::string status;
      std::optional<std::string> error;
      {
        auto conn = co_await state.db->acquire();
        if (!conn) {
          co_return std::unexpected(JobError::db(fmt::format("wait for {} {}: {}", name, id, conn.error().message())));
        }
        auto row = co_await conn->query_opt(status_sql, child.id);
        if (!row)
          co_return std::unexpected(JobError::db(fmt::format("wait for {} {}: {}", name, id, row.error().message())));
        if (!*row) co_return std::unexpected(JobError::internal(fmt::format("{} {} vanished", name, id)));
        auto s = (*row)->get<std::string>(0);
        auto e = (*row)->get<std::optional<std::string>>(1);
        if (!s || !e) {
          co_return std::unexpected(
              JobError::db(fmt::format("wait for {} {}: {}", name, id, (!s ? s.error() : e.error()).message())));
        }
        status = std::move(*s);
        error = std::move(*e);
      }
      if (status == "succeeded") break;
      if (status == "failed") {
        co_return std::unexpected(JobError::internal(fmt::format("{} {} failed: {}", name, id, error.value_or(""))));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        co_return std::unexpected(
            JobError::internal(fmt::format("{} {} still {} after {} s", name, id, status,
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
      }
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll_period, deadline - now));
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return hv::Result<void, JobError>{};
}

}  // namespace halvenord::jobs::kinds
