#!/usr/bin/env bash
# The administrator's two unpaged lists over large tables, served by the admin application with
# PostgreSQL behind it, each beside pgbench running the route's own SELECT on the same server:
#   GET /api/admin/v1/webhooks/recent   the 20 newest of 1,000,000 outgoing_webhooks rows
#   GET /api/admin/v1/alerts/fired      the 200 newest of 100,000 alerts_fired rows
# Three interleaved rounds per route; prints requests/s with p50 / p99 per request (wrk) and
# transactions/s with p50 / p99 per transaction (pgbench's per-transaction log), then min /
# median / max of each, and the plans of both statements. Beside them, pgbench with as many
# clients as wrk has connections runs the statement the route runs (the caller's lookup joined
# to the list, read back from the server): the database's own p99 under the route's load.
#
#   bench/admin-lists.sh   (HV_BENCH_WEBHOOKS=1000000 HV_BENCH_FIRED=100000 to change the sizes)
#
# Starts throwaway PostgreSQL (scripts/services) with the schema and one administrator with an
# admin session. pgbench runs with as many clients as the daemon's pool has connections (16).
# Every request carries an "x-forwarded-for" address of its own (see bench/lib.sh).
#
# Not run by CI. Needs wrk: scripts/install-deps --bench. Settings: see bench/lib.sh.
set -euo pipefail
bench_name=admin-lists
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script
webhooks=${HV_BENCH_WEBHOOKS:-1000000}
fired=${HV_BENCH_FIRED:-100000}

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d bench_lists -c "$1"; }
bash scripts/services schema bench_lists >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_lists"

read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin');
INSERT INTO user_roles (user_id, role_id) SELECT '00000000-0000-4000-8000-000000000001', id FROM roles WHERE name = 'admin';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000001', sha256(decode('$token_hex', 'hex')), 'admin', now(), now(), now() + interval '30 days');"

# Webhooks of 50 event types and 1,000 accounts over the last days, most delivered, some failed,
# the newest pending; fired alerts over the last weeks, half acknowledged.
psql_bench "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, attempts, last_error, created_at, delivered_at)
SELECT gen_random_uuid(), 'event.' || (i % 50), jsonb_build_object('account_id', md5((i % 1000)::text)::uuid, 'n', i),
       md5((i % 7)::text)::uuid, 1, CASE WHEN i % 10 = 0 THEN '500 Internal Server Error' END,
       now() - make_interval(secs => ($webhooks - i) * 0.3),
       CASE WHEN i % 10 <> 0 AND i < $webhooks - 1000 THEN now() - make_interval(secs => ($webhooks - i) * 0.3) END
FROM generate_series(1, $webhooks) i"
psql_bench "INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, acknowledged_by)
SELECT gen_random_uuid(), 'alert.' || (i % 20), (ARRAY['info', 'warning', 'critical'])[1 + i % 3], 'host-' || (i % 100) || '/' || i,
       jsonb_build_object('value', i, 'host', 'node-' || (i % 100), 'limits', jsonb_build_object('warn', 80, 'crit', 95)),
       now() - make_interval(secs => ($fired - i) * 10),
       CASE WHEN i % 2 = 0 THEN now() END, CASE WHEN i % 2 = 0 THEN '00000000-0000-4000-8000-000000000001'::uuid END
FROM generate_series(1, $fired) i"
psql_bench "VACUUM ANALYZE outgoing_webhooks"
psql_bench "VACUUM ANALYZE alerts_fired"
echo "$(psql_bench "SELECT count(*) FROM outgoing_webhooks") outgoing_webhooks rows, $(psql_bench "SELECT count(*) FROM alerts_fired") alerts_fired rows"

# The routes' statements, as written in their handlers.
webhooks_sql='SELECT id, event_type, created_at, delivered_at, last_error FROM outgoing_webhooks ORDER BY created_at DESC LIMIT 20'
fired_sql='SELECT id, alert_type, severity, fingerprint, payload, fired_at, acknowledged_at, acknowledged_by FROM alerts_fired ORDER BY fired_at DESC LIMIT 200'
grep -qF "$webhooks_sql" daemon/routes/admin/webhooks.cpp ||
  { echo "$bench_name: the statement was not found in daemon/routes/admin/webhooks.cpp" >&2; exit 1; }
grep -qF "${fired_sql% FROM alerts_fired*}" daemon/routes/admin/alerts.cpp && grep -qF "alerts_fired ORDER BY fired_at DESC LIMIT 200" daemon/routes/admin/alerts.cpp ||
  { echo "$bench_name: the statement was not found in daemon/routes/admin/alerts.cpp" >&2; exit 1; }
printf '%s;\n' "$webhooks_sql" > "$work/webhooks.sql"
printf '%s;\n' "$fired_sql" > "$work/fired.sql"
echo "== plans"
psql_bench "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) $webhooks_sql" | sed 's/^/   /'
psql_bench "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) $fired_sql" | sed 's/^/   /'

program=$(bench_program web_user_bench_server)

# wrk on the URL: "requests/s p50_ms p99_ms non_2xx".
measure_route() {
  local out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -s "$work/addresses.lua" \
    -H "cookie: hv_session_admin=$token" "http://127.0.0.1:$hv_port$1")
  printf '%s\n' "$out" >> "$work/wrk.log"
  printf '%s\n' "$out" | awk '
    function ms(v,  unit) {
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

# pgbench on the script (with CLIENTS clients, 16 by default, and the options after them):
# "transactions/s p50_ms p99_ms" (latencies from its per-transaction log).
measure_pgbench() {
  rm -f "$work"/pglog*
  local out tps
  out=$(cd "$work" && pgbench -n -M prepared "${@:3}" -f "$1" -c "${2:-16}" -j "$wrk_threads" -T "${duration%s}" -l --log-prefix=pglog \
    -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres bench_lists 2>&1)
  tps=$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
  cat "$work"/pglog* | awk '{ print $3 / 1000 }' | sort -g | awk -v tps="$tps" '
    { v[NR] = $1 }
    END {
      i50 = int(NR * 0.5); if (i50 < 1) i50 = 1
      i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
      printf "%s %.3f %.3f\n", tps, v[i50], v[i99]
    }'
}

start_server "$program" "$conninfo" admin
for url in /api/admin/v1/webhooks/recent /api/admin/v1/alerts/fired; do
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "cookie: hv_session_admin=$token" "http://127.0.0.1:$hv_port$url")
  count=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(len(d.get("events", d.get("items", []))))' "$work/answer.json")
  if [[ $status != 200 ]]; then
    stop_server
    echo "$bench_name: GET $url answered $status" >&2
    exit 1
  fi
  echo "GET $url answers $status with $count elements"
  # The statement the route ran (the caller's lookup with the list), as the server last ran it,
  # with the session's token hash passed for $1 as the server passes it: pgbench runs it with as
  # many clients as wrk has connections, what the database alone makes of the route's load.
  route=$([[ $url == */webhooks/recent ]] && echo webhooks || echo fired)
  if ! route_statement bench_lists '%FROM sessions s %LATERAL%' "$token_hex" "$work/$route-route.sql"; then
    stop_server
    echo "$bench_name: the statement of GET $url was not found in pg_stat_activity" >&2
    exit 1
  fi
done
stop_server
echo "$threads server threads, wrk -t$wrk_threads -c$connections -d$duration; pgbench -M prepared -c 16 (the route's SELECT)"

for route in webhooks fired; do
  [[ $route == webhooks ]] && url=/api/admin/v1/webhooks/recent || url=/api/admin/v1/alerts/fired
  rps_all=() p50_all=() p99_all=() pg_all=() pg50_all=() pg99_all=() rt_all=() r50_all=() r99_all=()
  for round in 1 2 3; do
    start_server "$program" "$conninfo" admin
    warm_up "http://127.0.0.1:$hv_port$url" -H "cookie: hv_session_admin=$token" > /dev/null
    read -r rps p50 p99 bad < <(measure_route "$url")
    stop_server
    read -r tps pg50 pg99 < <(measure_pgbench "$work/$route.sql")
    read -r rtps r50 r99 < <(measure_pgbench "$work/$route-route.sql" "$connections" "${route_vars[@]}")
    printf -- '-- %s round %d (load %s)\n' "$url" "$round" "$(load_avg)"
    printf '   GET:              %10.0f requests/s       p50 %8.3f ms   p99 %8.3f ms (target < 20)   non-2xx %s\n' "$rps" "$p50" "$p99" "$bad"
    printf '   pgbench (SELECT): %10.0f transactions/s   p50 %8.3f ms   p99 %8.3f ms\n' "$tps" "$pg50" "$pg99"
    printf '   pgbench (the route statement, -c %s): %10.0f transactions/s   p50 %8.3f ms   p99 %8.3f ms\n' "$connections" "$rtps" "$r50" "$r99"
    rps_all+=("$rps") p50_all+=("$p50") p99_all+=("$p99") pg_all+=("$tps") pg50_all+=("$pg50") pg99_all+=("$pg99")
    rt_all+=("$rtps") r50_all+=("$r50") r99_all+=("$r99")
  done
  echo "== GET $url vs pgbench on its SELECT, 3 interleaved rounds: min / median / max"
  summary "requests/s" "${rps_all[@]}"
  summary "p50 ms" "${p50_all[@]}"
  summary "p99 ms (target < 20)" "${p99_all[@]}"
  summary "pgbench transactions/s" "${pg_all[@]}"
  summary "pgbench p50 ms" "${pg50_all[@]}"
  summary "pgbench p99 ms" "${pg99_all[@]}"
  summary "pgbench -c $connections (route) transactions/s" "${rt_all[@]}"
  summary "pgbench -c $connections (route) p50 ms" "${r50_all[@]}"
  summary "pgbench -c $connections (route) p99 ms" "${r99_all[@]}"
done
