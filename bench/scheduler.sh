#!/usr/bin/env bash
# The scheduler tasks that loop over rows, each run once on throwaway PostgreSQL:
#
#   bench/scheduler.sh [DUE] [WEBHOOKS]      (default 10000 1000000)
#
# Builds bench/scheduler (optimised, build/bench-scheduler), starts PostgreSQL with the schema
# (scripts/services) and runs scheduler_bench: cert_renew_check over DUE due certificates (DUE
# accounts), backup_dispatch over DUE due configurations, mail_host_health_tick over WEBHOOKS
# outgoing_webhooks rows. Prints wall time, transactions and transactions per row. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build=$top/build/bench-scheduler
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/scheduler -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target scheduler_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-scheduler.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord_template >/dev/null 2>&1
eval "$(bash scripts/services env)"
export HV_TEST_TEMPLATE_DB=halvenord_template
"$build/scheduler_bench" "${1:-10000}" "${2:-1000000}"
