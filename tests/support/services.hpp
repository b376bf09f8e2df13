#pragma once
// What the tests know of the throwaway servers that scripts/test starts
// (through the environment that scripts/services prints).
#include <cstdint>
#include <string>
#include <utility>

namespace hv::test {

// libpq conninfo of the server's maintenance database (for creating databases).
std::string pg_admin_conninfo();

// Creates a new database cloned from the template that holds the schema, and returns
// its libpq conninfo. Each call gives a database of its own; they are dropped with
// the throwaway server.
std::string fresh_database();
// Drops the databases fresh_database() made in this process (the test main calls it once the
// tests have run).
void drop_made_databases();

// The same database as a postgres:// URL (for configuration files).
std::string conninfo_to_url(const std::string& conninfo);

// redis://127.0.0.1:PORT/ of the throwaway Redis server.
std::string redis_url();

// The throwaway PowerDNS server: its HTTP API (http://127.0.0.1:PORT), the API key, and the
// loopback port where it answers DNS over UDP and TCP.
struct PowerDns {
  std::string api_url;
  std::string api_key;
  std::string dns_addr;
  std::uint16_t dns_port = 0;
};
PowerDns powerdns();

// Runs `sql` (one or more statements) on a connection of its own to `conninfo`; "" when
// it went through, otherwise the server's error text.
std::string exec_sql(const std::string& conninfo, const std::string& sql);

// The first column of the first row `sql` returns, as text; "" when there is no row or the
// value is NULL, "error: {}" when it failed.
std::string query_text(const std::string& conninfo, const std::string& sql);

// Runs a shell command; its exit status (-1 when it did not exit) and what it printed on
// standard output and standard error.
std::pair<int, std::string> shell(const std::string& command);

// A directory of the test's own under the system's temp dir, removed at exit.
std::string temp_dir();

// Gives `path` and everything below it (links as links) to the user `uid` and the group of
// the same number, as a helper makes what it makes in an account's home; nothing unless the
// tests run as root. Fixtures a test writes into a home by hand are then the account's, which
// the helper acts as there.
void give_to_account(const std::string& path, std::uint32_t uid);

// The build directory (to find built programs in process tests).
std::string build_dir();

}  // namespace hv::test
