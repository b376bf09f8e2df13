#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of GET /api/public/v1/status, served by the
# user application behind its whole middleware stack (request id, trace, security headers,
# rate limit, body limit, router kind, CSRF check, suspension gate), against nginx serving a
# static file of the same bytes. Prints both and their ratios.
#
#   bench/status-vs-nginx.sh
#
# The rate limiter would refuse one client address after ten requests, so wrk sends each
# request with an "x-forwarded-for" address of its own from a pool of 2^20 (the loopback
# client is a trusted proxy by default): the limiter does its full work per request, and no
# address comes near its quota. nginx gets the same header and ignores it. Answers other than
# 2xx are reported; the figures are only meaningful without them.
#
# Not run by CI. Needs wrk and nginx: scripts/install-deps --bench.
# Settings: see bench/lib.sh.
set -euo pipefail
bench_name=status-vs-nginx
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# One "x-forwarded-for" address per request, from 10.0.0.0/12, different across wrk threads.
cat > "$work/addresses.lua" <<'LUA'
local next_thread = 0
function setup(thread)
  thread:set("first", next_thread * 65537)
  next_thread = next_thread + 1
end
local n
function init(args)
  n = first
end
function request()
  n = (n + 1) % 1048576
  local a = math.floor(n / 65536) % 256
  local b = math.floor(n / 256) % 256
  local c = n % 256
  return wrk.format(nil, nil, {["x-forwarded-for"] = string.format("10.%d.%d.%d", a, b, c)})
end
LUA

# Runs wrk on a URL; prints "requests/s p99_ms non_2xx".
measure() {
  local out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -s "$work/addresses.lua" "$1")
  printf '%s\n' "$out" >> "$work/wrk.log"
  printf '%s\n' "$out" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ *99%/ {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; else if (unit == "m") v = v * 60000
      p99 = v
    }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %s %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

# The daemon's user application.
start_server "$(bench_program web_status_bench_server)"
body=$(curl -s "http://127.0.0.1:$hv_port/api/public/v1/status")

# nginx, serving the same bytes as a file at the same path
start_nginx /api/public/v1/status "$body"

echo "answer: $body (${#body} bytes); $threads server threads / nginx workers, wrk -t$wrk_threads -c$connections -d$duration"
read -r hv_rps hv_p99 hv_bad < <(measure "http://127.0.0.1:$hv_port/api/public/v1/status")
read -r nginx_rps nginx_p99 nginx_bad < <(measure "http://127.0.0.1:$nginx_port/api/public/v1/status")
printf 'halvenord status: %12.0f requests/s   p99 %8.3f ms   non-2xx %s\n' "$hv_rps" "$hv_p99" "$hv_bad"
printf 'nginx file:       %12.0f requests/s   p99 %8.3f ms   non-2xx %s\n' "$nginx_rps" "$nginx_p99" "$nginx_bad"
awk -v a="$hv_rps" -v b="$nginx_rps" -v c="$hv_p99" -v d="$nginx_p99" \
  'BEGIN { printf "ratio halvenord / nginx: requests/s %.2f, p99 latency %.2f\n", a / b, (d > 0 ? c / d : 0) }'
if [[ $hv_bad != 0 ]]; then
  echo "status-vs-nginx: the daemon answered $hv_bad requests with other than 2xx; see the figures with care" >&2
fi
