#!/usr/bin/env bash
# The database lists of one hosting account, GET /api/user/v1/dbs and GET /api/user/v1/db-users,
# with N databases and N database users (default 1,000; each user with three client hosts and
# grants on two databases), served by the user application with PostgreSQL behind it and a
# user session, in three rounds. Prints requests/s, p99, the answer's size and the PostgreSQL
# transactions per request (pg_stat_database), then min / median / max of each.
#
#   bench/dbs-list.sh [N]
#
# Starts throwaway services (scripts/services) with the schema; no helper is needed, the lists
# read PostgreSQL only. Every request carries an "x-forwarded-for" address of its own.
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=dbs-list
n=${1:-1000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_dbs >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_dbs"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
user=00000000-0000-4000-8000-000000000001
account=00000000-0000-4000-8000-000000000002
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000003', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO mariadb_dbs (id, account_id, db_name, created_at)
SELECT gen_random_uuid(), '$account', 'db_' || i, now() - make_interval(secs => $n - i) FROM generate_series(1, $n) i;
INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password, created_at)
SELECT gen_random_uuid(), '$account', 'user_' || i, '\\x00', now() - make_interval(secs => $n - i) FROM generate_series(1, $n) i;
INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host)
SELECT gen_random_uuid(), '$account', u.id, h FROM mariadb_db_users u, unnest(ARRAY['localhost', '192.0.2.1', '192.0.2.2']) h;
INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges)
SELECT gen_random_uuid(), '$account', d.id, u.id, '{SELECT}' FROM mariadb_db_users u
JOIN mariadb_dbs d ON d.db_name IN ('db_' || substr(u.db_username, 6), 'db_' || (substr(u.db_username, 6)::int % $n + 1));
ANALYZE;" bench_dbs

program=$(bench_program web_user_bench_server)

xacts() {
  local i
  for i in $(seq 1 200); do
    [[ $(psql_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench_dbs'") == 0 ]] && break
    sleep 0.05
  done
  psql_admin "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench_dbs'"
}

start_server "$program" "$conninfo"
for url in /api/user/v1/dbs /api/user/v1/db-users; do
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
  items=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/answer.json" 2>/dev/null || echo "?")
  if [[ $status != 200 || $items != "$n" ]]; then
    echo "$bench_name: GET $url answered $status with $items items" >&2
    exit 1
  fi
  echo "GET $url: 200, $items items, $(wc -c < "$work/answer.json") bytes"
done
stop_server
echo "$n databases, $n users (3 hosts, 2 grants each); $threads server threads, wrk -t$wrk_threads -c$connections -d$duration"

run_one() {
  local before after rps p99 bad total
  before=$(xacts)
  start_server "$program" "$conninfo"
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$1" -H "cookie: hv_session_user=$token")
  stop_server
  after=$(xacts)
  echo "$rps $p99 $bad $(awk -v a="$before" -v b="$after" -v n="$total" 'BEGIN { printf "%.2f", (b - a) / n }')"
}
d_rps=() d_p99=() d_per=() u_rps=() u_p99=() u_per=()
for round in 1 2 3; do
  read -r rps p99 bad per < <(run_one /api/user/v1/dbs)
  read -r urps up99 ubad uper < <(run_one /api/user/v1/db-users)
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET /dbs:      %8.0f requests/s   p99 %8.3f ms   %s transactions/request   non-2xx %s\n' "$rps" "$p99" "$per" "$bad"
  printf '   GET /db-users: %8.0f requests/s   p99 %8.3f ms   %s transactions/request   non-2xx %s\n' "$urps" "$up99" "$uper" "$ubad"
  d_rps+=("$rps") d_p99+=("$p99") d_per+=("$per") u_rps+=("$urps") u_p99+=("$up99") u_per+=("$uper")
done
echo "== $n databases and users, 3 rounds: min / median / max"
summary "GET /dbs requests/s" "${d_rps[@]}"
summary "GET /dbs p99 ms" "${d_p99[@]}"
summary "GET /dbs transactions per request" "${d_per[@]}"
summary "GET /db-users requests/s" "${u_rps[@]}"
summary "GET /db-users p99 ms" "${u_p99[@]}"
summary "GET /db-users transactions per request" "${u_per[@]}"
