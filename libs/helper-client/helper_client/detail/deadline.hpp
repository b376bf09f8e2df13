#pragma once
// Bounding an awaitable by a point in time, on a strand.
//
// A race of an operation against its deadline ("||") cancels the loser from the thread on which
// the winner completed. On an executor run by several threads the loser may at that moment be
// running, or finishing and freeing its frame, on another thread. So the race, the operation
// and its timer run on one strand, and a cancellation from the caller reaches them only there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace helper_client::detail {

using SteadyClock = std::chrono::steady_clock;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// `op` against `timer`, on the timer's strand.
template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(std::shared_ptr<boost::asio::steady_timer> timer,
                                                    boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Runs `op` on `strand` until it finishes or `deadline` passes; on expiry the operation is
// cancelled (its pending I/O ends with operation_aborted) and nullopt is returned. A
// cancellation of the caller counts as the deadline passing. The caller resumes on its own
// executor.
//
// The caller's cancellation is not handed to co_spawn, which would forward it to the strand
// through a plain pointer into the caller's cancellation slot (freed when the caller resumes,
// perhaps before the forward ran). It moves the shared timer's expiry to now instead, on the
// strand: a wait not started yet then ends at once too.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Strand strand, boost::asio::awaitable<T> op,
                                                       SteadyClock::time_point deadline) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  auto init = [](auto handler, Strand on, std::shared_ptr<asio::steady_timer> t, asio::awaitable<T> body) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([on, t](asio::cancellation_type_t) {
        asio::dispatch(on, [t] { t->expires_at(SteadyClock::now()); });
      });
    }
    auto resume_on = asio::get_associated_executor(handler);
    // The handler is wrapped so that co_spawn sees no cancellation slot of its own.
    asio::co_spawn(on, race_timer(std::move(t), std::move(body)),
                   asio::bind_executor(resume_on, [h = std::move(handler)](std::exception_ptr e,
                                                                           std::optional<T> r) mutable {
                     std::move(h)(e, std::move(r));
                   }));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
      std::move(init), asio::use_awaitable, std::move(strand), std::move(timer), std::move(op));
}

// The same on a new strand over the caller's executor (within the caller's strand, if it runs
// on one).
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op,
                                                       SteadyClock::time_point deadline) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await with_deadline(std::move(strand), std::move(op), deadline);
}

}  // namespace helper_client::detail
