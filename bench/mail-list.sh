#!/usr/bin/env bash
# The mailbox list of one hosting account, GET /api/user/v1/me/mail/mailboxes, with N mailboxes
# (default 10,000) in one mail domain: the whole list, newest first, served by the user
# application with PostgreSQL behind it and a user session, in three rounds. Prints requests/s,
# p50 and p99, the answer's size and the PostgreSQL transactions per request
# (pg_stat_database), then min / median / max of each.
#
#   bench/mail-list.sh [N]
#
# Starts throwaway services (scripts/services) with the schema; the list reads PostgreSQL only
# (no helper, no mail service). Every request carries an "x-forwarded-for" address of its own.
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=mail-list
n=${1:-10000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_mail >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_mail"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
user=00000000-0000-4000-8000-000000000001
account=00000000-0000-4000-8000-000000000002
domain=00000000-0000-4000-8000-000000000004
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000003', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO mail_domains (id, account_id, domain, max_mailboxes) VALUES ('$domain', '$account', 'bench.example', 0);
INSERT INTO mailboxes (id, account_id, domain_id, local_part, display_name, quota_mb, created_at)
SELECT gen_random_uuid(), '$account', '$domain', 'box' || i, CASE WHEN i % 2 = 0 THEN 'Box ' || i END, 1024,
       now() - make_interval(secs => $n - i) FROM generate_series(1, $n) i;
ANALYZE;" bench_mail

program=$(bench_program web_user_bench_server)
url=/api/user/v1/me/mail/mailboxes

xacts() {
  local i
  for i in $(seq 1 200); do
    [[ $(psql_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench_mail'") == 0 ]] && break
    sleep 0.05
  done
  psql_admin "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench_mail'"
}
# The p50 of the last wrk run, in ms.
last_p50() {
  awk '/^ *50%/ { v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
         if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; p50 = v }
       END { print p50 }' "$work/wrk.log"
}

start_server "$program" "$conninfo"
status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
check=$(python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))
times = [r["created_at"] for r in rows]
print(len(rows), "newest-first" if times == sorted(times, reverse=True) else "unordered")' "$work/answer.json" 2>/dev/null || echo "? ?")
read -r items order <<< "$check"
if [[ $status != 200 || $items != "$n" || $order != newest-first ]]; then
  echo "$bench_name: GET $url answered $status with $items items ($order)" >&2
  exit 1
fi
bytes=$(wc -c < "$work/answer.json")
echo "GET $url: 200, $items mailboxes newest first, $bytes bytes"
stop_server
echo "$n mailboxes; $threads server threads, wrk -t$wrk_threads -c$connections -d$duration"

rps_all=() p50_all=() p99_all=() per_all=()
for round in 1 2 3; do
  before=$(xacts)
  start_server "$program" "$conninfo"
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$url" --timeout 60s -H "cookie: hv_session_user=$token")
  stop_server
  after=$(xacts)
  p50=$(last_p50)
  per=$(awk -v a="$before" -v b="$after" -v n="$total" 'BEGIN { printf "%.2f", (b - a) / n }')
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET /me/mail/mailboxes: %8.1f requests/s   p50 %8.3f ms   p99 %8.3f ms   %s transactions/request   non-2xx %s\n' \
    "$rps" "$p50" "$p99" "$per" "$bad"
  rps_all+=("$rps") p50_all+=("$p50") p99_all+=("$p99") per_all+=("$per")
done
echo "== $n mailboxes ($bytes bytes an answer), 3 rounds: min / median / max"
summary "requests/s" "${rps_all[@]}"
summary "p50 ms" "${p50_all[@]}"
summary "p99 ms" "${p99_all[@]}"
summary "transactions per request" "${per_all[@]}"
