#!/usr/bin/env bash
# mailbox_create jobs through the daemon's worker pool against the mail-service stand-in on
# loopback: jobs/s, enqueue-to-success p50/p99, and the clients and token reads the per-host
# cache made (one of each expected).
#
#   bench/mail.sh [JOBS] [ACCOUNTS]      (defaults 1000 and 10)
#
# Builds bench/mail (optimised, build/bench-mail), starts throwaway PostgreSQL with the schema
# (scripts/services) and runs three rounds, each on a fresh database. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=${1:-1000}
accounts=${2:-10}

build=$top/build/bench-mail
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/mail -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target mail_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-mail.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2 3; do
  bash scripts/services schema "bench_mail_$round" >/dev/null 2>&1
  "$build/mail_bench" "host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_mail_$round" "$jobs" "$accounts" |
    grep -v '^THROUGHPUT'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
