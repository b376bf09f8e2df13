# Sourced by the bench scripts: `summary LABEL VALUE...` prints min / median / max.
summary() {
  local label=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v label="$label" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%-36s n/a\n", label; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-36s %10s / %10s / %10s\n", label, v[1], m, v[NR]
    }'
}
