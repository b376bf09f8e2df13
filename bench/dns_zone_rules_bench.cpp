// The zone rules over a whole zone (daemon/dns/zone_rules.hpp), which every record write and
// every zone-apply run goes through: zones of 1,000 to 100,000 records of every type (a name
// with several RRsets, CNAMEs, long TXT strings), the time of one check and per record. The
// time per record stays flat as the zone grows (sorting the RRsets is n log n).
//
//   dns_zone_rules_bench [ROUNDS]      (built with HV_BUILD_BENCH=ON)
#include "daemon/dns/zone_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using halvenord::dns::Record;

std::vector<Record> zone_of(std::size_t n) {
  std::vector<Record> out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) {
    const std::string name = fmt::format("host{}", i);
    out.push_back({name, "A", fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256), 3600, {}});
    out.push_back({name, "AAAA", fmt::format("2001:db8::{:x}", i), 3600, {}});
    out.push_back({name, "TXT", "\"" + std::string(300, 'k') + "\" \"v=spf1 -all\"", 3600, {}});
    out.push_back({name, "MX", "mail.example.net.", 3600, static_cast<std::int32_t>(i % 100)});
    out.push_back({fmt::format("_sip._tcp.{}", name), "SRV", "5 5060 sip.example.net.", 3600, 10});
    out.push_back({fmt::format("www.{}", name), "CNAME", name + ".bench.test.", 3600, {}});
    out.push_back({fmt::format("ptr{}", i), "PTR", "_x.example.net.", 3600, {}});
    out.push_back({name, "CAA", "0 issue \"letsencrypt.org\"", 3600, {}});
  }
  out.resize(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::printf("%10s %12s %14s %10s\n", "records", "median ms", "us per record", "RRsets");
  for (std::size_t n : {1'000u, 10'000u, 100'000u}) {
    const auto zone = zone_of(n);
    std::vector<double> times;
    std::size_t rrsets = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      auto checked = halvenord::dns::zone_rrsets("bench.test", zone);
      const auto end = std::chrono::steady_clock::now();
      if (!checked) {
        std::fprintf(stderr, "refused: %s: %s\n", checked.error().field.c_str(), checked.error().message.c_str());
        return 1;
      }
      rrsets = checked->size();
      times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%10zu %12.2f %14.3f %10zu\n", n, median, median * 1000.0 / static_cast<double>(n), rrsets);
  }
  return 0;
}
