/*
 * Fills the shared state with the services the platform routes need and then serves the
 * applications from it. SetUp makes a directory for the test, starts the helper there before a
 * client is pointed at its socket, and writes the /proc files before the first status cache is
 * built. It ends in use_status, which puts a new cache into the state and serves again, so a test
 * can call that later with other sources. TearDown undoes this in reverse.
 */
#include "platform_fixture.hpp"

#include "daemon/confirm_token.hpp"
#include "helper_client/unix_client.hpp"
#include "internal_ca/ca.hpp"
#include "support/services.hpp"

#include <fstream>

namespace admintest {

namespace {
// Incremented before use, so the first test gets platform-1, the next platform-2, and no two tests
// in a process share files or a socket.
std::atomic<int> counter{0};
}

void PlatformFixture::SetUp() {
  AdminFixture::SetUp();
  dir = std::filesystem::path(hv::test::temp_dir()) / ("platform-" + std::to_string(++counter));
  std::filesystem::create_directories(dir / "proc");
  auto h = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox");
  ASSERT_TRUE(h.has_value()) << h.error();
  helper = *h;
  ASSERT_TRUE(helper->listen_unix((dir / "helper.sock").string()).has_value());
  state.helper = helper_client::UnixHelperClient::create((dir / "helper.sock").string());
  state.confirms = std::make_shared<halvenord::RedisConfirmStore>(state.redis, clock);
  ca = cli.make_ca("panel-ca", "ed25519");
  state.internal_ca = std::make_shared<const internal_ca::InternalCa>(internal_ca::InternalCa{ca.cert_pem, ca.key_pem});
  write_proc("meminfo", "MemTotal:        8000000 kB\nMemAvailable:    2000000 kB\nSwapTotal:       1000 kB\n"
                        "SwapFree:        250 kB\n");
  write_proc("loadavg", "0.50 1.25 2.00 3/456 7890\n");
  use_status({});
}

// The servers stop first, so no request can reach a helper that is going away. The helper may be
// null if SetUp failed early.
void PlatformFixture::TearDown() {
  stop_servers();
  if (helper) helper->stop();
  ioc.poll();
  AdminFixture::TearDown();
}

void PlatformFixture::use_status(halvenord::StatusSources sources) {
  // The system paths count as not set and are redirected into the test's directory; other paths
  // are kept.
  if (sources.proc == "/proc") sources.proc = dir / "proc";
  if (sources.root == "/") sources.root = dir;
  // The lambda holds the fixture's pointer, so the cache must not be used after the fixture is
  // gone.
  sources.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load())); };
  state.status_cache = std::make_shared<halvenord::StatusCache>(std::move(sources));
  serve();
}

void PlatformFixture::write_proc(const std::string& name, const std::string& text) {
  std::ofstream out(dir / "proc" / name, std::ios::trunc);
  out << text;
}

boost::json::array PlatformFixture::audit_rows(const std::string& action) {
  const auto rows = value(
      "SELECT COALESCE(json_agg(json_build_object('actor_user_id', actor_user_id, 'target_kind', target_kind, "
      "'target_id', target_id, 'correlation_id', correlation_id, 'details', details) ORDER BY id), '[]') "
      "FROM audit_log WHERE action = '" + action + "'");
  // COALESCE turns the null that json_agg gives for no rows into an empty array.
  auto v = hv::json::parse(rows);
  return v && v->is_array() ? v->as_array() : boost::json::array{};
}

}  // namespace admintest
