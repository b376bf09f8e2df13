#!/usr/bin/env bash
# Large helper replies against nginx serving the same file from the same disk: the raw read of
# a 52,428,800-byte file (GET /api/user/v1/me/files/raw, a byte string on the wire) and the
# download of a 268,435,456-byte access log (GET /api/user/v1/sites/{id}/logs/access/download,
# a list of strings on the wire), through the user application with PostgreSQL behind it and the
# development helper as a process of its own on a Unix socket. Three rounds; each round fetches
# every payload once from each server, one request at a time, after one fetch of each that is
# not counted, and reads the server's peak resident memory (VmHWM, reset before each request).
# Then a host busy with four long calls: how long a short call and the host probe's ping take
# beside them (bench/busy_host_bench.cpp).
#
#   bench/large-replies.sh
#
# Ends with two lines, medians of the rounds: "raw read: ratio R, peak RSS M x payload" and
# "log download: ratio R, peak RSS M x payload", R the daemon's throughput over nginx's and M
# the server's peak resident memory over the payload's size. Starts throwaway services
# (scripts/services) with the schema. Not run by CI. Needs nginx: scripts/install-deps --bench.
set -euo pipefail
bench_name=large-replies
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
file_bytes=52428800
log_bytes=268435456

source "$top/bench/tenant.sh"
tenant_services bench_large_replies
tenant_seed "slug, app_type, document_root, status, app_status" \
  "'www', 'php', '/home/hv-bench/sites/www/public', 'active', 'stopped'"

# The two payloads, in the helper's sandbox: random bytes, and combined-format log lines.
sandbox=$work/sandbox
home=$sandbox/root/home/hv-bench
mkdir -p "$home" "$sandbox/logs/sites/$site"
head -c "$file_bytes" /dev/urandom > "$home/payload.bin"
log=$sandbox/logs/sites/$site/access.log
write_access_log "$log" "$log_bytes"
[[ $(stat -c %s "$home/payload.bin") == "$file_bytes" && $(stat -c %s "$log") == "$log_bytes" ]] ||
  { echo "$bench_name: the payloads have the wrong sizes" >&2; exit 1; }

tenant_helper "$sandbox"
program=$(bench_program web_user_bench_server)

# nginx: the same two files from the same directories, on loopback.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /payload.bin { default_type application/octet-stream; alias $home/payload.bin; }
    location = /access.log { default_type text/plain; alias $log; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
nginx_pid=$!
wait_port "$nginx_port"

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$server_pid/status"; }
# GET URL [HEADERS...] into $work/got: "status bytes seconds". The last answer is removed first:
# curl truncates its output file when it opens it, within the timed transfer, and truncating the
# 256 MiB log costs more than writing the raw read's 50 MiB.
fetch() {
  local url=$1
  shift
  rm -f "$work/got"
  curl -s -o "$work/got" -w '%{http_code} %{size_download} %{time_total}\n' "$@" "$url"
}
# One request to the daemon: its seconds and the server's peak resident KiB during it.
daemon_fetch() {
  local path=$1 want=$2 file=$3 status bytes seconds
  echo 5 > "/proc/$server_pid/clear_refs"  # VmHWM starts again from the resident size
  read -r status bytes seconds < <(fetch "http://127.0.0.1:$hv_port$path" -H "cookie: hv_session_user=$token" \
    -H "x-forwarded-for: 10.255.0.$round")
  if [[ $status != 200 || $bytes != "$want" ]] || ! cmp -s "$work/got" "$file"; then
    echo "$bench_name: $path answered $status with $bytes bytes, not the file's $want: $(head -c 300 "$work/got")" >&2
    exit 1
  fi
  echo "$seconds $(kib VmHWM)"
}
nginx_fetch() {
  local path=$1 want=$2 status bytes seconds
  read -r status bytes seconds < <(fetch "http://127.0.0.1:$nginx_port$path")
  [[ $status == 200 && $bytes == "$want" ]] || { echo "$bench_name: nginx answered $status for $path" >&2; exit 1; }
  echo "$seconds"
}

echo "raw read: $file_bytes bytes; log download: $log_bytes bytes; $threads server threads; nginx 1 worker"
raw_ratios=() raw_peaks=() log_ratios=() log_peaks=()
start_server "$program" "$conninfo"
# One fetch of each payload from each server, not counted: the first request of a fresh server
# also opens its connections to PostgreSQL and the helper.
round=0
for what in raw log; do
  if [[ $what == raw ]]; then
    daemon_fetch "/api/user/v1/me/files/raw?path=payload.bin" "$file_bytes" "$home/payload.bin" >/dev/null
    nginx_fetch /payload.bin "$file_bytes" >/dev/null
  else
    daemon_fetch "/api/user/v1/sites/$site/logs/access/download" "$log_bytes" "$log" >/dev/null
    nginx_fetch /access.log "$log_bytes" >/dev/null
  fi
done
for round in 1 2 3; do
  printf -- '-- round %d (load %s)\n' "$round" "$(load_avg)"
  for what in raw log; do
    if [[ $what == raw ]]; then
      path=/api/user/v1/me/files/raw?path=payload.bin want=$file_bytes file=$home/payload.bin nginx_path=/payload.bin
    else
      path=/api/user/v1/sites/$site/logs/access/download want=$log_bytes file=$log nginx_path=/access.log
    fi
    read -r secs peak_kib < <(daemon_fetch "$path" "$want" "$file")
    nginx_secs=$(nginx_fetch "$nginx_path" "$want")
    read -r ratio times mib < <(awk -v d="$secs" -v n="$nginx_secs" -v p="$peak_kib" -v b="$want" \
      'BEGIN { printf "%.3f %.2f %.0f\n", n / d, p * 1024 / b, p / 1024 }')
    printf '   %-13s daemon %8.1f MiB/s  nginx %8.1f MiB/s  ratio %s  peak RSS %5d MiB (%s x payload)\n' "$what" \
      "$(awk -v b="$want" -v s="$secs" 'BEGIN { print b / 1048576 / s }')" \
      "$(awk -v b="$want" -v s="$nginx_secs" 'BEGIN { print b / 1048576 / s }')" "$ratio" "$mib" "$times"
    if [[ $what == raw ]]; then raw_ratios+=("$ratio") raw_peaks+=("$times"); else log_ratios+=("$ratio") log_peaks+=("$times"); fi
  done
done
stop_server
rm -f "$work/got"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== a host busy with four long calls"
pki() {  # NAME EXTENSIONS: a key and a certificate signed by the bench CA
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$work/$1.key" \
    -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf '%s\n' "$2") -out "$work/$1.pem" 2>/dev/null
}
pki helper $'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth'
pki panel 'extendedKeyUsage=clientAuth'
"$(bench_program busy_host_bench)" "$work/ca.pem" "$work/helper.pem" "$work/helper.key" "$work/panel.pem" "$work/panel.key"

echo "raw read: ratio $(median "${raw_ratios[@]}"), peak RSS $(median "${raw_peaks[@]}") x payload"
echo "log download: ratio $(median "${log_ratios[@]}"), peak RSS $(median "${log_peaks[@]}") x payload"
