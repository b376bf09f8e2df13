#!/usr/bin/env bash
# Grant changes of a database user with many client hosts against a real MariaDB server: the
# daemon (user API and workers) and the development helper with its MariaDB backend, each
# PUT /api/user/v1/db-grants answered 202, then its db_grant_apply job revokes and grants at
# every host. Prints the time from the 202 to the job's success (the job row's finished_at),
# p50 / p99 / max over the changes, with the machine's load before and after.
#
#   bench/grants.sh [CHANGES] [HOSTS]      (defaults 50 and 20: localhost and 19 networks)
#
# Binaries: $HV_BENCH_BUILD (default build/dev, as scripts/dev builds it; else build/test).
# Starts throwaway services (scripts/services, MariaDB included) on loopback. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
changes=${1:-50}
hosts=${2:-20}

build=${HV_BENCH_BUILD:-}
if [[ -z $build ]]; then
  build=$top/build/dev
  [[ -x $build/daemon/halvenord ]] || build=$top/build/test
fi
daemon_bin=$build/daemon/halvenord
helper_bin=$build/tools/dev-helper/halvenord-dev-helper
for b in "$daemon_bin" "$helper_bin"; do
  [[ -x $b ]] || { echo "grants: $b is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/hv-bench-grants.XXXXXX)
export HV_SERVICES_DIR=$work/services
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
[[ -n ${HV_MARIADB_SOCKET:-} ]] || { echo "grants: no MariaDB service" >&2; exit 1; }
bash scripts/services schema bench_grants >/dev/null 2>&1
psql_q() { psql -qAtX -h 127.0.0.1 -p "$HV_PG_PORT" -U postgres -d bench_grants -c "$1"; }
maria() { mariadb --no-defaults --socket="$HV_MARIADB_SOCKET" --user=root --batch --skip-column-names; }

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
  echo "grants: no free port" >&2; exit 1
}
admin_port=$(free_port 21080)
user_port=$(free_port $((admin_port + 1)))
cat > "$work/halvenord.toml" <<TOML
panel_host = "panel.localhost"
admin_listen = "127.0.0.1:$admin_port"
user_listen = "127.0.0.1:$user_port"
helper_socket = "$work/helper.sock"
postgres_url = "postgres://postgres@127.0.0.1:$HV_PG_PORT/bench_grants"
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

# One hosting user with a session, a database, and a database user at `hosts` client hosts
# (localhost and 10.46.N.0/24), each an account on the MariaDB server.
stem=b$(openssl rand -hex 4)
db_name=${stem}_shop db_user=${stem}_app
read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
user=00000000-0000-4000-8000-000000000001
account=00000000-0000-4000-8000-000000000002
db_id=00000000-0000-4000-8000-000000000004
user_id=00000000-0000-4000-8000-000000000005
psql_q "INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user') ON CONFLICT (name) DO NOTHING;
INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO user_roles (user_id, role_id) SELECT '$user', id FROM roles WHERE name = 'hosting_user';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000003', 'bench', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000003', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('$db_id', '$account', '$db_name');
INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ('$user_id', '$account', '$db_user', '\\x00');
INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES (gen_random_uuid(), '$account', '$user_id', 'localhost');
INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host)
SELECT gen_random_uuid(), '$account', '$user_id', '10.46.' || i || '.0/24' FROM generate_series(1, $hosts - 1) i;"
{
  echo "CREATE DATABASE \`$db_name\`;"
  echo "CREATE USER '$db_user'@'localhost' IDENTIFIED BY 'bench-password';"
  for i in $(seq 1 $((hosts - 1))); do
    echo "CREATE USER '$db_user'@'10.46.$i.0/255.255.255.0' IDENTIFIED BY 'bench-password';"
  done
} | maria

rm -f "$work/helper.sock"
"$helper_bin" --socket "$work/helper.sock" --sandbox "$work/sandbox" --mariadb-socket "$HV_MARIADB_SOCKET" \
  >>"$work/log/dev-helper.log" 2>&1 &
pids+=($!)
HALVENORD_CONFIG=$work/halvenord.toml "$daemon_bin" >>"$work/log/daemon.log" 2>&1 &
pids+=($!)
for i in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$user_port") 2>/dev/null && break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$user_port") 2>/dev/null || { echo "grants: the daemon did not start" >&2; tail -20 "$work/log/daemon.log" >&2; exit 1; }

echo "binaries: $build; $changes changes of a user with $hosts client hosts"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
csrf=$(python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("="))')  # 43 characters
sets=('["SELECT","INSERT"]' '["SELECT"]' '["SELECT","INSERT","UPDATE","DELETE"]')
: > "$work/times"
for n in $(seq 1 "$changes"); do
  body="{\"user_id\":\"$user_id\",\"db_id\":\"$db_id\",\"privileges\":${sets[$((n % 3))]}}"
  answer=$(curl -s -w '\n%{http_code}' -X PUT -H "cookie: hv_session_user=$token; hv_csrf=$csrf" -H "x-csrf-token: $csrf" \
    -H 'content-type: application/json' --data "$body" "http://127.0.0.1:$user_port/api/user/v1/db-grants")
  answered=$(date +%s.%N)
  status=$(tail -1 <<<"$answer")
  [[ $status == 202 ]] || { echo "grants: PUT answered $status: $(head -1 <<<"$answer")" >&2; exit 1; }
  job=$(head -1 <<<"$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["job_id"])')
  for i in $(seq 1 6000); do
    row=$(psql_q "SELECT status, extract(epoch FROM finished_at) FROM jobs WHERE id = '$job'")
    case ${row%%|*} in
      succeeded) break ;;
      failed) echo "grants: job $job failed: $(psql_q "SELECT error FROM jobs WHERE id = '$job'")" >&2; exit 1 ;;
    esac
    sleep 0.01
  done
  [[ ${row%%|*} == succeeded ]] || { echo "grants: job $job did not finish" >&2; exit 1; }
  awk -v a="$answered" -v f="${row#*|}" 'BEGIN { printf "%.1f\n", (f - a) * 1000 }' >> "$work/times"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server grants now: $(echo "SHOW GRANTS FOR '$db_user'@'10.46.1.0/255.255.255.0'" | maria | tail -1)"
sort -n "$work/times" | awk '{ v[NR] = $1 } END {
  p50 = v[int((NR + 1) / 2)]; i = int(NR * 0.99 + 0.999); if (i > NR) i = NR
  printf "202 to success, ms: p50 %.1f  p99 %.1f  max %.1f  (min %.1f, %d changes)\n", p50, v[i], v[NR], v[1], NR }'
