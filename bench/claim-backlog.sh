#!/usr/bin/env bash
# The job queue's claim over a backlog, both ways round: a worker's claim that looks at the jobs
# asked for first (the usual one) and one that looks at the scheduler's periodic jobs first (a
# worker's turn to serve the batches, jobs_claim's periodic_first), over HV_BENCH_BACKLOG due
# jobs of each side (default 10000, so 20,000 queued rows), and the query by which a backup
# that has backed up looks for the backups of its repository still to take their turn, over as
# many queued backups.
#
#   bench/claim-backlog.sh
#
# For each claim: pgbench (-M prepared, 4 clients, 10 s), each transaction one claim and the
# claimed job put back to pending (so the backlog stays as it was), its transactions per second
# and mean latency; and one claim under EXPLAIN (ANALYZE, BUFFERS): the rows it read and its
# time. For the backups: EXPLAIN ANALYZE of the query when its repository's backups are first
# in the queue, and when none of the queued ones is its repository's (it reads them all).
# Starts throwaway PostgreSQL with the schema (scripts/services). Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
backlog=${HV_BENCH_BACKLOG:-10000}

export HV_SERVICES_DIR=$(mktemp -d /tmp/hv-bench-claim.XXXXXX)
work=$(mktemp -d /tmp/hv-bench-claim-sql.XXXXXX)
trap 'bash "$top/scripts/services" purge >/dev/null 2>&1 || true; rm -rf "$work" "$HV_SERVICES_DIR"' EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
bash scripts/services schema bench_claim >/dev/null 2>&1
psql_db() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_claim -c "$1"; }

psql_db "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic)
SELECT gen_random_uuid(), gen_random_uuid(), 'deploy_site', '{}', 'pending', now() - make_interval(secs => i), false
FROM generate_series(1, $backlog) i;
INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic)
SELECT gen_random_uuid(), gen_random_uuid(), 'cert_renew', '{}', 'pending', now() - make_interval(secs => i), true
FROM generate_series(1, $backlog) i;
ANALYZE jobs;"

echo "== claim-backlog: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $backlog due jobs asked for and $backlog periodic ones"
for first in false true; do
  # A claim racing the others to the same few rows now and then finds none: nothing to put back.
  cat > "$work/claim.sql" <<SQL
SELECT coalesce(id::text, '') AS claimed_id FROM jobs_claim(NULL, NULL, 1, 2, $first) \gset
UPDATE jobs SET status = 'pending', attempt = attempt - 1 WHERE id = NULLIF(:claimed_id, '')::uuid;
SQL
  out=$(pgbench -n -M prepared -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -c 4 -j 4 -T 10 -f "$work/claim.sql" bench_claim 2>&1)
  tps=$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  latency=$(echo "$out" | sed -n 's/^latency average = \([0-9.]*\) ms/\1/p')
  plan=$(psql_db "BEGIN; EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) SELECT * FROM jobs_claim(NULL, NULL, 1, 2, $first); ROLLBACK;" |
    python3 -c 'import json,sys
p = json.loads(sys.stdin.read())[0]
print("%.3f ms, %d shared buffers" % (p["Execution Time"], p["Plan"].get("Shared Hit Blocks", 0) + p["Plan"].get("Shared Read Blocks", 0)))')
  label=$([[ $first == true ]] && echo "periodic first " || echo "requested first")
  echo "claim, $label: $tps claims/s with the put-back, $latency ms mean (4 clients); one claim: $plan"
done

# The backups: 100 repositories of 100 accounts each, a queued backup for each account.
psql_db "INSERT INTO hosting_accounts (id) SELECT gen_random_uuid() FROM generate_series(1, $backlog);
INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule)
SELECT gen_random_uuid(), a.id, 'local', '/srv/backups/repo-' || (row_number() OVER () % 100), 'daily' FROM hosting_accounts a;
INSERT INTO jobs (id, correlation_id, kind, payload, status, periodic)
SELECT gen_random_uuid(), gen_random_uuid(), 'backup_run',
  jsonb_build_object('account_id', c.account_id::text, 'config_id', c.id::text, 'manual', false), 'pending', true
FROM backups_config c;
ANALYZE;"
query=$(sed -n '/constexpr std::string_view waiting_sql =/,/LIMIT 20";/p' daemon/jobs/kinds/backup_run.cpp |
  sed -e '1d' -e 's/^ *"//' -e 's/" *$//' -e 's/";$//' -e 's/\\"/"/g' | tr -d '\n')
[[ $query == SELECT* ]] || { echo "claim-backlog: the backups' query was not found in daemon/jobs/kinds/backup_run.cpp" >&2; exit 1; }
for repo in /srv/backups/repo-1 /srv/backups/nowhere; do
  sql=${query//\$1/\'$repo\'}
  sql=${sql//\$2/gen_random_uuid()}
  sql=${sql//\$3/\'none\'}
  ms=$(psql_db "EXPLAIN (ANALYZE, FORMAT JSON) $sql" | python3 -c 'import json,sys; print("%.2f" % json.loads(sys.stdin.read())[0]["Execution Time"])')
  echo "backups still to take their turn, repository $repo ($backlog queued backups): $ms ms"
done
