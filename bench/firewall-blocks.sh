#!/usr/bin/env bash
# GET /api/admin/v1/firewall/blocks over a table of N blocks (default 100,000), served by the
# admin application with PostgreSQL behind it: the list is unpaged, so the whole table goes
# into one answer. Prints, for three requests on a fresh server, the wall time of the request
# and the answer's size, and the server's resident memory before the first request and at its
# peak (VmRSS, VmHWM). Then the two other unpaged admin lists of this area, the rate-limit
# policies and the runtime registry, with M rows each (default 10,000), the same way.
#
#   bench/firewall-blocks.sh [N [M]]
#
# Starts throwaway PostgreSQL (scripts/services) with the schema and one administrator with an
# admin session; no helper is needed, the list reads PostgreSQL only. Not run by CI.
set -euo pipefail
bench_name=firewall-blocks
n=${1:-100000}
m=${2:-10000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_blocks -c "$1"; }
bash scripts/services schema bench_blocks >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_blocks"

# One administrator with an admin-listener session; the token is 32 random bytes in unpadded
# URL-safe base64, the stored hash their SHA-256.
read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
admin=00000000-0000-4000-8000-000000000001
psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('$admin', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin') ON CONFLICT DO NOTHING;
INSERT INTO user_roles (user_id, role_id) SELECT '$admin', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$admin', sha256(decode('$token_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');
INSERT INTO firewall_blocks (id, target, reason, created_by_user_id, expires_at, created_at)
SELECT gen_random_uuid(), '10.' || (i / 65536) % 256 || '.' || (i / 256) % 256 || '.' || i % 256,
       CASE WHEN i % 2 = 0 THEN 'abuse report ' || i END, '$admin',
       CASE WHEN i % 3 = 0 THEN now() + i * interval '1 minute' END, now() - i * interval '1 second'
FROM generate_series(1, $n) i;
INSERT INTO rate_limit_policies (id, name, zone_size_mb, requests_per_sec, burst, scope, enabled)
SELECT gen_random_uuid(), 'policy-' || i, 1 + i % 1024, 1 + i % 1000, 1 + i % 10000, 'per_site', i % 2 = 0
FROM generate_series(1, $m) i;
INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled)
SELECT gen_random_uuid(), CASE WHEN i % 2 = 0 THEN 'node' ELSE 'python' END, '1.' || i,
       '/opt/halvenore/runtimes/r' || i || '/bin/run', true
FROM generate_series(1, $m) i;"
for table in firewall_blocks rate_limit_policies runtime_versions; do psql_bench "VACUUM ANALYZE $table"; done

program=$(bench_program web_user_bench_server)
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
# Three requests of one list on a fresh server: "path rows".
measure_list() {
  local path=$1 rows=$2 round status secs bytes items before peak
  start_server "$program" "$conninfo" admin
  before=$(kib VmRSS)
  echo "GET $path over $rows rows; load $(load_avg)"
  for round in 1 2 3; do
    read -r status secs bytes < <(curl -s -o "$work/list.json" -w '%{http_code} %{time_total} %{size_download}\n' \
      -H "cookie: hv_session_admin=$token" "http://127.0.0.1:$hv_port$path")
    items=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/list.json" 2>/dev/null || echo "?")
    if [[ $status != 200 || $items != "$rows" ]]; then
      echo "$bench_name: GET $path: HTTP $status with $items items" >&2
      exit 1
    fi
    printf -- '-- request %d: %.3f s, %d bytes (%.1f MiB), %s items; load %s\n' "$round" "$secs" "$bytes" \
      "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$items" "$(load_avg)"
  done
  peak=$(kib VmHWM)
  stop_server
  printf '   server RSS %.1f MiB before the first request, peak %.1f MiB\n' \
    "$(awk -v k="$before" 'BEGIN { print k / 1024 }')" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
}
measure_list /api/admin/v1/firewall/blocks "$n"
measure_list /api/admin/v1/rate-limits/policies "$m"
measure_list /api/admin/v1/runtimes "$m"
