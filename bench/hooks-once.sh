#!/usr/bin/env bash
# Post-deploy hooks run once across faults: two daemons on one database, the development helper
# as their helper, and deploys whose hook appends one line naming its deploy to a file in the
# site, then sleeps. Four rounds of deploys (one deploy per site):
#   1. PostgreSQL fast-restarted (pg_ctl -m fast restart) while hooks of 5 s run;
#   2. the first daemon stopped with SIGTERM while hooks of 40 s run (started again once it ended);
#   3. the second daemon killed with SIGKILL while hooks of 10 s run (started again at once);
#   4. the rest, with hooks of 3 s, without a fault.
# Then per deploy: its hook's lines (exactly 1 each) and the job's end (succeeded, or failed with
# the text that the hook's outcome is unknown), and the counts "hooks run twice: N", "deploys
# succeeded: N", "ended with outcome unknown: N" and the other failures. Exit 1 on any fault.
#
#   bench/hooks-once.sh [DEPLOYS]     (default 50; at least 40)
#
# Builds the daemon and the development helper as scripts/dev does (build/dev; HV_BENCH_BUILD_WRAPPER:
# a command the build runs under), starts a throwaway stack (scripts/services) with the schema, a
# Git remote served over https by nginx, the helper and the two daemons. The administrator and the
# package are rows, as an installer leaves them, and so are the two API tokens; the account, its
# sites, their Git settings and the deploys go through the daemons' HTTP API. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
deploys=${1:-50}
((deploys >= 40)) || { echo "hooks-once: at least 40 deploys" >&2; exit 2; }
started_at=$SECONDS
say() { printf '[%4ds] %s\n' $((SECONDS - started_at)) "$*"; }
fail() { printf 'hooks-once: FAILED: %s\n' "$*" >&2; exit 1; }

build=$top/build/dev
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvenord-ccache} CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DHV_BUILD_TESTS=OFF >/dev/null
fi
${HV_BENCH_BUILD_WRAPPER:-} cmake --build "$build" --target halvenord halvenord-dev-helper >/dev/null
daemon_bin=$build/daemon/halvenord
helper_bin=$build/tools/dev-helper/halvenord-dev-helper

work=$(mktemp -d /tmp/hv-hooks-once.XXXXXX)
chmod 755 "$work"  # the helper runs Git and the hooks as the account's user
export HV_SERVICES_DIR=$work/services
pids=()
cleanup() {
  local rc=$? p logs
  # nginx ends its workers itself on TERM (killed, it would leave them behind).
  [[ -n ${nginx_pid:-} ]] && { kill -TERM "$nginx_pid" && wait "$nginx_pid"; } 2>/dev/null
  for p in "${pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null || true; done
  if ((rc != 0)) || [[ -n ${HV_BENCH_KEEP_LOGS:-} ]]; then  # the logs of a run that found a fault stay
    logs=$(mktemp -d /tmp/hv-hooks-once-logs.XXXXXX)
    cp "$work"/a/daemon.log "$logs/a.log" 2>/dev/null || true
    cp "$work"/b/daemon.log "$logs/b.log" 2>/dev/null || true
    cp "$work"/helper.log "$logs/helper.log" 2>/dev/null || true
    echo "hooks-once: logs in $logs" >&2
  fi
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord >/dev/null 2>&1
eval "$(bash scripts/services env)"
source "$top/scripts/lib/ports.sh"
sql() { psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d halvenord -c "$1"; }

# ---- The Git remote: one commit, served over https with the test servers' certificate -------
git init -q --bare -b main "$work/git/site.git"
git -c init.defaultBranch=main clone -q "$work/git/site.git" "$work/src" 2>/dev/null
echo '<?php echo "hooks";' > "$work/src/index.php"
git -C "$work/src" add -A
git -C "$work/src" -c user.name=probe -c user.email=probe@example.test commit -qm page
git -C "$work/src" push -q origin main
git -C "$work/git/site.git" update-server-info
chmod -R a+rX "$work/git"
git_port=$(hv_free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server { listen 127.0.0.1:$git_port ssl; ssl_certificate $HV_PEBBLE_TLS_CERT; ssl_certificate_key $HV_PEBBLE_TLS_KEY; root $work/git; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
remote=https://127.0.0.1:$git_port/site.git
for _ in $(seq 1 100); do
  curl -sf -m 2 --cacert "$HV_PEBBLE_CA_FILE" -o /dev/null "$remote/info/refs" && break
  sleep 0.1
done

# ---- The development helper, as scripts/dev starts it (Git trusting the test servers' CA) ----
mkdir -p "$work/sandbox" "$work/keys" "$work/a" "$work/b"
chmod 755 "$work/sandbox"
cat /etc/ssl/certs/ca-certificates.crt "$HV_PEBBLE_CA_FILE" > "$work/git-ca.pem"
printf '[http]\n\tsslCAInfo = %s\n[init]\n\tdefaultBranch = main\n' "$work/git-ca.pem" > "$work/git-config"
chmod 644 "$work/git-ca.pem" "$work/git-config"
"$helper_bin" --socket "$work/helper.sock" --sandbox "$work/sandbox" --git-config "$work/git-config" \
  >"$work/helper.log" 2>&1 &
pids+=($!)

# ---- Keys and the two daemons' configurations (one database, one helper) ----------------------
keys=$work/keys
(
  umask 077
  for k in master.key pma_signon.key deploy_webhook.key; do head -c 32 /dev/urandom > "$keys/$k"; done
  cd "$keys"
  openssl genpkey -algorithm ed25519 -out ca.key 2>/dev/null
  openssl req -x509 -new -key ca.key -subj "/CN=hooks-once CA" -days 30 -out ca.crt 2>/dev/null
  openssl genpkey -algorithm ed25519 -out panel.key 2>/dev/null
  openssl req -new -key panel.key -subj /CN=panel.localhost -out panel.csr 2>/dev/null
  openssl x509 -req -in panel.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -out panel.crt 2>/dev/null
)
declare -A admin_port user_port pid
for d in a b; do
  admin_port[$d]=$(hv_free_port)
  user_port[$d]=$(hv_free_port)
  (umask 077 && cat > "$work/$d/halvenord.toml") <<TOML
panel_host = "panel.localhost"
admin_listen = "127.0.0.1:${admin_port[$d]}"
user_listen = "127.0.0.1:${user_port[$d]}"
helper_socket = "$work/helper.sock"
postgres_url = "postgres://postgres:$PGPASSWORD@127.0.0.1:$HV_PG_PORT/halvenord"
mariadb_admin_url = "mysql://root@127.0.0.1:3306/"
powerdns_api_url = "$HV_PDNS_API_URL"
powerdns_api_key_path = "$HV_PDNS_API_KEY_FILE"
master_key_path = "$keys/master.key"
internal_ca_cert_path = "$keys/ca.crt"
internal_ca_key_path = "$keys/ca.key"
panel_cert_path = "$keys/panel.crt"
panel_key_path = "$keys/panel.key"
redis_url = "$HV_REDIS_URL"
data_dir = "$work/$d"
log_dir = "$work/$d"
update_channel = "stable"
acme_account_email = "admin@panel.localhost"
acme_directory_url = "$HV_PEBBLE_DIRECTORY_URL"
acme_ca_path = "$HV_PEBBLE_CA_FILE"
dns_verify_backend = "resolver"
dns_verify_name_servers = ["$HV_PDNS_DNS_ADDR:$HV_PDNS_DNS_PORT"]
wordpress_pinned_version = "6.6.2"
wordpress_sha256 = "0000000000000000000000000000000000000000000000000000000000000000"
pma_signon_key_path = "$keys/pma_signon.key"
deploy_webhook_key_path = "$keys/deploy_webhook.key"
jail_skeleton_path = "$work/jail-skeleton"
jail_node_skeleton_path = "$work/jail-node-skeleton"
jail_log_dir = "$work/jail-log"
TOML
done
# start_daemon a|b: starts that daemon (its output appended to its log) and waits until it serves.
start_daemon() {
  local d=$1
  HALVENORD_CONFIG=$work/$d/halvenord.toml "$daemon_bin" >>"$work/$d/daemon.log" 2>&1 &
  pid[$d]=$!
  pids+=($!)
  for _ in $(seq 1 600); do
    curl -sf -m 2 -o /dev/null "http://127.0.0.1:${admin_port[$d]}/api/public/v1/status" && return 0
    kill -0 "${pid[$d]}" 2>/dev/null || fail "daemon $d ended: $(tail -5 "$work/$d/daemon.log")"
    sleep 0.1
  done
  fail "daemon $d does not serve"
}
start_daemon a
start_daemon b

# ---- The administrator, a package and two API tokens as rows; the rest by the HTTP API --------
new_token() { printf 'hv_pat_%s' "$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')"; }
admin_token=$(new_token)
sql "INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user')
       ON CONFLICT (name) DO NOTHING;
     INSERT INTO users (id, email, password_hash, status) VALUES (gen_random_uuid(), 'admin@panel.localhost', 'x', 'active');
     INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r
       WHERE u.email = 'admin@panel.localhost' AND r.name = 'admin';
     INSERT INTO api_tokens (id, user_id, name, token_hash, scopes)
       SELECT gen_random_uuid(), id, 'probe', sha256(convert_to('$admin_token', 'UTF8')), '{accounts.read,accounts.write}'
       FROM users WHERE email = 'admin@panel.localhost';
     INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs,
                           allowed_php_versions, backup_schedule)
       VALUES (gen_random_uuid(), 'probe', 10737418240, 1000000, 100, 1073741824, $deploys, 1, '{8.2}', 'daily')" >/dev/null

# api a|b admin|user METHOD PATH [JSON]: the answer's body; a 429 or 503 is asked again.
api() {
  local d=$1 who=$2 method=$3 path=$4 body=${5:-} token port code out
  if [[ $who == admin ]]; then token=$admin_token port=${admin_port[$d]} path=/api/admin/v1$path
  else token=$user_token port=${user_port[$d]} path=/api/user/v1$path; fi
  for _ in $(seq 1 60); do
    out=$(curl -sS -m 60 -X "$method" -H "authorization: Bearer $token" -H 'x-forwarded-proto: https' \
      -H 'accept: application/json' ${body:+-H 'content-type: application/json' --data "$body"} \
      -w '\n%{http_code}' "http://127.0.0.1:$port$path") || out=$'\n000'
    code=${out##*$'\n'}
    [[ $code == 429 || $code == 503 || $code == 000 ]] || break
    sleep 1
  done
  [[ $code == 2* ]] || fail "$method $path: $code ${out%$'\n'*}"
  printf '%s' "${out%$'\n'*}"
}
# await_jobs SECONDS ID...: waits until none of the jobs is pending or running.
await_jobs() {
  local limit=$1 until=$((SECONDS + $1)) ids
  shift
  ids=$(printf "'%s'," "$@")
  until [[ $(sql "SELECT count(*) FROM jobs WHERE id IN (${ids%,}) AND status IN ('pending', 'running')" 2>/dev/null) == 0 ]]; do
    ((SECONDS < until)) || fail "jobs not ended after $limit s"
    sleep 1
  done
}

answer=$(api a admin POST /accounts "$(jq -nc --arg p "Aa1-$(openssl rand -hex 12)" \
  --arg pk "$(sql "SELECT id FROM packages WHERE name = 'probe'")" '{email:"hooks@example.test", password:$p, package_id:$pk}')")
await_jobs 120 "$(jq -r .job_id <<<"$answer")"
user_id=$(jq -r .user_id <<<"$answer")
[[ $(sql "SELECT status FROM jobs WHERE id = '$(jq -r .job_id <<<"$answer")'") == succeeded ]] || fail "the account was not made"
user_token=$(new_token)
sql "UPDATE users SET status = 'active' WHERE id = '$user_id';
     INSERT INTO api_tokens (id, user_id, name, token_hash, scopes) VALUES
       (gen_random_uuid(), '$user_id', 'probe', sha256(convert_to('$user_token', 'UTF8')), '{sites.read,sites.write}')" >/dev/null

declare -a site_of job_of round_of
jobs=()
for i in $(seq 1 "$deploys"); do
  answer=$(api b user POST /sites "{\"slug\":\"s$i\",\"app_type\":\"php\",\"php_version\":\"8.2\",\"initial_domain\":\"s$i.hooks.test\"}")
  site_of[$i]=$(jq -r .site_id <<<"$answer")
  jobs+=("$(jq -r .job_id <<<"$answer")")
done
await_jobs 600 "${jobs[@]}"
say "one account, $deploys sites; two daemons (4 job workers each), one helper"

# ---- The rounds ------------------------------------------------------------------------------
# hook_lines: the hook lines written so far, in every site.
hook_lines() { find "$work/sandbox" -name hook-runs -exec cat {} + 2>/dev/null | wc -l; }
# deploy FIRST LAST SLEEP ROUND: sets the sites' hook and asks for their deploys (through either daemon).
deploy() {
  local i d hook
  for i in $(seq "$1" "$2"); do
    d=$([[ $((i % 2)) == 0 ]] && echo a || echo b)
    hook="echo 'deploy $i (round $4)' >> hook-runs; sleep $3"
    api $d user PATCH "/me/sites/${site_of[$i]}/git-config" \
      "$(jq -nc --arg r "$remote" --arg h "$hook" '{git_remote_url:$r, deploy_branch:"main", deploy_post_hook:$h}')" >/dev/null
    job_of[$i]=$(api $d user POST "/sites/${site_of[$i]}/deploy" | jq -r .job_id)
    round_of[$i]=$4
  done
}
# await_hooks N: waits until N hook lines more than $before are written.
await_hooks() {
  local until=$((SECONDS + 300))
  while (($(hook_lines) < before + $1)); do ((SECONDS < until)) || fail "fewer than $1 hooks started"; sleep 0.2; done
}
# runners_of a|b: the job runners that daemon's log names (one per start), comma-separated.
runners_of() {
  grep -o 'job runner lease taken.*' "$work/$1/daemon.log" | grep -o '"runner": *[0-9]*' | grep -o '[0-9]*$' |
    sort -un | paste -sd,
}
# in_hook a|b: how many deploys that daemon runs whose hook has started.
in_hook() {
  local runners i n=0
  runners=$(runners_of "$1")
  [[ -n $runners ]] || { echo "?"; return; }
  for i in $(sql "SELECT payload->>'site_id' FROM jobs WHERE kind = 'deploy_site' AND status = 'running' AND runner IN ($runners)"); do
    find "$work/sandbox" -name hook-runs -path "*/$(sql "SELECT slug FROM sites WHERE id = '$i'")/*" | grep -q . && n=$((n + 1))
  done
  echo "$n"
}
round_jobs() { local i; for i in $(seq "$1" "$2"); do printf '%s ' "${job_of[$i]}"; done; }
pg_restart() {
  local ctl=(/usr/lib/postgresql/15/bin/pg_ctl -D "$(sed -n 's/^PGDATA_DIR=//p' "$HV_SERVICES_DIR/pg.env")" -m fast -w restart)
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "${ctl[@]}" >/dev/null; else "${ctl[@]}" >/dev/null; fi
}
q=$((deploys / 5))  # deploys per fault round

say "round 1: $q deploys, hooks of 5 s; PostgreSQL fast-restarted once 8 hooks have started"
before=$(hook_lines)
deploy 1 "$q" 5 1
await_hooks 8
running=$(sql "SELECT count(*) FROM jobs WHERE kind = 'deploy_site' AND status = 'running'")
t0=$(date +%s.%N)
pg_restart
say "  restarted in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s with $running deploys running"
await_jobs 900 $(round_jobs 1 "$q")

say "round 2: $q deploys, hooks of 40 s; daemon a stopped with SIGTERM once 8 hooks have started"
before=$(hook_lines)
deploy $((q + 1)) $((2 * q)) 40 2
await_hooks 8
t0=$SECONDS
say "  $(in_hook a) deploys past their hook's start on daemon a"
kill -TERM "${pid[a]}"
wait "${pid[a]}" || say "  daemon a exited with $?"
say "  daemon a ended $((SECONDS - t0)) s after SIGTERM; started again"
start_daemon a
await_jobs 900 $(round_jobs $((q + 1)) $((2 * q)))

say "round 3: $q deploys, hooks of 10 s; daemon b killed with SIGKILL once 8 hooks have started"
before=$(hook_lines)
deploy $((2 * q + 1)) $((3 * q)) 10 3
await_hooks 8
kill -KILL "${pid[b]}"
wait "${pid[b]}" 2>/dev/null || true
say "  killed with $(in_hook b) deploys past their hook's start on it"
start_daemon b
t0=$SECONDS
await_jobs 900 $(round_jobs $((2 * q + 1)) $((3 * q)))
say "  round's jobs ended $((SECONDS - t0)) s after the kill"

say "round 4: $((deploys - 3 * q)) deploys, hooks of 3 s, no fault"
deploy $((3 * q + 1)) "$deploys" 3 4
await_jobs 900 $(round_jobs $((3 * q + 1)) "$deploys")

# ---- The figures -----------------------------------------------------------------------------
twice=0 succeeded=0 unknown=0 others=()
unknown_text="its outcome is unknown"
printf '\nrunners: daemon a %s, daemon b %s\n' "$(runners_of a)" "$(runners_of b)"
printf '%-7s %-5s %-5s %-8s %-6s %-9s %s\n' deploy round hooks attempts runner status error
for i in $(seq 1 "$deploys"); do
  lines=$(find "$work/sandbox" -path "*/s$i/*" -name hook-runs -exec grep -c "^deploy $i " {} + 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }')
  IFS='|' read -r status attempts runner error < <(sql "SELECT status, attempt, runner, coalesce(error, '') FROM jobs WHERE id = '${job_of[$i]}'")
  printf '%-7s %-5s %-5s %-8s %-6s %-9s %s\n' "$i" "${round_of[$i]}" "$lines" "$attempts" "$runner" "$status" "$error"
  ((lines > 1)) && twice=$((twice + 1))
  if [[ $status == succeeded ]]; then succeeded=$((succeeded + 1))
  elif [[ $status == failed && $error == *"$unknown_text"* ]]; then unknown=$((unknown + 1))
  else others+=("deploy $i: $status $error")
  fi
  ((lines == 1)) || others+=("deploy $i: $lines hook lines")
done
echo
echo "hooks run twice: $twice"
echo "deploys succeeded: $succeeded"
echo "ended with outcome unknown: $unknown"
echo "other faults: ${#others[@]}"
for o in "${others[@]}"; do echo "  $o"; done
echo "took $((SECONDS - started_at)) s"
[[ $twice == 0 && ${#others[@]} == 0 ]]
