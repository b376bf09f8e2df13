#pragma once
// The admin applications with what the host, system and audit routes use besides the
// database: the development helper on a Unix socket as the local helper, the confirmation
// store on the test Redis (expiries read from the fixture's clock), an internal CA made by
// the openssl command line, and a status cache reading /proc files of the test's own, on a
// monotonic clock the test moves.
#include "admin_fixture.hpp"

#include "daemon/platform.hpp"
#include "dev_helper/dev_helper.hpp"
#include "support/openssl_cli.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

namespace admintest {

class PlatformFixture : public AdminFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves both applications again with a status cache over these sources (their `now` and
  // `proc` are the fixture's unless set).
  void use_status(halvenord::StatusSources sources);
  // Moves the status cache's monotonic clock.
  void advance_monotonic(std::chrono::milliseconds d) { mono_ms_ += d.count(); }
  void write_proc(const std::string& name, const std::string& text);

  // The audit rows of an action, as JSON objects of their columns, oldest first.
  boost::json::array audit_rows(const std::string& action);

  std::filesystem::path dir;
  std::shared_ptr<dev_helper::DevHelper> helper;
  hv::test::OpensslCli cli;
  hv::test::OpensslCli::Ca ca;

 private:
  std::atomic<std::int64_t> mono_ms_{0};
};

}  // namespace admintest
