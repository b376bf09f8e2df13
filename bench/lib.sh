# Shared pieces of the nginx comparisons, sourced by bench/*-vs-nginx.sh after they set
# `bench_name`: packages, an optimised build of the benchmark programs, a work directory
# cleaned up on exit, loopback ports, and nginx serving one file.
# HV_BENCH_THREADS: server threads and nginx workers (default: half the CPUs);
# HV_BENCH_WRK_THREADS: wrk threads (default: the same); HV_BENCH_CONNECTIONS (default 64);
# HV_BENCH_DURATION (default 10s).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if ! bash scripts/install-deps --bench; then
  echo "$bench_name: missing packages (run scripts/install-deps --bench as root)" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cpus=$(nproc)
threads=${HV_BENCH_THREADS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
wrk_threads=${HV_BENCH_WRK_THREADS:-$threads}
connections=${HV_BENCH_CONNECTIONS:-64}
duration=${HV_BENCH_DURATION:-10s}

# Builds one benchmark program (build/bench, Release; HV_BENCH_BUILD_DIR: a tree configured
# already, e.g. with the test build's flags) and prints its path.
bench_program() {
  local build=${HV_BENCH_BUILD_DIR:-$top/build/bench}
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
      -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target "$1" >/dev/null
  echo "$build/bench/$1"
}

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
  for p in $(seq 20080 20880); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "$bench_name: no free port" >&2
  exit 1
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench_name: nothing listens on $port" >&2
  exit 1
}

# Starts a benchmark server ("PROGRAM PORT THREADS [ARGS...]", printing its port); sets hv_port.
start_server() {
  : > "$work/server.port"
  "$1" 0 "$threads" "${@:2}" > "$work/server.port" &
  server_pid=$!
  local i
  for i in $(seq 1 100); do [[ -s $work/server.port ]] && break; sleep 0.05; done
  hv_port=$(head -1 "$work/server.port")
  wait_port "$hv_port"
}

# Stops the benchmark server started last.
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# The rate limiter would refuse one client address after its burst, so wrk sends each request
# with an "x-forwarded-for" address of its own from a pool of 2^20 (the loopback client is a
# trusted proxy by default): the limiter does its full work per request, and no address comes
# near its quota. Writes the wrk script to $work/addresses.lua.
write_address_script() {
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
  -- wrk.format takes these headers instead of the command line's: carry those over.
  local headers = {}
  for name, value in pairs(wrk.headers) do headers[name] = value end
  headers["x-forwarded-for"] = string.format("10.%d.%d.%d", a, b, c)
  return wrk.format(nil, nil, headers)
end
LUA
}

# Runs wrk on a URL with the address script (further wrk options after the URL); prints
# "requests/s p99_ms non_2xx requests".
measure() {
  local url=$1 out
  shift
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -s "$work/addresses.lua" "$@" "$url")
  printf '%s\n' "$out" >> "$work/wrk.log"
  printf '%s\n' "$out" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /requests in/ { total = $1 }
    /^ *99%/ {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; else if (unit == "m") v = v * 60000
      p99 = v
    }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %s %s %s\n", rps, p99, (bad == "" ? 0 : bad), total }'
}

load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

# The first requests of a fresh server wait for its pool to open its connections (a backend
# start each, hundreds of milliseconds on a busy machine) and for each connection's first runs
# of a statement; pgbench leaves its connection time out of its figure. So each server is warmed
# up with two seconds of the measured load before the measured run: warm_up URL [wrk options]
# prints the requests it sent (a bench that counts transactions per request counts them too).
warm_up() {
  wrk -t "$wrk_threads" -c "$connections" -d 2s -s "$work/addresses.lua" "$@" | awk '/requests in/ { print $1 }'
}

# Writes to FILE, for pgbench, the statement a route last ran on a connection of the server to
# the database DB (the one whose text is LIKE PATTERN), its parameters left as parameters so
# that the server plans it as it does for the route: run it with
#   pgbench -M prepared "${route_vars[@]}" -f FILE
# which passes the hash of the session token TOKEN_HEX (the token's bytes in hex) for $1 and the
# text SECOND, when given, for $2. Sets route_literal to the statement with them written in (for
# psql). Fails when no connection ran one. Needs HV_PG_HOST and HV_PG_PORT (scripts/services env).
#   route_statement DB PATTERN TOKEN_HEX FILE [SECOND]
route_statement() {
  local db=$1 pattern=$2 token_hex=$3 file=$4 second=${5-} sql hash
  local psql_db=(psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "$db" -c)
  sql=$("${psql_db[@]}" "SELECT query FROM pg_stat_activity WHERE datname = '$db' AND pid <> pg_backend_pid()
                         AND query LIKE '$pattern'" | head -1)
  [[ -n $sql ]] || return 1
  hash=$("${psql_db[@]}" "SELECT encode(sha256(decode('$token_hex', 'hex')), 'hex')")
  route_vars=(-D "hv_token=\\x$hash")
  local params=$sql literal=$sql
  if [[ -n $second ]]; then
    route_vars+=(-D "hv_second=$second")
    params=${params//\$2/:hv_second}
    literal=${literal//\$2/\'$second\'}
  fi
  printf '%s;\n' "${params//\$1/:hv_token}" > "$file"
  route_literal="${literal//\$1/\'\\x$hash\'::bytea};"
}
source "$top/bench/stats.sh"

# Starts nginx answering GET PATH with the bytes BODY as a JSON file; sets nginx_port and
# checks that nginx answers those bytes.
start_nginx() {
  local path=$1 body=$2
  printf '%s' "$body" > "$work/answer.json"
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
    location = $path {
      default_type application/json;
      alias $work/answer.json;
    }
  }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
  nginx_pid=$!
  wait_port "$nginx_port"
  local nginx_body
  nginx_body=$(curl -s "http://127.0.0.1:$nginx_port$path")
  if [[ "$nginx_body" != "$body" ]]; then
    echo "$bench_name: the two servers answer differently: '$body' vs '$nginx_body'" >&2
    exit 1
  fi
}
