/*
 * Runs the tests with SIGPIPE ignored, so that writing to a closed peer fails with EPIPE instead
 * of killing the process, and drops the databases they made before main returns.
 */
#include "common/log.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Tests log at warn unless SPDLOG_LEVEL says otherwise.
  hv::log::init(hv::log::parse_filter(std::getenv("SPDLOG_LEVEL") ? std::getenv("SPDLOG_LEVEL") : "warn")
                    .value_or(hv::log::Filter{hv::log::Level::warn, {}}));
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  hv::test::drop_made_databases();
  return status;
}
