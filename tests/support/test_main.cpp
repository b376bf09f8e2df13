#include "common/log.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Tests log at warn unless SPDLOG_LEVEL says otherwise.
  hv::log::init(hv::log::parse_filter(std::getenv("SPDLOG_LEVEL") ? std::getenv("SPDLOG_LEVEL") : "warn")
                    .value_or(hv::log::Filter{hv::log::Level::warn, {}}));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
