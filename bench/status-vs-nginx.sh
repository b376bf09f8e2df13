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
# HV_BENCH_THREADS: server threads and nginx workers (default: half the CPUs);
# HV_BENCH_WRK_THREADS: wrk threads (default: the same); HV_BENCH_CONNECTIONS (default 64);
# HV_BENCH_DURATION (default 10s).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if ! bash scripts/install-deps --bench; then
  echo "status-vs-nginx: missing packages (run scripts/install-deps --bench as root)" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cpus=$(nproc)
threads=${HV_BENCH_THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
wrk_threads=${HV_BENCH_WRK_THREADS:-$threads}
connections=${HV_BENCH_CONNECTIONS:-64}
duration=${HV_BENCH_DURATION:-10s}

# An optimised build of the daemon's libraries; the server program lives with the HTTP-front
# tests, so this build has them switched on (only the one target is built).
build=$top/build/bench-web
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DHV_BUILD_TESTS=ON -DHV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target web_status_bench_server >/dev/null
server_bin=$(find "$build" -type f -name web_status_bench_server -perm -u+x | head -1)

work=$(mktemp -d /tmp/hv-bench-status.XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for p in $(seq 20480 20880); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "status-vs-nginx: no free port" >&2
  exit 1
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "status-vs-nginx: nothing listens on $port" >&2
  exit 1
}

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
"$server_bin" 0 "$threads" > "$work/server.port" &
server_pid=$!
for i in $(seq 1 100); do [[ -s $work/server.port ]] && break; sleep 0.05; done
hv_port=$(head -1 "$work/server.port")
wait_port "$hv_port"
body=$(curl -s "http://127.0.0.1:$hv_port/api/public/v1/status")

# nginx, serving the same bytes as a file at the same path
printf '%s' "$body" > "$work/status.json"
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/public/v1/status {
      default_type application/json;
      alias $work/status.json;
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
nginx_pid=$!
wait_port "$nginx_port"
nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/api/public/v1/status")
if [[ "$nginx_body" != "$body" ]]; then
  echo "status-vs-nginx: the two servers answer differently: '$body' vs '$nginx_body'" >&2
  exit 1
fi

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
