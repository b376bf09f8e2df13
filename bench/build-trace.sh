#!/usr/bin/env bash
# A cold build of the sanitized test tree (the one scripts/test builds) with clang's time
# traces and the CPU time of every step, then the tables of bench/build-trace.py.
#   bench/build-trace.sh [BUILD_DIR] [build-trace.py options...]   (default build/trace)
# The summary goes to BUILD_DIR/trace-summary.md. The compiler cache is not used, so every
# file is compiled; the build directory is removed first.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=${1:-$top/build/trace}
shift || true
source scripts/lib/build.sh

rm -rf "$build"
hv_configure_sanitized "$build" -ftime-trace \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$top/bench/cpu-launcher.py" \
  -DCMAKE_C_COMPILER_LAUNCHER="$top/bench/cpu-launcher.py" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$top/bench/cpu-launcher.py"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$SECONDS
CCACHE_DISABLE=1 cmake --build "$build" -j "$(nproc)"
wall=$((SECONDS - started))
{
  echo "# Cold sanitized build: ${wall} s wall on $(nproc) cores (load before: ${load_before}; after: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo
  python3 bench/build-trace.py "$build" "$@"
} > "$build/trace-summary.md"
cat "$build/trace-summary.md"
