#!/usr/bin/env bash
# POST /api/admin/v1/audit/verify over a hash chain of 100,000 and then 1,000,000 audit rows,
# served by the admin application with PostgreSQL behind it. Prints, for each size, the rows
# verified, the wall time of the request, rows per second, and the server's resident memory
# before the request and at its peak (VmRSS, VmHWM), so that the two sizes show whether memory
# grows with the table.
#
#   bench/audit-verify.sh            (HV_BENCH_AUDIT_ROWS="100000 1000000" to change the sizes)
#
# Starts throwaway PostgreSQL (scripts/services) with the schema, one administrator with an
# admin session, and writes the chain in SQL with the daemon's hash rule: SHA-256 over the
# previous hash, the time in microseconds (8 bytes big-endian), action, target kind, target id
# and the canonical JSON of the details, separated by 0x1F. A fresh server is started for each
# size. Not run by CI.
set -euo pipefail
bench_name=audit-verify
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sizes=${HV_BENCH_AUDIT_ROWS:-"100000 1000000"}

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_audit -c "$1"; }
bash scripts/services schema bench_audit >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_audit"

# One administrator with an admin-listener session; the token is 32 random bytes in unpadded
# URL-safe base64, the stored hash their SHA-256. The CSRF pair rides along (POST).
read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
csrf=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ
psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin');
INSERT INTO user_roles (user_id, role_id) SELECT '00000000-0000-4000-8000-000000000001', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000001', sha256(decode('$token_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');"

# Extends the chain to $1 rows, from its head.
extend_chain() {
  psql_bench "WITH RECURSIVE head AS (
  SELECT COALESCE((SELECT max(id) FROM audit_log), 0) AS last,
         COALESCE((SELECT row_hash FROM audit_log ORDER BY id DESC LIMIT 1), decode(repeat('00', 32), 'hex')) AS hash),
step(i, prev) AS (SELECT last + 1, hash FROM head WHERE last < $1),
chain(i, prev, h) AS (
  SELECT i, prev, sha256(prev || int8send(1800000000000000 + i) || convert_to('bench.row', 'UTF8') || '\\x1f'::bytea ||
         convert_to('host', 'UTF8') || '\\x1f'::bytea || convert_to(i::text, 'UTF8') || '\\x1f'::bytea ||
         convert_to('{\"hostname\":\"node-' || i || '.hosts.test\",\"n\":' || i || '}', 'UTF8'))
  FROM step
  UNION ALL
  SELECT c.i + 1, c.h, sha256(c.h || int8send(1800000000000000 + c.i + 1) || convert_to('bench.row', 'UTF8') ||
         '\\x1f'::bytea || convert_to('host', 'UTF8') || '\\x1f'::bytea || convert_to((c.i + 1)::text, 'UTF8') ||
         '\\x1f'::bytea || convert_to('{\"hostname\":\"node-' || (c.i + 1) || '.hosts.test\",\"n\":' || (c.i + 1) || '}', 'UTF8'))
  FROM chain c WHERE c.i < $1)
INSERT INTO audit_log (id, created_at, action, target_kind, target_id, details, prev_hash, row_hash)
SELECT i, to_timestamp(0) + (1800000000000000 + i) * interval '1 microsecond', 'bench.row', 'host', i::text,
       jsonb_build_object('hostname', 'node-' || i || '.hosts.test', 'n', i), prev, h FROM chain"
  psql_bench "VACUUM ANALYZE audit_log"
}

program=$(bench_program web_user_bench_server)
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
for rows in $sizes; do
  extend_chain "$rows"
  start_server "$program" "$conninfo" admin
  post() {
    curl -s -o "$work/verify.json" -w '%{http_code} %{time_total}\n' -X POST \
      -H "cookie: hv_session_admin=$token; hv_csrf=$csrf" -H "x-csrf-token: $csrf" \
      "http://127.0.0.1:$hv_port/api/admin/v1/audit/verify"
  }
  read -r status _ < <(post)  # warm: the pool's first connection, the route's first run
  before=$(kib VmRSS)
  read -r status secs < <(post)
  peak=$(kib VmHWM)
  stop_server
  if [[ $status != 200 ]] || ! grep -q '"verified":true' "$work/verify.json"; then
    echo "$bench_name: $rows rows: HTTP $status $(cat "$work/verify.json")" >&2
    exit 1
  fi
  verified=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["rows_verified"])' "$work/verify.json")
  python3 -c 'import sys
rows, secs, before, peak = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"{rows} rows verified in {secs:.2f} s: {rows / secs:,.0f} rows/s; RSS {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB")' \
    "$verified" "$secs" "$before" "$peak"
done
