#!/usr/bin/env bash
# Replays two attacks of one network client against the daemon that scripts/dev runs, and
# prints the daemon's resident memory, its open descriptors and the answer time of
# GET /api/public/v1/status on both listeners during each (bench/attack.cpp says how).
#
#   scripts/dev &                 # in another shell, or in the background
#   bench/attack.sh [SECONDS]     # each phase lasts SECONDS (default 30)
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
