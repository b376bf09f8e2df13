#include "common/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

namespace hv {
namespace asio = boost::asio;

namespace {
// The context that this thread runs alone, while it runs it.
thread_local const asio::execution_context* alone_here = nullptr;

void run_alone(asio::io_context& c) {
  struct Mark {
    explicit Mark(const asio::execution_context* c) { alone_here = c; }
    ~Mark() { alone_here = nullptr; }
  } mark(&c);
  c.run();
}
}  // namespace

bool runs_alone_here(const asio::any_io_executor& ex) {
  return alone_here != nullptr && &asio::query(ex, asio::execution::context) == alone_here;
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
}

IoThreads::~IoThreads() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

std::size_t IoThreads::size() const { return impl_->contexts.size(); }

asio::io_context& IoThreads::context(std::size_t i) { return *impl_->contexts.at(i); }

asio::any_io_executor IoThreads::executor(std::size_t i) { return impl_->contexts.at(i)->get_executor(); }

std::vector<asio::any_io_executor> IoThreads::executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& c : impl_->contexts) out.push_back(c->get_executor());
  return out;
}

void IoThreads::run() {
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
    impl_->threads.emplace_back([c = impl_->contexts[i].get()] { run_alone(*c); });
  run_alone(*impl_->contexts[0]);
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void IoThreads::stop() {
  for (auto& c : impl_->contexts) c->stop();
}

}  // namespace hv
