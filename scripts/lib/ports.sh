# Loopback ports for throwaway servers (sourced, not run).
#
# hv_free_port prints a port, picked at random from 10000-65535, that no TCP or UDP socket holds
# and that no test process has claimed (the tests' free_port holds an abstract Unix socket named
# "halvenord-port-PORT" for each port it hands out). It never picks one in the kernel's range for
# outgoing connections (/proc/sys/net/ipv4/ip_local_port_range), where a port found free is
# taken by a connection a moment later, nor one in 20000-29999, the ports a host gives its sites'
# applications. A port found free can still be taken before its server binds it: whoever starts
# a server on one starts it again on another when it does not come up. Fails when none is found.
hv_free_port() {
  local lo=32768 hi=60999 port n
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  for ((n = 0; n < 2000; n++)); do
    port=$((10000 + (RANDOM << 15 | RANDOM) % 55536))
    ((port >= lo && port <= hi)) && continue
    ((port >= 20000 && port <= 29999)) && continue
    ss -Htuan "sport = :$port" 2>/dev/null | grep -q . && continue
    ss -Hxa src "@halvenord-port-$port" 2>/dev/null | grep -q . && continue
    echo "$port"
    return 0
  done
  return 1
}

# hv_listens PID PORT...: whether the process PID listens on every TCP PORT given (a server that
# answers there may be someone else's).
hv_listens() {
  local pid=$1 port
  shift
  for port in "$@"; do
    ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid," || return 1
  done
}
