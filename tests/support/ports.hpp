#pragma once
// Loopback ports for the servers tests start in other processes (nginx, pebble, the daemon),
// which bind the port they are given rather than one the system picks for them.
#include <cstdint>

namespace hv::test {

// A loopback port that no TCP or UDP socket holds, claimed for this process until it exits (an
// abstract Unix socket named "halvenord-port-PORT", which other test processes and
// scripts/lib/ports.sh pass over). Picked at random from 10000-65535, outside the kernel's range
// for outgoing connections (a port found free there is taken by a connection a moment later) and
// outside 20000-29999 (the ports hosts give their sites' applications). A program outside the
// tests may still bind it first: a server that does not come up on it is started again on
// another. Throws when none is found.
std::uint16_t free_port();

}  // namespace hv::test
