#!/usr/bin/env bash
# What restic's check costs a backup on a large shared repository, against the backup itself:
#
#   bench/restic-check.sh
#
# Builds a repository of HV_BENCH_PACKS pack files (default 10000) the way a panel's shared
# repository grows: many accounts' small backups, each adding one data pack, one tree pack, an
# index file and a snapshot. They run HV_BENCH_PARALLEL at a time (default 4), each worker in a
# copy of the repository made right after its `init` (the same keys and config), so that no
# worker waits on another's lock; the copies' files (named by their contents) are then moved
# into one repository and its index is consolidated, as a prune would. Then, on that
# repository, with the flags the development helper runs restic with (`--json`, the password
# file, its cache directory):
#   - restic's `check` (no `--read-data`: the structure and the packs' sizes), three times;
#   - the same with `--with-cache` (the trees read from the helper's cache), three times;
#   - an account's first backup (HV_BENCH_HOME_MB MiB, default 64, in HV_BENCH_FILES files,
#     default 2000, of incompressible bytes) and its second with nothing changed (the nightly
#     backup of most accounts), three times each.
# Prints each run's wall time and the median, with the machine's load. Everything lives in one
# directory under /tmp, removed on exit. Not run by CI.
set -euo pipefail
bench_name=restic-check

packs=${HV_BENCH_PACKS:-10000}
parallel=${HV_BENCH_PARALLEL:-4}
home_mb=${HV_BENCH_HOME_MB:-64}
files=${HV_BENCH_FILES:-2000}

command -v restic >/dev/null || { echo "$bench_name: restic is not installed (scripts/install-deps)" >&2; exit 1; }
work=$(mktemp -d /tmp/hv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
free_mb=$(df --output=avail -BM "$work" | tail -1 | tr -dc 0-9)
if (( free_mb < 4 * home_mb + 2048 )); then
  echo "$bench_name: $free_mb MiB free under $work, $(( 4 * home_mb + 2048 )) MiB needed" >&2
  exit 1
fi

repo=$work/repo
printf 'bench repository password\n' > "$work/password"
export HOME=$work LANG=C.UTF-8
# As the development helper runs it (the workers name their own copies).
export RESTIC_REPOSITORY=$repo RESTIC_PASSWORD_FILE=$work/password RESTIC_CACHE_DIR=$work/restic-cache
flags=(--json)
restic "${flags[@]}" init >/dev/null

# Worker $1's share of the small backups: $2 of them into its own copy of the repository, whose
# index it consolidates every 250 (each backup loads every index file).
fill() {
  local w=$1 count=$2 i d sub f
  export RESTIC_REPOSITORY=$work/copy-$w
  for (( i = 0; i < count; i++ )); do
    d=$work/accounts/$w-$i
    mkdir -p "$d"/{a,b,c,d}
    for sub in a b c d; do
      for f in 1 2 3; do head -c 2000 /dev/urandom > "$d/$sub/$f"; done
    done
    restic --json --no-cache backup --tag "account-$w-$i" -- "$d" >/dev/null
    rm -rf "$d"
    if (( i % 250 == 249 )); then restic --json --no-cache rebuild-index >/dev/null; fi
  done
}

pack_count() { find "$repo/data" -type f | wc -l; }

echo "== $bench_name: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(restic version | cut -d' ' -f1-2)"
started=$(date +%s)
backups=$(( (packs + 1) / 2 ))
pids=()
for (( w = 0; w < parallel; w++ )); do
  cp -r "$repo" "$work/copy-$w"
  fill "$w" $(( backups / parallel + (w < backups % parallel ? 1 : 0) )) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
for (( w = 0; w < parallel; w++ )); do
  for sub in data index snapshots; do
    cp -r --no-clobber "$work/copy-$w/$sub/." "$repo/$sub/"
  done
  rm -rf "$work/copy-$w"
done
restic "${flags[@]}" rebuild-index >/dev/null
snapshots=$(restic "${flags[@]}" snapshots | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "repository: $(pack_count) packs, $snapshots snapshots, $(du -sm "$repo" | cut -f1) MiB (built in $(( $(date +%s) - started )) s)"

# Runs its arguments three times; prints each wall time and the median, in seconds.
timed() {
  local label=$1 times=() i t0 t1
  shift
  for i in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  printf '%-34s %8.2f s   (runs: %s)\n' "$label" "$median" "$(printf '%.2f ' "${times[@]}")"
}

home=$work/home
mkdir -p "$home"
per_file=$(( home_mb * 1024 * 1024 / files ))
for i in $(seq 1 "$files"); do
  mkdir -p "$home/d$(( i / 100 ))"
  head -c "$per_file" /dev/urandom > "$home/d$(( i / 100 ))/f$i"
done

first_backup() {
  restic "${flags[@]}" backup --tag account-bench -- "$home" >/dev/null
}
# An account's first backup: three copies of the home made beforehand, each with bytes of its
# own (not yet in the repository), backed up one per run.
for c in 1 2 3; do
  cp -r "$home" "$work/fresh-$c"
  find "$work/fresh-$c" -type f -exec sh -c 'head -c 16 /dev/urandom >> "$1"' _ {} \;
done
fresh=0
fresh_backup() {
  fresh=$(( fresh + 1 ))
  restic "${flags[@]}" backup --tag account-fresh -- "$work/fresh-$fresh" >/dev/null
}

echo "-- on the repository of $(pack_count) packs:"
timed "check" restic "${flags[@]}" check
timed "check --with-cache" restic "${flags[@]}" check --with-cache
first_backup
timed "backup, nothing changed (${home_mb} MiB)" restic "${flags[@]}" backup --tag account-bench -- "$home"
timed "backup, all new (${home_mb} MiB)" fresh_backup
echo "repository after: $(pack_count) packs"
