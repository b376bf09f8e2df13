#!/usr/bin/env bash
# The large listings: GET /api/user/v1/sites of one hosting account with N sites (default
# 100,000), and the administrator's pages GET /api/admin/v1/users and /api/admin/v1/accounts over
# N users, each with a role row and a hosting account.
#
# GET /sites: the server's resident memory (VmRSS) idle, its peak (VmHWM) during one request and
# then during eight at once, and its RSS afterwards; the peak's growth over the idle RSS is
# printed as a multiple of the answer (for eight at once, of eight answers) beside the target.
# The admin pages: requests/s, p50 and p99 of the first page and of a page halfway through the
# cursor over one connection (HV_BENCH_PAGE_CONNECTIONS), in three interleaved rounds, then min /
# median / max, each p50 beside its target.
#
#   bench/sites-list.sh [N]
#
# Starts throwaway PostgreSQL (scripts/services) with the schema. Every request carries an
# "x-forwarded-for" address of its own (see bench/lib.sh).
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=sites-list
n=${1:-100000}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_sites -c "$1"; }
bash scripts/services schema bench_sites >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_sites"

# A hosting user with a user session and an administrator with an admin session; the tokens are
# 32 random bytes in unpadded URL-safe base64, stored as the SHA-256 of those bytes.
read -r user_hex user_token admin_hex admin_token < <(python3 -c 'import base64, os
a, b = os.urandom(32), os.urandom(32)
t = lambda r: base64.urlsafe_b64encode(r).decode().rstrip("=")
print(a.hex(), t(a), b.hex(), t(b))')
user=00000000-0000-4000-8000-000000000001
admin=00000000-0000-4000-8000-000000000002
account=00000000-0000-4000-8000-000000000003
package=00000000-0000-4000-8000-000000000004
psql_bench "INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user');
INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x'), ('$admin', 'admin@example.test', 'x');
INSERT INTO user_roles (user_id, role_id) SELECT '$admin', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at) VALUES
  (gen_random_uuid(), '$user', sha256(decode('$user_hex', 'hex')), 'user', now(), now(), now() + interval '30 days'),
  (gen_random_uuid(), '$admin', sha256(decode('$admin_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('$package', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '$package', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, created_at)
SELECT gen_random_uuid(), '$account', 'site-' || i, 'php', '8.2', '/home/hv-bench/sites/site-' || i || '/public', 'active',
       now() - make_interval(secs => $n - i)
FROM generate_series(1, $n) i;
INSERT INTO users (id, email, password_hash, created_at)
SELECT gen_random_uuid(), 'user' || i || '@example.test', 'x', now() - make_interval(secs => $n - i) FROM generate_series(1, $n) i;
INSERT INTO user_roles (user_id, role_id)
SELECT u.id, r.id FROM users u, roles r WHERE r.name = 'hosting_user' AND u.email LIKE 'user%';
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
SELECT gen_random_uuid(), u.id, '$package', 'hv-u' || row_number() OVER (), 30000 + row_number() OVER (), '/home/u', 'active'
FROM users u WHERE u.email LIKE 'user%';
ANALYZE;"

program=$(bench_program web_user_bench_server)
user_cookie="cookie: hv_session_user=$user_token"
admin_cookie="cookie: hv_session_admin=$admin_token"

# ---- GET /sites: memory ----
mib() { awk -v k="$1" '$1 == k ":" { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status"; }
start_server "$program" "$conninfo"
url="http://127.0.0.1:$hv_port/api/user/v1/sites"
idle=$(mib VmRSS)
status=$(curl -s -o "$work/sites.json" -w '%{http_code}' -H "$user_cookie" "$url")
items=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/sites.json" 2>/dev/null || echo "?")
if [[ $status != 200 || $items != "$n" ]]; then
  echo "$bench_name: GET /sites answered $status with $items items" >&2
  exit 1
fi
answer=$(awk -v b="$(wc -c < "$work/sites.json")" 'BEGIN { printf "%.1f", b / 1048576 }')
peak_one=$(mib VmHWM) after_one=$(mib VmRSS)
for i in 1 2 3 4 5 6 7 8; do
  curl -s -o /dev/null -H "$user_cookie" "$url" &
done
wait $(jobs -p | grep -v "^$server_pid$")
peak_eight=$(mib VmHWM) after_eight=$(mib VmRSS)
stop_server
echo "GET /sites: $n sites, answer $answer MiB; $threads server threads (load $(load_avg))"
ratio() { awk -v p="$1" -v i="$idle" -v a="$2" 'BEGIN { printf "%.2f", (p - i) / a }'; }
printf '   idle RSS %8.1f MiB\n' "$idle"
printf '   one request:    peak %8.1f MiB   after %8.1f MiB   peak growth %s x the answer   (target < 3)\n' \
  "$peak_one" "$after_one" "$(ratio "$peak_one" "$answer")"
printf '   eight at once:  peak %8.1f MiB   after %8.1f MiB   peak growth %s x eight answers   (target < 3)\n' \
  "$peak_eight" "$after_eight" "$(ratio "$peak_eight" "$(awk -v a="$answer" 'BEGIN { print 8 * a }')")"

# ---- admin pages ----
# A page's latency, not a queue's: one connection unless HV_BENCH_PAGE_CONNECTIONS says more
# (with wrk's 64 connections always busy, the p50 is the time a request waits behind the others).
page_connections=${HV_BENCH_PAGE_CONNECTIONS:-1}
page_threads=$(( page_connections < wrk_threads ? page_connections : wrk_threads ))
# wrk's p50 and p99 in milliseconds, and requests/s.
latency() {
  wrk -t "$page_threads" -c "$page_connections" -d "$duration" --latency -s "$work/addresses.lua" -H "$admin_cookie" "$1" |
    tee -a "$work/wrk.log" | awk '
    function ms(v,   unit) {
      unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") return v / 1000; if (unit == "s") return v * 1000; if (unit == "m") return v * 60000
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    /^ *50%/ { p50 = ms($2) }
    /^ *99%/ { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }'
}
start_server "$program" "$conninfo" admin
base="http://127.0.0.1:$hv_port/api/admin/v1"
declare -A page_url
for list in users accounts; do
  # The cursor of the page halfway through: follow next_cursor n / 2 / 500 times.
  cursor=""
  # Each request comes from an address of its own, as wrk's do: one address's burst is far
  # smaller than the pages to follow.
  for ((i = 0; i < n / 1000; i++)); do
    cursor=$(curl -s -H "$admin_cookie" -H "x-forwarded-for: 10.254.$((i / 256 % 256)).$((i % 256))" \
      "$base/$list${cursor:+?cursor=$cursor}" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["next_cursor"] or "")')
  done
  page_url[$list-first]="/api/admin/v1/$list"
  page_url[$list-middle]="/api/admin/v1/$list?cursor=$cursor"
done
stop_server
declare -A p50s p99s rpss
for round in 1 2 3; do
  start_server "$program" "$conninfo" admin
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  for page in users-first accounts-first users-middle accounts-middle; do
    read -r rps p50 p99 bad < <(latency "http://127.0.0.1:$hv_port${page_url[$page]}")
    printf '   GET /%-16s %8.0f requests/s   p50 %8.3f ms (target < 10)   p99 %8.3f ms   non-2xx %s\n' \
      "$page" "$rps" "$p50" "$p99" "$bad"
    rpss[$page]+="$rps " p50s[$page]+="$p50 " p99s[$page]+="$p99 "
  done
  stop_server
done
echo "== admin pages over $n users and accounts, 3 rounds: min / median / max"
for page in users-first accounts-first users-middle accounts-middle; do
  # shellcheck disable=SC2086
  summary "$page requests/s" ${rpss[$page]}
  # shellcheck disable=SC2086
  summary "$page p50 ms (target < 10)" ${p50s[$page]}
  # shellcheck disable=SC2086
  summary "$page p99 ms" ${p99s[$page]}
done
