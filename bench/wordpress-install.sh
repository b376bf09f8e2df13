#!/usr/bin/env bash
# WordPress installs queued at once, through the daemon's worker pool (four workers) and the real
# job kind, on the development helper with its MariaDB backend:
#
#   bench/wordpress-install.sh [ACCOUNTS] [SITES_PER_ACCOUNT]      (default 10 5: 50 installs)
#
# Builds bench/wordpress (optimised, build/bench-wordpress), starts throwaway PostgreSQL and
# MariaDB with the schema (scripts/services), and runs wordpress_bench: installs per minute, p50
# and p99 from enqueue to success, and the database stage's share of the jobs' run time. Not run
# by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench-wordpress
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/wordpress -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target wordpress_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-wordpress.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord_template >/dev/null 2>&1
eval "$(bash scripts/services env)"
export HV_TEST_TEMPLATE_DB=halvenord_template
"$build/wordpress_bench" "${1:-10}" "${2:-5}"
