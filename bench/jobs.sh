#!/usr/bin/env bash
# The job system's throughput and latency, beside the same SQL driven by pgbench.
#
#   bench/jobs.sh [JOBS]      (default 10000)
#
# Builds bench/jobs (optimised, build/bench-jobs), starts throwaway PostgreSQL with the schema
# (scripts/services), and runs:
#   1. jobs_bench: no-op jobs through the whole path (enqueue -> NOTIFY -> claim -> run ->
#      completion marker -> mark succeeded) with the daemon's worker pool of 4 workers: jobs/s,
#      and enqueue-to-start latency p50/p99;
#   2. pgbench with 4 clients for 10 s, each transaction the same statements for one job: the
#      ceiling of this machine for that SQL.
# Prints both figures and their ratio. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=${1:-10000}

build=$top/build/bench-jobs
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/jobs -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target jobs_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-jobs.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
work=$(mktemp -d /tmp/hv-bench-jobs-sql.XXXXXX)
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
bash scripts/services schema bench_jobs >/dev/null 2>&1
bash scripts/services schema bench_pgbench >/dev/null 2>&1
conn="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_jobs"

echo "== the job system (4 workers)"
out=$("$build/jobs_bench" "$conn" "$jobs")
echo "$out" | grep -v '^THROUGHPUT'
ours=$(echo "$out" | sed -n 's/^THROUGHPUT_JOBS_PER_S=//p')

# One job's statements, as the enqueue, the claim and the runner send them (the claim wrapped
# so that it always yields a row for \gset; variables are bound parameters, -M extended).
cat > "$work/job.sql" <<'SQL'
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) VALUES (gen_random_uuid(), gen_random_uuid(), 'account_apply_limits', '{"i":1}', 'pending', COALESCE(NULL, now())) ON CONFLICT (kind, correlation_id) DO NOTHING RETURNING id \gset ins_
SELECT pg_notify('jobs_inserted', :ins_id);
WITH c AS (UPDATE jobs SET status='running', started_at=now(), heartbeat_at=now(), attempt = attempt + 1 WHERE id = ( SELECT id FROM jobs WHERE status='pending' AND scheduled_for <= now() ORDER BY scheduled_for, queued_at FOR UPDATE SKIP LOCKED LIMIT 1 ) RETURNING id, kind, payload, result, correlation_id, attempt) SELECT COALESCE((SELECT id FROM c), gen_random_uuid()) AS id, COALESCE((SELECT attempt FROM c), 0) AS attempt \gset claim_
UPDATE jobs SET result = jsonb_set(COALESCE(result, '{}'::jsonb), '{completed}', 'true'::jsonb) WHERE id = :claim_id AND status = 'running' AND attempt = :claim_attempt;
UPDATE jobs SET status='succeeded', finished_at=now() WHERE id = :claim_id AND status = 'running' AND attempt = :claim_attempt;
SQL
echo "== pgbench, the same statements (4 clients, 10 s)"
pg_out=$(pgbench -n -M extended -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -T 10 -f "$work/job.sql" bench_pgbench 2>&1)
echo "$pg_out" | grep -E 'latency average|tps|failed' || echo "$pg_out"
ceiling=$(echo "$pg_out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
echo "== job system $ours jobs/s, pgbench ceiling $ceiling jobs/s, ratio $(awk -v a="$ours" -v b="$ceiling" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
