#!/usr/bin/env bash
# GET /api/user/v1/jobs/{id} with a user session, over 100,000 jobs each with the audit row of the
# request that queued it (half of them the caller's), served by the user application with
# PostgreSQL behind it, against pgbench on the same server running the route's own statement
# (prepared, the same session and job: the statement the route ran, read back from the server)
# and against pgbench -S (one indexed select per transaction), in three interleaved rounds.
# Prints requests/s, p99, the ratio to each pgbench and the PostgreSQL transactions per request
# (pg_stat_database), then min / median / max of each. Each server is warmed up first (see
# warm_up in bench/lib.sh).
#
#   bench/job-lookup-vs-pgbench.sh
#
# Starts throwaway PostgreSQL (scripts/services) with the schema. pgbench runs with as many
# clients as the daemon's pool has connections (16). Every request carries an
# "x-forwarded-for" address of its own (see bench/lib.sh).
#
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=job-lookup-vs-pgbench
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_jobs >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_jobs"

me=00000000-0000-4000-8000-000000000001
other=00000000-0000-4000-8000-000000000002
read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('$me', 'bench@example.test', 'x'), ('$other', 'other@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$me', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO jobs (id, correlation_id, kind, payload, status, result)
SELECT gen_random_uuid(), gen_random_uuid(), 'provision_site', '{}', 'succeeded', '{\"steps\":[{\"kind\":\"site_row_inserted\"}]}'
FROM generate_series(1, 100000);
INSERT INTO audit_log (created_at, actor_user_id, action, correlation_id, prev_hash, row_hash)
SELECT now(), CASE WHEN row_number() OVER () % 2 = 0 THEN '$me'::uuid ELSE '$other'::uuid END, 'site.create_requested',
       correlation_id, '\\x00', '\\x00'
FROM jobs;
ANALYZE jobs; ANALYZE audit_log;" bench_jobs
job=$(psql_admin "SELECT j.id FROM jobs j JOIN audit_log a ON a.correlation_id = j.correlation_id WHERE a.actor_user_id = '$me' ORDER BY j.id LIMIT 1 OFFSET 25000" bench_jobs)
echo "$(psql_admin "SELECT count(*) FROM jobs" bench_jobs) jobs, $(psql_admin "SELECT count(*) FROM audit_log" bench_jobs) audit rows"

psql_admin "CREATE DATABASE bench_pgbench" >/dev/null
pgbench -i -q -s 10 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres bench_pgbench >/dev/null 2>&1

program=$(bench_program web_user_bench_server)
url=/api/user/v1/jobs/$job

xacts() {
  local i
  for i in $(seq 1 200); do
    [[ $(psql_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench_jobs'") == 0 ]] && break
    sleep 0.05
  done
  psql_admin "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench_jobs'"
}

# The route's statement as the server last ran it on the connection that served one request,
# with the session's token hash for $1 and the job for $2: what pgbench runs.
start_server "$program" "$conninfo"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
captured=yes
route_statement bench_jobs '%FROM sessions s %JOIN jobs j %' "$token_hex" "$work/lookup.sql" "$job" || captured=no
stop_server
if [[ $status != 200 ]]; then
  echo "$bench_name: GET $url answered $status" >&2
  exit 1
fi
[[ $captured == yes ]] || { echo "$bench_name: the route's statement was not found in pg_stat_activity" >&2; exit 1; }
found=$(psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_jobs -c "$route_literal" | grep -c "$job" || true)
[[ $found == 1 ]] || { echo "$bench_name: the route's statement, with the session's hash and the job written in, does not read the job" >&2; exit 1; }
echo "GET /api/user/v1/jobs/{id} answers $status; $threads server threads, wrk -t$wrk_threads -c$connections -d$duration; pgbench -c 16 on the route's statement and pgbench -S -c 16"

ratios=() rps_all=() pg_all=() per_request=() p99s=() s_ratios=() s_all=()
for round in 1 2 3; do
  before=$(xacts)
  start_server "$program" "$conninfo"
  warm=$(warm_up "http://127.0.0.1:$hv_port$url" -H "cookie: hv_session_user=$token")
  read -r hv_rps hv_p99 hv_bad total < <(measure "http://127.0.0.1:$hv_port$url" -H "cookie: hv_session_user=$token")
  stop_server
  after=$(xacts)
  per=$(awk -v a="$before" -v b="$after" -v n="$((total + warm))" 'BEGIN { printf "%.2f", (b - a) / n }')
  pg_out=$(pgbench -n -M prepared "${route_vars[@]}" -f "$work/lookup.sql" -c 16 -j "$wrk_threads" -T "${duration%s}" -h "$HV_PG_HOST" \
    -p "$HV_PG_PORT" -U postgres bench_jobs 2>&1)
  pg_tps=$(echo "$pg_out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  s_out=$(pgbench -n -S -M prepared -c 16 -j "$wrk_threads" -T "${duration%s}" -h "$HV_PG_HOST" -p "$HV_PG_PORT" \
    -U postgres bench_pgbench 2>&1)
  s_tps=$(echo "$s_out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  ratio=$(awk -v a="$hv_rps" -v b="$pg_tps" 'BEGIN { printf "%.3f", a / b }')
  s_ratio=$(awk -v a="$hv_rps" -v b="$s_tps" 'BEGIN { printf "%.3f", a / b }')
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET /jobs/{id}:        %10.0f requests/s   p99 %8.3f ms (target < 20)   %s transactions/request (target 1)   non-2xx %s\n' \
    "$hv_rps" "$hv_p99" "$per" "$hv_bad"
  printf '   pgbench (statement):   %10.0f transactions/s   ratio %s (target >= 0.4)\n' "$pg_tps" "$ratio"
  printf '   pgbench -S:            %10.0f transactions/s   ratio %s (target >= 0.4)\n' "$s_tps" "$s_ratio"
  ratios+=("$ratio") rps_all+=("$hv_rps") pg_all+=("$pg_tps") per_request+=("$per") p99s+=("$hv_p99")
  s_ratios+=("$s_ratio") s_all+=("$s_tps")
done
echo "== GET /jobs/{id} vs pgbench on its statement and pgbench -S, 3 interleaved rounds: min / median / max"
summary "requests/s" "${rps_all[@]}"
summary "pgbench transactions/s (statement)" "${pg_all[@]}"
summary "ratio to the statement (target >= 0.4)" "${ratios[@]}"
summary "pgbench -S transactions/s" "${s_all[@]}"
summary "ratio to pgbench -S (target >= 0.4)" "${s_ratios[@]}"
summary "transactions per request (target 1)" "${per_request[@]}"
summary "p99 ms (target < 20)" "${p99s[@]}"
