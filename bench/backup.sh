#!/usr/bin/env bash
# One hosting account's backup and restore through the daemon's worker pool and the real
# `backup_run` and `restore_run` kinds, on the development helper (a process of its own) with
# its restic and MariaDB backends:
#
#   bench/backup.sh
#
# The account has a home of HV_BENCH_HOME_MB MiB (default 1024) in HV_BENCH_FILES files (default
# 10000) of incompressible bytes and one MariaDB database of HV_BENCH_DB_MB MiB of dump text
# (default 100). Prints, for a backup, a second backup with nothing changed and a full_account
# restore of the second snapshot: the job's run time, MB/s over the home and the dump, the peak
# RSS of the job runner (the worker pool's process), of the helper and of the programs it runs
# (restic, mariadb-dump, mariadb), with the load. The restore is checked against what was
# backed up (files and the table's checksum); the script fails when it differs.
#
# Everything (services, sandbox, repository, the data) lives in one directory under /tmp,
# removed on exit; the script refuses to start without room for about five times the data.
# The files are read from the page cache (they were just written): cold-cache reads are
# slower. Builds backup_bench and the development helper in build/bench (Release). Not run by CI.
set -euo pipefail
bench_name=backup
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

home_mb=${HV_BENCH_HOME_MB:-1024}
db_mb=${HV_BENCH_DB_MB:-100}
need_mb=$(( 5 * (home_mb + db_mb) + 1024 ))
free_mb=$(df --output=avail -BM "$work" | tail -1 | tr -dc 0-9)
if (( free_mb < need_mb )); then
  echo "$bench_name: $free_mb MiB free under $work, $need_mb MiB needed" >&2
  exit 1
fi

helper_pid=""
backup_cleanup() {
  if [[ -n $helper_pid ]]; then kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true; fi
  bash "$top/scripts/services" purge >/dev/null 2>&1 || true
  cleanup
}
trap backup_cleanup EXIT
export HV_SERVICES_DIR=$work/services
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

program=$(bench_program backup_bench)
build=${HV_BENCH_BUILD_DIR:-$top/build/bench}
cmake --build "$build" --target halvenord-dev-helper >/dev/null
helper=$build/tools/dev-helper/halvenord-dev-helper

bash scripts/services start >/dev/null 2>&1
bash scripts/services schema halvenord_template >/dev/null 2>&1
eval "$(bash scripts/services env)"
export HV_TEST_TEMPLATE_DB=halvenord_template

"$helper" --socket "$work/helper.sock" --sandbox "$work/sandbox" --mariadb-socket "$HV_MARIADB_SOCKET" \
  --restic-repository "$HV_RESTIC_REPOSITORY" --restic-password-file "$HV_RESTIC_PASSWORD" \
  >"$work/helper.log" 2>&1 &
helper_pid=$!
for _ in $(seq 1 200); do [[ -S $work/helper.sock ]] && break; sleep 0.05; done
if [[ ! -S $work/helper.sock ]]; then
  echo "$bench_name: the development helper did not start:" >&2
  cat "$work/helper.log" >&2
  exit 1
fi

echo "== backup: $(nproc) CPUs, load $(load_avg), $(restic version | cut -d' ' -f1-2), $(mariadb --version | grep -o '[0-9.]*-MariaDB')"
if ! "$program" "$work/helper.sock" "$helper_pid" "$work/sandbox"; then
  echo "$bench_name: failed; the helper's log:" >&2
  tail -n 40 "$work/helper.log" >&2
  exit 1
fi
