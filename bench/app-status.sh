#!/usr/bin/env bash
# GET /api/user/v1/sites/{id}/app, which asks the helper of the account's host for the unit's
# state on every request, beside GET /api/user/v1/sites/{id}, which reads PostgreSQL only: the
# user application with a session, the daemon's host router and the development helper as a
# process of its own on a Unix socket. Three interleaved rounds; requests/s, p50 and p99 per
# round, then min / median / max of each.
#
#   bench/app-status.sh
#
# Starts throwaway services (scripts/services) with the schema. Every request carries an
# "x-forwarded-for" address of its own. Not run by CI. Needs wrk: scripts/install-deps --bench.
# Settings: see bench/lib.sh.
set -euo pipefail
bench_name=app-status
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

source "$top/bench/tenant.sh"
tenant_services bench_app_status
tenant_seed "slug, app_type, document_root, status, runtime_version, app_startup, app_status, app_port" \
  "'app', 'node', '/home/hv-bench/sites/app/public', 'active', '20', 'npm:start', 'running', 30001"

# The development helper on a Unix socket, and PEM files for the host router (no host is
# enrolled: every call goes to the local helper).
tenant_helper "$work/sandbox"

program=$(bench_program web_user_bench_server)
cookie="cookie: hv_session_user=$token"
app_url=/api/user/v1/sites/$site/app
site_url=/api/user/v1/sites/$site
last_p50() {
  awk '/^ *50%/ { v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
         if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; p50 = v }
       END { print p50 }' "$work/wrk.log"
}

start_server "$program" "$conninfo"
for url in "$app_url" "$site_url"; do
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "$cookie" -H "x-forwarded-for: 10.255.0.1" "http://127.0.0.1:$hv_port$url")
  if [[ $status != 200 ]]; then
    echo "$bench_name: GET $url answered $status: $(cat "$work/answer.json")" >&2
    exit 1
  fi
  echo "GET $url: 200 $(head -c 400 "$work/answer.json")"
done
if ! grep -q '"live_status":{' <(curl -s -H "$cookie" -H "x-forwarded-for: 10.255.0.2" "http://127.0.0.1:$hv_port$app_url"); then
  echo "$bench_name: the helper did not answer the status" >&2
  exit 1
fi
stop_server
echo "$threads server threads, wrk -t$wrk_threads -c$connections -d$duration"

app_rps=() app_p50=() app_p99=() site_rps=() site_p50=() site_p99=()
for round in 1 2 3; do
  start_server "$program" "$conninfo"
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$app_url" -H "$cookie")
  p50=$(last_p50)
  printf '   GET /sites/{id}/app: %8.1f requests/s   p50 %8.3f ms   p99 %8.3f ms   non-2xx %s of %s\n' "$rps" "$p50" "$p99" "$bad" "$total"
  app_rps+=("$rps") app_p50+=("$p50") app_p99+=("$p99")
  read -r rps p99 bad total < <(measure "http://127.0.0.1:$hv_port$site_url" -H "$cookie")
  p50=$(last_p50)
  printf '   GET /sites/{id}:     %8.1f requests/s   p50 %8.3f ms   p99 %8.3f ms   non-2xx %s of %s\n' "$rps" "$p50" "$p99" "$bad" "$total"
  site_rps+=("$rps") site_p50+=("$p50") site_p99+=("$p99")
  stop_server
done
echo "== 3 rounds: min / median / max"
summary "app requests/s" "${app_rps[@]}"
summary "app p50 ms" "${app_p50[@]}"
summary "app p99 ms" "${app_p99[@]}"
summary "site requests/s" "${site_rps[@]}"
summary "site p50 ms" "${site_p50[@]}"
summary "site p99 ms" "${site_p99[@]}"
