#!/usr/bin/env bash
# The directory listing of the file manager, GET /api/user/v1/me/files?path=big, of a directory
# of N entries (default: 1,000, then 100,000), through the user application with PostgreSQL
# behind it, a user session, and the development helper on a Unix socket listing real files.
# For each size, three rounds: the time of one listing alone (the median of three in a row,
# nothing else running; target: under a second at 100,000 entries), then under load
# requests/s, p50 and p99, the answer's size and the server's peak RSS (VmHWM); then
# min / median / max of each.
#
#   bench/files-list.sh [N...]
#
# Starts throwaway services (scripts/services) with the schema and the development helper
# (halvenord-dev-helper, a sandbox under the work directory). Every request carries an
# "x-forwarded-for" address of its own. Not run by CI. Needs wrk: scripts/install-deps --bench.
# Settings: see bench/lib.sh (HV_BENCH_CONNECTIONS, HV_BENCH_DURATION, ...).
set -euo pipefail
bench_name=files-list
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 100000)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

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
bash scripts/services schema bench_files >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_files"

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
ANALYZE;" bench_files

program=$(bench_program files_bench_server)
helper_bin=$(dirname "$(dirname "$program")")/tools/dev-helper/halvenord-dev-helper
cmake --build "$(dirname "$(dirname "$program")")" --target halvenord-dev-helper >/dev/null
sandbox=$work/sandbox
home=$sandbox/root/home/hv-bench
mkdir -p "$home"
"$helper_bin" --socket "$work/helper.sock" --sandbox "$sandbox" >"$work/helper.log" 2>&1 &
helper_pid=$!
for i in $(seq 1 100); do [[ -S $work/helper.sock ]] && break; sleep 0.05; done

url=/api/user/v1/me/files?path=big
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status"; }
last_p50() {
  awk '/^ *50%/ { v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
         if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; p50 = v }
       END { print p50 }' "$work/wrk.log"
}

for n in "${sizes[@]}"; do
  rm -rf "$home/big"
  mkdir -p "$home/big"
  python3 -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"file-{i:07d}.txt"), "w") as f:
        f.write("x" * (i % 100))' "$home/big" "$n"

  start_server "$program" "$conninfo" "$work/helper.sock"
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
  entries=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["entries"]))' "$work/answer.json" 2>/dev/null || echo "?")
  if [[ $status != 200 || $entries != "$n" ]]; then
    echo "$bench_name: GET $url answered $status with $entries entries" >&2
    exit 1
  fi
  bytes=$(wc -c < "$work/answer.json")
  stop_server
  echo "== $n entries ($bytes bytes an answer); $threads server threads, wrk -t$wrk_threads -c$connections -d$duration"
  rps_all=() p50_all=() p99_all=() rss_all=() one_all=()
  for round in 1 2 3; do
    start_server "$program" "$conninfo" "$work/helper.sock"
    one=$(for i in 1 2 3; do
            curl -s -o /dev/null -w '%{time_total}\n' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url"
          done | sort -g | awk 'NR == 2 { printf "%.1f", $1 * 1000 }')
    read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$url" --timeout 60s -H "cookie: hv_session_user=$token")
    rss=$(awk -v k="$(peak_kib)" 'BEGIN { printf "%.1f", k / 1024 }')
    stop_server
    p50=$(last_p50)
    printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
    printf '   one listing alone: %9.1f ms\n' "$one"
    printf '   GET /me/files (%d entries): %8.1f requests/s   p50 %9.3f ms   p99 %9.3f ms   peak RSS %7.1f MiB   requests %s   non-2xx %s\n' \
      "$n" "$rps" "$p50" "$p99" "$rss" "$total" "$bad"
    rps_all+=("$rps") p50_all+=("$p50") p99_all+=("$p99") rss_all+=("$rss") one_all+=("$one")
  done
  echo "== $n entries, 3 rounds: min / median / max (load $(load_avg))"
  summary "one listing ms (target < 1000)" "${one_all[@]}"
  summary "requests/s" "${rps_all[@]}"
  summary "p50 ms" "${p50_all[@]}"
  summary "p99 ms" "${p99_all[@]}"
  summary "peak RSS MiB" "${rss_all[@]}"
done
