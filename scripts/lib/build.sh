# Shared by scripts/test, scripts/test-one and bench/build-trace.sh (sourced, not run).
# Needs $top (the tree's root).

# The compiler cache, shared by every checkout on the machine: paths relative to the tree,
# so a fresh clone elsewhere reuses it.
hv_use_ccache() {
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvenord-ccache}
  mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR=$top/.ccache
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
}

# hv_configure_sanitized BUILD_DIR [EXTRA_CXX_FLAGS [cmake arguments...]]
#   The test build: AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and the
#   pool's lease guard (a task that holds a connection and asks the same pool for another is
#   stopped with the reason).
hv_configure_sanitized() {
  local build=$1 extra=${2:-}
  shift 2 || shift $#
  cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1${extra:+ $extra}" \
    -DHV_SANITIZE=ON -DHV_WERROR=ON -DHV_PG_LEASE_GUARD=ON "$@" >/dev/null
}
