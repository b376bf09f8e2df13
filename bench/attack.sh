#!/usr/bin/env bash
# Replays attacks of network clients against the daemon that scripts/dev runs, and prints the
# daemon's resident memory, its open descriptors and the answer time of
# GET /api/public/v1/status on both listeners during each; during the header-only holds, the
# answers to a login and to a write from other addresses on both listeners (bench/attack.cpp
# says how).
#
#   scripts/dev &                 # in another shell, or in the background
#   bench/attack.sh [SECONDS]     # each phase lasts SECONDS (default 30)
#   HV_ATTACK_ONLY=holds bench/attack.sh 10   # the hold phases alone
#
# The writes need rows of their own in scripts/dev's database (HV_SERVICES_DIR, default
# ./.dev): an administrator with an API token for accounts.write (no token can be granted
# packages.write), a package, a hosting user with an account, a site and a token for
# sites.write. They are made here, with fixed ids, and
# the tokens anew on each run.
#
# The attack comes from HV_ATTACK_SOURCE (default: this host's first non-loopback IPv4
# address): loopback is a trusted proxy by default, and its connections are exempt from the
# per-address cap, as a TLS front's are. Ports: HV_ADMIN_PORT (8400) and HV_USER_PORT (8401),
# as scripts/dev uses them. Not run by CI.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

admin_port=${HV_ADMIN_PORT:-8400}
user_port=${HV_USER_PORT:-8401}
seconds=${1:-30}
source_address=${HV_ATTACK_SOURCE:-$(ip -4 -o addr show scope global 2>/dev/null | awk '{sub(/\/.*/, "", $4); print $4; exit}')}
if [[ -z $source_address ]]; then
  echo "attack: no non-loopback IPv4 address here; set HV_ATTACK_SOURCE" >&2
  exit 1
fi

pid=$(ss -Htlnp "sport = :$user_port" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
if [[ -z $pid ]]; then
  echo "attack: nothing listens on 127.0.0.1:$user_port (start scripts/dev first)" >&2
  exit 1
fi

# The probed writes' rows. Tokens: "hv_pat_" and 32 random bytes in unpadded URL-safe base64,
# stored as the SHA-256 of the whole text.
eval "$(bash scripts/services env)"
read -r admin_token user_token < <(python3 -c 'import base64, os
t = lambda: "hv_pat_" + base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
print(t(), t())')
export HV_ATTACK_PACKAGE_ID=00000000-0000-4000-8000-0000000a7001 HV_ATTACK_ACCOUNT_USER_ID=00000000-0000-4000-8000-0000000a7003
export HV_ATTACK_SITE_ID=00000000-0000-4000-8000-0000000a7005
psql -qAtX -v ON_ERROR_STOP=1 -h "$HV_PG_HOST" -p "$HV_PG_PORT" -U postgres -d halvenord >/dev/null <<SQL
INSERT INTO users (id, email, password_hash) VALUES
  ('00000000-0000-4000-8000-0000000a7002', 'attack-admin@example.test', 'x'),
  ('00000000-0000-4000-8000-0000000a7003', 'attack-user@example.test', 'x') ON CONFLICT DO NOTHING;
INSERT INTO user_roles (user_id, role_id) SELECT '00000000-0000-4000-8000-0000000a7002', id FROM roles WHERE name = 'admin'
  ON CONFLICT DO NOTHING;
INSERT INTO user_roles (user_id, role_id) SELECT '00000000-0000-4000-8000-0000000a7003', id FROM roles WHERE name = 'hosting_user'
  ON CONFLICT DO NOTHING;
INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs,
                      allowed_php_versions, backup_schedule)
  VALUES ('$HV_ATTACK_PACKAGE_ID', 'attack-bench', 1073741824, 100000, 100, 536870912, 50, 5, '{}', 'daily')
  ON CONFLICT DO NOTHING;
INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir)
  VALUES ('00000000-0000-4000-8000-0000000a7004', '00000000-0000-4000-8000-0000000a7003', '$HV_ATTACK_PACKAGE_ID',
          'attackbench', (SELECT COALESCE(MAX(os_uid), 20000) + 1 FROM hosting_accounts), '/home/attackbench')
  ON CONFLICT DO NOTHING;
INSERT INTO sites (id, account_id, slug, app_type, document_root, status)
  VALUES ('$HV_ATTACK_SITE_ID', '00000000-0000-4000-8000-0000000a7004', 'attack', 'php',
          '/home/attackbench/sites/attack/public', 'active') ON CONFLICT DO NOTHING;
DELETE FROM api_tokens WHERE name = 'attack-bench';
INSERT INTO api_tokens (id, user_id, name, token_hash, scopes) VALUES
  (gen_random_uuid(), '00000000-0000-4000-8000-0000000a7002', 'attack-bench', sha256(convert_to('$admin_token', 'UTF8')),
   ARRAY['accounts.write']),
  (gen_random_uuid(), '00000000-0000-4000-8000-0000000a7003', 'attack-bench', sha256(convert_to('$user_token', 'UTF8')),
   ARRAY['sites.write']);
SQL
export HV_ATTACK_ADMIN_TOKEN=$admin_token HV_ATTACK_USER_TOKEN=$user_token

build=$top/build/bench
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target attack >/dev/null

echo "attack: daemon pid $pid, listeners $admin_port and $user_port, attacking from $source_address"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$build/bench/attack" "$admin_port" "$user_port" "$pid" "$source_address" "$seconds"
