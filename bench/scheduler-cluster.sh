#!/usr/bin/env bash
# The scheduler with two daemons on one database, and the spread of daily backups:
#
#   bench/scheduler-cluster.sh [CONFIGS] [DAYS]      (default 10000 365)
#
# Builds bench/scheduler (optimised, build/bench-scheduler), starts PostgreSQL with the schema
# (scripts/services) and runs scheduler_cluster_bench: two schedulers on one database over a
# simulated day (a clock the bench drives), with CONFIGS accounts whose certificates and daily
# backups fall due in it (runs, jobs enqueued, duplicates); then CONFIGS daily backup
# configurations over DAYS simulated days of five-minute dispatch runs (the largest batch one
# run dispatches). Ends with the lines "duplicates: N" and "largest backup batch: R x average".
# Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench-scheduler
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/scheduler -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
# HV_BENCH_BUILD_WRAPPER: a command the build runs under (a shared machine's build slot).
${HV_BENCH_BUILD_WRAPPER:-} cmake --build "$build" --target scheduler_cluster_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-scheduler-cluster.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord_template >/dev/null 2>&1
eval "$(bash scripts/services env)"
export HV_TEST_TEMPLATE_DB=halvenord_template
# The tasks' JSON log lines are left out: only the figures are printed.
"$build/scheduler_cluster_bench" "${1:-10000}" "${2:-365}" | grep -v '^{'
