// The I/O threads: which executors run their handlers one at a time without a strand.
#include "common/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace asio = boost::asio;

// The contexts of an IoThreads, and only while it lives; never another context.
TEST(IoThreads, OnlyTheirOwnContextsRunAlone) {
  asio::io_context other;
  EXPECT_FALSE(hv::runs_alone(other.get_executor()));
  auto io = std::make_unique<hv::IoThreads>(3);
  for (std::size_t i = 0; i < io->size(); ++i) {
    EXPECT_TRUE(hv::runs_alone(io->executor(i))) << i;
    EXPECT_TRUE(hv::runs_alone(asio::make_strand(io->executor(i)))) << i;
  }
  EXPECT_FALSE(hv::runs_alone(other.get_executor()));
  hv::IoThreads second(2);
  EXPECT_TRUE(hv::runs_alone(second.executor(1)));
  io.reset();
  EXPECT_TRUE(hv::runs_alone(second.executor(0)));
  // A context made after them (perhaps where one of them was) is not taken for one of them.
  auto reborn = std::make_unique<asio::io_context>();
  EXPECT_FALSE(hv::runs_alone(reborn->get_executor()));
}

}  // namespace
