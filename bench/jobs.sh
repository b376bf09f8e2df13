#!/usr/bin/env bash
# The job system's throughput and latency, beside the same SQL driven by pgbench, and what the
# worker pool costs the database when there is nothing to do.
#
#   bench/jobs.sh [JOBS]      (default 10000)
#
# Builds bench/jobs (optimised, build/bench-jobs), starts throwaway PostgreSQL with the schema
# (scripts/services), and runs three interleaved rounds of:
#   1. jobs_bench: no-op jobs through the whole path (enqueue -> NOTIFY -> claim -> run -> mark
#      succeeded, with the next claim) with the daemon's worker pool of 4 workers: jobs/s,
#      transactions per job (pg_stat_database, enqueue included), and enqueue-to-start p50/p99
#      at 200 jobs/s;
#   2. pgbench with 4 clients for 10 s, each transaction the same statements for one job: the
#      ceiling of this machine for that SQL, each client taking its own job through the queue
#      while the queue stays about empty;
#   3. pgbench on the job system's own workload with the job system's own statements: 4 clients
#      enqueue JOBS jobs (the insert with its notification, one statement) while 4 others each
#      mark their last job succeeded and claim the next (jobs_claim, one statement), until every
#      job is marked succeeded. This is what the job system would reach if it cost nothing
#      beside its statements: a backlog builds up and eight sessions write at once, which costs
#      PostgreSQL more per job than the run of step 2.
# Then three rounds of the idle worker pool (HV_BENCH_IDLE_SECONDS, default 60): transactions
# per second and CPU. Prints min / median / max of each figure. Not run by CI.
# HV_PGBENCH_MODE: pgbench's query mode (default prepared, as the queue sends its statements).
# HV_BENCH_JOBS_THREADS: I/O threads of jobs_bench, one io_context each as in the daemon (default: one per CPU).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=${1:-10000}
rounds=3
idle_seconds=${HV_BENCH_IDLE_SECONDS:-60}
pgbench_mode=${HV_PGBENCH_MODE:-prepared}
source "$top/bench/stats.sh"

build=$top/build/bench-jobs
if [[ ! -f $build/build.ninja ]]; then
  cmake -S bench/jobs -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target jobs_bench >/dev/null

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-jobs.XXXXXX)
work=$(mktemp -d /tmp/hv-bench-jobs-sql.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$work" "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin_db() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "$1" -c "$2"; }
psql_admin() { psql_admin_db postgres "$1"; }
conn_of() { echo "host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=$1"; }

# One job's statements one at a time: the insert, its notification, the claim and the success
# mark (the claim wrapped so that it always yields a row for \gset; variables are bound
# parameters). The job system sends the insert with its notification as one statement, and a
# job's success mark with the worker's next claim as another; the listener's session adds a
# transaction of its own for each batch of notifications it is told of. The claim here is the
# bare one: the job system's (jobs_claim) also wakes the jobs waiting for the one that ended,
# keeps backups to their share and tells when the next job falls due.
cat > "$work/job.sql" <<'SQL'
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic) VALUES (gen_random_uuid(), gen_random_uuid(), 'account_apply_limits', '{"i":1}', 'pending', COALESCE(NULL, now()), false) ON CONFLICT (kind, correlation_id) DO NOTHING RETURNING id \gset ins_
SELECT pg_notify('jobs_inserted', :ins_id);
WITH c AS (UPDATE jobs SET status='running', started_at=now(), heartbeat_at=now(), attempt = attempt + 1 WHERE id = ( SELECT id FROM jobs WHERE status='pending' AND scheduled_for <= now() ORDER BY scheduled_for, queued_at FOR UPDATE SKIP LOCKED LIMIT 1 ) RETURNING id, kind, payload, result, correlation_id, attempt) SELECT COALESCE((SELECT id FROM c), gen_random_uuid()) AS id, COALESCE((SELECT attempt FROM c), 0) AS attempt, (SELECT EXTRACT(EPOCH FROM (min(scheduled_for) - now())) * 1000 FROM jobs WHERE status = 'pending' AND id <> COALESCE((SELECT id FROM c), gen_random_uuid()))::bigint AS next_due \gset claim_
UPDATE jobs SET status='succeeded', finished_at=now(), result = jsonb_set(COALESCE(result, '{}'::jsonb), '{completed}', 'true'::jsonb) WHERE id = :claim_id AND status = 'running' AND attempt = :claim_attempt;
SQL

# The job system's statements for pgbench: the insert with its notification, and a worker's
# success mark of its last job with its next claim (none to mark at first, nor after a claim of
# nothing: claim_attempt 0). The wait for the end stops with the error of its statement once no
# job is pending or running (pgbench stops a client at an error), checked every 2 ms.
cat > "$work/enqueue.sql" <<'SQL'
WITH inserted AS (INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic) VALUES (gen_random_uuid(), gen_random_uuid(), 'account_apply_limits', '{"i":1}', 'pending', COALESCE(NULL, now()), false) ON CONFLICT (kind, correlation_id) DO NOTHING RETURNING id) SELECT id, pg_notify('jobs_inserted', id::text) FROM inserted;
SQL
# The enqueue above is the queue's own statement with its parameters written in: stop when the
# queue sends another one, rather than measure a statement the daemon no longer runs.
for part in "VALUES (\$1, \$2, \$3, \$4, 'pending', COALESCE(\$5, now()), \$6) ON CONFLICT (kind, correlation_id) DO NOTHING RETURNING id" \
            "WITH inserted AS ({}) SELECT id, pg_notify('jobs_inserted', id::text) FROM inserted"; do
  grep -qF "$part" daemon/jobs/queue.cpp ||
    { echo "jobs: the enqueue statement was not found in daemon/jobs/queue.cpp" >&2; exit 1; }
done
cat > "$work/drain.sql" <<'SQL'
SELECT COALESCE(c.id, '00000000-0000-0000-0000-000000000000'::uuid) AS id, COALESCE(c.attempt, 0) AS attempt, c.kind, c.payload, c.result, c.correlation_id, c.next_due_ms, c.woken FROM (SELECT 1) AS one LEFT JOIN jobs_claim(CASE WHEN :claim_attempt::bigint > 0 THEN :claim_id::uuid END, CASE WHEN :claim_attempt::bigint > 0 THEN :claim_attempt::bigint END, 1, 2) AS c ON true \gset claim_
SQL
cat > "$work/drained.sql" <<'SQL'
SELECT 1 / (CASE WHEN EXISTS (SELECT 1 FROM jobs WHERE status = 'pending') OR EXISTS (SELECT 1 FROM jobs WHERE status = 'running') THEN 1 ELSE 0 END);
\sleep 2 ms
SQL

# Seconds since the epoch, to the microsecond.
now_s() { date +%s.%N; }

# jobs/s of pgbench on the job system's workload (database $1, JOBS jobs); fails when not every
# job was marked succeeded within two minutes of the last enqueue.
pgbench_backlog() {
  local db=$1 expected=$(( jobs / 4 * 4 )) drainers t0 t1 n
  pgbench -n -M "$pgbench_mode" -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -T 600 \
    -D claim_id=00000000-0000-0000-0000-000000000000 -D claim_attempt=0 -f "$work/drain.sql" "$db" >/dev/null 2>&1 &
  drainers=$!
  t0=$(now_s)
  pgbench -n -M "$pgbench_mode" -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -t $(( jobs / 4 )) \
    -f "$work/enqueue.sql" "$db" >/dev/null 2>&1
  pgbench -n -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 1 -T 120 -f "$work/drained.sql" "$db" >/dev/null 2>&1 || true
  t1=$(now_s)
  kill "$drainers" 2>/dev/null || true
  wait "$drainers" 2>/dev/null || true
  n=$(psql_admin_db "$db" "SELECT count(*) FROM jobs WHERE status = 'succeeded'")
  if [[ $n != "$expected" ]]; then echo "pgbench on the job system's workload: $n of $expected jobs succeeded" >&2; exit 1; fi
  awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }'
}

# Transactions committed or rolled back in a database so far, once its sessions have ended
# (a backend reports its counts when it goes idle for a while, and at the latest when it exits).
xacts() {
  local db=$1 i
  for i in $(seq 1 200); do
    [[ $(psql_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = '$db'") == 0 ]] && break
    sleep 0.05
  done
  psql_admin "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '$db'"
}

ratios=() ours_all=() ceilings=() per_job=() p50s=() p99s=() backlogs=() backlog_ratios=()
for round in $(seq 1 "$rounds"); do
  bash scripts/services schema bench_jobs >/dev/null 2>&1
  bash scripts/services schema bench_pgbench >/dev/null 2>&1
  before=$(xacts bench_jobs)
  out=$("$build/jobs_bench" "$(conn_of bench_jobs)" "$jobs")
  after=$(xacts bench_jobs)
  echo "-- round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "$out" | grep -v '^THROUGHPUT'
  ours=$(echo "$out" | sed -n 's/^THROUGHPUT_JOBS_PER_S=//p')
  total_jobs=$(( jobs + 2000 ))
  per=$(awk -v a="$before" -v b="$after" -v n="$total_jobs" 'BEGIN { printf "%.2f", (b - a) / n }')
  p50=$(echo "$out" | sed -n 's/.*at 200 jobs\/s.*p50 \([0-9.]*\) ms.*/\1/p')
  p99=$(echo "$out" | sed -n 's/.*at 200 jobs\/s.*p99 \([0-9.]*\) ms.*/\1/p')
  pg_out=$(pgbench -n -M "$pgbench_mode" -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -T 10 \
    -f "$work/job.sql" bench_pgbench 2>&1)
  ceiling=$(echo "$pg_out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  if [[ -z $ceiling ]]; then echo "$pg_out" >&2; exit 1; fi
  ratio=$(awk -v a="$ours" -v b="$ceiling" 'BEGIN { printf "%.2f", a / b }')
  echo "   pgbench (-M $pgbench_mode, 4 clients, 10 s): $ceiling jobs/s; ratio $ratio (target >= 0.8); $per transactions per job (target <= 3); enqueue-to-start p50 $p50 ms at 200 jobs/s (target <= 2)"
  ratios+=("$ratio") ours_all+=("$ours") ceilings+=("$ceiling") per_job+=("$per") p50s+=("$p50") p99s+=("$p99")
  bash scripts/services schema bench_backlog >/dev/null 2>&1
  backlog=$(pgbench_backlog bench_backlog)
  backlog_ratio=$(awk -v a="$ours" -v b="$backlog" 'BEGIN { printf "%.2f", a / b }')
  echo "   pgbench with the job system's statements on its workload (4 enqueuing, 4 claiming clients, $jobs jobs): $backlog jobs/s; the job system $backlog_ratio of it"
  backlogs+=("$backlog") backlog_ratios+=("$backlog_ratio")
done

idle_tps=() idle_cpu=() idle_rss=()
ticks=$(getconf CLK_TCK)
for round in $(seq 1 "$rounds"); do
  bash scripts/services schema bench_idle >/dev/null 2>&1
  before=$(xacts bench_idle)
  "$build/jobs_bench" "$(conn_of bench_idle)" idle "$idle_seconds" >/dev/null &
  pid=$!
  sleep 1
  cpu0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep $(( idle_seconds - 2 ))
  cpu1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  wait "$pid"
  after=$(xacts bench_idle)
  tps=$(awk -v a="$before" -v b="$after" -v s="$idle_seconds" 'BEGIN { printf "%.2f", (b - a) / s }')
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$ticks" -v s="$(( idle_seconds - 2 ))" 'BEGIN { printf "%.3f", (b - a) / t / s }')
  echo "-- idle round $round (load $(cut -d' ' -f1-3 /proc/loadavg)): $tps transactions/s, $cpu of a core, RSS $rss MB"
  idle_tps+=("$tps") idle_cpu+=("$cpu") idle_rss+=("$rss")
done

echo "== jobs, $rounds interleaved rounds: min / median / max"
summary "job system jobs/s" "${ours_all[@]}"
summary "pgbench jobs/s" "${ceilings[@]}"
summary "ratio (target >= 0.8)" "${ratios[@]}"
summary "pgbench, its statements, its workload" "${backlogs[@]}"
summary "ratio to that" "${backlog_ratios[@]}"
summary "transactions per job (target <= 3)" "${per_job[@]}"
summary "start p50 ms at 200/s (target <= 2)" "${p50s[@]}"
summary "enqueue-to-start p99 ms at 200/s" "${p99s[@]}"
summary "idle transactions/s" "${idle_tps[@]}"
summary "idle CPU (cores)" "${idle_cpu[@]}"
summary "idle RSS MB" "${idle_rss[@]}"
