#!/usr/bin/env bash
# The filter list of one mailbox, GET /api/user/v1/me/mail/filters?mailbox_id=, with the
# host's mail service (the stand-in, halvenord-mailcow-stub, a process of its own on loopback)
# holding FILTERS filters of MAILBOXES mailboxes (defaults 10,000 and 1,000): every request
# reads the whole list of the host and keeps the caller's ten. Three rounds; prints
# requests/s, p50 and p99 and the server's peak resident memory (VmHWM) after each, then
# min / median / max.
#
#   bench/mail-filters.sh [FILTERS] [MAILBOXES]
#
# Starts throwaway services (scripts/services) with the schema. The server puts the mail
# client of the account's host in its cache at start (no helper). Not run by CI. Needs wrk:
# scripts/install-deps --bench. Settings: see bench/lib.sh; HV_BENCH_STUB names a stand-in
# program built elsewhere (an optimised one when the server comes from a sanitized tree).
set -euo pipefail
bench_name=mail-filters
filters=${1:-10000}
mailboxes=${2:-1000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
stub_pid=""
services_cleanup() {
  [[ -n $stub_pid ]] && kill "$stub_pid" 2>/dev/null && wait "$stub_pid" 2>/dev/null || true
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  cleanup
}
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_filters >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_filters"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
user=00000000-0000-4000-8000-000000000001
account=00000000-0000-4000-8000-000000000002
domain=00000000-0000-4000-8000-000000000004
host=00000000-0000-4000-8000-000000000005
mailbox=00000000-0000-4000-8000-000000000006
key=bench-mail-key
printf '%s\n' "$key" > "$work/mail.key"

# The stand-in, on a port of its own.
if [[ -n ${HV_BENCH_STUB:-} ]]; then
  stub_program=$HV_BENCH_STUB
else
  stub_program=$(bench_program halvenord-mailcow-stub)
  [[ -x $stub_program ]] || stub_program=${stub_program%/bench/*}/tools/mailcow-stub/halvenord-mailcow-stub
fi
stub_port=$(free_port)
"$stub_program" --listen "127.0.0.1:$stub_port" --key-file "$work/mail.key" >/dev/null 2>&1 &
stub_pid=$!
wait_port "$stub_port"
mail_url="http://127.0.0.1:$stub_port"

psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO hosts (id, hostname, address, status, mailcow_api_url) VALUES ('$host', 'mail.bench.example', '127.0.0.1', 'reachable', '$mail_url');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, host_id)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000003', 'hv-bench', 20001, '/home/hv-bench', 'active', '$host');
INSERT INTO mail_domains (id, account_id, host_id, domain, max_mailboxes) VALUES ('$domain', '$account', '$host', 'bench.example', 0);
INSERT INTO mailboxes (id, account_id, domain_id, local_part, display_name, quota_mb)
VALUES ('$mailbox', '$account', '$domain', 'box0', 'Box 0', 1024);
ANALYZE;" bench_filters

# FILTERS filters spread over MAILBOXES addresses, box0 (the caller's) among them.
python3 - "$stub_port" "$key" "$filters" "$mailboxes" <<'PY'
import http.client, json, sys
port, key, n, boxes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port)
for i in range(n):
    body = json.dumps({"username": f"box{i % boxes}@bench.example", "filter_type": "prefilter",
                       "script_desc": f"filter {i}", "active": 1,
                       "script_data": f'require ["fileinto"];\nif header :contains "subject" "invoice {i}" {{\n    fileinto "Billing";\n}}\n'})
    conn.request("POST", "/api/v1/add/filter", body, {"X-API-Key": key, "Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"add/filter answered {r.status}")
PY

program=$(bench_program mail_filters_bench_server)
url="/api/user/v1/me/mail/filters?mailbox_id=$mailbox"
expected=$(( filters / mailboxes + (filters % mailboxes > 0 ? 1 : 0) ))

start_server "$program" "$conninfo" "$host" "$mail_url" "$key"
status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
items=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/answer.json" 2>/dev/null || echo "?")
if [[ $status != 200 || $items != "$expected" ]]; then
  echo "$bench_name: GET $url answered $status with $items items (expected $expected)" >&2
  exit 1
fi
list_bytes=$(curl -s -H "X-API-Key: $key" "$mail_url/api/v1/get/filters/all" | wc -c)
echo "GET /me/mail/filters: 200, $items filters of the caller's mailbox out of $filters ($list_bytes bytes read from the mail service a request)"
stop_server
echo "$filters filters of $mailboxes mailboxes; $threads server threads, wrk -t$wrk_threads -c$connections -d$duration"

# The p50 of the last wrk run, in ms.
last_p50() {
  awk '/^ *50%/ { v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
         if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; p50 = v }
       END { print p50 }' "$work/wrk.log"
}
rps_all=() p50_all=() p99_all=() rss_all=()
for round in 1 2 3; do
  start_server "$program" "$conninfo" "$host" "$mail_url" "$key"
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$url" --timeout 60s -H "cookie: hv_session_user=$token")
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status")
  stop_server
  p50=$(last_p50)
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET /me/mail/filters: %8.1f requests/s   p50 %8.3f ms   p99 %8.3f ms   peak RSS %s MiB   non-2xx %s (of %s)\n' \
    "$rps" "$p50" "$p99" "$rss" "$bad" "$total"
  rps_all+=("$rps") p50_all+=("$p50") p99_all+=("$p99") rss_all+=("$rss")
done
echo "== $filters filters of $mailboxes mailboxes, 3 rounds: min / median / max"
summary "requests/s" "${rps_all[@]}"
summary "p50 ms" "${p50_all[@]}"
summary "p99 ms" "${p99_all[@]}"
summary "peak RSS MiB" "${rss_all[@]}"
