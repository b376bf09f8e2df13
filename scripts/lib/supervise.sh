# Keeping a server running as a service manager would (sourced, not run).
#
# hv_supervise LOG RECORD KEY CMD...: runs CMD in the background, its output appended to LOG, in
# a process group of its own; when it ends, whatever it left in its group is ended (SIGKILL), and
# it is started again a second later. RECORD holds a line "PID KEY" for it, rewritten at each
# start with the running process's pid (scripts/dev-rollup signals the helpers listed there).
# The supervisor's own pid is in $!: SIGTERM (or SIGINT) to it ends CMD and the supervisor, and
# starts nothing again.
hv_supervise() {
  local log=$1 record=$2 key=$3
  shift 3
  (
    set +e +o pipefail  # the supervisor itself never ends on a failed command
    child= stopping= status=0
    trap 'stopping=1; [[ -n $child ]] && kill -TERM "$child" 2>/dev/null' TERM INT
    while [[ -z $stopping ]]; do
      # setsid: the server leads a process group of its own (its pid is the group's id).
      setsid "$@" >>"$log" 2>&1 &
      child=$!
      {
        flock 9
        grep -v " $key\$" "$record" 2>/dev/null > "$record.new" || true
        printf '%s %s\n' "$child" "$key" >> "$record.new"
        mv "$record.new" "$record"
      } 9>>"$record.lock"
      # A trapped signal ends the wait early: wait again until the child has ended.
      wait "$child"
      status=$?
      while kill -0 "$child" 2>/dev/null; do
        wait "$child"
        status=$?
      done
      # What it left in its group ends before anything starts again.
      kill -KILL -- "-$child" 2>/dev/null || true
      [[ -n $stopping ]] && break
      printf '%s supervisor: %s ended (status %s); starting it again\n' "$(date -u +%FT%TZ)" "$1" "$status" >>"$log"
      sleep 1
    done
  ) &
}

# hv_supervised_pid RECORD KEY: the pid of the process now running for KEY (empty when none).
hv_supervised_pid() {
  local pid k
  [[ -f $1 ]] || return 1
  while read -r pid k; do
    [[ $k == "$2" ]] && { echo "$pid"; return 0; }
  done < "$1"
  return 1
}
