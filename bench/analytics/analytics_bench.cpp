// The analytics roll-up's figures over one day's access log of the largest size the job reads
// (256 MiB of halvenore_json lines, held in memory as the helper's reply holds them): lines per
// second and the memory the summing takes on top of the lines.
//
//   analytics_bench [MiB]      (default 256)
#include "daemon/jobs/kinds/analytics_rollup.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint64_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// A day of a busy site: a few thousand paths (a handful popular), tens of thousands of
// clients, mostly successes, the members nginx's JSON format writes besides the three read.
std::vector<std::string> generate(std::uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back(fmt::format("/section/{}/page-{}.html", i % 50, i));
  std::geometric_distribution<int> popular(0.01);
  std::uniform_int_distribution<int> client(0, 40000);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  while (total < bytes) {
    const int p = popular(rng) % static_cast<int>(paths.size());
    const int pc = percent(rng);
    const int status = pc < 85 ? 200 : pc < 92 ? 304 : pc < 98 ? 404 : 500;
    const int c = client(rng);
    auto line = fmt::format(
        R"({{"time":"2026-03-09T{:02}:{:02}:{:02}+00:00","remote_addr":"10.{}.{}.{}","request":"GET {}?utm={} )"
        R"(HTTP/1.1","status":{},"body_bytes_sent":{},"http_referer":"-","http_user_agent":"Mozilla/5.0 )"
        R"((X11; Linux x86_64) Bench/1.0"}})",
        (total / 997) % 24, (total / 13) % 60, total % 60, c >> 16, (c >> 8) & 255, c & 255, paths[p], pc, status,
        512 + pc * 37);
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const auto before_lines = peak_rss_kib();
  const auto lines = generate(mib << 20);
  const auto with_lines = peak_rss_kib();

  const auto start = std::chrono::steady_clock::now();
  const auto stats = halvenord::jobs::kinds::analytics_rollup::aggregate(lines);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = peak_rss_kib();

  fmt::print("log: {} MiB, {} lines\n", mib, lines.size());
  fmt::print("figures: hits {}, unique_ips {}, 2xx {}, 3xx {}, 4xx {}, 5xx {}, top path {} ({})\n", stats.hits,
             stats.unique_ips, stats.status_2xx, stats.status_3xx, stats.status_4xx, stats.status_5xx,
             stats.top_paths.empty() ? "-" : stats.top_paths.front().path,
             stats.top_paths.empty() ? 0 : stats.top_paths.front().hits);
  fmt::print("aggregate: {:.2f} s, {:.0f} lines/s, {:.0f} MiB/s\n", secs, static_cast<double>(lines.size()) / secs,
             static_cast<double>(mib) / secs);
  fmt::print("peak memory: {} MiB with the lines in memory ({} MiB before), {} MiB after summing (+{} MiB)\n",
             with_lines >> 10, before_lines >> 10, after >> 10, (after - with_lines) >> 10);
  return 0;
}
