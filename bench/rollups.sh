#!/usr/bin/env bash
# The daily sweeps over 10,000 accounts with one site each, through the daemon's worker pool
# and the real job kinds, on the development helper (local host) and an enrolled host:
#
#   bench/rollups.sh [LOCAL_ACCOUNTS] [REMOTE_ACCOUNTS] [LOG_MIB]      (default 10000 1000 256)
#
# Builds bench/rollups (optimised, build/bench-rollups), starts throwaway PostgreSQL with the
# schema (scripts/services), and runs rollups_bench: disk_usage_rollup, trash_prune,
# bandwidth_rollup and analytics_rollup once each, then analytics_rollup over one site with a
# LOG_MIB access log. Prints wall time, transactions, WAL bytes, peak resident memory and the
# skipped count of each run. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench-rollups
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/rollups -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target rollups_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-rollups.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord_template >/dev/null 2>&1
eval "$(bash scripts/services env)"
export HV_TEST_TEMPLATE_DB=halvenord_template
"$build/rollups_bench" "${1:-10000}" "${2:-1000}" "${3:-256}"
