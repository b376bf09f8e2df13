#!/usr/bin/env bash
# GET /api/user/v1/sites/{id}/logs/access/download of a 256 MiB access log: the user
# application with a session, the daemon's host router and the development helper as a process
# of its own on a Unix socket, whose sandbox holds the log. Three rounds, each with a fresh
# server: the download's MiB/s and the server's peak resident memory (VmHWM) with its resident
# memory before the download, then min / median / max of each.
#
#   bench/log-download.sh
#
# Starts throwaway services (scripts/services) with the schema. Not run by CI.
# HV_BENCH_LOG_MIB: the log's size (default 256, the most a download reads).
set -euo pipefail
bench_name=log-download
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
log_mib=${HV_BENCH_LOG_MIB:-256}

export HV_SERVICES_DIR=$work/services
helper_pid=
services_cleanup() {
  [[ -n $helper_pid ]] && kill "$helper_pid" 2>/dev/null || true
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  cleanup
}
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_log_download -c "$1"; }
bash scripts/services schema bench_log_download >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_log_download"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
user=00000000-0000-4000-8000-000000000001
account=00000000-0000-4000-8000-000000000002
site=00000000-0000-4000-8000-000000000003
psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'hosting_user');
INSERT INTO user_roles (user_id, role_id) SELECT '$user', id FROM roles WHERE name = 'hosting_user';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000004', 'bench', 1, 1, 1, 1, 10, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000004', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO sites (id, account_id, slug, app_type, document_root, status, app_status)
VALUES ('$site', '$account', 'www', 'php', '/home/hv-bench/sites/www/public', 'active', 'stopped');
ANALYZE;"

# The log: combined-format lines, exactly log_mib MiB.
mkdir -p "$work/sandbox/logs/sites/$site"
python3 - "$work/sandbox/logs/sites/$site/access.log" "$log_mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
size = mib << 20
with open(path, "w") as f:
    written, i = 0, 0
    while written < size:
        line = ('203.0.113.%d - - [14/Dec/2026:10:%02d:%02d +0000] "GET /blog/post-%d?ref=%d HTTP/1.1" 200 %d '
                '"https://example.test/" "Mozilla/5.0 (X11; Linux x86_64) bench"\n'
                % (i % 250, (i // 60) % 60, i % 60, i % 9973, i, 512 + i % 40000))
        line = line[: size - written - 1] + "\n" if written + len(line) > size else line
        f.write(line)
        written += len(line)
        i += 1
PY
log_bytes=$(stat -c %s "$work/sandbox/logs/sites/$site/access.log")

bench_program halvenord-dev-helper >/dev/null
helper=${HV_BENCH_BUILD_DIR:-$top/build/bench}/tools/dev-helper/halvenord-dev-helper
"$helper" --socket "$work/helper.sock" --sandbox "$work/sandbox" > "$work/helper.log" 2>&1 &
helper_pid=$!
for i in $(seq 1 200); do [[ -S $work/helper.sock ]] && break; sleep 0.05; done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
export HV_BENCH_HELPER_SOCKET=$work/helper.sock HV_BENCH_TLS_CA=$work/ca.pem HV_BENCH_TLS_CERT=$work/ca.pem \
  HV_BENCH_TLS_KEY=$work/ca.key

program=$(bench_program web_user_bench_server)
url=/api/user/v1/sites/$site/logs/access/download
kib() { awk -v k="$1" '/^'"$1"':/ { print $2 }' "/proc/$server_pid/status"; }
echo "log: $log_bytes bytes; $threads server threads"

mibs=() peaks=() befores=()
for round in 1 2 3; do
  start_server "$program" "$conninfo"
  before=$(kib VmRSS)
  read -r status bytes seconds < <(curl -s -o "$work/got.log" -w '%{http_code} %{size_download} %{time_total}\n' \
    -H "cookie: hv_session_user=$token" -H "x-forwarded-for: 10.255.0.$round" "http://127.0.0.1:$hv_port$url")
  peak=$(kib VmHWM)
  if [[ $status != 200 || $bytes != $(( log_bytes - 1 )) ]]; then
    echo "$bench_name: answered $status with $bytes bytes (the log has $log_bytes): $(head -c 300 "$work/got.log")" >&2
    exit 1
  fi
  cmp -s <(head -c "$bytes" "$work/sandbox/logs/sites/$site/access.log") "$work/got.log" ||
    { echo "$bench_name: the body differs from the log" >&2; exit 1; }
  rm -f "$work/got.log"
  mib=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1048576 / s }')
  printf -- '-- round %d (load %s): %s bytes in %s s, %s MiB/s; server resident %d MiB before, peak %d MiB\n' \
    "$round" "$(load_avg)" "$bytes" "$seconds" "$mib" $(( before / 1024 )) $(( peak / 1024 ))
  mibs+=("$mib") peaks+=($(( peak / 1024 ))) befores+=($(( before / 1024 )))
  stop_server
done
echo "== 3 rounds: min / median / max"
summary "download MiB/s" "${mibs[@]}"
summary "server peak resident MiB" "${peaks[@]}"
summary "server resident before MiB" "${befores[@]}"
