#include "common/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace hv {
namespace asio = boost::asio;

namespace {
// The contexts of every IoThreads alive. A lookup reads without a lock; a context that finds
// no free place is still served, its connections on strands.
constexpr std::size_t registry_size = 256;
std::array<std::atomic<const asio::execution_context*>, registry_size> registry{};
std::atomic<std::size_t> registry_end{0};  // no place at or past it was ever taken

void enrol(const asio::execution_context* c) {
  for (std::size_t i = 0; i < registry_size; ++i) {
    const asio::execution_context* empty = nullptr;
    if (registry[i].compare_exchange_strong(empty, c)) {
      std::size_t end = registry_end.load();
      while (end < i + 1 && !registry_end.compare_exchange_weak(end, i + 1)) {
      }
      return;
    }
  }
}

void withdraw(const asio::execution_context* c) {
  for (auto& place : registry) {
    const asio::execution_context* mine = c;
    if (place.compare_exchange_strong(mine, nullptr)) return;
  }
}
}  // namespace

bool runs_alone(const asio::any_io_executor& ex) {
  const auto* c = &asio::query(ex, asio::execution::context);
  const std::size_t end = registry_end.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < end; ++i)
    if (registry[i].load(std::memory_order_acquire) == c) return true;
  return false;
}

struct IoThreads::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;  // keep each context running while it has nothing to do
  std::vector<std::thread> threads;
};

IoThreads::IoThreads(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    // One thread runs each context: the hint lets it skip what only several threads need.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& c : impl_->contexts) enrol(c.get());
}

IoThreads::~IoThreads() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  for (auto& c : impl_->contexts) withdraw(c.get());
}

std::size_t IoThreads::size() const { return impl_->contexts.size(); }

asio::any_io_executor IoThreads::executor(std::size_t i) { return impl_->contexts.at(i)->get_executor(); }

std::vector<asio::any_io_executor> IoThreads::executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& c : impl_->contexts) out.push_back(c->get_executor());
  return out;
}

void IoThreads::run() {
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
    impl_->threads.emplace_back([c = impl_->contexts[i].get()] { c->run(); });
  impl_->contexts[0]->run();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void IoThreads::stop() {
  for (auto& c : impl_->contexts) c->stop();
}

}  // namespace hv
