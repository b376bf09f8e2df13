#!/usr/bin/env bash
# GET /api/user/v1/sites/{id}/logs/access/download of a 256 MiB access log: the user
# application with a session, the daemon's host router and the development helper as a process
# of its own on a Unix socket, whose sandbox holds the log. Three rounds, each with a fresh
# server: the download's MiB/s and the server's peak resident memory (VmHWM) with its resident
# memory before the download, then min / median / max of each.
#
#   bench/log-download.sh
#
# Starts throwaway services (scripts/services) with the schema. Not run by CI.
# HV_BENCH_LOG_MIB: the log's size (default 256, the most a download reads).
set -euo pipefail
bench_name=log-download
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
log_mib=${HV_BENCH_LOG_MIB:-256}

source "$top/bench/tenant.sh"
tenant_services bench_log_download
tenant_seed "slug, app_type, document_root, status, app_status" \
  "'www', 'php', '/home/hv-bench/sites/www/public', 'active', 'stopped'"

# The log: combined-format lines, exactly log_mib MiB.
write_access_log "$work/sandbox/logs/sites/$site/access.log" $((log_mib << 20))
log_bytes=$(stat -c %s "$work/sandbox/logs/sites/$site/access.log")

tenant_helper "$work/sandbox"

program=$(bench_program web_user_bench_server)
url=/api/user/v1/sites/$site/logs/access/download
kib() { awk -v k="$1" '/^'"$1"':/ { print $2 }' "/proc/$server_pid/status"; }
echo "log: $log_bytes bytes; $threads server threads"

mibs=() peaks=() befores=()
for round in 1 2 3; do
  start_server "$program" "$conninfo"
  before=$(kib VmRSS)
  read -r status bytes seconds < <(curl -s -o "$work/got.log" -w '%{http_code} %{size_download} %{time_total}\n' \
    -H "cookie: hv_session_user=$token" -H "x-forwarded-for: 10.255.0.$round" "http://127.0.0.1:$hv_port$url")
  peak=$(kib VmHWM)
  if [[ $status != 200 || $bytes != $(( log_bytes - 1 )) ]]; then
    echo "$bench_name: answered $status with $bytes bytes (the log has $log_bytes): $(head -c 300 "$work/got.log")" >&2
    exit 1
  fi
  cmp -s <(head -c "$bytes" "$work/sandbox/logs/sites/$site/access.log") "$work/got.log" ||
    { echo "$bench_name: the body differs from the log" >&2; exit 1; }
  rm -f "$work/got.log"
  mib=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1048576 / s }')
  printf -- '-- round %d (load %s): %s bytes in %s s, %s MiB/s; server resident %d MiB before, peak %d MiB\n' \
    "$round" "$(load_avg)" "$bytes" "$seconds" "$mib" $(( before / 1024 )) $(( peak / 1024 ))
  mibs+=("$mib") peaks+=($(( peak / 1024 ))) befores+=($(( before / 1024 )))
  stop_server
done
echo "== 3 rounds: min / median / max"
summary "download MiB/s" "${mibs[@]}"
summary "server peak resident MiB" "${peaks[@]}"
summary "server resident before MiB" "${befores[@]}"
