#!/usr/bin/env bash
# An authenticated request, GET /api/user/v1/me, once with a user session cookie and once with
# a Bearer API token, served by the user application with PostgreSQL behind it, against
# pgbench -S (one indexed select per transaction) on the same server, in three interleaved
# rounds. Prints requests/s, p99, the ratio to pgbench, and the PostgreSQL transactions per
# request (pg_stat_database), then min / median / max of each.
#
#   bench/me-vs-pgbench.sh
#
# Starts throwaway PostgreSQL (scripts/services) with the schema, one active user and one
# session. pgbench runs with as many clients as the daemon's pool has connections (16).
# Every request carries an "x-forwarded-for" address of its own (see bench/lib.sh). The route
# may answer 501 while the profile is not built: what is measured is the authentication in
# front of it, which runs either way.
#
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=me-vs-pgbench
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_me >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_me"

# One active user with one user session and one API token. The session token is 32 random
# bytes in unpadded URL-safe base64, stored as the SHA-256 of those bytes; the API token is
# "hv_pat_" and the same form of 32 other bytes, stored as the SHA-256 of its whole text.
read -r token_hex token api_token < <(python3 -c 'import base64, os
raw = os.urandom(32)
api = "hv_pat_" + base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="), api)')
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000001', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO api_tokens (id, user_id, name, token_hash, scopes)
VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000001', 'bench', sha256(convert_to('$api_token', 'UTF8')), ARRAY['sites.read']);" bench_me

psql_admin "CREATE DATABASE bench_pgbench" >/dev/null
pgbench -i -q -s 10 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres bench_pgbench >/dev/null 2>&1

program=$(bench_program web_user_bench_server)
url=/api/user/v1/me

# Transactions committed or rolled back in bench_me, once its sessions have ended.
xacts() {
  local i
  for i in $(seq 1 200); do
    [[ $(psql_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench_me'") == 0 ]] && break
    sleep 0.05
  done
  psql_admin "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench_me'"
}

start_server "$program" "$conninfo"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: hv_session_user=$token" "http://127.0.0.1:$hv_port$url")
token_status=$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $api_token" "http://127.0.0.1:$hv_port$url")
stop_server
if [[ $status == 401 || $token_status == 401 ]]; then
  echo "$bench_name: the session ($status) or the token ($token_status) was refused" >&2
  exit 1
fi
echo "GET $url answers $status with a session, $token_status with a token; $threads server threads, wrk -t$wrk_threads -c$connections -d$duration; pgbench -S -c 16"

ratios=() rps_all=() pg_all=() per_request=() p99s=()
t_ratios=() t_rps_all=() t_per_request=() t_p99s=()
# One halvenord run: requests/s, p99, non-2xx, total and transactions per request.
run_halvenord() {
  local before after rps p99 bad total warm
  before=$(xacts)
  start_server "$program" "$conninfo"
  warm=$(warm_up "http://127.0.0.1:$hv_port$url" -H "$1")
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$url" -H "$1")
  stop_server
  after=$(xacts)
  echo "$rps $p99 $bad $(awk -v a="$before" -v b="$after" -v n="$((total + warm))" 'BEGIN { printf "%.2f", (b - a) / n }')"
}
for round in 1 2 3; do
  read -r hv_rps hv_p99 hv_bad per < <(run_halvenord "cookie: hv_session_user=$token")
  read -r tk_rps tk_p99 tk_bad tk_per < <(run_halvenord "authorization: Bearer $api_token")
  pg_out=$(pgbench -n -S -M prepared -c 16 -j "$wrk_threads" -T "${duration%s}" -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres bench_pgbench 2>&1)
  pg_tps=$(echo "$pg_out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  ratio=$(awk -v a="$hv_rps" -v b="$pg_tps" 'BEGIN { printf "%.3f", a / b }')
  t_ratio=$(awk -v a="$tk_rps" -v b="$pg_tps" 'BEGIN { printf "%.3f", a / b }')
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   GET /me, session: %10.0f requests/s   p99 %8.3f ms (target < 20)   %s transactions/request (target <= 1.2)   non-2xx %s   ratio %s (target >= 0.5)\n' \
    "$hv_rps" "$hv_p99" "$per" "$hv_bad" "$ratio"
  printf '   GET /me, token:   %10.0f requests/s   p99 %8.3f ms (target < 20)   %s transactions/request (target <= 1.2)   non-2xx %s   ratio %s (target >= 0.5)\n' \
    "$tk_rps" "$tk_p99" "$tk_per" "$tk_bad" "$t_ratio"
  printf '   pgbench -S:       %10.0f transactions/s\n' "$pg_tps"
  ratios+=("$ratio") rps_all+=("$hv_rps") pg_all+=("$pg_tps") per_request+=("$per") p99s+=("$hv_p99")
  t_ratios+=("$t_ratio") t_rps_all+=("$tk_rps") t_per_request+=("$tk_per") t_p99s+=("$tk_p99")
done
echo "== GET /me vs pgbench -S, 3 interleaved rounds: min / median / max"
summary "session: requests/s" "${rps_all[@]}"
summary "token: requests/s" "${t_rps_all[@]}"
summary "pgbench -S transactions/s" "${pg_all[@]}"
summary "session: ratio (target >= 0.5)" "${ratios[@]}"
summary "token: ratio (target >= 0.5)" "${t_ratios[@]}"
summary "session: tx/request (target <= 1.2)" "${per_request[@]}"
summary "token: tx/request (target <= 1.2)" "${t_per_request[@]}"
summary "session: p99 ms (target < 20)" "${p99s[@]}"
summary "token: p99 ms (target < 20)" "${t_p99s[@]}"
