#!/usr/bin/env bash
# The daemon at rest: started on its defaults (only the settings it requires) against throwaway
# services, with nothing queued and no request, it is left alone for a window (default 60 s).
# Then its resident memory (VmRSS, with the anonymous part and the threads) and the
# transactions its database committed or rolled back over the window (pg_stat_database,
# read from another database) per second. Three rounds, each with a fresh daemon; then
# min / median / max beside the targets (RSS under 25 MiB, at most 1 transaction a second).
#
#   bench/idle.sh [WINDOW_SECONDS]
#
# Binaries: the optimised build of bench/lib.sh (build/bench, or HV_BENCH_BUILD_DIR); build
# them first with: cmake --build build/bench --target halvenord halvenord-dev-helper.
# Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
window=${1:-60}
source "$top/bench/stats.sh"
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

build=${HV_BENCH_BUILD_DIR:-$top/build/bench}
daemon_bin=$build/daemon/halvenord
helper_bin=$build/tools/dev-helper/halvenord-dev-helper
for b in "$daemon_bin" "$helper_bin"; do
  [[ -x $b ]] || { echo "idle: $b is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/hv-bench-idle.XXXXXX)
export HV_SERVICES_DIR=$work/services
pids=()
daemon_pid=""
stop_daemon() {
  if [[ -n $daemon_pid ]]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
cleanup() {
  stop_daemon
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
bash scripts/services schema bench_idle >/dev/null 2>&1
# The server's own analyze of the freshly loaded catalogs would otherwise run inside the first
# windows and be counted as the daemon's transactions.
psql -qAtX -h 127.0.0.1 -p "$HV_PG_PORT" -U postgres -d bench_idle -c "VACUUM ANALYZE" >/dev/null
# Read from another database, so that the reads themselves are not counted.
transactions() {
  psql -qAtX -h 127.0.0.1 -p "$HV_PG_PORT" -U postgres -d postgres \
    -c "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench_idle'"
}

keys=$work/keys
mkdir -p "$keys" "$work/data" "$work/log" "$work/sandbox"
(umask 077
 for k in master.key pma_signon.key deploy_webhook.key; do head -c 32 /dev/urandom > "$keys/$k"; done
 openssl genpkey -algorithm ed25519 -out "$keys/ca.key" 2>/dev/null
 openssl req -x509 -new -key "$keys/ca.key" -subj "/CN=bench CA" -days 30 -out "$keys/ca.crt" 2>/dev/null
 openssl genpkey -algorithm ed25519 -out "$keys/panel.key" 2>/dev/null
 openssl req -new -key "$keys/panel.key" -subj "/CN=panel.localhost" -out "$keys/panel.csr" 2>/dev/null
 printf 'subjectAltName=DNS:panel.localhost\nextendedKeyUsage=clientAuth\n' > "$keys/panel.ext"
 openssl x509 -req -in "$keys/panel.csr" -CA "$keys/ca.crt" -CAkey "$keys/ca.key" -CAcreateserial \
   -days 30 -extfile "$keys/panel.ext" -out "$keys/panel.crt" 2>/dev/null)

free_port() {
  local p
  for p in $(seq "$1" $(($1 + 400))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "idle: no free port" >&2; exit 1
}
admin_port=$(free_port 21480)
user_port=$(free_port $((admin_port + 1)))
cat > "$work/halvenord.toml" <<TOML
panel_host = "panel.localhost"
admin_listen = "127.0.0.1:$admin_port"
user_listen = "127.0.0.1:$user_port"
helper_socket = "$work/helper.sock"
postgres_url = "postgres://postgres@127.0.0.1:$HV_PG_PORT/bench_idle"
mariadb_admin_url = "mysql://root@127.0.0.1:3306/"
powerdns_api_url = "$HV_PDNS_API_URL"
powerdns_api_key_path = "$HV_PDNS_API_KEY_FILE"
master_key_path = "$keys/master.key"
internal_ca_cert_path = "$keys/ca.crt"
internal_ca_key_path = "$keys/ca.key"
panel_cert_path = "$keys/panel.crt"
panel_key_path = "$keys/panel.key"
redis_url = "$HV_REDIS_URL"
data_dir = "$work/data"
log_dir = "$work/log"
update_channel = "stable"
acme_account_email = "admin@panel.localhost"
acme_directory_url = "$HV_PEBBLE_DIRECTORY_URL"
acme_ca_path = "$HV_PEBBLE_CA_FILE"
zerossl_directory_url = "$HV_PEBBLE_EAB_DIRECTORY_URL"
dns_verify_backend = "stub"
dns_verify_stub_token = "bench"
wordpress_pinned_version = "6.6.2"
wordpress_sha256 = "0000000000000000000000000000000000000000000000000000000000000000"
pma_signon_key_path = "$keys/pma_signon.key"
deploy_webhook_key_path = "$keys/deploy_webhook.key"
jail_skeleton_path = "$work/jail-skeleton"
jail_node_skeleton_path = "$work/jail-node-skeleton"
jail_log_dir = "$work/log/jail"
TOML

rm -f "$work/helper.sock"
"$helper_bin" --socket "$work/helper.sock" --sandbox "$work/sandbox" >>"$work/log/dev-helper.log" 2>&1 &
pids+=($!)

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
echo "idle daemon, $window s windows, $(nproc) CPUs; binaries: $build"
rss_all=() anon_all=() tps_all=()
for round in 1 2 3; do
  HALVENORD_CONFIG=$work/halvenord.toml "$daemon_bin" >>"$work/log/daemon.log" 2>&1 &
  daemon_pid=$!
  for i in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$user_port") 2>/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$user_port") 2>/dev/null ||
    { echo "idle: the daemon did not start" >&2; tail -20 "$work/log/daemon.log" >&2; exit 1; }
  before=$(transactions)
  sleep "$window"
  after=$(transactions)
  rss=$(awk -v k="$(status_kib "$daemon_pid" VmRSS)" 'BEGIN { printf "%.1f", k / 1024 }')
  anon=$(awk -v k="$(status_kib "$daemon_pid" RssAnon)" 'BEGIN { printf "%.1f", k / 1024 }')
  threads=$(status_kib "$daemon_pid" Threads)
  tps=$(awk -v a="$before" -v b="$after" -v w="$window" 'BEGIN { printf "%.2f", (b - a) / w }')
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  printf '   VmRSS %6.1f MiB   RssAnon %6.1f MiB   threads %s   transactions %s (%s/s)\n' \
    "$rss" "$anon" "$threads" "$((after - before))" "$tps"
  rss_all+=("$rss") anon_all+=("$anon") tps_all+=("$tps")
  stop_daemon
done
echo "== 3 rounds: min / median / max (load $(load_avg))"
summary "VmRSS MiB (target < 25)" "${rss_all[@]}"
summary "RssAnon MiB" "${anon_all[@]}"
summary "transactions/s (target <= 1)" "${tps_all[@]}"
