#!/usr/bin/env bash
# The deploy webhook under a burst of guesses: 1,000 concurrent POST /sites/{id}/deploy/{token}
# with a wrong token, each from a client address of its own (so that the front's per-client
# quota lets every one reach the handler), against the user application with PostgreSQL behind
# it. Each guess is answered 403 after the handler's 50 ms timer, which holds no thread and no
# database connection: the wall time of the whole burst should be about 50 ms plus the lookups,
# not 1,000 x 50 ms. Prints the wall time, p50 / p99 / max of the answers' latencies, and the
# status counts, for HV_BENCH_ROUNDS rounds (default 3).
#
#   bench/deploy-webhook.sh
#
# Starts throwaway PostgreSQL (scripts/services) with the schema, one account, one site and its
# token. The client is a small asyncio program that opens every connection first (each from a
# loopback source address of its own), then sends all requests at once; a connection that
# fails counts as status -1. Not run by CI. Settings: see bench/lib.sh; HV_BENCH_REQUESTS (default
# 1000).
set -euo pipefail
bench_name=deploy-webhook
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
requests=${HV_BENCH_REQUESTS:-1000}
rounds=${HV_BENCH_ROUNDS:-3}

export HV_SERVICES_DIR=$work/services
services_cleanup() { bash "$top/scripts/services" purge >/dev/null 2>&1 || true; cleanup; }
trap services_cleanup EXIT
bash scripts/services start >/dev/null 2>&1
eval "$(bash scripts/services env)"
psql_admin() { psql -qAtX -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d "${2:-postgres}" -c "$1"; }
bash scripts/services schema bench_webhook >/dev/null 2>&1
conninfo="host=$HV_PG_HOST port=$HV_PG_PORT user=postgres dbname=bench_webhook"

site=00000000-0000-4000-8000-0000000000c1
psql_admin "INSERT INTO users (id, email, password_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench@example.test', 'x');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('00000000-0000-4000-8000-0000000000a1', 'bench', 1, 1, 1, 1, 100, 1, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('00000000-0000-4000-8000-0000000000b1', '00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-0000000000a1', 'bench', 20001, '/home/bench', 'active');
INSERT INTO sites (id, account_id, slug, app_type, document_root, status)
VALUES ('$site', '00000000-0000-4000-8000-0000000000b1', 'bench', 'php', '/home/bench/site', 'active');
INSERT INTO site_deploy_tokens (site_id, token_hash_sha256, created_at)
VALUES ('$site', sha256(convert_to('the-real-token', 'UTF8')), now());" bench_webhook

cat > "$work/burst.py" <<'PY'
import asyncio, sys, time

port, site, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

async def one(i, go, opened):
    # A loopback source address of its own: the server caps connections per peer address.
    src = f"127.{(i >> 16) & 255}.{(i >> 8) & 255}.{(i & 255) or 1}"
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
    finally:
        opened.append(1)
    addr = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
    req = (f"POST /sites/{site}/deploy/guess-{i} HTTP/1.1\r\nhost: bench\r\nx-forwarded-proto: https\r\n"
           f"x-forwarded-for: {addr}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n").encode()
    await go.wait()
    start = time.perf_counter()
    writer.write(req)
    await writer.drain()
    status_line = await reader.readline()
    await reader.read()
    took = time.perf_counter() - start
    writer.close()
    parts = status_line.split()
    return (int(parts[1]) if len(parts) > 1 else -1), took

async def main():
    go, opened = asyncio.Event(), []
    tasks = [asyncio.create_task(one(i + 1, go, opened)) for i in range(n)]
    while len(opened) < n:
        await asyncio.sleep(0.01)
    t0 = time.perf_counter()
    go.set()
    results = [r if not isinstance(r, BaseException) else (-1, 0.0)
               for r in await asyncio.gather(*tasks, return_exceptions=True)]
    wall = time.perf_counter() - t0
    lat = sorted(r[1] for r in results)
    statuses = {}
    for s, _ in results:
        statuses[s] = statuses.get(s, 0) + 1
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
    print(f"{wall * 1000:.1f} {pick(0.5):.1f} {pick(0.99):.1f} {lat[-1] * 1000:.1f} "
          + ",".join(f"{k}:{v}" for k, v in sorted(statuses.items())))

asyncio.run(main())
PY

program=$(bench_program web_user_bench_server)
start_server "$program" "$conninfo"
check=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'x-forwarded-proto: https' \
  "http://127.0.0.1:$hv_port/sites/$site/deploy/wrong")
if [[ $check != 403 ]]; then
  echo "$bench_name: a wrong token answered $check, not 403" >&2
  exit 1
fi
echo "POST /sites/{id}/deploy/{token} with a wrong token, $requests at once from as many addresses;" \
  "$threads server threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
walls=() p99s=()
for round in $(seq 1 "$rounds"); do
  read -r wall p50 p99 max statuses < <(timeout 120 python3 "$work/burst.py" "$hv_port" "$site" "$requests")
  echo "round $round: wall ${wall} ms, p50 ${p50} ms, p99 ${p99} ms, max ${max} ms, statuses $statuses"
  walls+=("$wall") p99s+=("$p99")
done
stop_server
printf '%s\n' "${walls[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "wall ms: min %s median %s max %s\n", a[1], a[int((NR + 1) / 2)], a[NR] }'
printf '%s\n' "${p99s[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "p99 ms: min %s median %s max %s\n", a[1], a[int((NR + 1) / 2)], a[NR] }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
