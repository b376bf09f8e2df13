#pragma once
// The stand-in's optional MariaDB backend: the mariadb_* verbs as SQL run by the `mariadb`
// client on a server's Unix socket as its administrator (root over that socket). The client is
// started with an argument list (never a shell) and reads the statement on its standard input;
// names are written as back-quoted identifiers and texts as escaped literals, so no name or
// hash can change what a statement does.
//
// What it holds to, as a helper must: creating a database or user that exists fails (no IF NOT
// EXISTS, no OR REPLACE); drops and revocations of what is already gone succeed; GRANT and REVOKE
// name the database with `_`, `%` and `\` escaped, since in a grant's database name `_` and `%`
// are wildcards that would reach other tenants' databases.
#include "dev_helper/runner.hpp"
#include "helper_client/protocol.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dev_helper::mariadb {

// `name` with every ` doubled.
std::string identifier(std::string_view name);
// 'text' with \, ', NUL, line feed, carriage return and Ctrl-Z escaped.
std::string literal(std::string_view text);
// The database of a GRANT or REVOKE: identifier() of the name with _, % and \ escaped.
std::string grant_database(std::string_view db_name);
// The server's form of a client host: an address as it is, an IPv4 network as its masked
// address and netmask ("198.51.100.7/24" gives "198.51.100.0/255.255.255.0"), an IPv6 address
// with /128 as the address. nullopt for an IPv6 network, which the server cannot express.
std::optional<std::string> server_host(std::string_view host);
// 'user'@'host', the host in the server's form.
std::string account(std::string_view user, std::string_view host);
// Why the server cannot carry out a verb as asked ("" when it can): a client host it has no
// form for.
std::string refused(const helper_client::Request& request);
// The script a verb stands for, ended ("" for a verb that is no MariaDB statement).
std::string statement(const helper_client::Request& request);

// How long the client may take over a script of statements.
inline constexpr std::chrono::seconds statement_deadline{60};

// Runs the script `sql` (statements ended) with the client on `socket` through `runner`: "" when
// it succeeded, otherwise why not (the client's output, or "timed out after N s"). `output`
// (when given) receives what it printed.
std::string run(const runner::Runner& runner, const std::string& socket, const std::string& sql,
                std::string* output = nullptr);

// The refusal code of a failure of run(), by the server's or client's error number in it: a
// database or user that exists already (1007, 1396) is refusal::entry_exists, a server the
// client could not reach or lost (2002, 2003, 2006, 2013) refusal::service_unreachable, and
// anything else `otherwise`.
std::int32_t failure_code(std::string_view failure, std::int32_t otherwise);

}  // namespace dev_helper::mariadb
