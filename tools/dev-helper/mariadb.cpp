#include "dev_helper/mariadb.hpp"

#include "helper_client/refusal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace dev_helper::mariadb {

namespace hc = helper_client;

namespace {

std::string_view keyword(hc::MariadbPrivilege p) {
  using P = hc::MariadbPrivilege;
  switch (p) {
    case P::Select: return "SELECT";
    case P::Insert: return "INSERT";
    case P::Update: return "UPDATE";
    case P::Delete: return "DELETE";
    case P::Create: return "CREATE";
    case P::Drop: return "DROP";
    case P::Alter: return "ALTER";
    case P::Index: return "INDEX";
    case P::CreateTmpTables: return "CREATE TEMPORARY TABLES";
    case P::LockTables: return "LOCK TABLES";
    case P::CreateView: return "CREATE VIEW";
    case P::ShowView: return "SHOW VIEW";
    case P::Trigger: return "TRIGGER";
    case P::Execute: return "EXECUTE";
    case P::CreateRoutine: return "CREATE ROUTINE";
    case P::AlterRoutine: return "ALTER ROUTINE";
    case P::Event: return "EVENT";
    case P::References: return "REFERENCES";
  }
  return "USAGE";
}

// The names a privilege on the database is stored under in the grant tables: the escaped form
// the verbs grant with, and the name as it is (a grant made by hand).
std::string stored_names(std::string_view db_name) {
  std::string escaped;
  for (char c : db_name) {
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "(" + literal(escaped) + ", " + literal(db_name) + ")";
}

constexpr std::array<std::string_view, 4> privilege_tables = {"mysql.db", "mysql.tables_priv", "mysql.columns_priv",
                                                               "mysql.procs_priv"};

struct Statement {
  std::string operator()(const hc::req::MariadbCreateDb& r) const {
    // A name that still carries privileges (granted while no database had it, or left by a
    // drop that did not take them) would hand the new database to whoever holds them.
    const std::string names = stored_names(r.db_name);
    std::string carried;
    for (auto table : privilege_tables) {
      carried += (carried.empty() ? "" : " OR ") + std::string("EXISTS (SELECT 1 FROM ") + std::string(table) +
                 " WHERE Db IN " + names + ")";
    }
    return "DELIMITER //\nBEGIN NOT ATOMIC IF " + carried + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = " +
           literal("database " + std::string(r.db_name) + " still carries privileges") +
           "; END IF; END//\nDELIMITER ;\nCREATE DATABASE " + identifier(r.db_name) + ";\n";
  }
  std::string operator()(const hc::req::MariadbDeleteDb& r) const {
    // The server keeps database-level privileges across DROP DATABASE: they go with it, so the
    // name carries nothing to the next owner.
    const std::string names = stored_names(r.db_name);
    std::string sql;
    for (auto table : privilege_tables) sql += "DELETE FROM " + std::string(table) + " WHERE Db IN " + names + ";\n";
    return sql + "FLUSH PRIVILEGES;\nDROP DATABASE IF EXISTS " + identifier(r.db_name) + ";\n";
  }
  std::string operator()(const hc::req::MariadbCreateUser& r) const {
    return "CREATE USER " + account(r.username, r.host) + " IDENTIFIED BY PASSWORD " + literal(r.password_hash.value);
  }
  std::string operator()(const hc::req::MariadbSetPassword& r) const {
    return "ALTER USER " + account(r.username, r.host) + " IDENTIFIED BY PASSWORD " + literal(r.password_hash.value);
  }
  std::string operator()(const hc::req::MariadbDropUser& r) const {
    return "DROP USER IF EXISTS " + account(r.username, r.host);
  }
  std::string operator()(const hc::req::MariadbDeleteUser& r) const {
    // "name@host", or a bare name at localhost.
    const auto at = r.user.rfind('@');
    if (at == std::string::npos) return "DROP USER IF EXISTS " + account(r.user, "localhost");
    return "DROP USER IF EXISTS " + account(std::string_view(r.user).substr(0, at), std::string_view(r.user).substr(at + 1));
  }
  std::string operator()(const hc::req::MariadbGrant& r) const {
    std::string privileges;
    for (auto p : r.privileges) privileges += (privileges.empty() ? "" : ", ") + std::string(keyword(p));
    if (privileges.empty()) privileges = "USAGE";
    return "GRANT " + privileges + " ON " + grant_database(r.db_name) + ".* TO " + account(r.username, r.host);
  }
  std::string operator()(const hc::req::MariadbRevoke& r) const {
    // Revoking what was never granted is no error: the procedure's handler swallows it.
    return "DELIMITER //\nBEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR 1141 BEGIN END; "
           "DECLARE CONTINUE HANDLER FOR 1147 BEGIN END; REVOKE ALL PRIVILEGES ON " +
           grant_database(r.db_name) + ".* FROM " + account(r.username, r.host) + "; END//\nDELIMITER ;\n";
  }
  template <class Other>
  std::string operator()(const Other&) const {
    return {};
  }
};

}  // namespace

std::string identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::string grant_database(std::string_view db_name) {
  std::string escaped;
  for (char c : db_name) {
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return identifier(escaped);
}

std::optional<std::string> server_host(std::string_view host) {
  const auto slash = host.find('/');
  if (slash == std::string_view::npos) return std::string(host);
  const std::string address(host.substr(0, slash));
  const std::string_view bits_text = host.substr(slash + 1);
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9' || bits > 128) return std::nullopt;
    bits = bits * 10 + unsigned(c - '0');
  }
  if (bits_text.empty()) return std::nullopt;
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET, address.c_str(), a.data()) == 1 && bits <= 32) {
    // The server matches address & mask against the mask's network: the host bits go.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    const std::uint32_t ip = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
    const auto dotted = [](std::uint32_t v) {
      return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xff) + "." + std::to_string(v >> 8 & 0xff) +
             "." + std::to_string(v & 0xff);
    };
    return dotted(ip & mask) + "/" + dotted(mask);
  }
  // A single IPv6 address; the server has no form for an IPv6 network.
  if (inet_pton(AF_INET6, address.c_str(), a.data()) == 1 && bits == 128) return address;
  return std::nullopt;
}

std::string account(std::string_view user, std::string_view host) {
  // A host the server cannot take stays as given: the server then refuses the statement.
  return literal(user) + "@" + literal(server_host(host).value_or(std::string(host)));
}

std::string refused(const hc::Request& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (requires { r.host; }) {
          if (!server_host(r.host)) return "the server has no form for the client host " + r.host;
        }
        return {};
      },
      request.variant());
}

std::string statement(const hc::Request& request) {
  std::string sql = std::visit(Statement{}, request.variant());
  if (!sql.empty() && !sql.ends_with('\n')) sql += ";\n";
  return sql;
}

std::string run(const runner::Runner& runner, const std::string& socket, const std::string& sql, std::string* output) {
  // The script on the client's standard input, from a file in memory.
  const int script = ::memfd_create("mariadb-script", MFD_CLOEXEC);
  if (script < 0) return std::string("memfd: ") + std::strerror(errno);
  std::size_t sent = 0;
  while (sent < sql.size()) {
    const auto n = ::write(script, sql.data() + sent, sql.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::lseek(script, 0, SEEK_SET);
  runner::Program client{.path = "mariadb",
                         .argv = {"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket, "--user=root",
                                  "--batch", "--skip-column-names"},
                         .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"},
                         .stdin_fd = script};
  auto ran = runner.run(client, {.deadline = statement_deadline, .max_output = std::size_t{1} << 20});
  ::close(script);
  if (!ran) return "mariadb: " + ran.error();
  if (ran->timed_out) return "mariadb: " + runner::timed_out_text(statement_deadline);
  std::string printed = ran->out + ran->err;
  if (output) *output = ran->out;
  if (ran->exit_code == 0) return {};
  // The client echoes the failed statement before its error: the error line is the answer.
  if (auto at = printed.find("ERROR "); at != std::string::npos) printed = printed.substr(at);
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  return printed.empty() ? "mariadb failed" : printed;
}

std::int32_t failure_code(std::string_view failure, std::int32_t otherwise) {
  // The client writes "ERROR <number> (<state>)...".
  constexpr std::string_view marker = "ERROR ";
  if (!failure.starts_with(marker)) return otherwise;
  int number = 0;
  const auto digits = failure.substr(marker.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc{}) return otherwise;
  switch (number) {
    case 1007:  // the database exists
    case 1396:  // CREATE USER of a user that exists
      return helper_client::refusal::entry_exists;
    case 2002:  // no server on the socket
    case 2003:
    case 2006:  // the server went away
    case 2013:  // the connection was lost during the statement
      return helper_client::refusal::service_unreachable;
    default: return otherwise;
  }
}

}  // namespace dev_helper::mariadb
