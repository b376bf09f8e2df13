#!/usr/bin/env bash
# The claim's share between accounts over a backlog: HV_BENCH_BACKLOG (default 10000) due jobs of
# one account, one of them running, and one due job of another account queued last; and the
# widest case for the claim, as many accounts with one due job each and a second account's job
# first in the queue whose account has one running (every account with jobs waiting is looked
# at). Each at the backlog and at twice it, to show how the claim grows.
#
#   bench/claim-share.sh
#
# For each: pgbench (-M prepared, 4 clients, 10 s), each transaction one claim and the claimed
# job put back to pending, its claims per second and mean latency; and one claim under
# EXPLAIN (ANALYZE): its time, and which account's job it took. Starts throwaway PostgreSQL with
# the schema (scripts/services). Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
backlog=${HV_BENCH_BACKLOG:-10000}

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-share.XXXXXX)
work=$(mktemp -d /tmp/hv-bench-share-sql.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$work" "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
bash scripts/services schema bench_share >/dev/null 2>&1
psql_db() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_share -c "$1"; }

a=aaaaaaaa-0000-4000-8000-000000000001
b=bbbbbbbb-0000-4000-8000-000000000001
cat > "$work/claim.sql" <<SQL
SELECT coalesce(id::text, '') AS claimed_id FROM jobs_claim(NULL, NULL, 1, 2, false) \gset
UPDATE jobs SET status = 'pending', attempt = attempt - 1 WHERE id = NULLIF(:claimed_id, '')::uuid;
SQL

measure() {
  local label=$1
  local out tps latency plan
  out=$(pgbench -n -M prepared -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -T 10 -f "$work/claim.sql" bench_share 2>&1)
  tps=$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  latency=$(echo "$out" | sed -n 's/^latency average = \([0-9.]*\) ms/\1/p')
  # The second of two claims in one session: the first plans the claim (once per session).
  plan=$(psql_db "BEGIN; SELECT count(*) FROM jobs_claim(NULL, NULL, 1, 2, false); ROLLBACK;
    BEGIN; EXPLAIN (ANALYZE, FORMAT JSON) SELECT * FROM jobs_claim(NULL, NULL, 1, 2, false); ROLLBACK;" | sed 1d |
    python3 -c 'import json,sys
p = json.loads(sys.stdin.read())[0]
print("%.3f ms" % p["Execution Time"])')
  taken=$(psql_db "BEGIN; SELECT j.tenant FROM jobs_claim(NULL, NULL, 1, 2, false) c JOIN jobs j ON j.id = c.id; ROLLBACK;")
  echo "$label: $tps claims/s with the put-back, $latency ms mean (4 clients); one claim $plan, took a job of $taken"
}

echo "== claim-share: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "$backlog" $((2 * backlog)); do
  psql_db "TRUNCATE jobs CASCADE;
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for)
SELECT gen_random_uuid(), gen_random_uuid(), 'deploy_site', jsonb_build_object('account_id', '$a'), 'pending',
  now() - interval '1 day' + make_interval(secs => i) FROM generate_series(1, $n) i;
UPDATE jobs SET status = 'running' WHERE id = (SELECT id FROM jobs ORDER BY scheduled_for LIMIT 1);
INSERT INTO jobs (id, correlation_id, kind, payload, status)
VALUES (gen_random_uuid(), gen_random_uuid(), 'deploy_site', jsonb_build_object('account_id', '$b'), 'pending');
ANALYZE jobs;"
  measure "$n jobs of account $a (one running), one of $b"
done
for n in "$backlog" $((2 * backlog)); do
  psql_db "TRUNCATE jobs CASCADE;
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for)
SELECT gen_random_uuid(), gen_random_uuid(), 'deploy_site', jsonb_build_object('account_id', gen_random_uuid()), 'pending',
  now() - interval '1 day' + make_interval(secs => i) FROM generate_series(1, $n) i;
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) VALUES
  (gen_random_uuid(), gen_random_uuid(), 'deploy_site', jsonb_build_object('account_id', '$a'), 'running', now() - interval '2 days'),
  (gen_random_uuid(), gen_random_uuid(), 'deploy_site', jsonb_build_object('account_id', '$a'), 'pending', now() - interval '2 days');
ANALYZE jobs;"
  measure "$n accounts with one job each, the first job's account ($a) with one running"
done
