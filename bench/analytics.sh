#!/usr/bin/env bash
# The analytics roll-up's summing of one access log of the largest size the job reads:
#
#   bench/analytics.sh [MiB]      (default 256)
#
# Builds bench/analytics (optimised, build/bench-analytics) and runs analytics_bench, which
# generates the log in memory (halvenore_json lines, as the helper's reply holds them) and
# prints lines per second and the peak memory with and without the summing. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench-analytics
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/analytics -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target analytics_bench >/dev/null
"$build/analytics_bench" "${1:-256}"
