# One hosting user's world for the benchmarks of the user application, sourced after
# bench/lib.sh: throwaway services with the schema, a user with a session, an account and one
# site, and the development helper on a Unix socket.

# Starts the services (scripts/services) with the schema in database DB; sets conninfo and
# psql_bench, and stops everything (the helper too) on exit.
tenant_services() {
  local db=$1
  export HV_SERVICES_DIR=$work/services
  helper_pid=
  trap tenant_cleanup EXIT
  bash scripts/services start >/dev/null 2>&1
  eval "$(bash scripts/services env)"
  bench_db=$db
  bash scripts/services schema "$db" >/dev/null 2>&1
  conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=$db"
}
tenant_cleanup() {
  [[ -n $helper_pid ]] && kill "$helper_pid" 2>/dev/null || true
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  cleanup
}
psql_bench() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "$bench_db" -c "$1"; }

# The user (a session whose cookie value is $token), the account hv-bench and the site $site,
# whose row is "INSERT INTO sites (id, account_id, COLUMNS) VALUES ('$site', '$account', VALUES)".
tenant_seed() {
  local columns=$1 values=$2 token_hex
  read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
  user=00000000-0000-4000-8000-000000000001
  account=00000000-0000-4000-8000-000000000002
  site=00000000-0000-4000-8000-000000000003
  psql_bench "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'bench@example.test', 'x');
INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'hosting_user');
INSERT INTO user_roles (user_id, role_id) SELECT '$user', id FROM roles WHERE name = 'hosting_user';
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '30 days');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-000000000004', 'bench', 1, 1, 1, 1, 10, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '00000000-0000-4000-8000-000000000004', 'hv-bench', 20001, '/home/hv-bench', 'active');
INSERT INTO sites (id, account_id, $columns) VALUES ('$site', '$account', $values);
ANALYZE;"
}

# An access log of combined-format lines at PATH, exactly BYTES long.
write_access_log() {
  mkdir -p "$(dirname "$1")"
  python3 - "$1" "$2" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    written, i = 0, 0
    while written < size:
        line = ('203.0.113.%d - - [14/Dec/2026:10:%02d:%02d +0000] "GET /blog/post-%d?ref=%d HTTP/1.1" 200 %d '
                '"https://example.test/" "Mozilla/5.0 (X11; Linux x86_64) bench"\n'
                % (i % 250, (i // 60) % 60, i % 60, i % 9973, i, 512 + i % 40000))
        line = line[: size - written - 1] + "\n" if written + len(line) > size else line
        f.write(line)
        written += len(line)
        i += 1
PY
}

# The development helper on $work/helper.sock over the sandbox SANDBOX, and PEM files for the
# host router (no host is enrolled: every call goes to the local helper); sets helper_pid and
# exports the benchmark server's settings.
tenant_helper() {
  bench_program halvenord-dev-helper >/dev/null
  local helper=${HV_BENCH_BUILD_DIR:-$top/build/bench}/tools/dev-helper/halvenord-dev-helper i
  "$helper" --socket "$work/helper.sock" --sandbox "$1" > "$work/helper.log" 2>&1 &
  helper_pid=$!
  for i in $(seq 1 200); do [[ -S $work/helper.sock ]] && break; sleep 0.05; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  export HV_BENCH_HELPER_SOCKET=$work/helper.sock HV_BENCH_TLS_CA=$work/ca.pem HV_BENCH_TLS_CERT=$work/ca.pem \
    HV_BENCH_TLS_KEY=$work/ca.key
}
