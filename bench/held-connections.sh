#!/usr/bin/env bash
# Write requests that may wait while holding a pooled connection, beside an unrelated reader
# and a job:
#
#   bench/held-connections.sh [REQUESTS] [STALL_MS]      (defaults 64 and 2000)
#
# For each of the audited write routes POST /sites/{id}/redirects and POST /sites/{id}/ip-rules,
# and the SSH-key routes POST /me/ssh-keys and PUT /ssh-keys, REQUESTS requests of one user
# arrive at once while the development helper stalls STALL_MS on every authorized-keys write.
# Meanwhile a second user reads GET /api/user/v1/me in a loop and a job is queued, claimed and
# finished. Prints per route the write answers by status, the reader's p50 and p99 and the
# job's completion time (bench/held_connections_bench.cpp). Starts a throwaway PostgreSQL with
# the schema (scripts/services). Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target held_connections_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-held.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true' EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema bench_held >/dev/null 2>&1
eval "$(bash scripts/services env)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
"$build/bench/held_connections_bench" "host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_held" \
  "${1:-64}" "${2:-2000}"
