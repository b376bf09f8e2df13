#!/usr/bin/env bash
# The administrator's raw read of a file at the file manager's size limit (52,428,800 bytes),
# GET /api/admin/v1/accounts/{id}/files/raw, ten requests at once, through the admin application
# with PostgreSQL behind it, an admin session, and the development helper on a Unix socket
# reading the real file. Three rounds: the rate of the bytes delivered (MiB/s over the round's
# wall time), the slowest request and the server's peak RSS (VmHWM).
#
#   bench/admin-raw-read.sh [CONCURRENT]    (default 10)
#
# Starts throwaway services (scripts/services) with the schema and the development helper
# (halvenord-dev-helper, a sandbox under the work directory). Not run by CI.
set -euo pipefail
bench_name=admin-raw-read
concurrent=${1:-10}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export HV_SERVICES_DIR=$work/services
helper_pid=""
services_cleanup() {
  [[ -n $helper_pid ]] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  cleanup
}
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_raw >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_raw"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
admin=00000000-0000-4000-8000-000000000001
owner=00000000-0000-4000-8000-000000000004
account=00000000-0000-4000-8000-000000000002
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('$admin', 'admin@example.test', 'x'), ('$owner', 'owner@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin');
INSERT INTO user_roles (user_id, role_id) SELECT '$admin', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$admin', sha256(decode('$token_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$owner', '00000000-0000-4000-8000-000000000003', 'hv-bench', 20001, '/home/hv-bench', 'active');
ANALYZE;" bench_raw

program=$(bench_program files_bench_server)
helper_bin=$(dirname "$(dirname "$program")")/tools/dev-helper/halvenord-dev-helper
cmake --build "$(dirname "$(dirname "$program")")" --target halvenord-dev-helper >/dev/null
sandbox=$work/sandbox
home=$sandbox/root/home/hv-bench
mkdir -p "$home"
limit=52428800
head -c "$limit" /dev/urandom > "$home/at-limit.bin"
"$helper_bin" --socket "$work/helper.sock" --sandbox "$sandbox" >"$work/helper.log" 2>&1 &
helper_pid=$!
for i in $(seq 1 100); do [[ -S $work/helper.sock ]] && break; sleep 0.05; done

url=/api/admin/v1/accounts/$account/files/raw?path=at-limit.bin
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status"; }
# One request: its status, its size and its time in seconds.
fetch() {
  curl -s -o "$work/answer.$1" -w '%{http_code} %{size_download} %{time_total}\n' --max-time 1800 \
    -H "cookie: hv_session_admin=$token" "http://127.0.0.1:$hv_port$url"
}
export -f fetch
export work token url

echo "== $concurrent concurrent reads of $limit bytes; $threads server threads"
rate_all=() slow_all=() rss_all=()
for round in 1 2 3; do
  start_server "$program" "$conninfo" "$work/helper.sock" admin
  export hv_port
  started=$(date +%s.%N)
  seq 1 "$concurrent" | xargs -P "$concurrent" -I{} bash -c 'fetch {}' > "$work/fetches.log"
  ended=$(date +%s.%N)
  rss=$(awk -v k="$(peak_kib)" 'BEGIN { printf "%.1f", k / 1024 }')
  stop_server
  if awk -v n="$limit" '$1 != 200 || $2 != n { bad = 1 } END { exit !bad }' "$work/fetches.log"; then
    echo "$bench_name: a read did not answer 200 with the whole file:" >&2
    cat "$work/fetches.log" >&2
    exit 1
  fi
  cmp -s "$work/answer.1" "$home/at-limit.bin" || { echo "$bench_name: the answer differs from the file" >&2; exit 1; }
  rm -f "$work"/answer.*
  read -r rate slow < <(awk -v n="$limit" -v c="$concurrent" -v s="$started" -v e="$ended" \
    '{ if ($3 > slow) slow = $3 } END { printf "%.1f %.2f\n", n * c / 1048576 / (e - s), slow }' "$work/fetches.log")
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET files/raw x%d: %8.1f MiB/s   slowest %7.2f s   peak RSS %8.1f MiB\n' "$concurrent" "$rate" "$slow" "$rss"
  rate_all+=("$rate") slow_all+=("$slow") rss_all+=("$rss")
done
echo "== 3 rounds: min / median / max"
summary "MiB/s" "${rate_all[@]}"
summary "slowest s" "${slow_all[@]}"
summary "peak RSS MiB" "${rss_all[@]}"
