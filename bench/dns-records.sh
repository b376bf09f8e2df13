#!/usr/bin/env bash
# Record writes of one DNS zone through the whole daemon: N record creations (default 1,000)
# on one zone by C concurrent clients (default 8), POST /api/user/v1/zones/{id}/records with a
# user session, while the daemon's workers publish the zone to the throwaway PowerDNS through
# the development helper. Prints requests/s, how many dns_zone_apply jobs the writes queued,
# and the time from the last write's answer until its record resolves over DNS on PowerDNS.
#
#   bench/dns-records.sh [N] [C]
#
# Runs scripts/dev in the background (its build, services and .dev directory, on ports of its
# own) and stops the daemon afterwards; `scripts/services stop` stops the services. Not run by CI.
set -euo pipefail
n=${1:-1000}
clients=${2:-8}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
work=$(mktemp -d /tmp/hv-bench-dns.XXXXXX)
dev_pid=""
cleanup() {
  [[ -n $dev_pid ]] && kill -TERM "$dev_pid" 2>/dev/null && wait "$dev_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for p in $(seq "$1" "$(( $1 + 800 ))"); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "dns-records: no free port" >&2
  exit 1
}
export HV_ADMIN_PORT=$(free_port 21400) HV_USER_PORT=$(free_port 22400)
bash scripts/dev >"$work/dev.log" 2>&1 &
dev_pid=$!
for _ in $(seq 1 1800); do
  (exec 3<>"/dev/tcp/127.0.0.1/$HV_USER_PORT") 2>/dev/null && break
  kill -0 "$dev_pid" 2>/dev/null || { echo "dns-records: scripts/dev ended:" >&2; tail -20 "$work/dev.log" >&2; exit 1; }
  sleep 1
done
export HV_SERVICES_DIR=$top/.dev
eval "$(bash scripts/services env)"
psql_dev() { psql -qAtX -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$HV_PG_PORT" -U postgres -d halvenord -c "$1"; }

# A user with a hosting account, a session, and a zone made on PowerDNS and named in dns_zones.
read -r token_hex token < <(python3 -c 'import base64, os
raw = os.urandom(32)
print(raw.hex(), base64.urlsafe_b64encode(raw).decode().rstrip("="))')
suffix=$(python3 -c 'import uuid; print(uuid.uuid4().hex[:12])')
zone="bench-$suffix.test"
user=$(python3 -c 'import uuid; print(uuid.uuid4())')
account=$(python3 -c 'import uuid; print(uuid.uuid4())')
zone_id=$(python3 -c 'import uuid; print(uuid.uuid4())')
package=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql_dev "INSERT INTO users (id, email, password_hash) VALUES ('$user', 'dns-$suffix@example.test', 'x');
INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at)
VALUES (gen_random_uuid(), '$user', sha256(decode('$token_hex', 'hex')), 'user', now(), now(), now() + interval '1 day');
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, allowed_php_versions, backup_schedule)
VALUES ('$package', 'bench-$suffix', 1, 1, 1, 1, 0, 0, '{}', 'daily');
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status)
VALUES ('$account', '$user', '$package', 'hv-$suffix', 30000 + (random() * 20000)::int, '/home/hv-$suffix', 'active');
INSERT INTO dns_zones (id, name, account_id) VALUES ('$zone_id', '$zone', '$account');"
curl -sf -H "X-API-Key: $HV_PDNS_API_KEY" -d "{\"name\":\"$zone.\",\"kind\":\"Native\"}" \
  "$HV_PDNS_API_URL/api/v1/servers/localhost/zones" >/dev/null

load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$n" "$clients" "$HV_USER_PORT" "$token" "$zone_id" "$zone" "$HV_PDNS_DNS_ADDR" "$HV_PDNS_DNS_PORT" <<'PY'
import http.client, json, random, socket, struct, sys, threading, time
n, clients, port, token, zone_id, zone, dns_addr, dns_port = sys.argv[1:]
n, clients, port, dns_port = int(n), int(clients), int(port), int(dns_port)
csrf = "b" * 43
headers = {"cookie": f"hv_session_user={token}; hv_csrf={csrf}", "x-csrf-token": csrf,
           "content-type": "application/json"}
path = f"/api/user/v1/zones/{zone_id}/records"
counter = iter(range(n))
lock = threading.Lock()
failures = []
last = {"at": 0.0, "name": None}

def client():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while True:
        with lock:
            i = next(counter, None)
        if i is None:
            return
        # Every request carries an address of its own: the rate limiter is not what is measured.
        h = dict(headers, **{"x-forwarded-for": f"10.{i // 62500 % 250}.{i // 250 % 250}.{i % 250 + 1}"})
        body = json.dumps({"name": f"r{i}", "rtype": "A", "content": f"192.0.2.{i % 250 + 1}", "ttl": 60})
        conn.request("POST", path, body, h)
        r = conn.getresponse()
        data = r.read()
        if r.status != 201:
            failures.append((r.status, data[:200]))
        with lock:
            now = time.monotonic()
            if now >= last["at"]:
                last["at"], last["name"] = now, f"r{i}"

start = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - start
if failures:
    print(f"{len(failures)} writes failed, first: {failures[0]}", file=sys.stderr)
    sys.exit(1)

def resolves(name):
    qid = random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0000, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    try:
        s.sendto(q, (dns_addr, dns_port))
        data, _ = s.recvfrom(4096)
    except OSError:
        return False
    finally:
        s.close()
    rid, flags, _, ancount = struct.unpack(">HHHH", data[:8])
    return rid == qid and (flags & 0xF) == 0 and ancount > 0

name = f"{last['name']}.{zone}"
while not resolves(name):
    if time.monotonic() - last["at"] > 300:
        print(f"{name} did not resolve within 300 s", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.01)
lag = time.monotonic() - last["at"]
print(f"{n} record creations, {clients} clients: {elapsed:.2f} s, {n / elapsed:.0f} requests/s")
print(f"last write ({last['name']}) to its record resolving on PowerDNS: {lag * 1000:.0f} ms")
PY
jobs=$(psql_dev "SELECT count(*) FROM jobs WHERE kind = 'dns_zone_apply' AND payload->>'zone_id' = '$zone_id'")
statuses=$(psql_dev "SELECT string_agg(status || ' ' || c, ', ') FROM (SELECT status, count(*) c FROM jobs WHERE kind = 'dns_zone_apply' AND payload->>'zone_id' = '$zone_id' GROUP BY status) s")
echo "dns_zone_apply jobs queued: $jobs ($statuses)"
echo "load average before the run: $load; after: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
curl -sf -X DELETE -H "X-API-Key: $HV_PDNS_API_KEY" "$HV_PDNS_API_URL/api/v1/servers/localhost/zones/$zone." >/dev/null || true
