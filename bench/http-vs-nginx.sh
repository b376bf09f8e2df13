#!/usr/bin/env bash
# Requests per second of libs/http against nginx, for one small JSON answer.
#
#   bench/http-vs-nginx.sh
#
# Builds an optimised benchmark server (build/bench), serves {"message":"Hello, World!"} on
# GET /json from it and the same bytes as a static file from nginx, each on a loopback port,
# and loads each with wrk (64 connections, 10 seconds). Prints both figures and their ratio.
# Not run by CI. Needs wrk and nginx: scripts/install-deps --bench.
# HV_BENCH_THREADS: server threads and nginx workers (default: half the CPUs);
# HV_BENCH_WRK_THREADS: wrk threads (default: the same).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if ! bash scripts/install-deps --bench; then
  echo "http-vs-nginx: missing packages (run scripts/install-deps --bench as root)" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cpus=$(nproc)
threads=${HV_BENCH_THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
wrk_threads=${HV_BENCH_WRK_THREADS:-$threads}
connections=64
duration=10s

build=$top/build/bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target http_bench_server >/dev/null

work=$(mktemp -d /tmp/hv-bench.XXXXXX)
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
  for p in $(seq 20080 20480); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "http-vs-nginx: no free port" >&2
  exit 1
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http-vs-nginx: nothing listens on $port" >&2
  exit 1
}

requests_per_second() {
  wrk -t "$wrk_threads" -c "$connections" -d "$duration" "$1" | tee -a "$work/wrk.log" |
    awk '/^Requests\/sec:/ { print $2 }'
}

# libs/http
"$build/bench/http_bench_server" 0 "$threads" > "$work/server.port" &
server_pid=$!
for i in $(seq 1 100); do [[ -s $work/server.port ]] && break; sleep 0.05; done
hv_port=$(head -1 "$work/server.port")
wait_port "$hv_port"
body=$(curl -s "http://127.0.0.1:$hv_port/json")

# nginx, serving the same bytes as a file
printf '%s' "$body" > "$work/hello.json"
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
    location = /json {
      default_type application/json;
      alias $work/hello.json;
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
nginx_pid=$!
wait_port "$nginx_port"
nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/json")
if [[ "$nginx_body" != "$body" ]]; then
  echo "http-vs-nginx: the two servers answer differently: '$body' vs '$nginx_body'" >&2
  exit 1
fi

echo "answer: $body (${#body} bytes); $threads server threads / nginx workers, wrk -t$wrk_threads -c$connections -d$duration"
hv_rps=$(requests_per_second "http://127.0.0.1:$hv_port/json")
nginx_rps=$(requests_per_second "http://127.0.0.1:$nginx_port/json")
printf 'libs/http: %12.0f requests/s\n' "$hv_rps"
printf 'nginx:     %12.0f requests/s\n' "$nginx_rps"
awk -v a="$hv_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio libs/http / nginx: %.2f\n", a / b }'
