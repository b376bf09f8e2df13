#!/usr/bin/env bash
# The administrator's mailbox list of one hosting account, GET
# /api/admin/v1/accounts/{aid}/mail/mailboxes, for an account with N mailboxes (default 10,000)
# among ten accounts' 10 x N: the whole list, newest first, served by the admin application with
# PostgreSQL behind it and an admin session, in three rounds. Prints requests/s, p50, p99 and the
# server's peak resident memory (VmHWM) per round, then min / median / max of each.
#
#   bench/admin-mailboxes.sh [N]
#
# Starts throwaway services (scripts/services) with the schema; the list reads PostgreSQL only.
# Every request carries an "x-forwarded-for" address of its own. Not run by CI. Needs wrk:
# scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=admin-mailboxes
n=${1:-10000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_admin_mail -c "$1"; }
bash scripts/services schema bench_admin_mail >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_admin_mail"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
admin=00000000-0000-4000-8000-000000000001
# Ten accounts of ten hosting users, each with one mail domain and N mailboxes; the first is
# the one listed.
psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('$admin', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin');
INSERT INTO user_roles (user_id, role_id) SELECT '$admin', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$admin', sha256(decode('$token_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');
INSERT INTO users (id, email, password_hash)
SELECT ('00000000-0000-4000-8000-0000000003' || lpad(a::text, 2, '0'))::uuid, 'owner' || a || '@example.test', 'x'
FROM generate_series(0, 9) a;
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
SELECT ('00000000-0000-4000-8000-0000000001' || lpad(a::text, 2, '0'))::uuid,
       ('00000000-0000-4000-8000-0000000003' || lpad(a::text, 2, '0'))::uuid,
       '00000000-0000-4000-8000-000000000003', 'hv-bench' || a, 20000 + a, '/home/hv-bench' || a, 'active'
FROM generate_series(0, 9) a;
INSERT INTO mail_domains (id, account_id, domain, max_mailboxes)
SELECT ('00000000-0000-4000-8000-0000000002' || lpad(a::text, 2, '0'))::uuid,
       ('00000000-0000-4000-8000-0000000001' || lpad(a::text, 2, '0'))::uuid, 'bench' || a || '.example', 0
FROM generate_series(0, 9) a;
INSERT INTO mailboxes (id, account_id, domain_id, local_part, display_name, quota_mb, created_at)
SELECT gen_random_uuid(), ('00000000-0000-4000-8000-0000000001' || lpad(a::text, 2, '0'))::uuid,
       ('00000000-0000-4000-8000-0000000002' || lpad(a::text, 2, '0'))::uuid, 'box' || i,
       CASE WHEN i % 2 = 0 THEN 'Box ' || i END, 1024, now() - make_interval(secs => $n - i)
FROM generate_series(0, 9) a, generate_series(1, $n) i;
ANALYZE;"
account=00000000-0000-4000-8000-000000000100

program=$(bench_program web_user_bench_server)
url=/api/admin/v1/accounts/$account/mail/mailboxes
cookie="cookie: hv_session_admin=$token"
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status"; }
# The p50 of the last wrk run, in ms.
last_p50() {
  awk '/^ *50%/ { v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
         if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; p50 = v }
       END { print p50 }' "$work/wrk.log"
}

start_server "$program" "$conninfo" admin
status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "$cookie" "http://127.0.0.1:$hv_port$url")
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
echo "GET $url: 200, $items mailboxes of $((10 * n)) newest first, $bytes bytes"
stop_server
echo "$n of $((10 * n)) mailboxes; $threads server threads, wrk -t$wrk_threads -c$connections -d$duration"

rps_all=() p50_all=() p99_all=() peak_all=()
for round in 1 2 3; do
  start_server "$program" "$conninfo" admin
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$url" --timeout 60s -H "$cookie")
  peak=$(peak_kib)
  stop_server
  p50=$(last_p50)
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET mailboxes: %8.1f requests/s   p50 %8.3f ms   p99 %8.3f ms   peak RSS %s KiB   non-2xx %s of %s\n' \
    "$rps" "$p50" "$p99" "$peak" "$bad" "$total"
  rps_all+=("$rps") p50_all+=("$p50") p99_all+=("$p99") peak_all+=("$peak")
done
echo "== $n of $((10 * n)) mailboxes ($bytes bytes an answer), 3 rounds: min / median / max"
summary "requests/s" "${rps_all[@]}"
summary "p50 ms" "${p50_all[@]}"
summary "p99 ms" "${p99_all[@]}"
summary "peak RSS KiB" "${peak_all[@]}"
