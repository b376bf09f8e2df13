#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of GET /api/public/v1/status, served by the
# user application behind its whole middleware stack (request id, trace, security headers,
# rate limit, body limit, router kind, CSRF check, suspension gate), against nginx serving a
# static file of the same bytes, in three interleaved rounds. Prints each round and min /
# median / max of the figures and their ratios.
#
#   bench/status-vs-nginx.sh
#
# Every request carries an "x-forwarded-for" address of its own (see write_address_script in
# bench/lib.sh); nginx gets the same header and ignores it. Answers other than 2xx are
# reported; the figures are only meaningful without them.
#
# Not run by CI. Needs wrk and nginx: scripts/install-deps --bench.
# Settings: see bench/lib.sh.
set -euo pipefail
bench_name=status-vs-nginx
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
write_address_script

# The daemon's user application.
start_server "$(bench_program web_status_bench_server)"
url=/api/public/v1/status
body=$(curl -s "http://127.0.0.1:$hv_port$url")

# nginx, serving the same bytes as a file at the same path
start_nginx "$url" "$body"

echo "answer: $body (${#body} bytes); $threads server threads / nginx workers, wrk -t$wrk_threads -c$connections -d$duration"
rps_ratios=() p99_ratios=() hv_all=() nginx_all=() hv_p99s=() nginx_p99s=()
for round in 1 2 3; do
  read -r hv_rps hv_p99 hv_bad _ < <(measure "http://127.0.0.1:$hv_port$url")
  read -r nginx_rps nginx_p99 nginx_bad _ < <(measure "http://127.0.0.1:$nginx_port$url")
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   halvenord status: %10.0f requests/s   p99 %8.3f ms   non-2xx %s\n' "$hv_rps" "$hv_p99" "$hv_bad"
  printf '   nginx file:       %10.0f requests/s   p99 %8.3f ms   non-2xx %s\n' "$nginx_rps" "$nginx_p99" "$nginx_bad"
  if [[ $hv_bad != 0 ]]; then
    echo "status-vs-nginx: the daemon answered $hv_bad requests with other than 2xx; see the figures with care" >&2
  fi
  rps_ratios+=("$(awk -v a="$hv_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')")
  p99_ratios+=("$(awk -v a="$hv_p99" -v b="$nginx_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  printf '   ratio requests/s %s (target >= 1)   ratio p99 %s (target <= 1)\n' "${rps_ratios[-1]}" "${p99_ratios[-1]}"
  hv_all+=("$hv_rps") nginx_all+=("$nginx_rps") hv_p99s+=("$hv_p99") nginx_p99s+=("$nginx_p99")
done
echo "== status vs nginx, 3 interleaved rounds: min / median / max"
summary "halvenord requests/s" "${hv_all[@]}"
summary "nginx requests/s" "${nginx_all[@]}"
summary "ratio requests/s (target >= 1)" "${rps_ratios[@]}"
summary "halvenord p99 ms" "${hv_p99s[@]}"
summary "nginx p99 ms" "${nginx_p99s[@]}"
summary "ratio p99 (target <= 1)" "${p99_ratios[@]}"
