#!/usr/bin/env bash
# Requests per second of libs/http against nginx, for one small JSON answer.
#
#   bench/http-vs-nginx.sh
#
# Builds an optimised benchmark server (build/bench), serves {"message":"Hello, World!"} on
# GET /json from it and the same bytes as a static file from nginx, each on a loopback port,
# and loads each with wrk (64 connections, 10 seconds). Prints both figures and their ratio.
# Not run by CI. Needs wrk and nginx: scripts/install-deps --bench.
# Settings: see bench/lib.sh.
set -euo pipefail
bench_name=http-vs-nginx
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

requests_per_second() {
  wrk -t "$wrk_threads" -c "$connections" -d "$duration" "$1" | tee -a "$work/wrk.log" |
    awk '/^Requests\/sec:/ { print $2 }'
}

# libs/http
start_server "$(bench_program http_bench_server)"
body=$(curl -s "http://127.0.0.1:$hv_port/json")

# nginx, serving the same bytes as a file
start_nginx /json "$body"

echo "answer: $body (${#body} bytes); $threads server threads / nginx workers, wrk -t$wrk_threads -c$connections -d$duration"
hv_rps=$(requests_per_second "http://127.0.0.1:$hv_port/json")
nginx_rps=$(requests_per_second "http://127.0.0.1:$nginx_port/json")
printf 'libs/http: %12.0f requests/s\n' "$hv_rps"
printf 'nginx:     %12.0f requests/s\n' "$nginx_rps"
awk -v a="$hv_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio libs/http / nginx: %.2f\n", a / b }'
